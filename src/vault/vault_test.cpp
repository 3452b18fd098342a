/*
 * Runs the vault against real folders: opening, path resolution, listing, reading, atomic writes,
 * attachment names and the removal of leftover temporary files. A global environment sets up a
 * private home before the first test, and the fixture then gives each test a new temporary folder
 * holding the vault, with a sibling path that stands for the world outside it. The tests place
 * files there directly, call the vault, and compare its answer and often the state left on disk.
 * Some change settings of the whole process, such as the working directory, the umask or a
 * resource limit, so the order of change, call, restore and check matters there.
 */
#include "vault/vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <map>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "base/testing/unprivileged.h"

namespace pellinor::vault {
namespace {

namespace fs = std::filesystem;

using namespace pellinor::testing;

// Every test binary runs with its own HOME and XDG folders and a pinned zone.
class TestEnvironment : public ::testing::Environment {
 public:
  // googletest calls this once, before the first test. The environment object itself is built
  // before main, so the folders are made here, where a failure can be reported.
  void SetUp() override {
    home_.emplace("vault-env-");
    ASSERT_TRUE(home_->ok());
  }
  void TearDown() override { home_.reset(); }

 private:
  // Optional because the object exists from static initialization on, while the home is made in
  // SetUp and ended in TearDown.
  std::optional<PrivateHome> home_;
};
// The initializer of a namespace-scope constant runs before main, which is early enough for
// googletest to know the environment when the tests start. googletest takes ownership of the
// pointer, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TestEnvironment);

// The vault lies one level below the temporary folder, so a test can put files beside it and still
// have them inside the folder made for that test.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("vault-test-");
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<TempDir>(std::move(*dir));
    // Open creates nothing, so the root has to exist before it is called.
    fs::create_directories(Root());
    auto v = Open(Root().native());
    ASSERT_TRUE(v) << v.error().text();
    vault_ = *v;
  }
  fs::path Root() const { return tmp_->path() / "vault"; }
  // A path and no more: tests that need the folder create it themselves.
  fs::path Outside() const { return tmp_->path() / "outside"; }

  std::unique_ptr<TempDir> tmp_;
  Vault vault_;
};

TEST_F(VaultTest, OpensExistingFoldersOnly) {
  EXPECT_EQ(vault_.Root(), Root());

  // The folder "sub" does not exist, so this passes when "/./sub/../" is cleaned as text, trailing
  // slash included, and would fail if the steps were followed on disk.
  auto messy = Open(Root().native() + "/./sub/../");
  ASSERT_TRUE(messy);
  EXPECT_EQ(messy->Root(), Root());

  Put(Root() / "file.md", "x");
  auto file = Open((Root() / "file.md").native());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "vault path is not a directory: " + (Root() / "file.md").native());

  auto missing = Open((Root() / "nope").native());
  ASSERT_FALSE(missing);
  // The prefix alone is compared, as what follows it describes the system's error.
  EXPECT_TRUE(missing.error().text().starts_with("opening vault: ")) << missing.error().text();
  EXPECT_FALSE(fs::exists(Root() / "nope"));

  // A relative folder is taken from the working directory.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp_->path());
  auto relative = Open("vault");
  // The working directory belongs to the whole process, so it is put back before the result is
  // asserted; a failed assertion would otherwise leave later tests in this folder.
  fs::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->Root(), Root());
}

