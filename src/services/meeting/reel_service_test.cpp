#include "services/meeting/reel_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/testing/files.h"
#include "helper/scripted_test_support.h"
#include "reel/reel.h"
#include "services/meeting/ocr_test_support.h"
#include "vault/links.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using helper::testing::Scripted;
using testing::FakeVision;
using testing::OcrVault;

// A 64x64 white PNG the stand-in pn-screen can convert.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x40\x00\x00\x00"
    "\x40\x08\x02\x00\x00\x00\x25\x0b\xe6\x89\x00\x00\x00\x4b\x49\x44\x41\x54\x78\xda\xed\xcf\x31"
    "\x0d\x00\x00\x0c\x03\xa0\xfa\x37\xdd\x4a\xd8\xbd\x04\x1c\x90\x3e\x17\x01\x01\x01\x01\x01\x01"
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x81\xcb\x00\xca\x53\xd2"
    "\xc2\x1c\x35\xb7\x04\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    132);

// Turns a count or its failure into one string, so a single comparison covers both and a mismatch
// prints the error text. A count of 5 gives "5", and a failure gives "error: " followed by its
// message.
std::string N(const Result<int64_t>& r) {
  return r ? std::to_string(*r) : "error: " + r.error().text();
}

// Polls the condition every 5 ms for up to 20 real seconds. The steady clock is used because the
// fixture's fake clock moves only when a test sets it. The condition is tested before the
// deadline, so one that already holds returns true without a sleep.
bool WaitUntil(const std::function<bool()>& pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ReelServiceTest : public ::testing::Test {
 protected:
  // The note that SetUp writes and opens. The reel path below must keep the same stem:
  // "Team/Weekly.md" goes with "Team/Weekly.assets/reel/".
  static constexpr std::string_view kNote = "Team/Weekly.md";
  // Ends in a slash because Frame and several tests append a bare file name to it.
  static constexpr std::string_view kReel = "Team/Weekly.assets/reel/";

  // The vault has to exist before the guards attach to its root, and the guards must be attached
  // before the note is marked as open. Tests that insert into "the open note" rely on this
  // opening.
  void SetUp() override {
    ASSERT_TRUE(vault_.Init());
    guards_ = std::make_shared<NoteGuards>(clock_);
    guards_->Attach(vault_.Root());
    guards_->Opened(kNote);
    vault_.Write(kNote, "# Weekly\n");
    // The plain stand-in logs its runs only when told where.
    ::setenv("PELLINOR_STANDIN_LOG", (screen_.path() + ".log").c_str(), 1);
    // The sink captures the fixture and can be called from the service's background work, hence
    // the lock here and in Logged. TearDown has to remove it before the fixture dies.
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(log_mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }
  // Shutdown comes first so that background work has ended before the service is released and the
  // log sink is taken away. A test that never called Svc has no service, which the null check
  // covers.
  void TearDown() override {
    if (svc_) svc_->Shutdown();
    svc_.reset();
    ::unsetenv("PELLINOR_STANDIN_LOG");
    SetDiagLog(nullptr);
  }

  // Builds the service on the first call and returns the same one afterwards. The link function
  // therefore counts on that first call alone: a test that replaces it must call Svc(link) before
  // anything else that reaches the service, Paths included.
  ReelService& Svc(LinkFn link = {}) {
    if (!svc_) {
      // The slide index and the text reader are handed the same vault access and clock as the
      // service, so files and times agree among the three.
      slides_ = std::make_shared<SlideIndex>(vault_.access, clock_);
      ocr_ = std::make_shared<OcrService>(OcrService::Deps{
          .vault = vault_.access,
          .helper = vision_,
          .clock = clock_,
      });
      svc_ = std::make_shared<ReelService>(ReelService::Deps{
          .vault = vault_.access,
          .guards = guards_,
          .ocr = ocr_,
          .slides = slides_,
          .screen = screen::Helper{.path = screen_.path()},
          .activity = activity_,
          .on_reel = [this] { announced_++; },
          .clock = clock_,
          .link = std::move(link),
      });
    }
    return *svc_;
  }

  std::string Frame(std::string_view name) { return std::string(kReel) + std::string(name); }
  // Writes a sidecar as if the picture had been read already. The revision defaults to 1, the
  // value a repaired sidecar ends with, so loading such a reel does not start the background
  // repair. The capture id comes from the fake clock, not from the picture's name.
  void SidecarOf(std::string_view picture, std::string_view text, bool keep = false,
                 std::vector<reel::Detection> detected = {}, int64_t links_revision = 1) {
    reel::Sidecar s;
    s.capture_id = reel::FrameTimeText(clock_->Now());
    s.engine = "tesseract";
    s.text = text;
    s.keep = keep;
    s.detected = std::move(detected);
    s.links_revision = links_revision;
    vault_.Write(reel::SidecarPathOf(picture), reel::FormatSidecar(s));
  }
  // A share recording into note runs; "": none runs.
  void SetRecording(const std::string& note) {
    if (note.empty())
      activity_->ShareEnded(false);
    else
      activity_->ShareStarted(note);
  }
  // Matches the start of a message, so a test can check one whose tail is an error text it does
  // not want to pin down.
  bool Logged(std::string_view prefix) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Keeps the service's own order instead of sorting, so tests that compare the result check the
  // order of the frames as well.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& f : Svc().ReelFrames()) out.push_back(f.vault_path);
    return out;
  }
  // Puts a file where the screen helper would leave a captured frame. It writes by the
  // vault-relative path but returns the absolute one, since that is the form RecordReelFrame is
  // given.
  fs::path Staged(std::string_view name, std::string_view bytes = "frame") {
    fs::path p = vault_.Root() / ".pellinor/reel-incoming" / std::string(name);
    vault_.Write(".pellinor/reel-incoming/" + std::string(name), bytes);
    return p;
  }

  OcrVault vault_;
  std::shared_ptr<FakeVision> vision_ = std::make_shared<FakeVision>();
  // 12:15 UTC is 14:15 in Berlin, where the tests run.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(UtcTime(2026, 8, 30, 12, 15, 0));
  std::shared_ptr<NoteGuards> guards_;
  std::shared_ptr<SlideIndex> slides_;
  std::shared_ptr<OcrService> ocr_;
  Scripted screen_{"pn-screen", nullptr};
  // The members declared below this one are destroyed before it, among them the counter and the
  // log that its callbacks use. Releasing the service in TearDown is what keeps those callbacks
  // from reaching dead members.
  std::shared_ptr<ReelService> svc_;
  // Counts calls of the reel callback. It is atomic because a reload after a background repair
  // announces itself too.
  std::atomic<int> announced_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::shared_ptr<MeetingActivity> activity_ = std::make_shared<MeetingActivity>();
};

// Calls the placing function directly, without a service, to pin down how names are chosen and how
// it reacts to each kind of link failure.
TEST_F(ReelServiceTest, SameSecondFramesGetCountersAndNothingIsOverwritten) {
  fs::path dir = vault_.Root() / "reel";
  fs::create_directories(dir);
  vault_.Write("src.png", "one");
  fs::path src = vault_.Abs("src.png");
  auto at = UtcTime(2026, 8, 30, 12, 15, 0);
  std::vector<std::string> names;
  // The same source and time are used three times, so the source must survive placing. 12:15:00
  // UTC gives the local name 141500, and the second and third rounds get -1 and -2.
  for (int i = 0; i < 3; i++) {
    auto placed = PlaceInReel(dir, src, at, ".png");
    ASSERT_TRUE(placed) << placed.error().text();
    names.push_back(placed->filename().native());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"2026-08-30-141500.png", "2026-08-30-141500-1.png",
                                             "2026-08-30-141500-2.png"}));

  // Where the file system has no hard links, an exclusive copy takes the name.
  int links_tried = 0;
  // EPERM stands for a file system that does not support hard links. The counter shows whether the
  // search goes on trying links after the first refusal.
  LinkFn no_links = [&](int, const char*, int, const char*) {
    links_tried++;
    errno = EPERM;
    return -1;
  };
  // Occupies the next counter, so the copy has to step over the plain name, -1, -2 and this one,
  // and lands on -4. The copy must be exclusive, or "taken" would be overwritten.
  vault_.Write("reel/2026-08-30-141500-3.png", "taken");
  auto copied = PlaceInReel(dir, src, at, ".png", no_links);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(copied->filename().native(), "2026-08-30-141500-4.png");
  EXPECT_EQ(vault_.Read("reel/2026-08-30-141500-4.png"), "one");
  EXPECT_EQ(vault_.Read("reel/2026-08-30-141500-3.png"), "taken");
  EXPECT_EQ(links_tried, 1) << "once refused, links are not tried again";

  // EACCES is a real failure, not a missing feature: it must end the placing with an error instead
  // of falling back to a copy.
  LinkFn denied = [](int, const char*, int, const char*) {
    errno = EACCES;
    return -1;
  };
  auto refused = PlaceInReel(dir, src, at, ".png", denied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("filing a reel frame into " + dir.native() + ": ", 0), 0u);
  // With every name reported as taken, the search for a free counter has to give up with an error.
  // Without a bound it would loop forever.
  LinkFn all_taken = [](int, const char*, int, const char*) {
    errno = EEXIST;
    return -1;
  };
  EXPECT_EQ(PlaceInReel(dir, src, at, ".png", all_taken).error().text(),
            "could not find a free name for a reel frame in " + dir.native());
}

