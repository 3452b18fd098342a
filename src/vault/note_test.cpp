/*
 * Pins down how notes are split, stored, read and changed, using strings in memory and no files.
 * The larger tests run tables that pair an input with its exact result, and SCOPED_TRACE tells
 * which row failed; the shorter ones follow a few notes through several calls. Expected bytes are
 * spelled out in full, so a change in line ends, spacing or quoting shows up here.
 */
#include "vault/note.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellinor::vault {
namespace {

using Lines = std::vector<std::string>;

struct ParseCase {
  const char* name;
  std::string file;
  Lines extra;
  std::string body;
  std::string bytes;  // what writing the parsed note back stores
};

TEST(Note, ParsesAndWritesBackFrontMatter) {
  // The stored bytes may differ from the file. In the CRLF row the block loses its carriage
  // returns and blank line, while the body keeps its own line ends. In the row with two blocks,
  // parsing takes the empty one away and leaves a body that is itself a block plus text, so Bytes
  // puts the empty block back in front.
  const ParseCase cases[] = {
      {"no closing line is all body",
       "---\ntitle: A\nbody\n",
       {},
       "---\ntitle: A\nbody\n",
       "---\ntitle: A\nbody\n"},
      {"empty block is not kept", "---\n---\nword", {}, "word", "word"},
      {"empty block before the body's own block is kept",
       "---\n---\n---\na: b\n---\ntext",
       {},
       "---\na: b\n---\ntext",
       "---\n---\n---\na: b\n---\ntext"},
      {"CRLF block becomes LF with one empty line",
       "---\r\ntitle: A\r\n\r\ntags: x\r\n---\r\n\r\n\r\nBody\r\nmore\r\n",
       {"title: A", "tags: x"},
       "Body\r\nmore\r\n",
       "---\ntitle: A\ntags: x\n---\n\nBody\r\nmore\r\n"},
      {"indented, comment and list lines kept; blank lines dropped",
       "---\ntags:\n  - one\n# note\n- loose\n   \n\t\nk: v\n---\n\n\n\nText",
       {"tags:", "  - one", "# note", "- loose", "k: v"},
       "Text",
       "---\ntags:\n  - one\n# note\n- loose\nk: v\n---\n\nText"},
      {"body directly after the block gains one empty line",
       "---\na: b\n---\nText",
       {"a: b"},
       "Text",
       "---\na: b\n---\n\nText"},
      {"closing line with spaces or CR closes",
       "---\na: b\n  ---  \r\nbody",
       {"a: b"},
       "body",
       "---\na: b\n---\n\nbody"},
      {"closing line may end the file", "---\na: b\n---", {"a: b"}, "", "---\na: b\n---\n\n"},
      {"four hyphens do not close",
       "---\na: b\n----\nc: d\n---\nbody",
       {"a: b", "----", "c: d"},
       "body",
       "---\na: b\n----\nc: d\n---\n\nbody"},
      {"opener with trailing space is body",
       "--- \na: b\n---\nx",
       {},
       "--- \na: b\n---\nx",
       "--- \na: b\n---\nx"},
      {"four-hyphen opener is body",
       "----\na: b\n---\nx",
       {},
       "----\na: b\n---\nx",
       "----\na: b\n---\nx"},
      {"bare --- is body", "---", {}, "---", "---"},
      {"leading CR LF of the body go, trailing white space stays",
       "---\na: b\n---\r\n\r\n\nx  \n\n",
       {"a: b"},
       "x  \n\n",
       "---\na: b\n---\n\nx  \n\n"},
      {"no front matter at all", "# Title\n\ntext", {}, "# Title\n\ntext", "# Title\n\ntext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Note n = ParseNote("a/b.md", c.file);
    EXPECT_EQ(n.path, "a/b.md");
    EXPECT_EQ(n.extra, c.extra);
    EXPECT_EQ(n.body, c.body);
    EXPECT_EQ(n.Bytes(), c.bytes);
    // Writing is stable: parsing the written bytes gives the same note again.
    Note again = ParseNote(n.path, n.Bytes());
    EXPECT_EQ(again.extra, n.extra);
    EXPECT_EQ(again.body, n.body);
    // Compared with the first write, not with the file, since that write may already have changed
    // line ends and spacing.
    EXPECT_EQ(again.Bytes(), n.Bytes());
  }
}

TEST(Note, ReadsEntries) {
  struct Case {
    std::string line;
    std::string key;
    // Empty both for a line that is no entry and for an entry without text, so such rows do not
    // tell the two apart.
    std::string want;
  };
  // The split is at the first colon, so a:b:c gives b:c. A lone quote is a single character and
  // stays as text. A # behind the value is not cut off, and doubled single quotes are not merged.
  const Case cases[] = {
      {"title: Hello world", "title", "Hello world"},
      {"Title: Hello", "TITLE", "Hello"},
      {"Äpfel: 3", "äPFEL", "3"},  // Unicode case folding
      {"a: \"say \\\"hi\\\" \\\\ back\"", "a", "say \"hi\" \\ back"},
      {"a: 'it''s'", "a", "it''s"},
      {"a: '\"x\"'", "a", "\"x\""},
      {"a: \"\"", "a", ""},
      {"a: \"", "a", "\""},
      {"a: >", "a", ""},
      {"a: |-", "a", ""},
      {"a: >+", "a", ""},
      {"a: |x", "a", "|x"},
      {"a: x # not a comment", "a", "x # not a comment"},
      {"a:b:c", "a", "b:c"},
      {"  a: indented", "a", ""},
      {"\ta: tabbed", "a", ""},
      {"# a: comment", "a", ""},
      {"- a: item", "a", ""},
      {":a", "", ""},
      {" : x", "", ""},
      {"missing: x", "other", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Note n;
    n.extra = {c.line};
    EXPECT_EQ(n.Frontmatter(c.key), c.want);
  }

  // A key followed only by list lines reads as empty; the first match wins.
  Note n = ParseNote("n.md", "---\ntags:\n  - a\n  - b\ntitle: one\nTITLE: two\n---\nx");
  EXPECT_EQ(n.Frontmatter("tags"), "");
  EXPECT_EQ(n.Frontmatter("title"), "one");
}

TEST(Note, WritesValuesInTheirSafeForm) {
  struct Case {
    std::string value;
    std::string line;
    std::string reads;
  };
  // A colon forces quotes anywhere, as in 10:30, but a hyphen or comma only in front, so
  // "mid-dash, comma" stays plain. A backslash is doubled only inside quotes. In the rows with
  // extra white space, reads differs from value because the collapsed form is what gets stored.
  const Case cases[] = {
      {"plain words", "k: plain words", "plain words"},
      {"one\ntwo", "k: one two", "one two"},
      {"  spaced \t\r\n out  ", "k: spaced out", "spaced out"},
      {"", "k: ", ""},
      {" \n ", "k: ", ""},
      {"a:b", "k: \"a:b\"", "a:b"},
      {"10:30", "k: \"10:30\"", "10:30"},
      {"x # y", "k: \"x # y\"", "x # y"},
      {"it's", "k: \"it's\"", "it's"},
      {"back\\slash \"q\"", "k: \"back\\\\slash \\\"q\\\"\"", "back\\slash \"q\""},
      {"-lead", "k: \"-lead\"", "-lead"},
      {"[list]", "k: \"[list]\"", "[list]"},
      {"{map}", "k: \"{map}\"", "{map}"},
      {",comma", "k: \",comma\"", ",comma"},
      {"`tick", "k: \"`tick\"", "`tick"},
      {"mid-dash, comma", "k: mid-dash, comma", "mid-dash, comma"},
      {"back\\slash", "k: back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Note n;
    n.SetFrontmatter("k", c.value);
    // Ends the test here if no line was added, before extra[0] reads past an empty vector.
    ASSERT_EQ(n.extra.size(), 1u);
    EXPECT_EQ(n.extra[0], c.line);
    EXPECT_EQ(n.Frontmatter("k"), c.reads);
  }
}

TEST(Note, SetReplacesTheMatchingLineOrAppends) {
  Note n =
      ParseNote("n.md", "---\n# keep me\ntitle: old\nsummary: >\n  folded\ntags: [a]\n---\nBody");
  n.SetFrontmatter("TITLE", "New");
  // Swaps the "summary: >" line alone; the indented line under it stays, as the expected list
  // shows.
  n.SetFrontmatter("summary", "short");
  n.SetFrontmatter("added", "yes");
  EXPECT_EQ(n.extra, (Lines{"# keep me", "TITLE: New", "summary: short", "  folded", "tags: [a]",
                            "added: yes"}));
  EXPECT_EQ(n.Frontmatter("title"), "New");

  // A note without front matter gains a block on its next write.
  Note plain = ParseNote("p.md", "\n\nJust text");
  plain.SetFrontmatter("pellinor", "project");
  // The body in memory still starts with two line feeds; Bytes drops them and writes one empty
  // line of its own.
  EXPECT_EQ(plain.Bytes(), "---\npellinor: project\n---\n\nJust text");
}

TEST(Note, InheritsFrontMatterOnlyWhenItHasNone) {
  Note stored = ParseNote("n.md", "---\ntitle: Stored\n---\nold");
  Note fresh = ParseNote("n.md", "new text");
  fresh.InheritFrontmatterFrom(&stored);
  // The copied lines go in front of the new body; nothing of the stored body comes along.
  EXPECT_EQ(fresh.Bytes(), "---\ntitle: Stored\n---\n\nnew text");

  Note own = ParseNote("n.md", "---\ntitle: Own\n---\nnew");
  own.InheritFrontmatterFrom(&stored);
  // One line of its own is enough to keep the other note's lines out; the two sets are not merged.
  EXPECT_EQ(own.extra, (Lines{"title: Own"}));

  Note lone = ParseNote("n.md", "text");
  // Null means there is no note to inherit from, and nothing changes.
  lone.InheritFrontmatterFrom(nullptr);
  EXPECT_TRUE(lone.extra.empty());
  EXPECT_EQ(lone.String(), "Note{n.md}");
}

}  // namespace
}  // namespace pellinor::vault
