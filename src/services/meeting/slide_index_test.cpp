/*
 * Tests the slide text path at three levels: the gathering functions on a vault folder, SlideIndex
 * with a clock moved by hand, and the whole service through a rebuild and a rename. The first
 * fixture writes sidecars, searches the index for their words and records diagnostic lines, so a
 * test can compare disk, index and log. The rebuild test uses a separate fixture and reaches
 * GatherSlides through the core's hook instead of a SlideIndex.
 */
#include "services/meeting/slide_index.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "reel/reel.h"
#include "services/meeting/ocr_test_support.h"
#include "services/vault/vault_test_fixture.h"

namespace pellinor::services {
namespace {

using testing::OcrVault;

class SlideIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vault_.Init());
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(log_mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }
  // The hook set in SetUp captures this, so it must be removed before the fixture and its log_ are
  // destroyed.
  void TearDown() override { SetDiagLog(nullptr); }

  // Writes the sidecar alone, not the picture. Calling it again for the same picture replaces the
  // text, which is how the tests below change a slide.
  void SidecarText(std::string_view picture, std::string_view text,
                   std::string_view copied_from = "") {
    reel::Sidecar s;
    s.engine = "tesseract";
    s.text = text;
    s.copied_from = copied_from;
    vault_.Write(reel::SidecarPathOf(picture), reel::FormatSidecar(s));
  }
  void IndexNote(std::string_view note) {
    ASSERT_TRUE(vault_.access->Ix()->Put({std::string(note), "Weekly", "body", "", {}}));
  }
  // A failed search counts as 0 hits.
  size_t Found(std::string_view word) {
    auto hits = vault_.access->Ix()->SearchCaptures(word, "", 0);
    return hits ? hits->size() : 0;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  OcrVault vault_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(UtcTime(2026, 8, 30, 12));
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(SlideIndexTest, CapturesOfANoteFromItsSidecarFolder) {
  const std::string reel = "Team/Weekly.assets/reel/";
  vault_.Picture(reel + "2026-08-30-141500.png");
  SidecarText(reel + "2026-08-30-141500.png", "alpha");
  SidecarText(reel + "2026-08-30-141501.png", " \n\t");  // blank: left out
  SidecarText(reel + "2026-08-30-141502.png", "gamma");  // no picture beside it
  vault_.Picture("Team/Weekly.assets/photo.jpg");
  SidecarText("Team/Weekly.assets/photo.jpg", "delta");
  vault_.Picture(reel + "2026-08-30-141503.heic");
  // Its source is in the same note and still has a sidecar, so this copy is dropped and "alpha"
  // appears once.
  SidecarText(reel + "2026-08-30-141503.heic", "alpha", reel + "2026-08-30-141500.png");
  vault_.Picture(reel + "2026-08-30-141504.png");
  // The source belongs to another note, so this one is kept.
  SidecarText(reel + "2026-08-30-141504.png", "from elsewhere",
              "Other.assets/reel/2026-08-30-141500.png");
  vault_.Picture(reel + "2026-08-30-141505.png");
  // No sidecar was written for 141459, so the copy is the one place left with this text and is
  // kept.
  SidecarText(reel + "2026-08-30-141505.png", "source gone", reel + "2026-08-30-141459.png");
  vault_.Write(reel + "notes.txt", "not a sidecar");
  vault_.Write("Team/Other.assets/reel/x.ocr.json", "{\"text\":\"another note\"}");

  auto v = vault_.access->Current();
  ASSERT_TRUE(v);
  std::vector<std::string> got;
  for (const auto& c : SlideCaptures(*v, "Team/Weekly.md")) {
    EXPECT_EQ(c.note, "Team/Weekly.md");
    got.push_back(c.path + " | " + c.text);
  }
  // Five of the folder's seven sidecars remain, without the blank one and the copy. Paths sort by
  // bytes, so "photo" comes before "reel/".
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Team/Weekly.assets/photo.jpg | delta",
                     reel + "2026-08-30-141500.png | alpha",
                     " | gamma",
                     reel + "2026-08-30-141504.png | from elsewhere",
                     reel + "2026-08-30-141505.png | source gone",
                 }));
  EXPECT_TRUE(SlideCaptures(*v, "").empty());
  EXPECT_TRUE(SlideCaptures(*v, "Missing.md").empty());
  EXPECT_EQ(GatherSlides(*v, "Team/Weekly.md").text,
            "delta\nalpha\ngamma\nfrom elsewhere\nsource gone\n");
}