// None of the files named here exist: the answers must come from the text of the path alone.
TEST_F(VaultTest, ResolvesPathsLexicallyAndRefusesEscapes) {
  struct Case {
    std::string rel;
    std::string want;  // absolute path below Root(), or the error text
    bool ok;
  };
  const std::string r = Root().native();
  // "a/../../x.md" goes down one level and up two, ending above the root, while "a/../b.md" goes
  // down and up one and stays inside. "..x" is an ordinary name, so an escape has to be recognized
  // by a whole ".." component and not by two leading dots. The NUL case passes its length, 10,
  // because a string built from the bare literal would end after "secret".
  const Case cases[] = {
      {"", "empty note path", false},
      {"../x.md", "note path escapes the vault: ../x.md", false},
      {"a/../../x.md", "note path escapes the vault: a/../../x.md", false},
      {"..", "note path escapes the vault: ..", false},
      {"/x.md", "note path must be relative: /x.md", false},
      {"//x.md", "note path must be relative: //x.md", false},
      {std::string("secret\0.md", 10), "note path must not contain a NUL byte: \"secret\\x00.md\"",
       false},
      {".", r, true},
      {"a/./b.md", r + "/a/b.md", true},
      {"a//b/", r + "/a/b", true},
      {"a/../b.md", r + "/b.md", true},
      {"..x/y.md", r + "/..x/y.md", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto abs = vault_.Abs(c.rel);
    // Fatal, because the branches below read either the value or the error and must not read the
    // wrong one.
    ASSERT_EQ(abs.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(abs->native(), c.want);
    } else {
      EXPECT_EQ(abs.error().text(), c.want);
    }
  }
  // The root itself may be a note's folder even when it sits at "/".
  auto slash = Open("/");
  ASSERT_TRUE(slash);
  // This root already ends in a slash. Joining it with another would give "//etc/x.md", and a
  // containment test for the root plus "/" would refuse a path that is inside.
  EXPECT_EQ(slash->Abs("etc/x.md")->native(), "/etc/x.md");

  // The sidecar replaces the note's extension, so "a/b.md" gives "a/b.assets", with the reel one
  // level below it.
  auto sidecar = vault_.SidecarAbs("a/b.md");
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->native(), r + "/a/b.assets");
  EXPECT_EQ(vault_.ReelAbs("a/b.md")->native(), r + "/a/b.assets/reel");
  EXPECT_FALSE(vault_.SidecarAbs("../b.md"));
}

