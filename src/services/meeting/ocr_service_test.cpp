/*
 * Exercises OcrService against a vault in a temporary folder and a scripted helper, and judges it
 * mostly by what ends up in the sidecar on disk. A test puts down a picture, often a sidecar too,
 * calls the service, and then reads the sidecar back as raw bytes or parsed. The fake's counters
 * show whether the helper was asked at all, which an answer alone cannot tell. Vault, fake helper
 * and clock belong to the fixture, so all services made within one test share them.
 */
#include "services/meeting/ocr_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/testing/huge_input.h"
#include "base/testing/private_home.h"
#include "services/meeting/ocr_test_support.h"
#include "services/meeting/slide_index.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using testing::FakeVision;
using testing::OcrVault;

class OcrServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vault_.Init());
    // The hook holds a pointer to this fixture, so TearDown has to take it out before log_ is
    // destroyed. The mutex is there because a service may log from any thread that calls it.
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(log_mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }
  void TearDown() override { SetDiagLog(nullptr); }

  // Each call builds a separate service over the same vault, with its own locks. Without a helper
  // it gets a null VisionApi and an empty path.
  std::shared_ptr<OcrService> Make(bool with_helper = true) {
    return std::make_shared<OcrService>(OcrService::Deps{
        .vault = vault_.access,
        .helper = with_helper ? vision_ : nullptr,
        .helper_path = with_helper ? "/opt/pn-vision" : "",
        .clock = clock_,
    });
  }

  // A missing file reads as "<unreadable>", which does not parse, so a test can treat "no sidecar"
  // like a failed parse.
  std::string Sidecar(std::string_view picture) {
    return vault_.Read(reel::SidecarPathOf(picture));
  }
  // Matches the start only, because log lines may end in an error text that the test does not
  // spell out.
  bool Logged(std::string_view prefix) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  OcrVault vault_;
  std::shared_ptr<FakeVision> vision_ = std::make_shared<FakeVision>();
  // Stands still unless moved, so a failure recorded through it carries the exact time
  // "2026-08-30T12:00:05Z".
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(UtcTime(2026, 8, 30, 12, 0, 5));
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Folds the three outcomes into one string, so a comparison tells false from an error and a failed
// check prints the error's text.
std::string B(const Result<bool>& r) {
  return r ? (*r ? "true" : "false") : "error: " + r.error().text();
}

constexpr std::string_view kFrame = "Team/Weekly.assets/reel/2026-08-30-141500.png";

TEST_F(OcrServiceTest, AnalysedOnceThenAnsweredFromTheSidecar) {
  vault_.Picture(kFrame);
  vision_->text = "Roadmap\nShip it";
  vision_->detected = {{"qr", "https://q.example/x"}};
  auto ocr = Make();

  auto first = ocr->Recognize(std::string(kFrame));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->text, "Roadmap\nShip it");
  auto s = reel::ParseSidecar(Sidecar(kFrame));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->capture_id, "2026-08-30-141500");
  EXPECT_EQ(s->engine, "tesseract");
  // A new analysis is stored with its links already seen to, so RepairLinks would leave it alone.
  EXPECT_EQ(s->links_revision, 1);
  EXPECT_EQ(s->width, 1920);
  ASSERT_EQ(s->detected.size(), 1u);
  EXPECT_EQ(s->detected[0].type, "qr");
  struct stat st;
  ASSERT_EQ(::stat(vault_.Abs(reel::SidecarPathOf(kFrame)).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = ocr->Recognize(std::string(kFrame));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cached);
  EXPECT_EQ(again->text, first->text);
  // Still one after two calls: the second answer came from the file.
  EXPECT_EQ(vision_->analyses.load(), 1);
}

TEST_F(OcrServiceTest, FailureAndKeepRecordsAreAnalysedAgainKeepingTheStar) {
  auto ocr = Make();
  vault_.Picture(kFrame);
  // Leaves a record with a star and no engine, which must not pass for an analysis in the next
  // step.
  ASSERT_EQ(B(ocr->WriteKeep(kFrame, true)), "true");
  vision_->fail = true;
  ASSERT_FALSE(ocr->Recognize(std::string(kFrame)));
  // Recognize returns the failure without storing it, so the test does the caller's part. The line
  // break and the runs of spaces must each shrink to one space.
  ocr->RecordAnalysisFailure(kFrame, Error("pn-vision: timeout:\n  took   too long"));
  auto failed = reel::ParseSidecar(Sidecar(kFrame));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->keep) << "a failure record carries the star over";
  EXPECT_EQ(failed->error, "pn-vision: timeout: took too long");
  EXPECT_EQ(failed->failed_at, "2026-08-30T12:00:05Z");

  vision_->fail = false;
  auto got = ocr->Recognize(std::string(kFrame));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->cached);
  auto full = reel::ParseSidecar(Sidecar(kFrame));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->engine, "tesseract");
  EXPECT_TRUE(full->keep);
  // The new analysis replaces the failure record and takes only the star from it.
  EXPECT_EQ(full->error, "");

  // A full analysis is never replaced by a failure record.
  std::string before = Sidecar(kFrame);
  ocr->RecordAnalysisFailure(kFrame, Error("later failure"));
  EXPECT_EQ(Sidecar(kFrame), before);
}

