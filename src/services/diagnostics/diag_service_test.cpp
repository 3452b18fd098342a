/*
 * The fixture routes the log into lines_ and drives time with a fake clock, so the tests can check
 * the exact lines written and the repeat window without waiting.
 */
#include "services/diagnostics/diag_service.h"

#include <gtest/gtest.h>

#include "base/log.h"

using namespace pellinor;
using namespace std::chrono_literals;

namespace {

class DiagServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagLog([this](std::string_view f, std::span<const FmtArg> a) { lines_.push_back(FormatArgs(f, a)); });
  }
  void TearDown() override { SetDiagLog(nullptr); }
  std::vector<std::string> lines_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(UtcTime(2026, 1, 1));
};

}  // namespace

TEST_F(DiagServiceTest, CleansLinesAndDropsRepeatsWithinFiveSeconds) {
  services::DiagService diag(clock_);
  diag.LogError("  boom \n\t happened  ");
  diag.LogError("boom happened");  // same key within 5 s
  diag.LogNotice("boom happened");  // other prefix, other key
  diag.LogError("   ");
  // This lands exactly 5 s after the first write; the window test is a strict less-than, so the
  // line is written again.
  clock_->Advance(5s);
  diag.LogError("boom happened");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "ui error: boom happened");
  EXPECT_EQ(lines_[1], "ui: boom happened");
  EXPECT_EQ(lines_[2], "ui error: boom happened");
}

TEST_F(DiagServiceTest, CutsLongLinesAt512BytesOnACharacterBoundary) {
  services::DiagService diag(clock_);
  diag.LogError(std::string(600, 'x'));
  // The é takes bytes 512 and 513, so a cut at 512 would split it and the kept text ends at 511.
  diag.LogError(std::string(511, 'y') + "é" + std::string(100, 'z'));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "ui error: " + std::string(512, 'x') + "…");
  EXPECT_EQ(lines_[1], "ui error: " + std::string(511, 'y') + "…");
}