// Covers links to a folder and to a file outside, a link whose target is missing, and a link that
// stays in the vault. The lexical resolution accepts all of them, which is why paths from outside
// input need the checked one.
TEST_F(VaultTest, CheckedResolutionRefusesSymbolicLinkEscapes) {
  fs::create_directories(Outside());
  Put(Outside() / "secret.md", "secret");
  Put(Root() / "inside" / "n.md", "n");
  fs::create_directory_symlink(Outside(), Root() / "out");
  fs::create_symlink(Outside() / "secret.md", Root() / "secret.md");
  fs::create_directory_symlink(Root() / "inside", Root() / "alias");
  // The target does not exist, so a check that looks at existing files alone would miss it, yet
  // creating a file through this link would make it outside the vault.
  fs::create_symlink(Outside() / "gone.md", Root() / "dangling.md");

  struct Case {
    std::string rel;
    bool ok;
  };
  const Case cases[] = {
      {"out/secret.md", false},
      {"out/new.md", false},  // a file about to be created outside
      {"out", false},
      {"secret.md", false},
      {"dangling.md", false},
      {"alias/n.md", true},  // a link that stays inside
      {"inside/new/deeper.md", true},
      {".", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_TRUE(vault_.Abs(c.rel)) << "the lexical resolution does not look at links";
    auto checked = vault_.AbsChecked(c.rel);
    ASSERT_EQ(checked.has_value(), c.ok) << (checked ? "" : checked.error().text());
    if (c.ok) {
      // For "alias/n.md" the answer stays below "alias" and is not replaced by the real location
      // below "inside".
      EXPECT_EQ(*checked, *vault_.Abs(c.rel));
    } else {
      EXPECT_EQ(checked.error().text(), "note path escapes the vault: " + c.rel);
      EXPECT_TRUE(checked.error().Is(codes::kPermission));
    }
  }
  // The lexical refusals come first, with their own texts.
  EXPECT_EQ(vault_.AbsChecked("../x.md").error().text(), "note path escapes the vault: ../x.md");
  EXPECT_EQ(vault_.AbsChecked("").error().text(), "empty note path");
}

TEST_F(VaultTest, ListingSkipsProgramHiddenAndSidecarFolders) {
  fs::create_directories(Outside());
  Put(Outside() / "far.md", "far");
  // "Other.assets" has no "Other.md" beside it, so it counts as a plain folder and its note is
  // listed. A leading dot hides a folder but not a note, hence ".dotfile.md". "Note.MD" and
  // "note.Md" need a file system that tells letter case apart.
  const char* listed[] = {"Note.MD",           "note.Md",     "sub/deep.md", "sub/inner/x.md",
                          "Other.assets/o.md", ".dotfile.md", "Notes.md",    "linked.md"};
  // "Notes.assets" is left out because "Notes.md" lies beside it. The files ending in ".markdown"
  // and ".txt" sit in the root, so it is their extension that excludes them.
  const char* hidden[] = {"README.markdown",      ".git/x.md",       "attachments/a.md",
                          "sub/attachments/b.md", ".pellinor/c.md",  "Notes.assets/reel/d.md",
                          ".hidden/e.md",         "sub/.cache/f.md", "notes.txt"};
  for (const char* p : listed) Put(Root() / p, p);
  for (const char* p : hidden) Put(Root() / p, p);
  // The loop above made this a regular file. It becomes a link to a note inside the vault, which
  // is listed under the link's own path, in contrast to "escape.md", whose target lies outside.
  fs::remove(Root() / "linked.md");
  fs::create_symlink(Root() / "sub" / "deep.md", Root() / "linked.md");
  fs::create_symlink(Outside() / "far.md", Root() / "escape.md");
  // An empty folder with ".md" in the middle of its name: it must show up as a folder and not as a
  // note.
  fs::create_directories(Root() / "Folder.md.d");

  auto notes = vault_.List();
  ASSERT_TRUE(notes) << notes.error().text();
  std::set<std::string> got;
  for (const auto& n : *notes) got.insert(n.path);
  // Compared as a set, since files made this close together have no order the test could rely on.
  EXPECT_EQ(got, std::set<std::string>(std::begin(listed), std::end(listed)));

  auto folders = vault_.Folders();
  ASSERT_TRUE(folders);
  // Depth first, names in byte order; no ".assets" folder is ever offered.
  EXPECT_EQ(*folders, (std::vector<std::string>{"Folder.md.d", "sub", "sub/inner"}));

  EXPECT_TRUE(vault_.SkipsFolder(Root() / "Notes.assets"));
  EXPECT_FALSE(vault_.SkipsFolder(Root() / "Other.assets"));
  EXPECT_TRUE(vault_.SkipsFolder(Root() / "sub" / "attachments"));
  EXPECT_FALSE(vault_.SkipsFolder(Root()));
  // The walk starts with the root and enters "Other.assets", which Folders leaves out. In byte
  // order capitals come before small letters, so "Other.assets" precedes "sub".
  auto walked = vault_.WalkedFolders(Root());
  EXPECT_EQ(walked, (std::vector<fs::path>{Root(), Root() / "Folder.md.d", Root() / "Other.assets",
                                           Root() / "sub", Root() / "sub/inner"}));
}

// A folder the program may not read cannot hold its notes: it is neither
// offered as a folder nor walked, and everything inside it is left out too.
TEST_F(VaultTest, UnreadableFoldersAreLeftOutWithTheirContents) {
  Put(Root() / "open" / "a.md", "a");
  Put(Root() / "locked" / "b.md", "b");
  Put(Root() / "locked" / "inner" / "c.md", "c");
  // A reader with another identity must pass through the temporary folder and the root to get
  // here, so these are opened to everyone.
  for (const fs::path& dir : {tmp_->path(), Root(), Root() / "open"})
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Mode 0700 admits the owner and no other ordinary user.
  ASSERT_EQ(::chmod((Root() / "locked").c_str(), 0700), 0);

  // Permission bits do not hold back root, so the listing runs without privileges. What it sees,
  // failures included, is gathered into one string and compared afterwards, so nothing is asserted
  // inside the callback.
  std::string got = WithoutPrivileges([&] {
    std::string out;
    auto folders = vault_.Folders();
    out += folders ? "folders:" : "folders failed";
    if (folders)
      for (const auto& f : *folders) out += " " + f;
    auto notes = vault_.List();
    out += notes ? "|notes:" : "|notes failed";
    if (notes)
      for (const auto& n : *notes) out += " " + n.path;
    out += "|walked:";
    for (const auto& w : vault_.WalkedFolders(Root()))
      out += " " + w.lexically_relative(Root()).native();
    return out;
  });
  ::chmod((Root() / "locked").c_str(), 0755);
  // The "." is the root relative to itself. Neither "locked" nor "locked/inner" may appear, nor a
  // note from either.
  EXPECT_EQ(got, "folders: open|notes: open/a.md|walked: . open");
}

TEST_F(VaultTest, ListingGivesNewestFirstWithFileFacts) {
  // Sorted by name, "mid/mid.md" would come first, so this order can come from the times alone.
  const char* order[] = {"new.md", "mid/mid.md", "old.md"};
  int64_t age = 0;
  for (const char* p : order) {
    Put(Root() / p, std::string(p) + " body");
    // The second element is the modification time; the three files get ages of 0, 100 and 200
    // seconds.
    struct timespec times[2] = {{1'700'000'000 - age, 0}, {1'700'000'000 - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (Root() / p).c_str(), times, 0), 0);
    age += 100;
  }
  auto notes = vault_.List();
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ((*notes)[i].path, order[i]);
  const NoteInfo& mid = (*notes)[1];
  EXPECT_EQ(mid.title, "mid");
  EXPECT_EQ(mid.size, int64_t(std::string("mid/mid.md body").size()));
  EXPECT_FALSE(mid.provisional);
  // Comparing the text pins the order of the keys and the form of the time: 1'700'000'000 less 100
  // seconds is 22:11:40 UTC, written without a fraction. The size is 10 characters of path plus 5
  // of " body".
  Json j = ToJson(mid);
  EXPECT_EQ(DumpJson(j), R"({"path":"mid/mid.md","title":"mid","size":15,)"
                         R"("modified":"2023-11-14T22:11:40Z","provisional":false})");
}

// The listing written straight into text is the text its values would dump
// to, for the names that need escapes or repair as much as for plain ones.
TEST(NoteListText, MatchesTheDumpedValues) {
  const std::string names[] = {
      "plain/Note.md",    "quote \"x\".md",   "back\\slash.md", "tab\tand\nline.md",
      "ctl\x01\x1f.md",   "del\x7f.md",        "Café/Ärger.md",   "bad\xff\xfe utf8.md",
      "cut \xc3.md",      "emoji \xf0\x9f\x98\x80.md", "",                "/",
  };
  // The rounds take no note, one note and all twelve, which covers the empty array, an array
  // without a comma, and commas between objects.
  for (size_t round = 0; round < 3; round++) {
    std::vector<NoteInfo> notes;
    size_t count = round == 0 ? 0 : round == 1 ? 1 : std::size(names);
    // The title is the name three places further on, wrapping at the end, so path and title carry
    // different difficulties. The first size is -1, which covers a negative number, and the times
    // have a fraction down to the nanosecond.
    for (size_t i = 0; i < count; i++)
      notes.push_back({names[i], names[(i + 3) % std::size(names)], int64_t(i) * 1'000'003 - 1,
                       SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789LL + int64_t(i))),
                       i % 2 == 1});
    Json values = Json::array();
    for (const auto& n : notes) values.push_back(ToJson(n));
    // Text that is already there must survive, because AppendJson adds to the string it is given.
    std::string text = "x";
    AppendJson(text, notes);
    EXPECT_EQ(text, "x" + DumpJson(values)) << count << " notes";
  }
}