TEST_F(OcrServiceTest, FailureTextIsOneShortLineWithTheHomeFolderAsTilde) {
  // Gives the test a home folder of its own beside the vault, so the path it expects to see
  // shortened does not depend on the machine.
  pellinor::testing::UsePrivateHome(vault_.Root().parent_path() / "home");
  std::string home = ::getenv("HOME");
  EXPECT_EQ(ShortError(Error("cannot open " + home + "/x.png:\tgone\n")),
            "cannot open ~/x.png: gone");
  // 150 + 1 + 60 makes 211 bytes. The cut at 200 falls among the b's, after 49 of them, since 151
  // bytes come before the first.
  std::string long_text(150, 'a');
  long_text += " ";
  long_text += std::string(60, 'b');
  std::string cut = ShortError(Error(long_text));
  EXPECT_EQ(cut.size(), 200u + std::string_view("…").size());
  EXPECT_EQ(cut.substr(200), "…");
  // Exactly 200 bytes is still within the limit and gets no mark.
  EXPECT_EQ(ShortError(Error(std::string(200, 'x'))), std::string(200, 'x'));
}

TEST_F(OcrServiceTest, HandEditedSidecarsStayByteForByte) {
  auto ocr = Make();
  vault_.Picture(kFrame);
  // The closing quote and brace are absent, so parsing fails while the edited mark can still be
  // found in the raw bytes.
  const std::string broken = "{\"edited\":true, \"text\": \"Corrected by hand";
  vault_.Write(reel::SidecarPathOf(kFrame), broken);

  auto got = ocr->Recognize(std::string(kFrame));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "sidecar 2026-08-30-141500.ocr.json is corrupt but marked edited; not overwriting a "
            "manual correction");
  ocr->RecordAnalysisFailure(kFrame, Error("x"));
  // Refusing the star is reported as "nothing changed", not as an error.
  EXPECT_EQ(B(ocr->WriteKeep(kFrame, true)), "false");
  (void)ocr->RepairLinks(kFrame);
  EXPECT_EQ(Sidecar(kFrame), broken);
  EXPECT_EQ(vision_->analyses.load(), 0);

  // A readable edited sidecar answers as it is; only its star ever changes.
  reel::Sidecar edited;
  edited.capture_id = "2026-08-30-141500";
  edited.edited = true;
  edited.text = "Fixed text";
  vault_.Write(reel::SidecarPathOf(kFrame), reel::FormatSidecar(edited));
  auto cached = ocr->Recognize(std::string(kFrame));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->cached);
  EXPECT_EQ(cached->text, "Fixed text");
  EXPECT_EQ(B(ocr->WriteKeep(kFrame, true)), "true");
  edited.keep = true;
  // Comparing with the whole formatted record proves that no field but the star moved.
  EXPECT_EQ(Sidecar(kFrame), reel::FormatSidecar(edited));
  EXPECT_EQ(vision_->analyses.load(), 0);

  // Broken without the mark: analysed again and replaced, with a log line.
  vault_.Write(reel::SidecarPathOf(kFrame), "{\"text\": \"half");
  auto rerun = ocr->Recognize(std::string(kFrame));
  ASSERT_TRUE(rerun);
  EXPECT_FALSE(rerun->cached);
  // Stops at the bracket because the parser's own message follows it.
  EXPECT_TRUE(Logged("ocr: sidecar 2026-08-30-141500.ocr.json unreadable ("));
  EXPECT_TRUE(reel::ParseSidecar(Sidecar(kFrame)));
}

