/*
 * Exercises moves and renames first as pure text functions and then on a real temporary vault. The
 * text tests compare bodies and paths from tables. The MoveTest fixture opens a vault in a fresh
 * directory, and its tests write files with Put, run one operation and compare the complete set of
 * files as well as their contents, so that a stray or lost file shows up. Failures are provoked
 * with occupied names, a symbolic link leading outside, and folder permissions that take effect
 * only without root privileges.
 */
#include "vault/move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/testing/unprivileged.h"

namespace pellinor::vault {
namespace {
namespace fs = std::filesystem;
using testing::WithoutPrivileges;

// Gives each test its own directory and a vault opened on it. The helpers take vault paths and
// work directly on the disk, so results are checked without going through the code under test.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("pellinor-move-");
    ASSERT_TRUE(dir);
    // The directory is held in an optional because it is created here, where a failure can be
    // asserted, and not in a constructor.
    tmp_.emplace(std::move(*dir));
    auto v = Open(root().native());
    ASSERT_TRUE(v) << v.error().text();
    vault_ = *v;
  }

  // Valid only once SetUp has filled tmp_.
  const fs::path& root() const { return tmp_->path(); }
  fs::path Abs(const std::string& rel) const { return root() / rel; }
  // Creates missing parent folders and sets the exact mode. A failed assertion in here ends only
  // this helper, not the test that called it.
  void Put(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    ASSERT_TRUE(MakeDirs(Abs(rel).parent_path()));
    ASSERT_TRUE(WriteFileAtomic(Abs(rel), data, {.sync = false, .fixed_mode = mode}));
  }
  // A file that cannot be read gives a marker text, so a comparison fails with a readable message.
  std::string Get(const std::string& rel) const {
    auto data = ReadFile(Abs(rel));
    return data ? *data : "<missing>";
  }
  bool Has(const std::string& rel) const { return PathExists(Abs(rel)); }
  // Every file below the vault, by vault path.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    // Directories are left out, so an empty folder left behind by a refused move does not appear,
    // and neither does a symbolic link to a directory.
    for (const auto& e : fs::recursive_directory_iterator(root()))
      if (!e.is_directory()) out.insert(fs::relative(e.path(), root()));
    return out;
  }

  std::optional<TempDir> tmp_;
  Vault vault_;
};

// Nearly all rows change the folder or the sidecar name, which makes RewriteNoteLinks write each
// relative link anew; that explains the "./" gained by "x.md". Links are first resolved from the
// old note: "Plan.assets/reel/../y.png" is cleaned to a place in the sidecar and therefore follows
// it.
TEST(RewriteNoteLinks, RebasesRelativeLinksOnly) {
  struct Case {
    const char* name;
    std::string from, to, body, want;
  } cases[] = {
      {"sidecar link follows, other notes are reached from the new folder", "Plan.md",
       "Archive/Plan.md", "![a](./Plan.assets/reel/a.png) and [o](Other.md)\n",
       "![a](./Plan.assets/reel/a.png) and [o](../Other.md)\n"},
      {"angle brackets stay", "My Plan.md", "Archive/My Plan.md",
       "![a](<./My Plan.assets/reel/a.png>)", "![a](<./My Plan.assets/reel/a.png>)"},
      {"percent-encoding stays", "My Plan.md", "Your Plan.md",
       "![a](./My%20Plan.assets/reel/a.png)", "![a](./Your%20Plan.assets/reel/a.png)"},
      {"renamed in place: plain target gains ./", "Plan.md", "Plan 2.md", "[x](x.md)",
       "[x](./x.md)"},
      {"renamed in place: sidecar link with a space gets brackets", "Plan.md", "Plan 2.md",
       "![i](Plan.assets/reel/i.png)", "![i](<./Plan 2.assets/reel/i.png>)"},
      {"web addresses, anchors, queries, mail and titled links untouched", "Plan.md",
       "Archive/Plan.md",
       "[w](https://x.org/a) [h](#top) [q](x.md?raw) [m](mailto:a@b.c) [t](x.md \"title\") []()",
       "[w](https://x.org/a) [h](#top) [q](x.md?raw) [m](mailto:a@b.c) [t](x.md \"title\") []()"},
      {"spaces inside the parentheses go", "Plan.md", "Archive/Plan.md", "[o]( Other.md )",
       "[o](../Other.md)"},
      {"deeper to shallower", "a/b/Note.md", "a/Note.md",
       "[c](../c.png) [t](../../top.md) ![s](Note.assets/reel/s.png) [d](d.md)",
       "[c](./c.png) [t](../top.md) ![s](./Note.assets/reel/s.png) [d](./b/d.md)"},
      {"a path that passes through the sidecar still follows it", "Plan.md", "Plan2.md",
       "[x](Plan.assets/reel/../y.png)", "[x](./Plan2.assets/y.png)"},
      {"same folder and same sidecar: nothing changes", "Plan.md", "./Plan.md", "[x](x.md)",
       "[x](x.md)"},
      {"a hash sign in the name is written escaped", "Plan.md", "Archive/Plan.md",
       "[n](Note%23.md)", "[n](../Note%23.md)"},
  };
  // The row's name is printed on failure, since the bodies alone hardly tell what was being
  // tested.
  for (const auto& c : cases) EXPECT_EQ(RewriteNoteLinks(c.body, c.from, c.to), c.want) << c.name;
}