// A vault large enough to be looked at on several threads lists every note
// once, with its own facts, newest first and in walk order among equals.
TEST_F(VaultTest, LargeListingKeepsEveryNoteAndItsFacts) {
  const int kNotes = 3001;
  std::map<std::string, std::pair<int64_t, int64_t>> want;  // path -> size, mtime
  for (int i = 0; i < kNotes; i++) {
    // The remainder by three spreads the notes over the root, a folder and a nested folder with a
    // space in its name.
    std::string rel = (i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b c/") + std::to_string(i) + ".md";
    std::string body(size_t(i % 17), 'x');
    Put(Root() / rel, body);
    // 3001 notes share 500 times, so at least six notes have the same one and the order among
    // equals is really put to the test.
    int64_t mtime = 1'700'000'000 + (i % 500);  // many share a time
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (Root() / rel).c_str(), times, 0), 0);
    want[rel] = {int64_t(body.size()), mtime};
  }
  Put(Root() / "a" / "not-a-note.txt", "x");
  auto notes = vault_.List();
  ASSERT_TRUE(notes) << notes.error().text();
  // The right count, paths that are all expected, and no path twice together prove that no note is
  // missing.
  ASSERT_EQ(notes->size(), size_t(kNotes));
  std::set<std::string> seen;
  for (size_t i = 0; i < notes->size(); i++) {
    const NoteInfo& n = (*notes)[i];
    // This has to come first: want[n.path] below would insert an entry for an unknown path.
    ASSERT_TRUE(want.contains(n.path)) << n.path;
    EXPECT_TRUE(seen.insert(n.path).second) << n.path << " twice";
    EXPECT_EQ(n.size, want[n.path].first) << n.path;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(n.modified.time_since_epoch()).count(),
              want[n.path].second)
        << n.path;
    if (i > 0) {
      const NoteInfo& before = (*notes)[i - 1];
      ASSERT_GE(before.modified, n.modified) << before.path << " before " << n.path;
      // Equal times keep the walk's order, which for these names (digits
      // before the folders' letters) is the paths' byte order.
      if (before.modified == n.modified) {
        EXPECT_LT(before.path, n.path) << before.path << " before " << n.path;
      }
    }
  }
}