TEST_F(OcrServiceTest, AnEditDuringTheAnalysisIsNotOverwritten) {
  auto ocr = Make();
  vault_.Picture(kFrame);
  reel::Sidecar edited;
  edited.capture_id = "2026-08-30-141500";
  edited.edited = true;
  edited.text = "Typed while the helper ran";
  const std::string bytes = reel::FormatSidecar(edited);
  // The hook runs inside Analyze, after Recognize has found no sidecar and before it stores its
  // own. Only the second read, just before the write, can notice this edit.
  vision_->during_analyze = [&] { vault_.Write(reel::SidecarPathOf(kFrame), bytes); };
  auto got = ocr->Recognize(std::string(kFrame));
  ASSERT_TRUE(got);
  EXPECT_EQ(Sidecar(kFrame), bytes);
  EXPECT_EQ(got->text, "Typed while the helper ran");
}

TEST_F(OcrServiceTest, LinksBrokenOverTwoLinesAreRepairedOnce) {
  auto ocr = Make();
  vault_.Picture(kFrame);
  reel::Sidecar old;
  old.capture_id = "2026-08-30-141500";
  old.engine = "tesseract";
  old.text = "https://example.org/design/\nreview-q3";
  // The address ends in a slash and its rest stands alone on the next line. The fake detects only
  // words that start with "http", so the full link can come only from joined text.
  old.lines = {{"https://example.org/design/", 0.9, {0.1, 0.1, 0.4, 0.04}},
               {"review-q3", 0.9, {0.1, 0.145, 0.12, 0.04}}};
  // The fake's Detect never returns a qr entry, so finding one afterwards shows that the old
  // detections were merged and not simply replaced.
  old.detected = {{"url", "https://example.org/design/"}, {"qr", "https://q.example"}};
  vault_.Write(reel::SidecarPathOf(kFrame), reel::FormatSidecar(old));

  auto changed = ocr->RepairLinks(kFrame);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  auto s = reel::ParseSidecar(Sidecar(kFrame));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->links_revision, 1);
  std::vector<std::string> values;
  for (const auto& d : s->detected) values.push_back(d.type + " " + d.value);
  // The cut address is gone, and the qr entry now stands before the joined link.
  EXPECT_EQ(values, (std::vector<std::string>{"qr https://q.example",
                                              "url https://example.org/design/review-q3"}));
  EXPECT_EQ(vision_->detects.load(), 1);

  std::string after = Sidecar(kFrame);
  EXPECT_EQ(B(ocr->RepairLinks(kFrame)), "false");
  EXPECT_EQ(Sidecar(kFrame), after);
  EXPECT_EQ(vision_->detects.load(), 1) << "a repaired sidecar is not detected again";
}

TEST_F(OcrServiceTest, StarsTable) {
  auto ocr = Make();
  // The field "changed" is what WriteKeep must answer, and "keep_after" is what the sidecar must
  // then say on disk.
  struct Case {
    const char* name;
    const char* present;  // nullptr: no sidecar
    bool keep;
    bool changed;
    bool keep_after;
  } cases[] = {
      {"star without sidecar", nullptr, true, true, true},
      {"unstar without sidecar", nullptr, false, false, false},
      {"star a starred one", R"({"captureID":"f","keep":true})", true, false, true},
      {"unstar a starred one", R"({"captureID":"f","engine":"e","keep":true})", false, true, false},
      {"unreadable, star", "{not json", true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A frame of its own for each case, from 141500 to 141504, so no case sees the sidecar of
    // another.
    std::string frame = Format("N.assets/reel/2026-08-30-1415%02d.png", n++);
    vault_.Picture(frame);
    if (c.present) vault_.Write(reel::SidecarPathOf(frame), c.present);
    auto changed = ocr->WriteKeep(frame, c.keep);
    // Checks only that the call succeeded; the bool inside the result is compared on the next
    // line.
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ(*changed, c.changed) << c.name;
    auto s = reel::ParseSidecar(Sidecar(frame));
    // Without a readable sidecar the picture counts as not starred, which is what unstarring a
    // picture without one must leave.
    EXPECT_EQ(s ? s->keep : false, c.keep_after) << c.name;
  }
}

TEST_F(OcrServiceTest, CopiesClearTheOriginAndNeverReplaceATargetSidecar) {
  auto ocr = Make();
  vault_.Picture(kFrame);
  std::string target = "Other.assets/reel/2026-08-30-150000-c0a1b.png";
  vault_.Picture(target);
  reel::Sidecar s;
  s.capture_id = "2026-08-30-141500";
  s.engine = "tesseract";
  // Filled in so that the copy has an origin to clear.
  s.copied_from = "Elsewhere.assets/reel/x.png";
  s.text = "Slide";
  vault_.Write(reel::SidecarPathOf(kFrame), reel::FormatSidecar(s));
  ASSERT_TRUE(ocr->CopySidecar(kFrame, target));
  auto copy = reel::ParseSidecar(Sidecar(target));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->text, "Slide");
  EXPECT_EQ(copy->copied_from, "");

  // The target now has a record of its own. The second copy must report success and still leave
  // these bytes alone.
  vault_.Write(reel::SidecarPathOf(target), "{\"text\":\"mine\"}");
  ASSERT_TRUE(ocr->CopySidecar(kFrame, target));
  EXPECT_EQ(Sidecar(target), "{\"text\":\"mine\"}");
}