// Covers what counts as the same title: surrounding spaces and letter case do not matter, also
// beyond ASCII, but "Acmes" and "Acme Corp" are other titles. Rows with an empty old title or a
// mere change of case expect the body back unchanged.
TEST(RewriteWikilinks, RenamesLinksToTheOldTitle) {
  struct Case {
    const char* name;
    std::string body, old_title, new_title, want;
  } cases[] = {
      {"plain, shown text and heading", "[[Acme]], [[acme|the client]] and [[Acme#Notes]]", "Acme",
       "Acme Corp", "[[Acme Corp]], [[Acme Corp|the client]] and [[Acme Corp#Notes]]"},
      {"title trimmed, other titles left", "[[ Acme ]] [[Acmes]] [[Acme Corp]] [Acme](x.md)",
       " acme ", "Acme Corp", "[[Acme Corp]] [[Acmes]] [[Acme Corp]] [Acme](x.md)"},
      {"letter case beyond ASCII", "[[ÄRGER]] and [[ärger]]", "Ärger", "Freude",
       "[[Freude]] and [[Freude]]"},
      {"no link across a line end", "[[Acme\n]]", "Acme", "New", "[[Acme\n]]"},
      {"empty old title", "[[Acme]]", "  ", "New", "[[Acme]]"},
      {"new title differs only in case", "[[Acme]]", "Acme", " ACME ", "[[Acme]]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RewriteWikilinks(c.body, c.old_title, c.new_title), c.want) << c.name;
}

TEST(MovedPath, FollowsTheRenamedFolder) {
  struct Case {
    std::string from, to, path, want;
  } cases[] = {
      {"Clients/Acme", "Clients/Acme Corp", "Clients/Acme/acme.MD",
       "Clients/Acme Corp/Acme Corp.md"},
      {"Clients/Acme", "Clients/Acme Corp", "Clients/Acme/call.md", "Clients/Acme Corp/call.md"},
      {"Clients/Acme", "Clients/Acme Corp", "Clients/Acme2/x.md", "Clients/Acme2/x.md"},
      {"Clients/Acme", "Clients/Acme Corp", "Clients/Acme/Sub/Acme.md",
       "Clients/Acme Corp/Sub/Acme.md"},
      {"Clients/Acme", "Clients/Acme Corp", "Clients/Acme", "Clients/Acme"},
      {"/Clients/Acme/ ", "Clients/Acme Corp/", "Clients/Acme/call.md",
       "Clients/Acme Corp/call.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(MovedPath(c.from, c.to, c.path), c.want) << c.path;
}

TEST_F(MoveTest, MovesANoteWithItsSidecarAndKeepsItsMode) {
  // Mode 0600 differs from the 0644 used when no mode can be read, so the check at the end can
  // tell that the bits were carried over.
  Put("Plan.md", "---\nkind: meeting\n---\n\n![a](./Plan.assets/reel/a.png) see [o](Other.md)\n",
      0600);
  Put("Plan.assets/reel/a.png", "PNG");
  Put("Other.md", "other\n");

  // The spaces and the missing extension are deliberate: the name is trimmed and gets ".md" before
  // anything is compared.
  MoveResult r = MoveNote(vault_, "Plan.md", " Archive/Plan ");
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.path, "Archive/Plan.md");
  // The image link reads as before because the sidecar moved along, while "Other.md" stayed behind
  // and is now one level up.
  EXPECT_EQ(Get("Archive/Plan.md"),
            "---\nkind: meeting\n---\n\n![a](./Plan.assets/reel/a.png) see [o](../Other.md)\n");
  EXPECT_EQ(Files(), (std::set<std::string>{"Archive/Plan.md", "Archive/Plan.assets/reel/a.png",
                                            "Other.md"}));
  struct stat st;
  ASSERT_EQ(::stat(Abs("Archive/Plan.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Moving to where it already is does nothing.
  MoveResult same = MoveNote(vault_, "Archive/Plan.md", "Archive/./Plan");
  EXPECT_FALSE(same.error);
  // The result is the old path as passed in, not the spelling of the requested one.
  EXPECT_EQ(same.path, "Archive/Plan.md");
  EXPECT_EQ(Files().size(), 3u);
}

TEST_F(MoveTest, RefusesAndLeavesBothSidesUntouched) {
  Put("Plan.md", "plan [x](x.md)\n");
  Put("Plan.assets/reel/a.png", "A");
  Put("Taken.md", "taken\n");
  Put("Busy.assets/reel/b.png", "B");
  // A folder beside the vault, named after it so that tests running at the same time do not share
  // it.
  fs::path outside = root().parent_path() / (root().filename().native() + "-outside");
  fs::create_directory(outside);
  // Makes "Escape/Plan.md" look like a path inside the vault although it leads out of it, which
  // cannot be seen from the text alone.
  fs::create_symlink(outside, Abs("Escape"));
  const std::set<std::string> before = Files();

  struct Case {
    std::string to, want;
  } cases[] = {
      {"  ", "the new name is empty"},
      {"Taken", "Taken.md already exists"},
      {"Busy.md", "Busy already has images beside it"},
      {"../x", "note path escapes the vault: ../x.md"},
      {"Escape/Plan.md", "note path escapes the vault: Escape/Plan.md"},
  };
  for (const auto& c : cases) {
    MoveResult r = MoveNote(vault_, "Plan.md", c.to);
    ASSERT_TRUE(r.error) << c.to;
    EXPECT_EQ(r.error->text(), c.want);
    EXPECT_EQ(r.path, "") << c.to;
    // Compares all files, so a copy that was not taken back would be noticed.
    EXPECT_EQ(Files(), before) << c.to;
    EXPECT_EQ(Get("Plan.md"), "plan [x](x.md)\n");
    EXPECT_EQ(Get("Taken.md"), "taken\n");
  }
  // No file may have been created through the link.
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(outside);

  // A missing source is noticed on reading, which comes after the checks on the target and before
  // the first write.
  MoveResult gone = MoveNote(vault_, "Gone.md", "New.md");
  ASSERT_TRUE(gone.error);
  EXPECT_TRUE(gone.error->text().starts_with("reading note: ")) << gone.error->text();
  EXPECT_FALSE(Has("New.md"));
}

TEST_F(MoveTest, ReportsANewCopyWhoseOldFileCouldNotBeRemoved) {
  Put("Old/Plan.md", "plan [o](../Other.md)\n");
  // Without root privileges the move still has to create the folder "New" here, so the root must
  // be writable for everyone.
  ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
  // Removing a file needs write permission on its folder. With 0555 the note can be read but not
  // deleted, which is exactly the step that should fail.
  ASSERT_EQ(::chmod(Abs("Old").c_str(), 0555), 0);

  // Root would ignore the permission bits. Path and error are joined into one string so that both
  // parts of the outcome can be compared.
  std::string got = WithoutPrivileges([&] {
    MoveResult r = MoveNote(vault_, "Old/Plan.md", "New/Plan.md");
    return r.path + "|" + (r.error ? r.error->text() : "");
  });
  ::chmod(Abs("Old").c_str(), 0755);
  // Path and error are both set: the move took effect, and only the cleanup did not.
  EXPECT_EQ(got,
            "New/Plan.md|New/Plan.md was written but Old/Plan.md could not be removed: remove " +
                Abs("Old/Plan.md").native() + ": Permission denied");
  // Both copies exist now. Their text is the same because "Old" and "New" lie at the same depth.
  EXPECT_EQ(Get("Old/Plan.md"), "plan [o](../Other.md)\n");
  EXPECT_EQ(Get("New/Plan.md"), "plan [o](../Other.md)\n");
}

TEST(MoveSidecar, NothingToMoveIsNoError) {
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir);
  auto v = Open(dir->path().native());
  ASSERT_TRUE(v);
  EXPECT_TRUE(MoveSidecar(*v, "a.md", "b/c.md"));
  // Without a sidecar the function returns before creating the folder for the new place.
  EXPECT_FALSE(PathExists(dir->path() / "b"));
}

TEST_F(MoveTest, RenamesAFolderAndRepairsLinksIntoIt) {
  // The indented heading with a carriage return is still recognised, and comes out as a plain "#
  // Acme Corp" line.
  Put("Clients/Acme/Acme.md",
      "---\npellinor: project\n---\n  # Acme\r\nBody [[Acme]] ![s](./Acme.assets/reel/s.png) "
      "[c](call.md)\n");
  Put("Clients/Acme/Acme.assets/reel/s.png", "S");
  Put("Clients/Acme/call.md",
      "See [[Acme]], [p](./Acme.md), ![i](./call.assets/reel/i.png) and [t](../../Top.md)\n");
  Put("Clients/Acme/call.assets/reel/i.png", "I");
  // A sibling whose name merely begins with the old one; links to it must not change.
  Put("Clients/Acme2/x.md", "x\n");
  Put("Clients/Other.md", "[c](./Acme/call.md) [x](Acme2/x.md)\n");
  // One link of each kind from outside: wikilinks with and without suffix, a note, an image, the
  // project note, the folder itself, and a web address containing the same path.
  Put("Top.md",
      "[[Acme]], [[acme|the client]] and [[Acme#Notes]]; [call](Clients/Acme/call.md), "
      "![img](<Clients/Acme/call.assets/reel/i.png>), [proj](./Clients/Acme/Acme.md), "
      "[dir](Clients/Acme), [web](https://x.org/Clients/Acme), [[Other]]\n");
  Put("Untouched.md", "nothing [here](Clients/Acme2/x.md)\n");
  const std::set<std::string> old_notes = {"Clients/Acme/Acme.md", "Clients/Acme/call.md"};

  // The stray slash and space are trimmed before the folders are compared.
  FolderRenameResult r = RenameFolder(vault_, "Clients/Acme/", " Clients/Acme Corp");
  ASSERT_FALSE(r.error) << r.error->text();

  EXPECT_EQ(Files(), (std::set<std::string>{
                         "Clients/Acme Corp/Acme Corp.md",
                         "Clients/Acme Corp/Acme Corp.assets/reel/s.png",
                         "Clients/Acme Corp/call.md",
                         "Clients/Acme Corp/call.assets/reel/i.png",
                         "Clients/Acme2/x.md",
                         "Clients/Other.md",
                         "Top.md",
                         "Untouched.md",
                     }));
  // Bodies as reported, without front matter. The project note's link to "call.md" gained "./"
  // because MoveNote rewrote the whole note, whereas "Clients/Acme Corp/call.md" kept its image
  // link as it was.
  std::map<std::string, std::string> want = {
      {"Clients/Acme Corp/Acme Corp.md",
       "# Acme Corp\nBody [[Acme Corp]] ![s](<./Acme Corp.assets/reel/s.png>) [c](./call.md)\n"},
      // Inside the folder relative links stay; only links to the renamed project
      // note follow it.
      {"Clients/Acme Corp/call.md",
       "See [[Acme Corp]], [p](<./Acme Corp.md>), ![i](./call.assets/reel/i.png) and "
       "[t](../../Top.md)\n"},
      {"Clients/Other.md", "[c](<./Acme Corp/call.md>) [x](Acme2/x.md)\n"},
      {"Top.md",
       "[[Acme Corp]], [[Acme Corp|the client]] and [[Acme Corp#Notes]]; "
       "[call](<./Clients/Acme Corp/call.md>), "
       "![img](<./Clients/Acme Corp/call.assets/reel/i.png>), "
       "[proj](<./Clients/Acme Corp/Acme Corp.md>), [dir](<./Clients/Acme Corp>), "
       "[web](https://x.org/Clients/Acme), [[Other]]\n"},
  };
  // Comparing the whole map also proves that "Untouched.md" and "Clients/Acme2/x.md" are not
  // reported.
  EXPECT_EQ(r.rewritten, want);
  // On disk the front matter comes first, followed by an empty line. The loop below skips this
  // note for that reason, as the file is more than its body.
  EXPECT_EQ(Get("Clients/Acme Corp/Acme Corp.md"),
            "---\npellinor: project\n---\n\n" + want["Clients/Acme Corp/Acme Corp.md"]);
  for (const auto& [path, body] : want) {
    if (path == "Clients/Acme Corp/Acme Corp.md") continue;
    EXPECT_EQ(Get(path), body) << path;
  }
  EXPECT_EQ(Get("Untouched.md"), "nothing [here](Clients/Acme2/x.md)\n");
  // The service follows its open notes with MovedPath; it must land on the files.
  for (const auto& p : old_notes)
    EXPECT_TRUE(Has(MovedPath("Clients/Acme", "Clients/Acme Corp", p))) << p;
}

// A refusal must come before the directory is renamed, so each row expects the same files as
// before and no rewritten notes, although "Top.md" holds a wikilink that a rename would change.
TEST_F(MoveTest, FolderRenameRefusals) {
  Put("Clients/Acme/a.md", "a\n");
  Put("Clients/Taken/b.md", "b\n");
  Put("Top.md", "[[Acme]]\n");
  const std::set<std::string> before = Files();
  struct Case {
    std::string from, to, want;
  } cases[] = {
      {" / ", "Clients/New", "a folder name is required"},
      {"Clients/Acme", "", "a folder name is required"},
      {"Clients/Acme", "Archive/Acme",
       "a folder can be renamed but not moved: Clients/Acme and Archive/Acme are in different "
       "places. Moving one changes how deep its notes sit, which breaks every image link inside "
       "them"},
      {"Clients/Nope", "Clients/New",
       "Clients/Nope: stat " + Abs("Clients/Nope").native() + ": No such file or directory"},
      {"Top.md", "Top2.md", "Top.md is not a folder"},
      {"Clients/Acme", "Clients/Taken", "Clients/Taken already exists"},
      {"Clients/Acme", "Clients/Taken/", "Clients/Taken already exists"},
  };
  for (const auto& c : cases) {
    FolderRenameResult r = RenameFolder(vault_, c.from, c.to);
    ASSERT_TRUE(r.error) << c.from << " → " << c.to;
    EXPECT_EQ(r.error->text(), c.want);
    EXPECT_TRUE(r.rewritten.empty());
    EXPECT_EQ(Files(), before);
  }
  // Equal after trimming: neither an error nor the complaint that the target already exists.
  FolderRenameResult same = RenameFolder(vault_, "Clients/", "Clients");
  EXPECT_FALSE(same.error);
  EXPECT_TRUE(same.rewritten.empty());
  EXPECT_EQ(Files(), before);
}

// Looks at the two decisions apart from each other: which file is the project note, and whether
// its first non-blank line is the heading to change. The note is renamed even when its heading is
// left alone.
TEST_F(MoveTest, ProjectNoteHeading) {
  struct Case {
    const char* name;
    std::string note, body, want_path, want_body;
  } cases[] = {
      {"first line", "Acme.md", "# Acme\nx\n", "Acme Corp.md", "# Acme Corp\nx\n"},
      {"after blank lines, indented, CR LF", "Acme.md", " \n   # Acme \r\nx\r\n", "Acme Corp.md",
       " \n# Acme Corp\nx\r\n"},
      {"not the first non-blank line", "Acme.md", "Intro\n# Acme\n", "Acme Corp.md",
       "Intro\n# Acme\n"},
      {"another heading", "Acme.md", "## Acme\n", "Acme Corp.md", "## Acme\n"},
      // Found as on a volume that ignores letter case, as MovedPath assumes.
      {"name in other letter case", "ACME.md", "# Acme\n", "Acme Corp.md", "# Acme Corp\n"},
      {"not a project note", "Other.md", "# Acme\n", "Other.md", "# Acme\n"},
  };
  for (const auto& c : cases) {
    // The rows share one vault, so the result of the row before has to go first.
    fs::remove_all(Abs("P"));
    Put("P/Acme/" + c.note, c.body);
    FolderRenameResult r = RenameFolder(vault_, "P/Acme", "P/Acme Corp");
    ASSERT_FALSE(r.error) << c.name;
    EXPECT_EQ(Get("P/Acme Corp/" + c.want_path), c.want_body) << c.name;
    EXPECT_EQ(Files(), std::set<std::string>{"P/Acme Corp/" + c.want_path}) << c.name;
    // MovedPath predicts the place without looking at the disk, and must name the file that was
    // really created.
    EXPECT_EQ(MovedPath("P/Acme", "P/Acme Corp", "P/Acme/" + c.note), "P/Acme Corp/" + c.want_path)
        << c.name;
  }
}

TEST_F(MoveTest, FolderRenameGoesOnPastANoteItCannotWrite) {
  Put("Clients/Acme/a.md", "a\n");
  // This wikilink gives the note a change to write; without one it would be passed over and no
  // error would arise.
  Put("Locked/l.md", "[[Acme]]\n");
  Put("Open/o.md", "[a](../Clients/Acme/a.md)\n");
  // The empty name is the vault's root. These folders must accept new files from an unprivileged
  // user, for the rename itself and for the note in "Open".
  for (const char* dir : {"", "Clients", "Clients/Acme", "Open"})
    ASSERT_EQ(::chmod(Abs(dir).c_str(), 0777), 0);
  // The note can still be listed and read, but no temporary file can be created beside it, so
  // writing it fails.
  ASSERT_EQ(::chmod(Abs("Locked").c_str(), 0555), 0);

  std::string got = WithoutPrivileges([&] {
    FolderRenameResult r = RenameFolder(vault_, "Clients/Acme", "Clients/Zed");
    std::string out = r.error ? r.error->text() : "<no error>";
    // Appended after the error text in path order, one "|path=body" for each rewritten note.
    for (const auto& [path, body] : r.rewritten) out += "|" + path + "=" + body;
    return out;
  });
  ::chmod(Abs("Locked").c_str(), 0755);
  EXPECT_TRUE(got.starts_with("creating temp file: ")) << got;
  EXPECT_TRUE(got.find("Permission denied") != std::string::npos) << got;
  // The note in "Open" was repaired and reported even though an error was recorded, whichever of
  // the two notes was visited first.
  EXPECT_TRUE(got.ends_with("|Open/o.md=[a](../Clients/Zed/a.md)\n")) << got;
  EXPECT_EQ(Get("Locked/l.md"), "[[Acme]]\n");
  EXPECT_EQ(Get("Open/o.md"), "[a](../Clients/Zed/a.md)\n");
  // The folder keeps its new name despite the error.
  EXPECT_TRUE(Has("Clients/Zed/a.md"));
}

}  // namespace
}  // namespace pellinor::vault

namespace pellinor::vault {
namespace {

// A note's summary parts go where the note goes: moved, renamed with its
// folder (an older-style project note taking the folder's new name too), and
// removed with it. A vault folder that shares a note's name keeps its own.
TEST_F(MoveTest, SummaryPartsFollowTheirNote) {
  // Parts lie in a folder named by the full path of their note, so for "Team/Weekly.md" they are
  // the files in "Team/Weekly.md/" below this one.
  const std::string parts = ".pellinor/summary-parts/";
  Put("Team/Weekly.md", "w\n");
  Put(parts + "Team/Weekly.md/aaa.md", "part a");
  Put(parts + "Team/Weekly.md/bbb.md", "part b");
  // The notes of a folder named like the note (Team/Weekly.md/Inner.md).
  Put(parts + "Team/Weekly.md/Inner.md/ccc.md", "inner");
  Put("Team/Team.md", "# Team\n");
  Put(parts + "Team/Team.md/ddd.md", "project part");

  MoveResult moved = MoveNote(vault_, "Team/Weekly.md", "Archive/Weekly 2");
  ASSERT_FALSE(moved.error) << moved.error->text();
  EXPECT_EQ(Get(parts + "Archive/Weekly 2.md/aaa.md"), "part a");
  EXPECT_EQ(Get(parts + "Archive/Weekly 2.md/bbb.md"), "part b");
  EXPECT_FALSE(Has(parts + "Team/Weekly.md/aaa.md"));
  // Only the files directly in the note's folder moved; the nested folder belongs to another note
  // and stays with its parts.
  EXPECT_EQ(Get(parts + "Team/Weekly.md/Inner.md/ccc.md"), "inner");
  EXPECT_FALSE(Has(parts + "Archive/Weekly 2.md/Inner.md"));

  // Renaming the folder carries every note's parts; the project note's
  // follow it to its new name.
  Put("Archive/Notes.md", "n\n");
  Put(parts + "Archive/Notes.md/eee.md", "notes part");
  FolderRenameResult renamed = RenameFolder(vault_, "Archive", "Old");
  ASSERT_FALSE(renamed.error) << renamed.error->text();
  EXPECT_EQ(Get(parts + "Old/Weekly 2.md/aaa.md"), "part a");
  EXPECT_EQ(Get(parts + "Old/Notes.md/eee.md"), "notes part");
  EXPECT_FALSE(Has(parts + "Archive"));
  // The project note's parts move twice here: with the folder to "Crew/Team.md", then with the
  // note to "Crew/Crew.md".
  FolderRenameResult team = RenameFolder(vault_, "Team", "Crew");
  ASSERT_FALSE(team.error) << team.error->text();
  EXPECT_TRUE(Has("Crew/Crew.md"));
  EXPECT_EQ(Get(parts + "Crew/Crew.md/ddd.md"), "project part");

  RemovePartCache(vault_, "Old/Weekly 2.md");
  EXPECT_FALSE(Has(parts + "Old/Weekly 2.md"));
  // Removing one note's parts leaves those of its neighbour in the same folder.
  EXPECT_EQ(Get(parts + "Old/Notes.md/eee.md"), "notes part");
  RemovePartCache(vault_, "Old/None.md");  // no parts: nothing to do
}

}  // namespace
}  // namespace pellinor::vault