// Checks which paths count as a reel frame, first through the check itself and then through the
// operations that depend on it.
TEST_F(ReelServiceTest, FramePathsOutsideAReelAreRefused) {
  vault_.Write("notes/Plan.md", "# Plan\n");
  vault_.Picture("a.assets/reel/2026-08-30-141500.png");
  fs::create_directories(vault_.Root().parent_path() / "outside");
  fs::create_directories(vault_.Abs("b.assets"));
  // Makes b.assets/reel lead to a folder beside the vault. A picture is written there next, so a
  // path through the link names a file that exists and its refusal cannot be put down to a missing
  // one.
  ASSERT_EQ(::symlink((vault_.Root().parent_path() / "outside").c_str(),
                      vault_.Abs("b.assets/reel").c_str()),
            0);
  vault_.Write("../outside/2026-08-30-141500.png", "secret");
  // The path given and the cleaned path expected back. Cleaning comes before judging:
  // "x/../a.assets/reel/..." is accepted although no folder x exists, while
  // "a.assets/reel/../../notes/Plan.md" cleans to notes/Plan.md and is refused. The .JPEG row has
  // no file behind it, so acceptance depends on the form of the path and not on the picture being
  // there.
  struct Case {
    const char* path;
    const char* clean;  // nullptr: refused
  } cases[] = {
      {"a.assets/reel/2026-08-30-141500.png", "a.assets/reel/2026-08-30-141500.png"},
      {"x/../a.assets/reel/2026-08-30-141500.png", "a.assets/reel/2026-08-30-141500.png"},
      {"a.assets/reel/2026-08-30-141500.JPEG", "a.assets/reel/2026-08-30-141500.JPEG"},
      {"a.assets/reel/../../notes/Plan.md", nullptr},
      {"a.assets/reel/../../notes/x.assets/reel.png", nullptr},
      {"notes/reel/2026-08-30-141500.png", nullptr},
      {"a.assets/other/2026-08-30-141500.png", nullptr},
      {"a.assets/reel/2026-08-30-141500.ocr.json", nullptr},
      {"a.assets/reel/2026-08-30-141500.webp", nullptr},
      {"a.assets/reel", nullptr},
      {"../a.assets/reel/2026-08-30-141500.png", nullptr},
      {"/a.assets/reel/2026-08-30-141500.png", nullptr},
      {"b.assets/reel/2026-08-30-141500.png", nullptr},  // through a link out of the vault
  };
  for (const auto& c : cases) {
    auto checked = CheckReelFrame(*vault_.access, c.path);
    if (c.clean) {
      ASSERT_TRUE(checked) << c.path << ": " << checked.error().text();
      EXPECT_EQ(checked->path, c.clean);
    } else {
      EXPECT_FALSE(checked) << c.path;
    }
  }
  // The message quotes the path as it was given, not its cleaned form.
  EXPECT_EQ(CheckReelFrame(*vault_.access, "a.assets/reel/../../notes/Plan.md").error().text(),
            "a.assets/reel/../../notes/Plan.md is not a reel frame");

  // The operations refuse them before touching anything.
  for (const char* bad :
       {"a.assets/reel/../../notes/Plan.md", "b.assets/reel/2026-08-30-141500.png"}) {
    // Deletion is forced here, so the refusal must come from the path check and not from the
    // protection of linked frames.
    EXPECT_FALSE(Svc().DeleteReelFrame(bad, true)) << bad;
    EXPECT_FALSE(Svc().KeepFrame(bad, true)) << bad;
  }
  EXPECT_EQ(vault_.Read("notes/Plan.md"), "# Plan\n");
  EXPECT_EQ(vault_.Read("../outside/2026-08-30-141500.png"), "secret");
  // Starring writes a sidecar next to the picture, so a sidecar outside the vault would show that
  // KeepFrame had followed the link.
  EXPECT_FALSE(vault_.Exists("../outside/2026-08-30-141500.ocr.json"));
}