TEST_F(OcrServiceTest, RefusalsWithoutAHelperOrAPicture) {
  auto none = Make(false);
  vault_.Picture(kFrame);
  EXPECT_EQ(none->Recognize(std::string(kFrame)).error().text(),
            "pn-vision helper is not available");
  // A missing helper is no error here, since there is simply nothing to repair with.
  EXPECT_EQ(B(none->RepairLinks(kFrame)), "false");
  EXPECT_EQ(none->VisionHelperPath(), "");
  EXPECT_FALSE(none->HasHelper());
  EXPECT_TRUE(Make()->HasHelper());

  auto ocr = Make();
  EXPECT_EQ(ocr->Recognize("Team/Weekly.md").error().text(), "not an image: Team/Weekly.md");
  EXPECT_EQ(ocr->Recognize("Team/missing.png").error().text(),
            "capture not found: Team/missing.png");
  EXPECT_FALSE(ocr->Recognize("../outside.png"));
  auto none_yet = ocr->ReadSidecar(kFrame);
  // Two levels: the result holds a value, and the optional inside it is empty because the picture
  // has no sidecar.
  ASSERT_TRUE(none_yet);
  EXPECT_FALSE(*none_yet);
  // Valid JSON but not an object, so the parser and not the JSON reader has to refuse it.
  vault_.Write(reel::SidecarPathOf(kFrame), "[]");
  EXPECT_EQ(ocr->ReadSidecar(kFrame).error().text(),
            Format("sidecar for %s is unreadable: not a sidecar record", kFrame));
}

TEST_F(OcrServiceTest, SidecarsNoAnalysisWritesAreRefusedAsTooLarge) {
  auto ocr = Make();
  // The first sidecar is over the byte limit, as its text alone fills it and the JSON around that
  // comes on top. The second has 20001 entries against a limit of 20000 but takes only about 100
  // KB, so the line count alone must stop it.
  struct Case {
    std::string_view picture;
    std::string sidecar;
    std::string error;
  } cases[] = {
      {"Team/Weekly.assets/reel/2026-08-30-141500.png",
       R"({"text":")" + std::string(reel::kMaxSidecarBytes, 'a') + R"("})",
       "sidecar 2026-08-30-141500.ocr.json is too large: more than 4194304 bytes"},
      {"Team/Weekly.assets/reel/2026-08-30-141501.png",
       pellinor::testing::Repeated(R"({"lines":[)", "null", reel::kMaxSidecarLines + 1, "]}"),
       "sidecar is too large: more than 20000 lines"},
  };
  for (const auto& c : cases) {
    vault_.Picture(c.picture);
    vault_.Write(reel::SidecarPathOf(c.picture), c.sidecar);
    // The read itself runs under the memory limit, and only its outcome, as a string, is compared
    // outside.
    std::string answer = pellinor::testing::UnderMemoryLimit([&] {
      auto r = ocr->ReadSidecar(c.picture);
      return r ? std::string("read") : r.error().text();
    });
    EXPECT_EQ(answer, Format("sidecar for %s is unreadable: %s", c.picture, c.error));
  }
}

TEST_F(OcrServiceTest, OneRecognitionAtATime) {
  auto ocr = Make();
  std::vector<std::string> frames;
  for (int i = 0; i < 4; i++) {
    frames.push_back(Format("N.assets/reel/2026-08-30-14150%d.png", i));
    vault_.Picture(frames.back());
  }
  // Makes each analysis last long enough for the four threads to overlap if nothing held them
  // back.
  vision_->hold = std::chrono::milliseconds(20);
  std::vector<std::thread> callers;
  for (const auto& f : frames) callers.emplace_back([&, f] { (void)ocr->Recognize(f); });
  for (auto& t : callers) t.join();
  // The fake keeps the highest number of analyses seen running at once, so 1 means that the
  // callers queued up.
  EXPECT_EQ(vision_->max_running.load(), 1);
  // Four different pictures, so no call could be answered from the sidecar of another.
  EXPECT_EQ(vision_->analyses.load(), 4);
}

}  // namespace
}  // namespace pellinor::services
