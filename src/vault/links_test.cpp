/*
 * Pins down how links and vault paths are written, read and derived, using tables of inputs and
 * expected results. The link tests follow the data: a target is escaped and read back, links are
 * found in a body, and their targets are resolved against the note's folder to vault paths. The
 * path tests cover what is derived from a path alone, such as title, folder, sidecar, picture type
 * and project note. No test creates a file. The two that turn times into text or back need the
 * time zone pinned to Berlin.
 */
#include "vault/links.h"

#include <gtest/gtest.h>

#include "vault/note.h"
#include "vault/paths.h"

namespace pellinor::vault {
namespace {

// Both directions are checked on one row, because a name must survive being written and read
// again. The percent sign has to be escaped for that: left bare, a file name containing "%20"
// would come back with a space. In "./a b#(c)%.png" the # and % become %23 and %25, while the
// space and parentheses stay and the brackets protect them.
TEST(Links, WrittenTargetsReadBack) {
  struct Case {
    std::string target;
    std::string written;
  };
  const Case cases[] = {
      {"./b.assets/reel/x.png", "./b.assets/reel/x.png"},
      {"../x.png", "../x.png"},
      {"./My Note.assets/reel/x.png", "<./My Note.assets/reel/x.png>"},
      {"./a#b.png", "./a%23b.png"},
      {"./100%.png", "./100%25.png"},
      {"./what?.png", "./what%3F.png"},
      {"./<x>.png", "./%3Cx%3E.png"},
      {"./(draft).png", "<./(draft).png>"},
      {"./a b#(c)%.png", "<./a b%23(c)%25.png>"},
      {"./a+b.png", "./a+b.png"},
      {"./ümlaut.png", "./ümlaut.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(LinkTarget(c.target), c.written);
    EXPECT_EQ(ParseLinkTarget(c.written), c.target);
  }
}

// The old raw target decides the style and the new one decides what needs protecting. An old "%20"
// selects percent style, so even the parentheses in "./c d (1)#.png" are encoded. A plain old
// target says nothing about spaces, so "./c d.png" falls back to angle brackets.
TEST(Links, NewTargetsFollowTheOldStyle) {
  struct Case {
    std::string target;
    std::string old_raw;
    std::string written;
  };
  const Case cases[] = {
      {"./c.png", "<./a.png>", "<./c.png>"},  // brackets stay even when not needed
      {"./c d.png", " <./a b.png> ", "<./c d.png>"},
      {"./c d (1)#.png", "./a%20b.png", "./c%20d%20%281%29%23.png"},  // percent style
      {"./c d.png", "./a.png", "<./c d.png>"},
      {"./c.png", "./a.png", "./c.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " like " + c.old_raw);
    EXPECT_EQ(LinkTargetLike(c.target, c.old_raw), c.written);
    EXPECT_EQ(ParseLinkTarget(c.written), c.target);
  }
}

TEST(Links, OnlyRelativeTargetsAreVaultLinks) {
  // A single letter before a colon already counts as a scheme, so "c:/x.png" is refused like a web
  // address. An anchor or query refuses the whole target, even when a file name stands before it.
  for (std::string raw :
       {"HTTP://example.com/x.png", "mailto:someone@example.com", "c:/x.png", "x+y-z.1:thing",
        "#heading", "x.md?raw", "x.md#part", "/abs/x.png", "", "  ", "<>"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(ParseLinkTarget(raw));
  }
  struct Case {
    std::string raw;
    std::string want;
  };
  // Only one pair of angle brackets is taken off, so "<<x>>" reads as "<x>". A percent sign
  // without two hex digits after it stays literal instead of making the link invalid.
  const Case cases[] = {
      {"  ./x.png  ", "./x.png"}, {"<My Note.md>", "My Note.md"}, {"a%20b.md", "a b.md"},
      {"a+b.md", "a+b.md"},       {"bad%zz.md", "bad%zz.md"},      // malformed escape: used as it
                                                                   // stands
      {"cut%2", "cut%2"},         {"1st:note.md", "1st:note.md"},  // no scheme starts with a digit
      {"<<x>>", "<x>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseLinkTarget(c.raw), c.want);
  }
}

// The body mixes links that match with two that must not: a titled link, and a label broken by a
// line end.
TEST(Links, FindsLinksAndTheFilesTheyName) {
  const std::string body =
      "![](./n.assets/reel/x.png) and [o]( ../Other.md ) and [w](https://example.com)\n"
      "[titled](a.md \"Title\") [deep](../../../up.md) [s](<My File.md>) [enc](sub%20dir/y.md)\n"
      "[broken\nlabel](z.md) [](empty.md) [none]()";
  auto links = FindMarkdownLinks(body);
  std::vector<std::string> targets;
  for (const auto& l : links) targets.push_back(l.target);
  // Finding does not filter: the web address and the empty target are among the eight results,
  // still raw with their brackets and escapes. LinkedPaths below drops those two and returns six.
  EXPECT_EQ(targets, (std::vector<std::string>{"./n.assets/reel/x.png", "../Other.md",
                                               "https://example.com", "../../../up.md",
                                               "<My File.md>", "sub%20dir/y.md", "empty.md", ""}));
  // Stops the test here if too few links were found, since the next lines index into the vector.
  ASSERT_GE(links.size(), 2u);
  // The offsets span the spaces inside the parentheses, although the target itself was captured
  // without them.
  EXPECT_EQ(body.substr(links[1].begin, links[1].end - links[1].begin), "[o]( ../Other.md )");
  EXPECT_EQ(links[1].label, "o");
  // The body starts with "!", so the first match begins at offset 1, on the bracket.
  EXPECT_EQ(body[links[0].begin - 0], '[');

  // From folder "a", the first ".." of "../../../up.md" reaches the root and the other two have no
  // effect, which gives "up.md".
  EXPECT_EQ(LinkedPaths("a/n.md", body),
            (std::set<std::string>{"a/n.assets/reel/x.png", "Other.md", "up.md", "a/My File.md",
                                   "a/sub dir/y.md", "a/empty.md"}));
  EXPECT_EQ(LinkedPaths("n.md", "[x](./n.assets/reel/1.png)"),
            (std::set<std::string>{"n.assets/reel/1.png"}));
}

TEST(Links, RelativeTargetsAndTimeLabels) {
  struct Case {
    std::string note;
    std::string path;
    std::string rel;
  };
  // Folders are compared by whole elements: "ab/x.png" is not below "a", so it needs "../". A
  // vault path that itself begins with a dot gets no "./" when the note lies at the root.
  const Case cases[] = {
      {"a/b.md", "a/b.assets/reel/x.png", "./b.assets/reel/x.png"},
      {"b.md", "b.assets/reel/x.png", "./b.assets/reel/x.png"},
      {"a/b.md", "x.png", "../x.png"},
      {"a/b/c.md", "a/d/x.png", "../d/x.png"},
      {"a/b/c.md", "a", ".."},
      {"a/b.md", "a", "."},
      {"a/b.md", "ab/x.png", "../ab/x.png"},
      {"a/b.md", ".hidden/x.png", "../.hidden/x.png"},
      {"b.md", ".hidden/x.png", ".hidden/x.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note + " -> " + c.path);
    EXPECT_EQ(RelativeTarget(c.note, c.path), c.rel);
  }
  // 21:05 in Berlin (TZ is pinned for the tests).
  NoteLink link = LinkTo("a/b.md", "a/My Pics/x.png", UtcTime(2025, 7, 1, 19, 5, 0));
  // The path is kept unescaped, and only the Markdown form gets the brackets that the space calls
  // for.
  EXPECT_EQ(link.rel_path, "./My Pics/x.png");
  EXPECT_EQ(link.markdown, "[21:05](<./My Pics/x.png>)");
}

TEST(Paths, TitlesFoldersAndSidecars) {
  struct Case {
    std::string path;
    std::string title;
    std::string dir;
    std::string sidecar;
  };
  // DirOf turns backslashes into slashes while SidecarPath keeps them as given. Only the last
  // extension is cut, so "b.c.md" has the title "b.c" and ".project.md" keeps its leading dot.
  const Case cases[] = {
      {"a/b.c.md", "b.c", "a", "a/b.c.assets"},
      {"b.md", "b", "", "b.assets"},
      {"a\\b\\c.md", "c", "a/b", "a\\b\\c.assets"},
      {"a/b/", "b", "a/b", "a/b.assets"},
      {"/x.md", "x", "", "/x.assets"},
      {"a/./b.md", "b", "a", "a/b.assets"},
      {"noext", "noext", "", "noext.assets"},
      {"a/.project.md", ".project", "a", "a/.project.assets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TitleOf(c.path), c.title);
    EXPECT_EQ(DirOf(c.path), c.dir);
    EXPECT_EQ(SidecarPath(c.path), c.sidecar);
  }
  EXPECT_EQ(ReelPath("a/b.md"), "a/b.assets/reel");

  struct NoteCase {
    std::string path;
    std::string note;
  };
  // The deepest folder ending in ".assets" names the note, and something must lie below it:
  // "a.assets" alone belongs to no note. An empty result means the path is not in a sidecar.
  const NoteCase notes[] = {
      {"a.assets/x.png", "a.md"},
      {"Team/Weekly.assets/reel/f.png", "Team/Weekly.md"},
      {"x.assets/sub.assets/reel/f.png", "x.assets/sub.md"},
      {"notes/x.png", ""},
      {"x.png", ""},
      {"/abs.assets/x.png", "/abs.md"},
      {"a.assets", ""},
  };
  for (const auto& c : notes) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NoteOf(c.path), c.note);
  }
}

// The last extension decides, in any letter case, so "a.png.md" is no picture and neither is a
// bare "png". Capture pictures are a narrower set: gif, heif, bmp and tiff have a type but are not
// listed.
TEST(Paths, PicturesAndCapturePictures) {
  struct Case {
    const char* path;
    const char* type;  // the vault's pictures
    bool capture;      // what the agent server lists
  } cases[] = {
      {"a.assets/x.png", "image/png", true},
      {"a.JPEG", "image/jpeg", true},
      {"a.jpg", "image/jpeg", true},
      {"reel/2026-08-30-141500.HEIC", "image/heic", true},
      {"a.webp", "image/webp", true},
      {"a.gif", "image/gif", false},
      {"a.heif", "image/heif", false},
      {"a.bmp", "image/bmp", false},
      {"a.tif", "image/tiff", false},
      {"a.Tiff", "image/tiff", false},
      {"png", "", false},
      {"a.png.md", "", false},
      {"a.svg", "", false},
      {"a.ocr.json", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PictureType(c.path), c.type) << c.path;
    EXPECT_EQ(IsCapturePicture(c.path), c.capture) << c.path;
  }
}

TEST(Paths, AutomaticNames) {
  struct Case {
    std::string name;
    bool automatic;
  };
  // A name has to be a real date and time, optionally followed by a dash and digits. February 30
  // and 24:60 fail although their digits have the right shape.
  const Case cases[] = {
      {"2025-03-04-091500", true},
      {"2025-03-04-091500-2", true},
      {"2025-03-04-091500-10", true},
      {"2025-13-04-091500", false},
      {"2025-03-04-0915", false},
      {"2025-02-30-091500", false},
      {"2025-03-04-246000", false},
      {"2025-03-04-091500-", false},
      {"2025-03-04-091500-x", false},
      {"x2025-03-04-091500", false},
      {"Meeting", false},
      {"2025-03-04-091500.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = AutoNamed(c.name);
    EXPECT_EQ(t.has_value(), c.automatic);
  }
  // Local time: 09:15 in Berlin in March is 08:15 UTC.
  EXPECT_EQ(AutoNamed("2025-03-04-091500-2"), UtcTime(2025, 3, 4, 8, 15, 0));
}

TEST(Paths, ProjectNotes) {
  struct Case {
    std::string folder;
    std::string project;
    std::string legacy;
    std::string name;
  };
  // A folder argument made only of slashes names the root, which has no project note, so all three
  // results are empty.
  const Case cases[] = {
      {"Clients/Acme", "Clients/Acme/.project.md", "Clients/Acme/Acme.md", "Acme"},
      {"/Clients\\Acme/", "Clients/Acme/.project.md", "Clients/Acme/Acme.md", "Acme"},
      {"Solo", "Solo/.project.md", "Solo/Solo.md", "Solo"},
      {"", "", "", ""},
      {"//", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(ProjectNotePath(c.folder), c.project);
    EXPECT_EQ(LegacyProjectNotePath(c.folder), c.legacy);
    EXPECT_EQ(FolderName(c.folder), c.name);
  }

  EXPECT_FALSE(IsProject(nullptr));
  // The marker counts only between front matter fences. Letter case and padding are ignored in it,
  // but the value must match as a whole, so "projects" fails.
  for (auto [text, want] : std::initializer_list<std::pair<const char*, bool>>{
           {"---\npellinor: project\n---\n", true},
           {"---\nPellinor: \" Project \"\n---\n", true},
           {"---\npellinor: projects\n---\n", false},
           {"pellinor: project\n", false},
       }) {
    SCOPED_TRACE(text);
    Note n = ParseNote("p/.project.md", text);
    EXPECT_EQ(IsProject(&n), want);
  }
}

}  // namespace
}  // namespace pellinor::vault