// Follows two frames of one share from staging to the index, then loads the reel again to see
// which of their details were stored on disk.
TEST_F(ReelServiceTest, SharedFramesAreFiledShownReadAndIndexed) {
  ASSERT_TRUE(vault_.access->Ix()->Put({std::string(kNote), "Weekly", "# Weekly", "", {}}));
  // The texts are keyed by the names the frames get when filed, not by their staged names f1.png
  // and f2.png. Both are captured within the same second, so the second one gets the counter.
  vision_->texts = {{"2026-08-30-141500.png", "Quarterly roadmap"},
                    {"2026-08-30-141500-1.png", "Budget wombat"}};
  SetRecording(std::string(kNote));
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  // Taken after the load, so the load's own announcement is not counted towards the two frames.
  int before = announced_.load();

  fs::path first = Staged("f1.png", "one");
  Svc().RecordReelFrame(std::string(kNote), first.native(), "2026-08-30T12:15:00.25Z", 1920, 1080, 3, true);
  fs::path second = Staged("f2.png", "two");
  // 14:15:00.5 at +02:00 is 12:15:00.5 UTC, a quarter of a second after the first frame. The times
  // share a second, which forces the -1 name, and the offset must be converted for captured_at to
  // come out in UTC.
  Svc().RecordReelFrame(std::string(kNote), second.native(), "2026-08-30T14:15:00.5+02:00", 1920, 1080, 3, false);
  EXPECT_FALSE(fs::exists(first)) << "the staged copy is cleared once filed";
  EXPECT_EQ(Paths(), (std::vector<std::string>{Frame("2026-08-30-141500-1.png"),
                                               Frame("2026-08-30-141500.png")}));
  auto frames = Svc().ReelFrames();
  EXPECT_EQ(frames[1].captured_at, "2026-08-30T12:15:00.250Z");
  EXPECT_EQ(frames[0].captured_at, "2026-08-30T12:15:00.500Z")
      << "a live time is stored in the same form as one read from disk";
  EXPECT_TRUE(frames[1].keep) << "an asked capture is starred in the store";
  EXPECT_FALSE(frames[0].keep);
  // A lower bound, one for each filed frame, because their reading is already running beside the
  // test.
  EXPECT_GE(announced_.load(), before + 2);

  // Inside this lambda fs is the list of frames and hides the namespace alias of the same name.
  ASSERT_TRUE(WaitUntil([&] {
    auto fs = Svc().ReelFrames();
    return fs.size() == 2 && fs[0].analyzed && fs[1].analyzed;
  }));
  EXPECT_EQ(Svc().ReelFrames()[0].text, "Budget wombat");
  EXPECT_TRUE(reel::ParseSidecar(vault_.Read(reel::SidecarPathOf(Frame("2026-08-30-141500.png")))));
  // Waited for separately, since a frame marked as analysed in the store does not by itself show
  // that the index holds its text.
  ASSERT_TRUE(WaitUntil([&] {
    auto hits = vault_.access->Ix()->SearchCaptures("roadmap", "", 0);
    return hits && hits->size() == 1;
  })) << "the first analysed frame is indexed at once";

  // Read back from disk, the star of an asked capture is gone (never written).
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  for (const auto& f : Svc().ReelFrames()) EXPECT_FALSE(f.keep) << f.vault_path;
  // After a reload the time comes from the file name, which holds whole seconds, so the fraction
  // seen earlier is gone.
  EXPECT_EQ(Svc().ReelFrames()[1].captured_at, "2026-08-30T12:15:00.000Z");
}

TEST_F(ReelServiceTest, FramesReadAfterTheShareEndedReachTheIndexWithoutWaiting) {
  ASSERT_TRUE(vault_.access->Ix()->Put({std::string(kNote), "Weekly", "# Weekly", "", {}}));
  vision_->texts = {{"2026-08-30-141500.png", "alpha"}, {"2026-08-30-141500-1.png", "bravo"}};
  // Filed during the share, read by the queue after it ended (no recording note).
  Svc().FilePicture(std::string(kNote), Staged("a.png"), "2026-08-30T12:15:00Z", 0, 0, 0, false,
                    true);
  Svc().FilePicture(std::string(kNote), Staged("b.png"), "2026-08-30T12:15:00Z", 0, 0, 0, false,
                    true);
  // Two analyses counted need not mean that the second result is stored yet. The shutdown below
  // waits for that.
  ASSERT_TRUE(WaitUntil([&] { return vision_->analyses.load() == 2; }));
  svc_->Shutdown();  // the frame being read is done before this returns
  // Looks for the second frame's text, because the last one read is the one that could be left
  // pending.
  auto hits = vault_.access->Ix()->SearchCaptures("bravo", "", 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u)
      << "the second frame is not left pending for a flush that ran already";
}

// Covers three fallbacks in a row with one staged file: no note to file into, a time that cannot
// be parsed, and a reading that fails.
TEST_F(ReelServiceTest, FramesWithoutARecordingNoteOrTimeAndFailedAnalyses) {
  fs::path staged = Staged("f.png");
  Svc().RecordReelFrame("", staged.native(), "2026-08-30T12:15:00Z", 0, 0, 5, false);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_TRUE(Logged("reel: no recording note for " + staged.native() + " — left in staging"));

  SetRecording(std::string(kNote));
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  // The unreadable time below makes the service fall back to its clock. 10:00:07 UTC is 12:00:07
  // in Berlin, hence the name 2026-08-30-120007.png.
  clock_->Set(UtcTime(2026, 8, 30, 10, 0, 7));
  vision_->fail = true;
  // Uses the file that the first call left in staging, which shows it was left whole and can still
  // be filed.
  Svc().RecordReelFrame(std::string(kNote), staged.native(), "not a time", 0, 0, 5, false);
  EXPECT_EQ(Paths(), (std::vector<std::string>{Frame("2026-08-30-120007.png")}));
  ASSERT_TRUE(WaitUntil([&] { return Svc().ReelFrames()[0].analyzed; }))
      << "a failed analysis still counts as analysed in the store";
  auto record =
      reel::ParseSidecar(vault_.Read(reel::SidecarPathOf(Frame("2026-08-30-120007.png"))));
  ASSERT_TRUE(record);
  // A failed reading leaves a sidecar too, told from a good one by its empty engine and its error
  // text.
  EXPECT_EQ(record->engine, "");
  EXPECT_NE(record->error, "");
  EXPECT_TRUE(Logged("reel: analysis failed for " + Frame("2026-08-30-120007.png") + ": "));
}