// A vault with more folders than the process may hold open at once lists
// every note: the listing does not keep each folder open while it walks.
TEST_F(VaultTest, ListingHoldsFewFoldersOpenAtOnce) {
  // 300 folders against a limit of 128 descriptors, so a walk that kept them all open would fail.
  const int kFolders = 300;
  for (int i = 0; i < kFolders; i++) Put(Root() / ("p" + std::to_string(i)) / "n.md", "x");
  Put(Root() / "p7" / "deeper" / "m.md", "y");
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // The soft limit alone is lowered. With the hard limit untouched, the old value can be set again
  // without privileges.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto notes = vault_.List();
  // Restored before the listing is judged, so a failure there does not leave later tests with the
  // low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(notes) << notes.error().text();
  EXPECT_EQ(notes->size(), size_t(kFolders + 1));
}

TEST_F(VaultTest, ReadsWithTheCleanedPath) {
  Put(Root() / "a" / "b.md", "---\ntitle: T\n---\nBody");
  auto note = vault_.Read("a/./b.md");
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->path, "a/b.md");
  // The front matter is split off: its title is found by key, and the body starts after the
  // closing marker.
  EXPECT_EQ(note->Frontmatter("title"), "T");
  EXPECT_EQ(note->body, "Body");

  auto missing = vault_.Read("a/none.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("reading note: open ")) << missing.error().text();
  // The not-found code has to survive the "reading note: " text put in front of the system's
  // error.
  EXPECT_TRUE(missing.error().Is(codes::kNotFound));
  EXPECT_EQ(vault_.Read("../x.md").error().text(), "note path escapes the vault: ../x.md");
  EXPECT_EQ(vault_.NewNote("a//c.md").path, "a/c.md");
}

