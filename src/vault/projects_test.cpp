/*
 * Pins down the project folder rules by example, including the exact wording of refusals and
 * sentences, so rewording a message means changing the text here too. Where many inputs share one
 * check, they sit in a table or list and a loop names the failing one; the other checks call the
 * functions directly. Expected values are plain strings and flags, and no files or set-up are
 * needed.
 */
#include "vault/projects.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace pellinor::vault {
namespace {

TEST(ProjectFolder, TypedNamesBecomeFolderPaths) {
  struct Case {
    // A std::string rather than a C string, because one case carries a NUL byte inside the name.
    std::string typed;
    std::string folder;  // empty: refused with error
    std::string error;
  };
  // Blank parts vanish, as in "/Lead/ing//x/", whereas a part emptied by the character filter
  // turns into "Untitled". "a/:.:" shows that the dot names are caught after filtering; its
  // message quotes the whole typed name, while the reserved message quotes the one part.
  const std::vector<Case> cases = {
      {"Acme Corp / Q3 launch", "Acme-Corp/Q3-launch", ""},
      {"  Acme   Corp  /  Q3  launch  ", "Acme-Corp/Q3-launch", ""},
      {"Acme\u00a0Corp", "Acme-Corp", ""},  // no-break space is white space too
      {"a:b*c", "abc", ""},
      {"???", "Untitled", ""},
      {std::string("a\0b", 3), "ab", ""},
      {"/Lead/ing//x/", "Lead/ing/x", ""},
      {"Keeps Case", "Keeps-Case", ""},
      {"_x", "",
       "\"_x\" is reserved — a name starting with \"_\" or \".\" is Pellinor's own, not a project"},
      {"a/.hidden", "",
       "\".hidden\" is reserved — a name starting with \"_\" or \".\" is Pellinor's own, not a "
       "project"},
      {"a/..", "", "\"a/..\" is not a name"},
      {"a/:.:", "", "\"a/:.:\" is not a name"},
      {"//", "", "a project needs a name"},
      {"   ", "", "a project needs a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = ProjectFolder(c.typed);
    if (c.folder.empty()) {
      // ASSERT leaves the test at the first failure, so error() is not read from a result that
      // succeeded; later cases do not run then.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.folder);
    }
  }
}

TEST(ProjectFolder, ReservedFolders) {
  for (std::string p : {"_drafts", "a/_b", ".hidden", "a/.b/c", "_ai-prompts", ".pellinor"})
    EXPECT_TRUE(IsReservedFolder(p)) << p;
  // An underscore or dot inside an element does not reserve it, and the empty element in "a//b"
  // begins with neither.
  for (std::string p : {"", "drafts", "a/b_c", "a.b/c", "a//b"})
    EXPECT_FALSE(IsReservedFolder(p)) << p;
}

TEST(ProjectContext, DescriptionsAreCutForThePrompt) {
  EXPECT_EQ(ProjectContextLine("Acme", "  alpha\n\tbeta  "), "- Acme — alpha beta\n");
  EXPECT_EQ(ProjectContextLine("Acme", " \n "), "- Acme\n");

  // 400 bytes without a space after byte 150: the first 300 bytes, then "…".
  std::string long_word(400, 'x');
  EXPECT_EQ(PromptDescription(long_word), std::string(300, 'x') + "…");
  // The space is at byte 100, not past 150, so it is passed over and the full 300 bytes stay.
  std::string spaced = std::string(100, 'a') + " " + std::string(299, 'b');
  EXPECT_EQ(PromptDescription(spaced), spaced.substr(0, 300) + "…");

  // A space after byte 150 is where it is cut.
  std::string late = std::string(200, 'a') + " " + std::string(199, 'b');
  EXPECT_EQ(PromptDescription(late), std::string(200, 'a') + "…");

  // A cut through a multi-byte character drops the whole character.
  std::string umlauts = std::string(299, 'x') + "ü" + std::string(100, 'y');  // ü at bytes 299-300
  std::string cut = PromptDescription(umlauts);
  EXPECT_EQ(cut, std::string(299, 'x') + "…");
  EXPECT_TRUE(ValidUtf8(cut));
}

TEST(FolderBlocker, NamesAtMostThree) {
  EXPECT_EQ(FolderBlocker({"b.md", "a/"}),
            "This folder still holds a/, b.md. Move or delete what is inside it first — deleting "
            "a folder full of notes would take their slides and transcripts with them.");
  EXPECT_EQ(FolderBlocker({"e.md", "d.md", "c.md", "b.md", "a.md"}),
            "This folder still holds a.md, b.md, c.md and 2 more. Move or delete what is inside it "
            "first — deleting a folder full of notes would take their slides and transcripts with "
            "them.");
}

TEST(TrackerHasContent, OnlyWhatTheUserWroteCounts) {
  // Samples of the kinds of line that do not count, including a lone "*", whose single character
  // meets both the opening and the closing test.
  const std::string kTemplate =
      "# Acme\n\n<!-- status of the project -->\n*Write the status here.*\n*\n\n"
      "| Date | Decision |\n|------|:--------:|\n";
  struct Case {
    std::string what;
    std::string body;
    bool content;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"untouched template", kTemplate, false},
      {"a filled row", kTemplate + "| 3 May | ship it |\n", true},
      {"a bullet", kTemplate + "- call Bob\n", true},
      {"a bold line", kTemplate + "**Decided**\n", true},
      {"plain text", "hello", true},
      {"a lone table row", "| a | b |\n", true},
      {"a header row needs its separator right below", "| a | b |\n\n|---|---|\n", true},
      {"a summary", "<!-- pellinor:ai -->\nWe agreed.\n<!-- /pellinor:ai -->\n", true},
      {"an empty summary block", "# T\n<!-- pellinor:ai -->\n<!-- /pellinor:ai -->\n", false},
  };
  // EXPECT carries on after a failure, so one run reports the failing cases by name.
  for (const auto& c : cases) EXPECT_EQ(TrackerHasContent(c.body), c.content) << c.what;

  EXPECT_TRUE(IsTableSeparator(" |---|:-:| "));
  EXPECT_FALSE(IsTableSeparator("|---|x|"));
  EXPECT_FALSE(IsTableSeparator("---"));
}

TEST(Ancestors, FoldersAboveANote) {
  EXPECT_EQ(AncestorsOf("a/b/c.md"), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(AncestorsOf("c.md").empty());
  // True because of "_a"; the last element is not looked at, as the two false cases below show.
  EXPECT_TRUE(HasUnderscoreAncestor("_a/_b"));
  EXPECT_TRUE(HasUnderscoreAncestor("x/_a/b"));
  EXPECT_FALSE(HasUnderscoreAncestor("_a"));
  EXPECT_FALSE(HasUnderscoreAncestor("a/_b"));
}

}  // namespace
}  // namespace pellinor::vault