// A frame is filed into the note it was captured for, whatever the meeting
// does by the time the reel gets to it.
TEST_F(ReelServiceTest, AFrameIsFiledIntoTheNoteItNamesAfterTheShareMovedOn) {
  struct Case {
    const char* what;
    std::string recording_now;  // "" : the share has ended
  };
  const std::vector<Case> cases = {
      {"the share ended just before the frame's turn", ""},
      {"the share records into another note now", "Other.md"},
  };
  // Gives each case its own second, so the names do not collide and no counter is added: the first
  // case files 141500.png and the second 141501.png. The digit is appended as it is, so this works
  // for up to ten cases.
  int second = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetRecording(c.recording_now);
    fs::path staged = Staged("late.png", "late frame");
    std::string at = "2026-08-30T12:15:0" + std::to_string(second) + "Z";
    Svc().RecordReelFrame(std::string(kNote), staged.native(), at, 0, 0, 10, false);
    EXPECT_FALSE(fs::exists(staged)) << "not left in staging";
    std::string filed = Frame("2026-08-30-14150" + std::to_string(second++) + ".png");
    EXPECT_EQ(vault_.Read(filed), "late frame");
  }
  // The second case records into Other.md, yet its reel folder must not even be created.
  EXPECT_FALSE(fs::exists(vault_.Abs("Other.assets/reel")));
}

// What the staging folder may hold besides the helper's own frames: only the
// file named there, as it was opened, is ever filed, and nothing elsewhere is
// linked into the reel or removed.
TEST_F(ReelServiceTest, OnlyAStagedFileOfItsOwnIsFiled) {
  const fs::path staging = vault_.Root() / ".pellinor/reel-incoming";
  // Stands beside the vault, so whatever is reached here lies outside it.
  const fs::path home = vault_.Root().parent_path() / "home";
  fs::create_directories(home / ".ssh/keys");
  ASSERT_TRUE(WriteFileAtomic(home / ".ssh/id_rsa", "private key"));
  // Swaps late.png for a link to the key just before it is linked into the reel.
  LinkFn swapping = [&](int from_dir, const char* from, int to_dir, const char* to) {
    // Compares with the bare name because the source is given relative to its folder. Other staged
    // files pass straight through to linkat.
    if (std::string_view(from) == "late.png") {
      fs::remove(staging / "late.png");
      fs::create_symlink(home / ".ssh/id_rsa", staging / "late.png");
    }
    // With no flags, Linux links a symbolic link itself instead of its target, so the swapped name
    // would appear in the reel as a link.
    return ::linkat(from_dir, from, to_dir, to, 0);
  };
  // Builds the service with the swapping function. It has to come before the first plain Svc call,
  // which would build it with the default.
  Svc(swapping);
  SetRecording(std::string(kNote));

  struct Case {
    std::string what;
    std::function<std::string()> stage;  // the path the helper names
  } cases[] = {
      {"a folder link planted in the staging folder, then L/..",
       [&] {
         // Two readings of "L/../id_rsa" disagree. Taken as text it is the decoy in the staging
         // folder, but the file system follows L to .ssh/keys first, and the parent of that holds
         // the real id_rsa.
         Staged("id_rsa", "decoy");
         fs::create_directory_symlink(home / ".ssh/keys", staging / "L");
         return (staging / "L/../id_rsa").native();
       }},
      {"a link in place of the file",
       [&] {
         fs::create_symlink(home / ".ssh/id_rsa", staging / "link.png");
         return (staging / "link.png").native();
       }},
      {"a second name of a file kept elsewhere",
       [&] {
         // A hard link is an ordinary file with no link to detect. What sets it apart is that the
         // file has more than one name.
         fs::create_hard_link(home / ".ssh/id_rsa", staging / "hard.png");
         return (staging / "hard.png").native();
       }},
      {"swapped for a link after it was opened",
       [&] { return Staged("late.png", "frame").native(); }},
  };
  const fs::path reel = vault_.Abs(kReel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string staged = c.stage();
    Svc().RecordReelFrame(std::string(kNote), staged, "2026-08-30T12:15:00Z", 0, 0, 5, true);
    // Checked after each case: the file outside must be neither removed by the clearing of staging
    // nor changed.
    EXPECT_EQ(ReadFile(home / ".ssh/id_rsa").value_or("<gone>"), "private key");
    std::vector<std::string> filed;
    std::error_code ec;
    // The reel folder may not exist, as nothing should have been filed. The error code makes that
    // an empty list where the throwing form would end the test.
    for (fs::directory_iterator it(reel, ec), end; !ec && it != end; it.increment(ec))
      filed.push_back(it->path().filename().native());
    EXPECT_EQ(filed, std::vector<std::string>{}) << "nothing reaches the reel";
  }
  // Shows that nothing was written through the folder link L either.
  EXPECT_TRUE(fs::is_empty(home / ".ssh/keys"));

  // The helper's own frame is filed as before, and its staged name cleared.
  fs::path own = Staged("own.png", "frame");
  Svc().RecordReelFrame(std::string(kNote), own.native(), "2026-08-30T12:15:00Z", 0, 0, 5, true);
  EXPECT_EQ(vault_.Read(Frame("2026-08-30-141500.png")), "frame");
  EXPECT_FALSE(PathExists(own));
}