TEST_F(SlideIndexTest, SlideTextIsCappedAtWholeCaptures) {
  // Each text is 262145 bytes. With its newline the first takes 262146, and adding the second
  // would make 524291, over the cap of 524288, so the second is left out whole.
  std::vector<index::Capture> two = {{"N.md", "a.png", std::string(kSlideTextCap / 2 + 1, 'a')},
                                     {"N.md", "b.png", std::string(kSlideTextCap / 2 + 1, 'b')}};
  EXPECT_EQ(JoinSlides("N.md", two), two[0].text + "\n");
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "search: N.md has more slide text than the index takes; 1 of 2 images "
                       "included"}));
  // A capture with no picture path still adds its text.
  std::vector<index::Capture> fits = {{"N.md", "a.png", "x"}, {"N.md", "", "y"}};
  EXPECT_EQ(JoinSlides("N.md", fits), "x\ny\n");
}

TEST_F(SlideIndexTest, ReindexingIsThrottledAndFlushedOnce) {
  const std::string frame = "Team/Weekly.assets/reel/2026-08-30-141500.png";
  vault_.Picture(frame);
  IndexNote("Team/Weekly.md");
  SlideIndex slides(vault_.access, clock_);

  SidecarText(frame, "alpha");
  slides.ReindexSlides("Team/Weekly.md");
  EXPECT_EQ(Found("alpha"), 1u) << "a note never indexed is due at once";

  SidecarText(frame, "bravo");
  // One second short of the interval, so the next call marks the note pending and leaves "alpha"
  // in the index.
  clock_->Advance(std::chrono::seconds(299));
  slides.ReindexSlides("Team/Weekly.md");
  EXPECT_EQ(Found("bravo"), 0u) << "within 300 s the note waits";
  // A flush ignores the interval. It also clears the pending mark and restarts the 300 s from this
  // moment.
  slides.FlushSlideIndex("Team/Weekly.md");
  EXPECT_EQ(Found("bravo"), 1u);
  EXPECT_EQ(Found("alpha"), 0u);

  SidecarText(frame, "charlie");
  slides.FlushSlideIndex("Team/Weekly.md");
  EXPECT_EQ(Found("charlie"), 0u) << "nothing was pending";
  // Exactly 300 s after the flush; the throttle compares with less-than, so the note is due again.
  clock_->Advance(kSlideReindexEvery);
  slides.ReindexSlides("Team/Weekly.md");
  EXPECT_EQ(Found("charlie"), 1u);
  // SlideText gathers from disk again and does not read the index.
  auto text = slides.SlideText("Team/Weekly.md");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "charlie\n");
}

TEST_F(SlideIndexTest, AFailedIndexWriteStaysPendingForTheNextFlush) {
  const std::string frame = "Team/Weekly.assets/reel/2026-08-30-141500.png";
  vault_.Picture(frame);
  SidecarText(frame, "alpha");
  SlideIndex slides(vault_.access, clock_);
  // With the index closed the write fails. The log line expected below shows that the write was
  // tried, because the earlier returns in ReindexSlidesNow log nothing.
  ASSERT_TRUE(vault_.access->Ix()->Close());
  slides.ReindexSlidesNow("Team/Weekly.md");
  bool logged = false;
  for (const auto& l : Log())
    logged |= l.rfind("search: could not index slide text for Team/Weekly.md: ", 0) == 0;
  EXPECT_TRUE(logged);

  ASSERT_TRUE(vault_.OpenIndex());
  IndexNote("Team/Weekly.md");
  // FlushSlideIndex skips notes that are not pending, so finding "alpha" afterwards proves that
  // the failed write put the note back in the set.
  slides.FlushSlideIndex("Team/Weekly.md");
  EXPECT_EQ(Found("alpha"), 1u);
}

}  // namespace
}  // namespace pellinor::services

namespace pellinor::services {
namespace {

class SlideRebuildTest : public testing::VaultFixture {};

TEST_F(SlideRebuildTest, TheRebuildAndARenameCarryTheSlideText) {
  testing::WriteText(vault_dir_ / "Team/Weekly.md", "# Weekly\n");
  // Placeholder bytes are enough, since gathering checks that the picture exists and does not open
  // it.
  testing::WriteText(vault_dir_ / "Team/Weekly.assets/reel/2026-08-30-141500.png", "png");
  reel::Sidecar s;
  s.engine = "tesseract";
  s.text = "Quokka roadmap";
  testing::WriteText(vault_dir_ / "Team/Weekly.assets/reel/2026-08-30-141500.ocr.json",
                     reel::FormatSidecar(s));
  // The hook has to be in place before OpenAndIndex, or the rebuild would have no slide text to
  // take in.
  Svc().Core().SetSlideText(GatherSlides);
  OpenAndIndex();
  // The note's body is just its heading, so this hit can come only from the sidecar.
  auto hits = Svc().Search("quokka");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "Team/Weekly.md");

  auto renamed = Svc().RenameNote("Team/Weekly.md", "Monthly");
  ASSERT_TRUE(renamed) << renamed.error().text();
  hits = Svc().Search("quokka");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // A single hit at the new path shows that the slide text moved with the note and left no entry
  // under the old one.
  EXPECT_EQ((*hits)[0].path, *renamed);
  EXPECT_NE(*renamed, "Team/Weekly.md");
}

}  // namespace
}  // namespace pellinor::services
