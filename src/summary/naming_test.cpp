/*
 * Checks the naming rules, mostly with tables of inputs and expected results, each row labelled so
 * that a failure names its case. The smaller steps, such as CleanSlug and CleanName, have tables
 * of their own besides being exercised through HeadingSlug and NoteNameFor. Paths already taken
 * and project lists are plain values in the tests, so no vault is read from disk. The prompt is
 * checked by the order and presence of its pieces rather than as one full text.
 */
#include "summary/naming.h"

#include <gtest/gtest.h>

#include <set>

#include "base/text.h"

namespace pellinor::summary {
namespace {

// A row shared by the tests that map one string to another; name appears only in the failure
// message.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// The rows cover the whole path from note body to slug. "(Mar 4)" survives because the date
// pattern knows month names in lower case only, and parentheses are not among the forbidden
// characters, hence "acme-review-(mar-4)".
TEST(SummaryNaming, HeadingSlug) {
  const Case cases[] = {
      {"generic once the date is gone", "# Sync — 2025-03-04\n", ""},
      {"not generic", "# Weekly sync\n", "weekly-sync"},
      {"date removed, the rest kept", "# Acme pricing review — 2025-03-04\n",
       "acme-pricing-review"},
      {"capitalised month stays, parentheses too", "# Acme review (Mar 4)\n",
       "acme-review-(mar-4)"},
      {"lower-case month with day and suffix", "## Board prep, march 4th\n", "board-prep"},
      {"abbreviated month with a dot, in parentheses", "# Board prep (dec. 12)\n", "board-prep"},
      {"slashed dates", "### Retro 3/4/25\n", "retro"},
      {"day and month only", "# Retro - 12/3\n", "retro"},
      {"generic words ignore case, dots and colons", "# Meeting notes\n\n# Notes:\n",
       "meeting-notes"},
      {"a generic word alone", "# Agenda.\n", ""},
      {"level four is not a heading", "#### Deep\n# Top\n", "top"},
      {"markup removed, closing hashes dropped", "# **Acme** `kickoff` ##\n", "acme-kickoff"},
      {"the first non-empty heading", "#\n# ***\n# Real one\n", "real-one"},
      {"the AI block's headings do not count",
       "<!-- pellinor:ai h=000000000000 -->\n# From the model\n<!-- /pellinor:ai -->\n# Mine\n",
       "mine"},
      {"no heading", "plain text\n", ""},
      {"seven words give nothing", "# one two three four five six seven\n", ""},
      {"only a date", "# 2025-03-04\n", ""},
      {"a month's letters inside a word are no date", "# Grammar 2\n", "grammar-2"},
      {"digits inside a word are no date", "# Release v12/3\n", "release-v12-3"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(HeadingSlug(c.in), c.want) << c.name;
  // The heading itself keeps its capitals; lower case comes only with the slug.
  EXPECT_EQ(NoteHeading("# **Acme** `kickoff` ##\n"), "Acme kickoff");
}

// The 60 and 61 byte rows, and those with six and seven words, fix both sides of each limit. The
// labelled row passes through CleanName first: the asterisks go, then "Name:", then the full stop,
// then the quotes.
TEST(SummaryNaming, CleanSlug) {
  const Case cases[] = {
      {"plain", "pricing-review", "pricing-review"},
      {"quotes, markup and a label", "**Name: \"Acme Pricing Review\".**", "acme-pricing-review"},
      {"none in any case", " NONE ", ""},
      {"empty", "  ", ""},
      {"leading date and stamp", "2025-03-04-091500 - roadmap", "roadmap"},
      {"slash, backslash and plus become spaces", "design/ops\\qa+ux", "design-ops-qa-ux"},
      {"words without ASCII letters or digits are dropped", "kick — off … now", "kick-off-now"},
      {"six words pass", "a b c d e f", "a-b-c-d-e-f"},
      {"seven words give nothing", "a b c d e f g", ""},
      {"forbidden characters removed", "what? <really> |x|", "what-really-x"},
      {"hyphen runs collapse and are trimmed", "--a---b--", "a-b"},
      {"digits alone are not a name", "2024 2025", ""},
      {"non-ASCII letters stay, lower-cased", "Überblick Q3", "überblick-q3"},
      {"60 bytes pass", std::string(60, 'a'), std::string(60, 'a')},
      {"over 60 bytes gives nothing", std::string(61, 'a'), ""},
      {"seven hyphenated parts give nothing", "a-b-c-d-e-f-g", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlug(c.in), c.want) << c.name;
}

// The rows fix the order of the trimming steps: the last one works only if quotes are trimmed
// again after the closing punctuation.
TEST(SummaryNaming, CleanName) {
  const Case cases[] = {
      {"quotes and markup", " `*'Acme'*` ", "Acme"},
      {"after the last colon", "Folder: Clients: Acme", "Acme"},
      {"a colon at the end stays", "Acme:", "Acme:"},
      {"closing punctuation", "Acme!.,", "Acme"},
      {"quotes inside punctuation", "\"Acme\".", "Acme"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.name;
}

TEST(SummaryNaming, NameLine) {
  // The first line is a name line without a value, so it must not use up the name. "NAME: other"
  // comes too late to count but must still disappear from rest.
  auto split = SplitNameLine("**Name:** \nname: pricing-review\nAcme\nNAME: other\n- beta");
  EXPECT_EQ(split.name, "pricing-review") << "the first name line with a value wins";
  EXPECT_EQ(split.rest, "Acme\n- beta");
  auto none = SplitNameLine("Acme\n");
  EXPECT_EQ(none.name, "");
  // Splitting and joining at line feeds cancel out, so the closing line feed survives.
  EXPECT_EQ(none.rest, "Acme\n");
}

// Notes named by time stamp on 4 March 2025 get that date and the slug, with
// -2 to -5 for names already taken.
TEST(SummaryNaming, NoteNameFor) {
  // The taken set holds full vault paths with ".md", while want is the bare note name without
  // folder or extension.
  struct NameCase {
    const char* name;
    std::string note;
    std::string text;
    std::set<std::string> taken;
    std::string want;
  };
  // The date comes from the note's stamp and the rest from the slug of the text, which is why
  // differently capitalised texts in the rows share this result.
  const std::string base = "2025-03-04-acme-pricing-review";
  const NameCase cases[] = {
      {"free", "2025-03-04-091500.md", "acme pricing review", {}, base},
      {"first taken", "2025-03-04-091500.md", "acme pricing review", {base + ".md"}, base + "-2"},
      {"all five taken",
       "2025-03-04-091500.md",
       "acme pricing review",
       {base + ".md", base + "-2.md", base + "-3.md", base + "-4.md", base + "-5.md"},
       ""},
      {"a numbered stamp name counts", "2025-03-04-091500-2.md", "Acme pricing review", {}, base},
      {"in a folder the folder is checked",
       "Clients/2025-03-04-091500.md",
       "acme pricing review",
       {base + ".md"},
       base},
      {"in a folder, taken there",
       "Clients/2025-03-04-091500.md",
       "acme pricing review",
       {"Clients/" + base + ".md"},
       base + "-2"},
      {"a real name gets none", "Pricing.md", "acme pricing review", {}, ""},
      {"seven words give none", "2025-03-04-091500.md", "a b c d e f g", {}, ""},
      {"a slug over 60 bytes gives none", "2025-03-04-091500.md", std::string(61, 'x'), {}, ""},
      {"none gives none", "2025-03-04-091500.md", "none", {}, ""},
  };
  for (const auto& c : cases) {
    // Matches exact paths, so "base.md" at the top of the vault does not block the same name
    // inside Clients. That is what the two folder rows tell apart.
    auto taken = [&](const std::string& p) { return c.taken.count(p) > 0; };
    EXPECT_EQ(NoteNameFor(c.note, c.text, taken), c.want) << c.name;
  }
}

TEST(SummaryNaming, MeaningfulLinesAndSeparators) {
  // In the first line the bullet goes and then "1.", leaving "Acme". "- * x" loses both bullets,
  // and "123." stays because a list number has at most two digits.
  EXPECT_EQ(MeaningfulLines(" - 1. Acme \n\n* 12) Beta\n123. Gamma\n- * x\n3.5 GB\n"),
            (std::vector<std::string>{"Acme", "Beta", "123. Gamma", "x", "5 GB"}));
  const Case cases[] = {
      {"em dash with spaces", "Acme — the big client", "Acme"},
      {"en dash with spaces", "Acme – client", "Acme"},
      {"double hyphen", "Acme -- client", "Acme"},
      {"spaced hyphen, not inside a name", "Acme-Corp - client", "Acme-Corp"},
      {"bare em dash", "Acme—client", "Acme"},
      {"a dash at the start does not split", "—Acme", "—Acme"},
      {"no separator", "\"Acme\".", "Acme"},
  };
  // Rows without a usable separator still pass through CleanName, which is why the quoted "Acme"
  // loses its quotes and full stop.
  for (const auto& c : cases) EXPECT_EQ(SplitSuggestion(c.in), c.want) << c.name;
}

TEST(SummaryNaming, ReadSuggestions) {
  // Only Clients/Beta has a folder that differs from its name, so it is the entry that shows both
  // ways of matching.
  const std::vector<FolderChoice> projects = {
      {"acme", "acme"}, {"Clients/Beta", "Beta"}, {"gamma", "gamma"}, {"delta", "delta"}};
  struct SuggestCase {
    const char* name;
    std::string answer;
    std::vector<std::string> want;  // folders
  };
  // In the row with "None", acme is a valid folder but stands after the end mark and must not be
  // returned. The row with too many words starts with a real folder name, yet its eight words make
  // it a sentence.
  const SuggestCase cases[] = {
      {"three spellings of one folder give one suggestion",
       "1. Acme — the client\n- acme\nACME\n",
       {"acme"}},
      {"by name or by folder, in the answer's order",
       "Beta\ngamma\nclients/beta\n",
       {"Clients/Beta", "gamma"}},
      {"a folder that does not exist is skipped", "Omega\ngamma", {"gamma"}},
      {"none ends the reading", "gamma\nNone\nacme", {"gamma"}},
      {"at most three", "acme\nBeta\ngamma\ndelta", {"acme", "Clients/Beta", "gamma"}},
      {"a reserved name is refused, not matched", "_acme\n.acme\nacme", {"acme"}},
      {"too many words", "acme is the one that fits best here", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : ReadSuggestions(c.answer, projects)) {
      got.push_back(s.folder);
      const auto& p = *std::find_if(projects.begin(), projects.end(),
                                    [&](const FolderChoice& f) { return f.folder == s.folder; });
      // The answer may spell a folder in its own way, so the name must be the list's entry and not
      // the model's text.
      EXPECT_EQ(s.name, p.name) << c.name << ": the name comes from the list";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SummaryNaming, WindowChrome) {
  std::vector<std::string> slides;
  // Three lines repeat on all ten slides, but "42" and "ab" have only two characters each. "Slide
  // 0" to "Slide 9" appear once each and so are not chrome at all.
  for (int i = 0; i < 10; ++i)
    slides.push_back("Zoom Meeting - Acme weekly\n42\nab\nSlide " + std::to_string(i));
  EXPECT_EQ(WindowChrome(slides), std::vector<std::string>{"Zoom Meeting - Acme weekly"})
      << "digits only and short lines are not chrome";
  // Only lines on more than 70% of the slides.
  std::vector<std::string> some = {"Title A\nbody 1", "Title A\nbody 2", "Other\nbody 3"};
  // "Title A" is on two of three slides, about 67%, just under the share needed.
  EXPECT_TRUE(WindowChrome(some).empty());
  // At most 12, sorted by bytes.
  std::string many;
  // Built from z down to a, so a sorted result cannot come from the input order. Of the 26 lines,
  // sorting before the cut leaves a to l.
  for (char c = 'z'; c >= 'a'; --c) many += std::string("line ") + c + "\n";
  std::vector<std::string> repeated;
  for (int i = 0; i < 4; ++i) repeated.push_back(many + "unique " + std::to_string(i));
  auto chrome = WindowChrome(repeated);
  // ASSERT stops the test here, since front() and back() below need a vector that is not empty.
  ASSERT_EQ(chrome.size(), 12u);
  EXPECT_EQ(chrome.front(), "line a");
  EXPECT_EQ(chrome.back(), "line l");
  EXPECT_TRUE(std::is_sorted(chrome.begin(), chrome.end()));
}

TEST(SummaryNaming, Prompt) {
  // The summary and heading carry extra white space on purpose: the texts searched for below match
  // only if both were trimmed.
  std::string with_all = ClassifyPrompt("2025-03-04-091500", "\n## Plan\n- ship\n",
                                        "- acme — the client\n", {"Zoom - Acme"}, " Acme review ");
  EXPECT_TRUE(with_all.starts_with(
      "Name a meeting note and decide which project folder it belongs to.\n\n# The meeting\n\n"));
  EXPECT_EQ(with_all.find("Name a meeting"), 0u);
  // A text that is not found gives npos, the greatest value, so it fails the check when it stands
  // on the left of EXPECT_LT.
  auto at = [&](std::string_view s) { return with_all.find(s); };
  EXPECT_LT(at("2025-03-04-091500"), at("## Plan\n- ship\n\n"));
  EXPECT_LT(at("## Plan"), at("\n- Acme review\n"));
  EXPECT_LT(at("- Acme review"), at("\n- Zoom - Acme\n"));
  EXPECT_LT(at("- Zoom - Acme"), at("- acme — the client\n"));
  EXPECT_LT(at("- acme — the client"), at("\"name: none\""));
  EXPECT_EQ(with_all.find("(There are none yet"), std::string::npos);

  // The project list and heading hold only blanks, which must count as empty: no heading section,
  // and the fixed sentence in place of the folder list.
  std::string bare = ClassifyPrompt("Notes", "text", "  \n", {}, "  ");
  EXPECT_EQ(bare.find("What the user called"), std::string::npos);
  EXPECT_EQ(bare.find("stayed on screen"), std::string::npos);
  EXPECT_NE(bare.find("(There are none yet: this user has no project folders.)\n"),
            std::string::npos);
  // The rules close the prompt even when the optional sections are absent.
  EXPECT_TRUE(bare.ends_with("and a way to make a folder.\n"));
}

}  // namespace
}  // namespace pellinor::summary