// The session file a run leaves when it is killed: its process is gone.
void LeaveSession(const fs::path& root, const std::vector<std::string>& recording, bool live) {
  pid_t pid = getpid();
  if (!live) {
    pid = ::fork();
    // _exit skips exit handlers and buffered output, which the child shares with the test program
    // and must not run or print a second time.
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    // The child has to be reaped. Until then its id still belongs to a zombie process and could
    // pass for a running one.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
  Json record{{"pid", pid},
              {"openNote", ""},
              {"dirty", Json::array()},
              {"recording", recording},
              {"updatedAt", "2026-08-30T12:00:00Z"}};
  ASSERT_TRUE(WriteFileAtomic(root / ".pellinor/session.json", record.dump()));
}

// Plays several starts in turn, each with a session file that says what was being recorded and
// whether that run is still alive, and sweeps after each.
TEST_F(ReelServiceTest, WhatACutShortRunLeftIsFiledOrRemovedAtTheNextStart) {
  const std::string reel(kReel);
  vault_.Write("Other.md", "# Other\n");
  // The session file must be written before the attach, which is when the guards learn about the
  // earlier run.
  auto leave = [&](std::vector<std::string> recording, bool live) {
    LeaveSession(vault_.Root(), recording, live);
    guards_->Attach(vault_.Root());  // the vault opens again
  };
  // Sorted because a directory is listed in no set order.
  auto staged_names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(vault_.Abs(".pellinor/reel-incoming")))
      out.push_back(e.path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
  };

  // Killed during a share into the note: its frames are filed there.
  Staged("f1.png", "one");
  Staged("f2.heic", "two");
  Staged("notes.txt", "not a frame");
  Staged(".hidden.png", "not ours");
  leave({std::string(kNote)}, false);
  Svc().SweepLeftovers();
  // Both pictures are gone from staging, HEIC included, while the text file and the dot name stay
  // because they are not the helper's frames.
  EXPECT_EQ(staged_names(), (std::vector<std::string>{".hidden.png", "notes.txt"}));
  std::vector<std::string> filed;
  // The pictures only: their reading may already be writing sidecars beside them.
  for (const auto& e : fs::directory_iterator(vault_.Abs(reel)))
    if (reel::IsReelPicture(e.path().filename().native())) filed.push_back(ReadFile(e.path()).value_or(""));
  std::sort(filed.begin(), filed.end());
  EXPECT_EQ(filed, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(Logged("reel: filed .pellinor/reel-incoming/f1.png into " + std::string(kNote) +
                     ", left in staging by a share that did not finish"));

  // No note to file into (none, or no telling which): removed. A run still
  // going keeps its staging folder.
  Staged("f3.png", "three");
  leave({std::string(kNote)}, true);
  Svc().SweepLeftovers();
  EXPECT_TRUE(vault_.Exists(".pellinor/reel-incoming/f3.png")) << "the live run may file it";
  // Two notes were being recorded, so there is no telling which one f3.png belongs to, and the
  // sweep removes it instead of guessing.
  leave({std::string(kNote), "Other.md"}, false);
  Svc().SweepLeftovers();
  EXPECT_EQ(staged_names(), (std::vector<std::string>{".hidden.png", "notes.txt"}));
  EXPECT_TRUE(Logged(
      "reel: removed .pellinor/reel-incoming/f3.png, left in staging by a share that did not "
      "finish with no note to file it into"));

  // In the reels: the empty spot of a phone capture and unfinished photo
  // writes go, anything else stays; a note with a photo on its way is left.
  struct Entry {
    std::string name;
    std::string bytes;
    bool removed;
  } entries[] = {
      {"2026-08-30-141500-c0a1f.jpg", "", true},
      {"2026-08-30-141500-c0a2f.jpg.part", "half a photo", true},
      {"2026-08-30-141500-c0a2f.json.part", "{", true},
      {".pn-0123456789ab.tmp", "extra photo", true},
      {"2026-08-30-141501-c0a3f.jpg", "a photo", false},
      {"2026-08-30-141502-c0A4F.jpg", "", false},
      {"2026-08-30-141503.png", "", false},
      {"notes.part", "mine", false},
      {".pn-0123456789ab.tmp.keep", "mine", false},
      {".pn-0123456789AB.tmp", "mine", false},
  };
  for (const auto& e : entries) vault_.Write(reel + e.name, e.bytes);
  vault_.Write("Other.assets/reel/2026-08-30-141500-c0b1f.jpg", "");
  // Holds the note as one with a photo still on its way. Its empty .jpg looks just like a
  // leftover, and only this hold keeps it.
  guards_->HoldCapture("Other.md");
  leave({}, false);
  Svc().SweepLeftovers();
  for (const auto& e : entries) EXPECT_EQ(vault_.Exists(reel + e.name), !e.removed) << e.name;
  EXPECT_TRUE(vault_.Exists("Other.assets/reel/2026-08-30-141500-c0b1f.jpg"));
  EXPECT_EQ(vault_.Read(kNote), "# Weekly\n") << "the note and its links are untouched";
  EXPECT_TRUE(Logged("reel: removed " + reel +
                     "2026-08-30-141500-c0a1f.jpg, the empty spot of a phone capture that did not "
                     "finish (its link stays in " +
                     std::string(kNote) + ")"));
  EXPECT_TRUE(Logged("reel: removed " + reel +
                     ".pn-0123456789ab.tmp, left by a photo write that did not finish"));

  // Opening the vault again in the same run: a write of the last minute may
  // still be under way.
  vault_.Write(reel + "2026-08-30-141510-c0c1f.jpg.part", "young");
  vault_.Write(reel + "2026-08-30-141511-c0c2f.jpg.part", "old");
  // File ages are set against the fake clock, not the time of day the test runs at. This gives the
  // old file a time two minutes back.
  auto t = std::chrono::duration_cast<std::chrono::seconds>(
               (clock_->Now() - std::chrono::minutes(2)).time_since_epoch())
               .count();
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, vault_.Abs(reel + "2026-08-30-141511-c0c2f.jpg.part").c_str(),
                        times, 0),
            0);
  // 120 seconds back less 90 leaves the young file 30 seconds old, inside the last minute, while
  // the old one stays well outside it.
  t += 90;
  struct timespec young[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, vault_.Abs(reel + "2026-08-30-141510-c0c1f.jpg.part").c_str(),
                        young, 0),
            0);
  // A live session with this process's own id is what opening the vault again in the same run
  // looks like.
  leave({}, true);
  Svc().SweepLeftovers();
  EXPECT_TRUE(vault_.Exists(reel + "2026-08-30-141510-c0c1f.jpg.part"));
  EXPECT_FALSE(vault_.Exists(reel + "2026-08-30-141511-c0c2f.jpg.part"));
}

TEST_F(ReelServiceTest, PhonePhotosAreFiledStarredAndReadAtOnce) {
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  // A photo without bytes and one without a note are both dropped, without so much as creating the
  // reel folder.
  Svc().KeepLoosePhoto("", std::string(kNote), ".jpg", clock_->Now());
  Svc().KeepLoosePhoto("jpeg bytes", "", ".jpg", clock_->Now());
  EXPECT_FALSE(vault_.Exists(std::string(kReel)));

  Svc().KeepLoosePhoto("jpeg bytes", std::string(kNote), ".jpg", clock_->Now());
  std::string photo = Frame("2026-08-30-141500.jpg");
  EXPECT_EQ(vault_.Read(photo), "jpeg bytes");
  // Masked to the permission bits, as the mode also holds the file type.
  EXPECT_EQ(pellinor::testing::ModeOf(vault_.Abs(photo)) & 0777, 0600u)
      << "the photo keeps the private mode of the file it was staged in";
  // The photo is first written under a .pn- name in the reel folder, and none of those may remain
  // once it is filed.
  for (const auto& e : fs::directory_iterator(vault_.Abs(kReel)))
    EXPECT_FALSE(e.path().filename().native().starts_with(".pn-")) << e.path();
  auto frames = Svc().ReelFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keep);
  // "jpeg bytes" is 10 bytes long.
  EXPECT_EQ(frames[0].bytes, 10);
  EXPECT_TRUE(frames[0].analyzed) << "read in the calling task";
  EXPECT_EQ(frames[0].captured_at, "2026-08-30T12:15:00.000Z");

  // A photo already filed as an attachment is shown starred and read, its
  // size taken from the analysis.
  std::string attachment = Frame("2026-08-30-141501-c0a1f.jpg");
  vault_.Picture(attachment);
  // Width and height are passed as 0, meaning unknown, so the 1920 by 1080 checked below can come
  // only from the analysis. The time is one second later to agree with 141501 in the name.
  Svc().KeepDeliberate(vault_.Abs(attachment).native(), attachment, std::string(kNote),
                       clock_->Now() + std::chrono::seconds(1), 0, 0);
  frames = Svc().ReelFrames();
  // Found by path because the position in the list is not what is tested here.
  auto shown = std::find_if(frames.begin(), frames.end(),
                            [&](const auto& f) { return f.vault_path == attachment; });
  ASSERT_NE(shown, frames.end());
  EXPECT_TRUE(shown->keep);
  EXPECT_TRUE(shown->analyzed);
  EXPECT_EQ(shown->width, 1920);
  EXPECT_EQ(shown->height, 1080);
  EXPECT_TRUE(vault_.Exists(reel::SidecarPathOf(attachment)));
}

