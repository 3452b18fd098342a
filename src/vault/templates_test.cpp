/*
 * Checks the template rules on literal texts, without files. The small functions come first:
 * marker parsing, comparison and digest lines. The state table then runs DecideTemplate, which is
 * built on them, against one shipped version 3. Tables of cases name the failing row or text, so a
 * broken rule can be found from the test output.
 */
#include "vault/templates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellinor::vault {
namespace {

// A marker without digits is passed over in favour of a later one, while a twenty-digit number
// overflows and gives 0. The spacing must match exactly: without the space after "<!--" there is
// no marker.
TEST(TemplateVersion, ReadsTheFirstMarkerWithANumber) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"<!-- pellinor:template v7 -->\n# Prompt", 7},
      {"intro\n<!-- pellinor:template v12 -->", 12},
      {"<!-- pellinor:template v -->\n<!-- pellinor:template v3 -->", 3},
      {"<!-- pellinor:template v2 -->\n<!-- pellinor:template v9 -->", 2},
      {"<!-- pellinor:template v99999999999999999999 -->", 0},
      {"<!--pellinor:template v4 -->", 0},
      {"no marker", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateVersion(c.text), c.want) << c.text;
}

// White space at the start and blank lines in the middle still make two texts different.
TEST(SameTemplate, IgnoresOnlyTrailingWhiteSpace) {
  EXPECT_TRUE(SameTemplate("a\nb\n", "a\nb\n\n\r\n \t"));
  EXPECT_TRUE(SameTemplate("", "\n\n"));
  EXPECT_FALSE(SameTemplate("a\nb", " a\nb"));
  EXPECT_FALSE(SameTemplate("a\n\nb", "a\nb"));
}

TEST(ShippedTemplate, MatchesTheDigestLineOfTheNamedTemplate) {
  std::string v1 = "<!-- pellinor:template v1 -->\nold text\n";
  // The digest line is indented and followed by spaces, so it matches only because list lines are
  // trimmed.
  std::string list = "# shipped versions\n  " + TemplateDigestLine("PROMPT.md", v1) + "  \n";
  EXPECT_TRUE(ShippedTemplate(list, "PROMPT.md", v1));
  EXPECT_TRUE(ShippedTemplate(list, "PROMPT.md", v1 + "\n\n"));  // trailing lines
  EXPECT_FALSE(ShippedTemplate(list, "ENGINE.md", v1));          // another template's digest
  EXPECT_FALSE(ShippedTemplate(list, "PROMPT.md", v1 + "edit"));
  // The right digest behind a "#" is a comment and must not count.
  EXPECT_FALSE(ShippedTemplate("# " + TemplateDigestLine("PROMPT.md", v1), "PROMPT.md", v1));
  // This is the well-known SHA-256 of "abc" without a line feed, which shows that the trailing one
  // is dropped before hashing. The digest takes the first 64 characters of the line.
  EXPECT_EQ(TemplateDigestLine("X.md", "abc\n").substr(0, 64),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The whole state table: what the vault's copy of a shipped v3 becomes.
TEST(DecideTemplate, StateTable) {
  const std::string name = "ENGINE.md";
  const std::string v2 = "<!-- pellinor:template v2 -->\nolder shipped text\n";
  const std::string v3 = "<!-- pellinor:template v3 -->\ncurrent shipped text\n";
  // Holds both versions, so an unedited v2 is recognised even in the rows that have no stored
  // baseline.
  const std::string list =
      TemplateDigestLine(name, v2) + "\n" + TemplateDigestLine(name, v3) + "\n";
  const std::string edited_v2 = v2 + "my own line\n";
  using A = TemplateAction;
  using Opt = std::optional<std::string>;
  // Each row gives the two texts that vary; the name, the shipped v3 and the list stay the same.
  // In "marker raised" the copy claims version 3 but differs from its baseline, so it counts as
  // edited at the shipped version and is kept. In "no marker" the version is 0, which is below 3,
  // so the shipped text goes beside it.
  struct Case {
    const char* row;
    Opt copy, baseline;
    A action;
    int have;
    bool baseline_found;
  } cases[] = {
      {"missing", std::nullopt, Opt(v2), A::kInstall, 0, false},
      {"same", Opt(v3 + "\n\n"), Opt(v2), A::kKeep, 3, false},
      {"vault newer", Opt("<!-- pellinor:template v4 -->\nfrom a later build\n"), Opt(v3), A::kKeep,
       4, false},
      {"untouched older", Opt(v2), Opt(v2 + "\n"), A::kApply, 2, true},
      {"untouched, same number, other text", Opt("<!-- pellinor:template v3 -->\nfirst cut\n"),
       Opt("<!-- pellinor:template v3 -->\nfirst cut\n"), A::kApply, 3, true},
      {"edited older", Opt(edited_v2), Opt(v2), A::kUpstream, 2, true},
      {"edited equal", Opt("<!-- pellinor:template v3 -->\nmine\n"), Opt(v3), A::kKeep, 3, true},
      {"baselines deleted, untouched", Opt(v2), std::nullopt, A::kApply, 2, false},
      {"baselines deleted, edited", Opt(edited_v2), std::nullopt, A::kUpstream, 2, false},
      {"no marker, unknown origin", Opt("my notes\n"), std::nullopt, A::kUpstream, 0, false},
      {"marker raised", Opt("<!-- pellinor:template v3 -->\nolder shipped text\nmy own line\n"),
       Opt(v2), A::kKeep, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    TemplateDecision d = DecideTemplate(name, v3, list, c.copy, c.baseline);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.latest, 3);
    EXPECT_EQ(d.have, c.have);
    // The baseline flag is compared only for kUpstream, the one action for which it tells how the
    // copy's origin is known.
    if (c.action == A::kUpstream) {
      EXPECT_EQ(d.baseline, c.baseline_found);
    }
  }
}

// Only the two ends of the block are trimmed, so the second line of the first case keeps its
// indent while the first line loses its own. The info string "text" goes with the opening line,
// and the second block is ignored.
TEST(TemplatePrompt, TakesTheFirstFencedBlock) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"# Prompt\n\n```text\n  Summarise.\n  Be short.\n```\nafter\n```\nsecond\n```",
       "Summarise.\n  Be short."},
      {"  no fence at all \n", "no fence at all"},
      {"```\nunclosed\n", "unclosed"},
      {"```only on one line", "only on one line"},
      {"a ```x``` b", "x"},  // one line: no info string to skip
  };
  for (const auto& c : cases) EXPECT_EQ(TemplatePrompt(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pellinor::vault
