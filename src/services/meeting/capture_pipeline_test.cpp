/*
 * Runs the real pipeline, OCR service and slide index over a temporary vault, with a fake vision
 * helper, a fake clock and a fake shelf. The fixture builds the pipeline on first use, feeds it
 * pictures through Read or Queue, and then looks at four traces: the shelf's calls, the log lines,
 * the sidecars and the indexed slide text. Queued work runs on another thread, so tests wait on a
 * condition or shut the pipeline down before they count its results.
 */
#include "services/meeting/capture_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "services/meeting/ocr_test_support.h"

namespace pellinor::services {
namespace {

using testing::FakeVision;
using testing::OcrVault;

// Polls every 2 ms and gives up after 20 s, so a job that does not finish fails the test instead
// of hanging it. The condition is tried before the deadline, so one that holds at once returns
// without sleeping.
bool WaitUntil(const std::function<bool()>& pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Holds every picture and records what the pipeline told it.
class FakeShelf final : public ReelShelf {
 public:
  // Returning true reports a change on every call, which makes the number of announcements
  // predictable: one for each Read that reaches the shelf.
  bool SetAnalysis(const std::string& path, std::vector<reel::Detection> detections,
                   std::string text) override {
    std::lock_guard lock(mu);
    // %q puts the text in quotes, so an empty one shows as "" in the expected strings. The links
    // figure is the number of detections.
    calls.push_back(Format("analysis %s %q links=%d", path, text, int64_t(detections.size())));
    return true;
  }
  bool SetSize(const std::string& path, int64_t width, int64_t height) override {
    std::lock_guard lock(mu);
    calls.push_back(Format("size %s %dx%d", path, width, height));
    return true;
  }
  void Announce() override { announced++; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  // Raised from the queue's thread and read by the test without mu, hence atomic.
  std::atomic<int> announced = 0;
};

class CapturePipelineTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kNote = "Team/Weekly.md";

  void SetUp() override {
    ASSERT_TRUE(vault_.Init());
    for (std::string_view n : {"Team/Weekly.md", "Phone.md", "Inbox.md", "Other.md"})
      ASSERT_TRUE(vault_.access->Ix()->Put({std::string(n), vault::TitleOf(n), "# x", "", {}}));
    // The log sink captures the fixture and can be called from the queue's thread, so the lines
    // are kept under mu_.
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }
  void TearDown() override {
    // The queue is stopped before the sink is removed, so no job is still logging into the fixture
    // while it is torn down.
    if (pipeline_) pipeline_->Shutdown();
    SetDiagLog(nullptr);
  }

  // with_helper counts only when the pipeline is built. A later call returns the existing one
  // whatever it passes, so a test that wants the other setting resets pipeline_ first.
  CapturePipeline& Pipeline(bool with_helper = true) {
    if (!pipeline_) {
      ocr_ = std::make_shared<OcrService>(OcrService::Deps{
          .vault = vault_.access, .helper = with_helper ? vision_ : nullptr, .clock = clock_});
      pipeline_ = std::make_unique<CapturePipeline>(CapturePipeline::Deps{
          .ocr = ocr_,
          .slides = slides_,
          .activity = activity_,
          .shelf = &shelf_,
      });
    }
    return *pipeline_;
  }
  // Creates the picture and tells the fake helper what text to find in it, matched by file name.
  // For n = 2 the file is 2026-08-30-141502.png. The text is registered before the path is
  // returned, so it is in place before the frame can be queued.
  std::string Frame(int n, std::string_view text) {
    std::string path = Format("Team/Weekly.assets/reel/2026-08-30-1415%02d.png", int64_t(n));
    vault_.Picture(path);
    std::lock_guard lock(vision_->mu);
    vision_->texts.push_back({path.substr(path.rfind('/') + 1), std::string(text)});
    return path;
  }
  // An empty note ends the running share; another value starts one that records into that note.
  void SetRecording(const std::string& note) {
    if (note.empty()) {
      (void)activity_->ShareEnded(false);
    } else {
      activity_->ShareStarted(note);
    }
  }
  // The notes whose indexed slide text holds word.
  std::vector<std::string> Indexed(std::string_view word) {
    // One element per hit, not per note: a note with two matching pictures appears twice.
    std::vector<std::string> notes;
    auto hits = vault_.access->Ix()->SearchCaptures(word, "", 0);
    if (hits)
      for (const auto& h : *hits) notes.push_back(h.note);
    return notes;
  }
  // The helper sees full paths. They are made relative to the vault root here so they compare
  // equal to the paths given to the pipeline.
  std::vector<std::string> Analysed() {
    std::lock_guard lock(vision_->mu);
    std::vector<std::string> out;
    for (const auto& p : vision_->paths)
      out.push_back(std::filesystem::path(p).lexically_relative(vault_.Root()).generic_string());
    return out;
  }
  // Only the start of a line is compared, so a case can leave out the error text that follows the
  // path.
  bool Logged(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return std::any_of(log_.begin(), log_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  OcrVault vault_;
  std::shared_ptr<FakeVision> vision_ = std::make_shared<FakeVision>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(UtcTime(2026, 8, 30, 12, 15, 0));
  // Shares clock_ with the OCR service, so advancing that clock is what lets the re-index interval
  // pass.
  std::shared_ptr<SlideIndex> slides_ = std::make_shared<SlideIndex>(vault_.access, clock_);
  std::shared_ptr<OcrService> ocr_;
  FakeShelf shelf_;
  // Declared after shelf_ and therefore destroyed before it: the pipeline holds a plain pointer to
  // the shelf.
  std::unique_ptr<CapturePipeline> pipeline_;
  std::mutex mu_;
  std::shared_ptr<MeetingActivity> activity_ = std::make_shared<MeetingActivity>();
  std::vector<std::string> log_;  // guarded by mu_
};

// Frames queued by a share and photos read by the phone's tasks at the same
// time: never two recognitions at once, and the queued frames in filing order.
TEST_F(CapturePipelineTest, OneReadingAtATimeAndQueuedFramesInOrder) {
  std::vector<std::string> frames;
  for (int i = 0; i < 5; i++) frames.push_back(Frame(i, Format("slide %d", int64_t(i))));
  std::string photo = "Team/Weekly.assets/reel/2026-08-30-141510.jpg";
  vault_.Picture(photo);
  // Each reading lasts 10 ms, long enough for the phone's thread and the queue to overlap if
  // nothing kept them apart.
  vision_->hold = std::chrono::milliseconds(10);
  // Made before the phone's thread starts: Pipeline() builds it on first use.
  CapturePipeline& pipeline = Pipeline();
  std::thread phone([&] { pipeline.Read({std::string(kNote), photo, Arrival::kLoosePhoto}); });
  for (const auto& f : frames) pipeline.Queue({std::string(kNote), f, Arrival::kScreenFrame});
  phone.join();
  // Five queued frames and one photo make six readings.
  ASSERT_TRUE(WaitUntil([&] { return vision_->analyses.load() == 6; }));
  EXPECT_EQ(vision_->max_running.load(), 1);
  std::vector<std::string> queued = Analysed();
  // The photo may be read before, between or after the frames, so it is taken out before the order
  // is compared.
  queued.erase(std::remove(queued.begin(), queued.end(), photo), queued.end());
  EXPECT_EQ(queued, frames);
}

// While the share records into the note its slide text is indexed at most once
// per 300 s; a queued frame read after the share ended flushes what waits, a
// photo read in the caller's task does not.
TEST_F(CapturePipelineTest, ReindexThrottleAndFlushes) {
  using V = std::vector<std::string>;
  const V note{std::string(kNote)};
  // With the share recording into this note, the queued jobs for it skip the flush and only the
  // throttle decides what is indexed.
  SetRecording(std::string(kNote));
  Pipeline().Queue({std::string(kNote), Frame(0, "alpha"), Arrival::kScreenFrame});
  Pipeline().Queue({std::string(kNote), Frame(1, "bravo"), Arrival::kScreenFrame});
  // Read after both: the frames before it are done once it starts.
  vault_.Picture("Other.assets/reel/2026-08-30-141559.png");
  // This frame belongs to another note, so its own flush does not touch the text waiting for the
  // recording note.
  Pipeline().Queue({"Other.md", "Other.assets/reel/2026-08-30-141559.png", Arrival::kScreenFrame});
  // The queue runs one job at a time, so a third reading means the first two jobs are over, their
  // slide index calls included.
  ASSERT_TRUE(WaitUntil([&] { return vision_->analyses.load() == 3; }));
  EXPECT_EQ(Indexed("alpha"), note) << "the first frame is indexed at once";
  EXPECT_EQ(Indexed("bravo"), V{}) << "the next one within 300 s waits";

  // From here the recording note no longer equals kNote, so the next queued frame takes the flush
  // branch.
  SetRecording("");
  Pipeline().Queue({std::string(kNote), Frame(2, "charlie"), Arrival::kScreenFrame});
  // Waits for the index rather than for the fourth reading, because the flush comes after the
  // recognition in the same job.
  ASSERT_TRUE(WaitUntil([&] { return Indexed("charlie") == note; }))
      << "a frame read after the share ended is flushed";
  // The flush works on the whole note, so the text that had been waiting since the second frame
  // comes in with it.
  EXPECT_EQ(Indexed("bravo"), note);

  // Waits for the last queued job, so no flush can run during the direct readings below. Read does
  // not use the queue and still works afterwards.
  Pipeline().Shutdown();
  std::string photo = "Team/Weekly.assets/reel/2026-08-30-141520.jpg";
  vault_.Picture(photo);
  {
    std::lock_guard lock(vision_->mu);
    vision_->texts.push_back({"2026-08-30-141520.jpg", "delta"});
  }
  // True although nothing is searchable yet: the result says the note was passed to the index, not
  // that its text was written.
  EXPECT_TRUE(Pipeline().Read({std::string(kNote), photo, Arrival::kLoosePhoto}));
  EXPECT_EQ(Indexed("delta"), V{}) << "read in the caller's task: throttled, not flushed";
  clock_->Advance(kSlideReindexEvery);
  // The interval has now passed, so this reading indexes the note again and brings in the text
  // left over from the previous photo as well.
  EXPECT_TRUE(Pipeline().Read({std::string(kNote), Frame(3, "echo"), Arrival::kLoosePhoto}));
  EXPECT_EQ(Indexed("delta"), note) << "300 s later the next reading indexes";
  EXPECT_EQ(Indexed("echo"), note);
  // One announcement per picture: four queued frames and two direct readings.
  EXPECT_EQ(shelf_.announced.load(), 6);
}

// What a failed reading leaves, by the way the picture arrived.
TEST_F(CapturePipelineTest, FailuresByArrival) {
  struct Case {
    Arrival arrival;
    bool helper;
    std::string log;      // prefix of the log line, "" for none
    bool failure_record;  // the sidecar records the failure
    // The shelf calls expected, in order. An empty list also means that no announcement is
    // expected.
    std::vector<std::string> shown;
  };
  const std::string pic = "Team/Weekly.assets/reel/2026-08-30-141500.png";
  // Without a helper a screen frame still fails, logs and records, while the deliberate and
  // unshown photos stay silent. That difference is why these arrivals appear with both helper
  // settings.
  const Case cases[] = {
      {Arrival::kScreenFrame,
       true,
       "reel: analysis failed for " + pic + ": ",
       true,
       {"analysis " + pic + " \"\" links=0"}},
      {Arrival::kScreenFrame,
       false,
       "reel: analysis failed for " + pic + ": pn-vision helper is not available",
       true,
       {"analysis " + pic + " \"\" links=0"}},
      {Arrival::kLoosePhoto, true, "reel: analysis failed for " + pic + ": ", true, {}},
      {Arrival::kDeliberatePhoto, true, "ocr: could not analyse " + pic + ": ", false, {}},
      {Arrival::kDeliberatePhoto, false, "", false, {}},
      {Arrival::kUnshownPhoto, true, "ocr: could not analyse " + pic + ": ", false, {}},
      {Arrival::kUnshownPhoto, false, "", false, {}},
  };
  vision_->fail = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("arrival %d helper %v", int64_t(c.arrival), c.helper));
    // Dropping the pipeline makes the next Pipeline call build a new OCR service with this case's
    // helper setting.
    pipeline_.reset();
    // The same picture serves every case, so a failure record left by the case before would
    // otherwise be read as this one's.
    std::filesystem::remove(vault_.Abs(reel::SidecarPathOf(pic)));
    vault_.Picture(pic);
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    // Cleared without the lock: the old pipeline is gone and the new one does not exist yet, so
    // nothing else uses the shelf.
    shelf_.calls.clear();
    shelf_.announced = 0;
    // False in each case, including the screen frame that the reel shows as read: only a
    // successful reading re-indexes the note.
    EXPECT_FALSE(Pipeline(c.helper).Read({std::string(kNote), pic, c.arrival}));
    if (c.log.empty()) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(log_, std::vector<std::string>{});
    } else {
      EXPECT_TRUE(Logged(c.log));
    }
    auto record = ocr_->ReadSidecar(pic);
    ASSERT_TRUE(record);
    // Three outcomes are told apart: no sidecar, a sidecar without an error, and a recorded
    // failure. Only the last counts as a record.
    EXPECT_EQ(record->has_value() && !(*record)->error.empty(), c.failure_record);
    EXPECT_EQ(shelf_.Calls(), c.shown);
    EXPECT_EQ(shelf_.announced.load(), c.shown.empty() ? 0 : 1);
    EXPECT_EQ(Indexed("Slide"), std::vector<std::string>{});
  }
}

// A photo filed as an attachment takes its reel entry, size included, from its
// sidecar; one with no reel joins the note named, else the note whose sidecar
// folder holds it.
TEST_F(CapturePipelineTest, PhotosFiledBesideTheNote) {
  std::string photo = "Team/Weekly.assets/reel/2026-08-30-141501-c0a1f.jpg";
  vault_.Picture(photo);
  EXPECT_TRUE(Pipeline().Read({std::string(kNote), photo, Arrival::kDeliberatePhoto}));
  // The size line shows that the entry came through the sidecar, since the path that uses the
  // answer directly never sets a size.
  EXPECT_EQ(shelf_.Calls(),
            (std::vector<std::string>{"analysis " + photo + " \"Slide text\" links=0",
                                      "size " + photo + " 1920x1080"}));
  // The analysis and the size are two changes but a single announcement.
  EXPECT_EQ(shelf_.announced.load(), 1);
  EXPECT_EQ(Indexed("Slide"), std::vector<std::string>{std::string(kNote)});

  // Phone.md's own picture is read already; the photo read for it re-indexes it.
  vault_.Picture("Phone.assets/2026-08-30-141500-c0b2f.jpg");
  // A sidecar written by hand stands for a picture read earlier. Its word can reach the index only
  // when Phone.md itself is re-indexed.
  reel::Sidecar s;
  s.engine = "tesseract";
  s.text = "papaya";
  vault_.Write(reel::SidecarPathOf("Phone.assets/2026-08-30-141500-c0b2f.jpg"),
               reel::FormatSidecar(s));
  vault_.Picture("Inbox.assets/2026-08-30-141502-c0c3f.jpg");
  EXPECT_TRUE(Pipeline().Read(
      {"Phone.md", "Inbox.assets/2026-08-30-141502-c0c3f.jpg", Arrival::kUnshownPhoto}));
  EXPECT_EQ(Indexed("papaya"), std::vector<std::string>{"Phone.md"});
  // The new picture lies in the Inbox folder while Phone.md was re-indexed, so its text shows up
  // under neither note yet.
  EXPECT_EQ(Indexed("Slide"), std::vector<std::string>{std::string(kNote)})
      << "the note named wins over the folder";
  vault_.Picture("Inbox.assets/2026-08-30-141503-c0d4f.jpg");
  EXPECT_TRUE(
      Pipeline().Read({"", "Inbox.assets/2026-08-30-141503-c0d4f.jpg", Arrival::kUnshownPhoto}));
  // With an empty note the folder decides, so Inbox.md is indexed for the first time, and with it
  // the picture read for Phone.md. The hits are sorted because the order of the search is not what
  // is tested.
  auto notes = Indexed("Slide");
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{"Inbox.md", "Inbox.md", std::string(kNote)}))
      << "both pictures of Inbox.md, the one read before included";
  EXPECT_EQ(shelf_.announced.load(), 1) << "an unshown photo changes no reel";
}

}  // namespace
}  // namespace pellinor::services