// Builds a reel with one entry of each kind, then checks what the listing and the count make of
// them.
TEST_F(ReelServiceTest, ReadingAReelFromDisk) {
  vault_.Write(kNote, Format("# Weekly\n![a](Weekly.assets/reel/2026-08-30-141500.png)\n"));
  vault_.Picture(Frame("2026-08-30-141500.png"));
  SidecarOf(Frame("2026-08-30-141500.png"), "Linked slide", true);
  vault_.Picture(Frame("2026-08-30-141501-c0a1f.jpg"));
  vault_.Write(Frame("notes.txt"), "text");
  // The dot name of a half-done conversion: the listing leaves it out, although the count below
  // includes it.
  vault_.Picture(Frame(".pn-convert-2026-08-30-141502.png"));
  // A folder with a picture's name must not be listed as a frame.
  fs::create_directories(vault_.Abs(Frame("sub.png")));
  // No time can be read from this name, so captured_at is empty. That is why its expected line
  // below has two spaces in a row.
  vault_.Picture(Frame("untimed.heic"));
  // Copied from the linked frame: it counts as in the note too.
  vault_.Picture(Frame("2026-08-30-141503.png"));
  reel::Sidecar copy;
  copy.engine = "tesseract";
  copy.copied_from = Frame("2026-08-30-141500.png");
  copy.links_revision = 1;
  vault_.Write(reel::SidecarPathOf(Frame("2026-08-30-141503.png")), reel::FormatSidecar(copy));

  auto read = Svc().ReadReelFrames(std::string(kNote));
  ASSERT_TRUE(read) << read.error().text();
  std::vector<std::string> got;
  for (const auto& f : read->frames)
    got.push_back(Format("%s %s analyzed=%v inNote=%v keep=%v", BasePath(f.vault_path),
                         f.captured_at, f.analyzed, f.in_note, f.keep));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2026-08-30-141500.png 2026-08-30T12:15:00.000Z analyzed=true inNote=true "
                     "keep=true",
                     "2026-08-30-141501-c0a1f.jpg 2026-08-30T12:15:01.000Z analyzed=false "
                     "inNote=false keep=false",
                     "2026-08-30-141503.png 2026-08-30T12:15:03.000Z analyzed=true inNote=true "
                     "keep=false",
                     "untimed.heic  analyzed=false inNote=false keep=false",
                 }));
  // Four frames are listed, and the .pn-convert picture makes five. The text file, the folder and
  // the sidecars are not counted.
  EXPECT_EQ(N(Svc().ReelFrameCount(std::string(kNote))), "5") << "the count takes dot names too";
  // A note without a reel folder counts as zero frames, not as an error, and the listing below is
  // likewise empty.
  EXPECT_EQ(N(Svc().ReelFrameCount("Nothing.md")), "0");
  auto empty = Svc().ReadReelFrames("Nothing.md");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->frames.empty());
}

TEST_F(ReelServiceTest, OldSidecarsAreRepairedInTheBackgroundAndTheReelReloadedOnce) {
  vault_.Picture(Frame("2026-08-30-141500.png"));
  // The revision is left unset, which marks the sidecar as one written before links were joined
  // across lines.
  reel::Sidecar old;
  old.engine = "tesseract";
  old.text = "https://example.org/design/\nreview-q3";
  // The two lines share a left edge, and the second starts at 0.145, just under the first, which
  // ends at 0.1 + 0.04 = 0.14. That makes them one address broken over two lines, of which the
  // detected entry below holds the first half.
  old.lines = {{"https://example.org/design/", 0.9, {0.1, 0.1, 0.4, 0.04}},
               {"review-q3", 0.9, {0.1, 0.145, 0.12, 0.04}}};
  old.detected = {{"url", "https://example.org/design/"}};
  vault_.Write(reel::SidecarPathOf(Frame("2026-08-30-141500.png")), reel::FormatSidecar(old));
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  // The links are optional, so their presence is tested before they are looked into.
  ASSERT_TRUE(WaitUntil([&] {
    auto f = Svc().ReelFrames();
    return f.size() == 1 && f[0].links && f[0].links->size() == 1 &&
           (*f[0].links)[0].value == "https://example.org/design/review-q3";
  }));
  // Ends the background work, so no later announcement can change the count checked next.
  svc_->Shutdown();
  EXPECT_EQ(announced_.load(), 2) << "one load, one reload after the repair";
  auto s = reel::ParseSidecar(vault_.Read(reel::SidecarPathOf(Frame("2026-08-30-141500.png"))));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->links_revision, 1);
}

TEST_F(ReelServiceTest, TheRecordingNotesReelStaysShownDuringAShare) {
  vault_.Picture("Other.assets/reel/2026-08-30-141500.png");
  SetRecording(std::string(kNote));
  // The request succeeds although another reel stays on show: during a share, asking for a
  // different note is not an error.
  ASSERT_TRUE(Svc().ShowReelFor("Other.md"));
  EXPECT_EQ(Svc().Showing(), kNote);
  SetRecording("");
  ASSERT_TRUE(Svc().ShowReelFor("Other.md"));
  EXPECT_EQ(Svc().Showing(), "Other.md");
  int before = announced_.load();
  ASSERT_TRUE(Svc().ShowReelFor("Other.md"));
  EXPECT_EQ(announced_.load(), before) << "the note shown is not loaded again";
}