TEST_F(VaultTest, WritesKeepModesAndGiveNewNotes0644) {
  // Pinned because the mode of new folders depends on it: 0777 without the bits of 022 is the 0755
  // expected below. The old value is kept for the end of the test.
  mode_t old_mask = ::umask(022);
  Note fresh = vault_.NewNote("new/dir/n.md");
  fresh.body = "hello";
  ASSERT_TRUE(vault_.Write(fresh));
  EXPECT_EQ(Get(Root() / "new/dir/n.md"), "hello");
  EXPECT_EQ(ModeOf(Root() / "new/dir/n.md"), 0644u);
  EXPECT_EQ(ModeOf(Root() / "new/dir"), 0755u);

  // A note its owner has closed to others must not become readable by being replaced with a new
  // file.
  Put(Root() / "private.md", "old");
  ASSERT_EQ(::chmod((Root() / "private.md").c_str(), 0600), 0);
  Note priv = vault_.NewNote("private.md");
  priv.body = "new";
  ASSERT_TRUE(vault_.Write(priv));
  EXPECT_EQ(Get(Root() / "private.md"), "new");
  EXPECT_EQ(ModeOf(Root() / "private.md"), 0600u);

  // A tighter umask does not change the mode of a new note.
  ::umask(077);
  // Were the mode left to the umask, 077 would cut 0644 down to 0600.
  Note tight = vault_.NewNote("tight.md");
  ASSERT_TRUE(vault_.Write(tight));
  EXPECT_EQ(ModeOf(Root() / "tight.md"), 0644u);
  ::umask(old_mask);

  // The exact set also shows that no temporary file stayed beside the notes.
  EXPECT_EQ(Entries(Root()), (std::set<std::string>{"new", "private.md", "tight.md"}));
}

// Makes a write fail at three stages: at the final rename, at making the folder, and while writing
// the bytes.
TEST_F(VaultTest, FailedWritesLeaveTheOldNoteAndNoTemporaryFile) {
  Put(Root() / "keep.md", "old text");

  // The target is a folder with content: the rename fails.
  fs::create_directories(Root() / "busy.md" / "inner");
  // A file cannot be renamed over a folder, so this fails after the temporary file has been
  // written, which then has to be removed.
  Note busy = vault_.NewNote("busy.md");
  busy.body = "x";
  auto replaced = vault_.Write(busy);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().text().starts_with("replacing note: ")) << replaced.error().text();

  // The folder cannot be made: a file stands where it would go.
  Note under = vault_.NewNote("keep.md/child.md");
  auto made = vault_.Write(under);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text().starts_with("creating note directory: ")) << made.error().text();

  // Writing the bytes fails (file size limit): the old note stays as it was.
  ScopedFileSizeLimit limit(4);
  ASSERT_TRUE(limit.on());
  Note keep = vault_.NewNote("keep.md");
  // 30 bytes against a limit of 4, so the write stops partway.
  keep.body = "a much longer replacement text";
  auto written = vault_.Write(keep);
  // Lifted before the checks, since the limit covers the whole process and a failing check may
  // write output of its own.
  limit.Lift();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().text().starts_with("writing note: ")) << written.error().text();

  EXPECT_EQ(Get(Root() / "keep.md"), "old text");
  EXPECT_EQ(Entries(Root()), (std::set<std::string>{"busy.md", "keep.md"}));
  EXPECT_EQ(Entries(Root() / "busy.md"), (std::set<std::string>{"inner"}));
}

