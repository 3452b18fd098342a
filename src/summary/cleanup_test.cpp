#include <gtest/gtest.h>

#include "summary/summary.h"
#include "vault/aiblock.h"

namespace pellinor::summary {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SummaryCleanup, Preamble) {
  const Case cases[] = {
      {"summary announcement and the blank lines after it",
       "\n  Here is a summary of the meeting:\n\n\n## Decisions\n- ship", "## Decisions\n- ship"},
      {"case-insensitive, below are", "BELOW ARE the summarised points\n- a", "- a"},
      {"here's with summary later on", "Here's the meeting summary\n\tText", "Text"},
      {"no word beginning with summar stays", "Here are the action items:\n- a",
       "Here are the action items:\n- a"},
      {"the phrase must open the line", "So here is a summary\n- a", "So here is a summary\n- a"},
      {"a whole word only", "Hereis a summary\n- a", "Hereis a summary\n- a"},
      {"announcement alone gives nothing", "Here is a summary.", ""},
      {"only later lines announce", "- a\nHere is a summary\n", "- a\nHere is a summary\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPreamble(c.in), c.want) << c.name;
}

TEST(SummaryCleanup, LaTeX) {
  const Case cases[] = {
      {"text command around an escaped dollar amount", "Budget: $\\text{\\$40k}$ agreed",
       "Budget: $40k agreed"},
      {"all five escapes", "$\\text{a\\%b\\&c\\_d\\#e}$", "a%b&c_d#e"},
      {"approximation before a number", "about $\\sim 40$ people", "about ~40 people"},
      {"approx with a longer value", "$\\approx 3.5 hours $ left", "~3.5 hours left"},
      {"arrows", "A $\\rightarrow$ B $\\to$ C $\\leftarrow$ D", "A -> B -> C <- D"},
      {"inside a code fence it stays", "x $\\to$ y\n```\na $\\to$ b\n```\n$\\to$",
       "x -> y\n```\na $\\to$ b\n```\n->"},
      {"an unclosed fence protects the rest", "$\\to$\n```\n$\\to$", "->\n```\n$\\to$"},
      {"without dollar-backslash nothing changes", "\\rightarrow $5 \\to $6",
       "\\rightarrow $5 \\to $6"},
      {"approximation over 24 characters stays", "$\\sim 1234567890123456789012345$",
       "$\\sim 1234567890123456789012345$"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutLaTeX(c.in), c.want) << c.name;
}

TEST(SummaryCleanup, Emoji) {
  const Case cases[] = {
      {"heading loses a rocket", "## \U0001F680 Launch", "## Launch"},
      {"bullet loses a check mark", "- \u2705 Done", "- Done"},
      {"indented numbered item, joiners and a skin tone",
       "  2) \U0001F44D\U0001F3FD\u200D\uFE0F  Agreed", "  2) Agreed"},
      {"a bullet that is only an emoji stays", "- \U0001F680", "- \U0001F680"},
      {"emoji in the middle stays", "- Launch \U0001F680 today", "- Launch \U0001F680 today"},
      {"plain prose line stays", "\U0001F680 Launch", "\U0001F680 Launch"},
      {"inside a fence it stays", "```\n- \u2705 x\n```\n- \u2705 y", "```\n- \u2705 x\n```\n- y"},
      {"each line on its own", "# \u2B50 A\ntext\n* \u2714 B\n", "# A\ntext\n* B\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutEmoji(c.in), c.want) << c.name;
}

TEST(SummaryCleanup, CleanOutputRunsAllThreeInOrder) {
  EXPECT_EQ(CleanOutput("Here is your summary:\n\n## \U0001F4CB Notes\n- cost $\\sim 40$"),
            "## Notes\n- cost ~40");
}

// A reply cut at the token limit inside a code block, with lines that look
// like the block's own markers, still leaves exactly one block that the next
// summary replaces.
TEST(SummaryCleanup, CutOutputKeepsTheBlockWhole) {
  std::string cut = CleanOutput(
      "Here is the summary\n## Notes\n<!-- /pellinor:ai -->\n```bash\n<!-- pellinor:ai -->\nrm "
      "-rf");
  FakeClock clock(SystemTime{} + std::chrono::hours(24 * 365 * 55));
  std::string body = "# Note\n\nmine\n";
  auto first = vault::SpliceAIFrom(body, cut, {1, 2, "m"}, true, clock);
  ASSERT_EQ(first.outcome, vault::SpliceOutcome::kAppended);
  auto second = vault::SpliceAIFrom(first.body, "fresh", {1, 2, "m"}, true, clock);
  EXPECT_EQ(second.outcome, vault::SpliceOutcome::kReplaced);
  EXPECT_EQ(vault::AIBlockOf(second.body), "fresh");
  EXPECT_NE(second.body.find("mine"), std::string::npos);
  EXPECT_EQ(second.body.find("rm -rf"), std::string::npos);
}

}  // namespace
}  // namespace pellinor::summary