TEST_F(ReelServiceTest, InsertingConvertsAnUnlinkedHeicOnceAndLeavesALinkedOne) {
  vault_.Write("seed.png", kPng);
  std::string heic = Frame("2026-08-30-141500.heic");
  fs::create_directories(vault_.Abs(kReel));
  auto made = screen::Helper{.path = screen_.path()}.Convert(
      Context::Background(), vault_.Abs("seed.png").native(), vault_.Abs(heic).native());
  ASSERT_TRUE(made) << made.error().text();
  SidecarOf(heic, "Slide one");
  // Counted after the setup conversion, so the difference below covers what inserting does and
  // nothing else.
  size_t runs = screen_.Runs().size();
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));

  auto inserted = Svc().InsertReelFrame(heic);
  ASSERT_TRUE(inserted) << inserted.error().text();
  std::string png = Frame("2026-08-30-141500.png");
  EXPECT_EQ(inserted->vault_path, png);
  EXPECT_EQ(inserted->note_path, kNote);
  EXPECT_EQ(inserted->markdown, vault::LinkTo(kNote, png, UtcTime(2026, 8, 30, 12, 15)).markdown);
  EXPECT_FALSE(vault_.Exists(heic));
  EXPECT_FALSE(vault_.Exists(Frame(".pn-convert-2026-08-30-141500.png")));
  EXPECT_EQ(Paths(), (std::vector<std::string>{png}));
  // Inserting marks the frame as in the note by itself, with no reload in between.
  EXPECT_TRUE(Svc().ReelFrames()[0].in_note);
  EXPECT_EQ(Svc().ReelFrames()[0].text, "Slide one") << "the same sidecar serves the PNG";
  EXPECT_EQ(screen_.Runs().size(), runs + 1);
  ASSERT_TRUE(Svc().InsertReelFrame(png));
  EXPECT_EQ(screen_.Runs().size(), runs + 1) << "a PNG is never converted";

  // A HEIC the note links already stays as it is.
  std::string linked = Frame("2026-08-30-141501.heic");
  ASSERT_TRUE(screen::Helper{.path = screen_.path()}.Convert(
      Context::Background(), vault_.Abs("seed.png").native(), vault_.Abs(linked).native()));
  // Written before the reload, so the frame is loaded as one the note links. Converting it would
  // remove the .heic and break that link.
  vault_.Write(kNote, "# Weekly\n![x](Weekly.assets/reel/2026-08-30-141501.heic)\n");
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  // Counted again because making the second HEIC was a run of its own.
  runs = screen_.Runs().size();
  auto kept = Svc().InsertReelFrame(linked);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->vault_path, linked);
  EXPECT_EQ(screen_.Runs().size(), runs);

  EXPECT_EQ(Svc().InsertReelFrame(Frame("gone.png")).error().text(),
            "that reel frame is no longer available — it may have been deleted");
}

// A conversion must take the name of the frame it replaces, so unlike a newly filed frame it
// cannot step aside to a counter when that name is in use.
TEST_F(ReelServiceTest, AConversionIsPlacedWithoutHardLinksAndNeverOverAPicture) {
  LinkFn no_links = [](int, const char*, int, const char*) {
    errno = EPERM;
    return -1;
  };
  vault_.Write("seed.png", kPng);
  fs::create_directories(vault_.Abs(kReel));
  for (const char* name : {"2026-08-30-141500.heic", "2026-08-30-141501.heic"}) {
    auto made = screen::Helper{.path = screen_.path()}.Convert(
        Context::Background(), vault_.Abs("seed.png").native(), vault_.Abs(Frame(name)).native());
    ASSERT_TRUE(made) << made.error().text();
  }
  vault_.Write(Frame("2026-08-30-141501.png"), "a picture already there");
  // Has to be the first Svc call, so that the service is built with the refusing link function.
  Svc(no_links);
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));

  auto inserted = Svc().InsertReelFrame(Frame("2026-08-30-141500.heic"));
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(inserted->vault_path, Frame("2026-08-30-141500.png"));
  EXPECT_TRUE(vault_.Exists(Frame("2026-08-30-141500.png")));

  // The PNG name is taken, so the insert fails. The three checks at the end require the picture
  // there and the HEIC to be kept and the temporary conversion to be removed.
  auto refused = Svc().InsertReelFrame(Frame("2026-08-30-141501.heic"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("placing the converted frame: ", 0), 0u);
  EXPECT_EQ(vault_.Read(Frame("2026-08-30-141501.png")), "a picture already there");
  EXPECT_TRUE(vault_.Exists(Frame("2026-08-30-141501.heic")));
  EXPECT_FALSE(vault_.Exists(Frame(".pn-convert-2026-08-30-141501.png")));
}

TEST_F(ReelServiceTest, InsertingAnotherNotesFrameCopiesItWithItsSidecar) {
  std::string other = "Other.assets/reel/2026-08-30-141500.png";
  vault_.Write(other, kPng);
  SidecarOf(other, "Other slide");
  // The share and the reel shown belong to Other.md while the open note is still the one from
  // SetUp. Inserting goes by the open note, so the frame has to be copied into that note's reel.
  SetRecording("Other.md");
  ASSERT_TRUE(Svc().LoadReel("Other.md"));
  auto copy = Svc().InsertReelFrame(other);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(copy->note_path, kNote);
  EXPECT_EQ(vault::NoteOf(copy->vault_path), kNote);
  EXPECT_EQ(ExtPath(copy->vault_path), ".png");
  EXPECT_EQ(vault_.Read(copy->vault_path), kPng);
  EXPECT_EQ(vault_.Read(other), kPng);
  auto s = reel::ParseSidecar(vault_.Read(reel::SidecarPathOf(copy->vault_path)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "Other slide");

  // An empty path stands for no open note.
  guards_->Opened("");
  EXPECT_EQ(Svc().InsertReelFrame(other).error().text(), "no note is open");
}

TEST_F(ReelServiceTest, DeletingOneFrame) {
  std::string linked = Frame("2026-08-30-141500.png");
  std::string loose = Frame("2026-08-30-141501.png");
  vault_.Write(kNote, "# Weekly\n![x](Weekly.assets/reel/2026-08-30-141500.png)\n");
  vault_.Picture(linked);
  vault_.Picture(loose);
  SidecarOf(loose, "Loose");
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));

  // A linked frame is not deleted without force, yet the call itself succeeds: the result says
  // deleted is false and names the note that links it, so the caller can ask first.
  auto refused = Svc().DeleteReelFrame(linked, false);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->deleted);
  EXPECT_EQ(refused->linked_from, kNote);
  EXPECT_TRUE(vault_.Exists(linked));
  auto forced = Svc().DeleteReelFrame(linked, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->deleted);
  EXPECT_FALSE(vault_.Exists(linked));

  // Takes the picture away behind the service's back. Deleting it then still counts as done and
  // clears what is left of it, the sidecar and the entry in the list.
  ASSERT_TRUE(fs::remove(vault_.Abs(loose)));
  auto gone = Svc().DeleteReelFrame(loose, false);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->deleted);
  EXPECT_FALSE(vault_.Exists(reel::SidecarPathOf(loose))) << "the sidecar goes too";
  EXPECT_TRUE(Paths().empty());
  // A frame that was never there also counts as deleted. The JSON leaves linked_from out when no
  // note is named.
  Json j = *Svc().DeleteReelFrame(Frame("2026-08-30-141509.png"), false);
  EXPECT_EQ(j.dump(), R"({"deleted":true})");
}