TEST_F(VaultTest, AttachmentNames) {
  SystemTime at = UtcTime(2025, 3, 4, 8, 15, 0);  // 09:15:00 in Berlin
  // The extension may come with or without its dot and must give the same name.
  for (std::string_view ext : {".png", "png"}) {
    auto a = NewAttachment("Team/My Note.md", at, ext);
    ASSERT_TRUE(a);
    std::string name = a->vault_path.substr(a->vault_path.rfind('/') + 1);
    // The sample has the same shape, so equal lengths pin the number of random digits at four and
    // rule out a doubled dot.
    ASSERT_EQ(name.size(), std::string("2025-03-04-091500-c09af.png").size()) << name;
    EXPECT_TRUE(name.starts_with("2025-03-04-091500-c")) << name;
    EXPECT_TRUE(name.ends_with(".png")) << name;
    // The fixed part, up to and including the "c", is 19 characters long. From there the first
    // character that is no lower-case hexadecimal digit must be the dot of ".png", four from the
    // end.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 19), name.size() - 4) << name;
    EXPECT_EQ(a->vault_path, "Team/My Note.assets/reel/" + name);
    EXPECT_EQ(a->rel_path, "./My Note.assets/reel/" + name);
    // The link text is the local hour and minute. The angle brackets keep a Markdown target with a
    // space in one piece.
    EXPECT_EQ(a->markdown, "[09:15](<./My Note.assets/reel/" + name + ">)");
    EXPECT_TRUE(a->abs_path.empty());
  }
}

TEST_F(VaultTest, ReservingAnAttachmentClaimsItsName) {
  SystemTime at = UtcTime(2025, 3, 4, 8, 15, 0);
  auto first = vault_.ReserveAttachment("n.md", at, ".jpg");
  ASSERT_TRUE(first) << first.error().text();
  // Same note and same second, so the random digits alone can tell the two names apart.
  auto second = vault_.ReserveAttachment("n.md", at, ".jpg");
  ASSERT_TRUE(second);
  EXPECT_NE(first->vault_path, second->vault_path);
  for (const auto* a : {&*first, &*second}) {
    EXPECT_EQ(a->abs_path, (Root() / a->vault_path).native());
    EXPECT_TRUE(fs::is_regular_file(a->abs_path));
    EXPECT_EQ(fs::file_size(a->abs_path), 0u);
  }

  // With every name of that second taken, no name is handed out twice.
  fs::path reel = Root() / "full.assets" / "reel";
  fs::create_directories(reel);
  // Four hexadecimal digits give 65536 names, c0000 to cffff; creating them all leaves nothing to
  // reserve in this second.
  for (int i = 0; i < 0x10000; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "2025-03-04-091500-c%04x.png", i);
    // Closed at the end of each turn, otherwise the loop would run out of descriptors.
    UniqueFd fd(::open((reel / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
  }
  auto full = vault_.ReserveAttachment("full.md", at, "png");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "could not find a free attachment name for full.md");

  // The reel folder cannot be made.
  Put(Root() / "blocked.assets", "a file");
  // A regular file stands where the sidecar folder would go, so the reel below it cannot be made.
  auto blocked = vault_.ReserveAttachment("blocked.md", at, "png");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("creating attachment directory: "))
      << blocked.error().text();
  EXPECT_FALSE(vault_.ReserveAttachment("../x.md", at, "png"));
}

}  // namespace
}  // namespace pellinor::vault