TEST_F(ReelServiceTest, ClearingKeepsStarredAndLinkedFramesAndWarnsOfLinksOnlyTheDoomedShow) {
  vault_.Write(kNote, "# Weekly\n![x](Weekly.assets/reel/2026-08-30-141501.png)\n");
  // Of the five frames, 0 is starred, 1 is linked, and 2, 3 and 4 are due to go. Frame 3 is the
  // one showing a web address.
  for (int i = 0; i < 5; i++) vault_.Picture(Frame(Format("2026-08-30-14150%d.png", i)));
  SidecarOf(Frame("2026-08-30-141500.png"), "Starred", true);
  SidecarOf(Frame("2026-08-30-141503.png"), "Agenda https://example.org/agenda", false,
            {{"url", "https://example.org/agenda"}});
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));

  // The address on frame 3 appears nowhere else, so the call stops with a warning and removes
  // nothing, not even frames 2 and 4.
  auto warned = Svc().DeleteReelFrames(std::string(kNote), false);
  ASSERT_TRUE(warned) << warned.error().text();
  ASSERT_EQ(warned->at_risk.size(), 1u);
  EXPECT_EQ(warned->at_risk[0].value, "https://example.org/agenda");
  EXPECT_EQ(warned->removed, 0);
  EXPECT_EQ(N(Svc().ReelFrameCount(std::string(kNote))), "5") << "nothing deleted";

  // Now the note holds the address itself, so nothing is lost with frame 3 and the same call
  // without force goes through.
  vault_.Write(kNote,
               "# Weekly\n![x](Weekly.assets/reel/2026-08-30-141501.png)\nSee "
               "https://example.org/agenda\n");
  auto cleared = Svc().DeleteReelFrames(std::string(kNote), false);
  ASSERT_TRUE(cleared) << cleared.error().text();
  // The five frames add up as 3 removed, 1 starred and 1 linked. The list of links at risk is left
  // out when empty.
  EXPECT_EQ(Json(*cleared).dump(), R"({"removed":3,"starred":1,"linked":1})");
  EXPECT_TRUE(vault_.Exists(Frame("2026-08-30-141500.png")));
  EXPECT_TRUE(vault_.Exists(Frame("2026-08-30-141501.png")));
  EXPECT_TRUE(vault_.Exists(std::string(kReel))) << "the folder stays while not empty";
  EXPECT_EQ(Paths(), (std::vector<std::string>{Frame("2026-08-30-141500.png"),
                                               Frame("2026-08-30-141501.png")}));
  EXPECT_EQ(Svc().DeleteReelFrames("", true).error().text(), "no note is open");
}

TEST_F(ReelServiceTest, PurgingSkipsKeptFramesAndPurgeAndClearActOnlyOnTheReelShown) {
  // Five-line slides repeated: every later copy is a duplicate of the first.
  const std::string slide =
      "Roadmap for the quarter\nHire two engineers\nShip search v2\n"
      "Cut build times\nPlan the offsite";
  vault_.Write(kNote, "# Weekly\n![x](Weekly.assets/reel/2026-08-30-141503.png)\n");
  for (int i = 0; i < 5; i++) {
    std::string f = Frame(Format("2026-08-30-14150%d.png", i));
    vault_.Picture(f);
    // The same text for all five, with frame 2 starred. Frame 3 is linked by the note and frame 0
    // is the first, which leaves 1 and 4 as duplicates.
    SidecarOf(f, slide, i == 2);
  }
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  std::vector<std::string> marked;
  for (const auto& f : Svc().ReelFrames())
    if (!f.duplicate_of.empty()) marked.push_back(BasePath(f.vault_path));
  ASSERT_EQ(marked, (std::vector<std::string>{"2026-08-30-141501.png", "2026-08-30-141504.png"}))
      << "starred and linked frames are never duplicates";

  EXPECT_EQ(N(Svc().PurgeDuplicateFrames("Other.md")),
            "error: the reel of Other.md is not the one shown — open that note and try again");
  EXPECT_EQ(N(Svc().ReelFrameCount(std::string(kNote))), "5")
      << "another note's purge leaves the reel shown alone";
  // The two duplicates go together with their sidecars, and frames 0, 2 and 3 remain.
  EXPECT_EQ(N(Svc().PurgeDuplicateFrames(std::string(kNote))), "2");
  EXPECT_EQ(Paths(), (std::vector<std::string>{Frame("2026-08-30-141500.png"),
                                               Frame("2026-08-30-141502.png"),
                                               Frame("2026-08-30-141503.png")}));
  EXPECT_FALSE(vault_.Exists(reel::SidecarPathOf(Frame("2026-08-30-141501.png"))));
  // Nor is a reel cleared while another note's is shown.
  ASSERT_TRUE(Svc().LoadReel("Other.md"));
  // Forced, so the refusal comes from the wrong reel being shown and not from a warning about
  // links.
  EXPECT_FALSE(Svc().DeleteReelFrames(std::string(kNote), true));
  EXPECT_EQ(N(Svc().ReelFrameCount(std::string(kNote))), "3");
  EXPECT_EQ(Svc().PurgeDuplicateFrames("").error().text(), "no note is open");
}

TEST_F(ReelServiceTest, StarsAndLinksAppendedToTheNote) {
  std::string f = Frame("2026-08-30-141500.png");
  vault_.Picture(f);
  SidecarOf(f, "Slide", false, {{"qr", "https://example.org/form"}});
  ASSERT_TRUE(Svc().LoadReel(std::string(kNote)));
  ASSERT_TRUE(Svc().KeepFrame(f, true));
  EXPECT_TRUE(Svc().ReelFrames()[0].keep);
  // The star must reach the sidecar as well as the list in memory, or a reload would lose it.
  EXPECT_TRUE(reel::ParseSidecar(vault_.Read(reel::SidecarPathOf(f)))->keep);

  // Appending rewrites the note's file, which would clash with edits still held in the editor, so
  // a note with unsaved changes is refused.
  guards_->SetDirty(kNote, true);
  EXPECT_EQ(Svc().AppendLinksToNote(std::string(kNote)).error().text(),
            "save this note first — it has unsaved edits");
  guards_->SetDirty(kNote, false);
  ASSERT_TRUE(Svc().AppendLinksToNote(std::string(kNote)));
  auto links = Svc().ReelLinks();
  ASSERT_EQ(links.size(), 1u);
  // The note was "# Weekly" with a line break. That break is gone here, as the links section
  // brings its own separation from the text before it.
  EXPECT_EQ(vault_.Read(kNote), "# Weekly" + reel::LinksSection(links));

  // A reel without links leaves the note as it is.
  vault_.Write("Plain.md", "# Plain\n\n");
  // The picture has no sidecar and so no links. The two line breaks at the end of the note must
  // survive, which shows the file is not trimmed when there is nothing to add.
  vault_.Picture("Plain.assets/reel/2026-08-30-141500.png");
  ASSERT_TRUE(Svc().AppendLinksToNote("Plain.md"));
  EXPECT_EQ(vault_.Read("Plain.md"), "# Plain\n\n");
  EXPECT_EQ(Svc().AppendLinksToNote("").error().text(), "no note is open");
}

}  // namespace
}  // namespace pellinor::services