namespace pellinor::vault {
namespace {

TEST(VaultLeftovers, TemporaryNamesAreExactlyOurs) {
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {".Note.md.tmp-0123456789ab", true},
      {".a.tmp-abcdefabcdef", true},
      {". spaced name.md.tmp-000000000000", true},
      {".session.json.tmp-9f8e7d6c5b4a", true},
      {".tmp-0123456789ab", false},             // no target
      {"Note.md.tmp-0123456789ab", false},      // not hidden
      {".Note.md.tmp-0123456789AB", false},     // upper-case digits
      {".Note.md.tmp-0123456789a", false},      // 11 digits
      {".Note.md.tmp-0123456789abc", false},    // 13 digits
      {".Note.md.tmp-0123456789ag", false},     // not hex
      {".Note.md.tmp_0123456789ab", false},     // another mark
      {".Note.md.tmp-0123456789ab.md", false},  // something after
      {".pellinor-tmp-0123456789ab", false},
      {"Note.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.ours) << c.name;
  // The names the atomic write really uses, also for a target near the length limit.
  for (std::string target : {std::string("Note.md"), std::string(250, 'x') + ".md"}) {
    // The second target has 253 characters. With the leading dot, ".tmp-" and 12 digits it would
    // reach 271, more than the 255 bytes Linux allows for a name, so this covers a target that
    // does not fit whole.
    std::string name = TemporaryNameBeside(fs::path("/v") / target).filename();
    EXPECT_TRUE(IsTemporaryName(name)) << name;
  }
}

// Old temporary files go wherever they are; young ones, look-alikes, folders
// and links with such names stay.
TEST_F(VaultTest, StaleTemporariesAreRemovedAndNothingElse) {
  // A fixed present, with file times set relative to it, lets the test cover ages without waiting.
  const SystemTime now = UtcTime(2025, 3, 4, 9, 15, 0);
  // Sets the time of the entry itself. Without AT_SYMLINK_NOFOLLOW, ageing the link below would
  // change "Note.md" and leave the link young.
  auto age_of = [&](const fs::path& rel, std::chrono::seconds age) {
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t.count() / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = t.count() % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (Root() / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  };
  // Writing sets the modification time to the real present, so the ageing has to come second.
  auto put_aged = [&](const fs::path& rel, std::chrono::seconds age) {
    Put(Root() / rel, "half a note");
    age_of(rel, age);
  };
  // One second to either side of the one-minute limit used below.
  const auto old = std::chrono::seconds(61), young = std::chrono::seconds(59);
  // These lie in hidden folders, a sidecar, "attachments" and the program's own folder as well,
  // places the note listing skips but the removal must reach.
  const std::vector<std::string> stale = {
      ".Note.md.tmp-0123456789ab",
      "Clients/Acme/.Kickoff.md.tmp-abcdef012345",
      "Note.assets/reel/.2025-03-04-091500-c0a1.png.tmp-111111111111",
      ".obsidian/.workspace.json.tmp-222222222222",
      "attachments/.scan.pdf.tmp-333333333333",
      ".pellinor/.session.json.tmp-444444444444",
  };
  // Apart from the young one these are old enough to go, so their names or, for "Note.md", being
  // an ordinary note must save them.
  const std::vector<std::string> kept = {
      "Note.md",
      ".Young.md.tmp-0123456789ab",
      "Note.md.tmp-0123456789ab",
      ".Note.md.tmp-0123456789AB",
      ".Note.md.tmp-0123456789abc",
      ".pellinor-tmp-0123456789ab",
  };
  for (const auto& p : stale) put_aged(p, old);
  for (const auto& p : kept) put_aged(p, p == ".Young.md.tmp-0123456789ab" ? young : old);
  fs::create_directories(Root() / ".Folder.md.tmp-555555555555");
  age_of(".Folder.md.tmp-555555555555", old);
  fs::create_symlink(Root() / "Note.md", Root() / ".Link.md.tmp-666666666666");
  age_of(".Link.md.tmp-666666666666", old);

  auto removed = RemoveStaleTemporaries(vault_, now, std::chrono::minutes(1));
  // The paths come back in walk order; sorting both sides makes the comparison independent of it.
  std::sort(removed.begin(), removed.end());
  auto want = stale;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const auto& p : stale) EXPECT_FALSE(PathExists(Root() / p)) << p;
  // "Note.md" is among these, so a removal that followed the link to it would be noticed here.
  for (const auto& p : kept) EXPECT_EQ(Get(Root() / p), "half a note") << p;
  EXPECT_TRUE(fs::is_directory(Root() / ".Folder.md.tmp-555555555555"));
  EXPECT_TRUE(fs::is_symlink(Root() / ".Link.md.tmp-666666666666"));
}

}  // namespace
}  // namespace pellinor::vault
