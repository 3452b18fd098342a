// VaultService note operations: saving against revisions, new notes, the
// scratchpad, guards, renames with link repair, deleting and counting images.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/testing/unprivileged.h"
#include "services/vault/vault_test_fixture.h"
#include "vault/session.h"

namespace pellinor::services::testing {
namespace {

using pellinor::testing::kUnprivilegedId;
using pellinor::testing::WithoutPrivileges;
using Notes = VaultFixture;

// Drops the value and keeps the error, so operations with different result types can sit in one
// table; a success gives nullopt.
template <class T>
std::optional<Error> ErrorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST_F(Notes, SaveChecksTheRevisionOfTheBodyOnly) {
  WriteText(vault_dir_ / "a.md", "---\ntags: x\n---\n\nfirst body");
  OpenAndIndex();
  auto view = Svc().ReadNote("a.md");
  ASSERT_TRUE(view);
  // The front matter is left out of both the body and its revision, which is why the hash of
  // "first body" alone must match.
  EXPECT_EQ(view->rev, Revision("first body"));

  // The cases run in order against the same vault, so each one starts from what the ones before it
  // left on disk.
  struct Case {
    std::string what;
    std::string path;
    std::string body;
    std::string rev;
    std::function<void()> before;
    bool saved;
    std::string file_after;  // expected bytes; empty: unchanged
  };
  std::string rev1 = view->rev;
  // A revision that matches no body in this test, used to show that a missing file is created
  // without comparing revisions.
  std::string stale = Revision("something else");
  // rev1 fits only the first case: after that save the disk holds "second body", so the same
  // revision is refused in the second. The fourth case changes just the front matter on disk, and
  // the revision of "second body" is still accepted, with the new front matter kept.
  std::vector<Case> cases = {
      {"fresh revision saves and keeps the front matter", "a.md", "second body", rev1, nullptr,
       true, "---\ntags: x\n---\n\nsecond body"},
      {"the old revision is now stale", "a.md", "third body", rev1, nullptr, false, ""},
      {"an empty revision is refused too", "a.md", "third body", "", nullptr, false, ""},
      {"a front-matter change on disk is no conflict", "a.md", "fourth body",
       Revision("second body"),
       [&] { WriteText(vault_dir_ / "a.md", "---\ntags: y\nstatus: done\n---\n\nsecond body"); },
       true, "---\ntags: y\nstatus: done\n---\n\nfourth body"},
      {"a missing file is created whatever the revision", "new/b.md", "fresh", stale, nullptr, true,
       "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    // Taken after the case's own change to the disk, so a refused save is compared with the bytes
    // it really found.
    std::string bytes_before = ReadText(vault_dir_ / c.path);
    auto saved = Svc().SaveNote(c.path, c.body, c.rev);
    EXPECT_EQ(bool(saved), c.saved);
    if (saved) {
      // The revision returned is that of the body just saved, ready to be used for the next save.
      EXPECT_EQ(*saved, Revision(c.body));
      EXPECT_EQ(ReadText(vault_dir_ / c.path), c.file_after);
    } else {
      EXPECT_EQ(
          saved.error().text(),
          Format(
              "NOT SAVED: %s changed on disk after the editor loaded it (or the editor is trying "
              "to save a buffer it loaded from somewhere else); refusing to overwrite",
              c.path));
      EXPECT_EQ(ReadText(vault_dir_ / c.path), bytes_before);
    }
  }
  // The index follows each save.
  auto hits = Svc().Search("fourth");
  ASSERT_TRUE(hits);
  // One hit shows that the row was replaced: a.md was saved more than once, and its latest body is
  // the one found.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "a.md");
}

TEST_F(Notes, SavingClearsTheDirtyMarkAndPublishesTheSession) {
  OpenAndIndex();
  Svc().SetDirty("a.md", true);
  EXPECT_EQ(SessionJson()["dirty"], Json::array({"a.md"}));
  // a.md does not exist yet, so the empty revision is accepted here; for an existing file it would
  // be refused.
  ASSERT_TRUE(Svc().SaveNote("a.md", "text", ""));
  EXPECT_FALSE(Svc().Guards().IsDirty("a.md"));
  EXPECT_EQ(SessionJson()["dirty"], Json::array());
}

TEST_F(Notes, CreateNoteNames) {
  OpenAndIndex();
  struct Case {
    // The cases depend on their order: the name made up only of forbidden characters falls back to
    // "Untitled" and takes Untitled.md, so asking for "Untitled" next gives Untitled-2.md. The
    // name with a NUL is built with its length, as a plain literal would end at "x".
    std::string name;
    std::string want;
  } cases[] = {
      {"a/b:c?", "abc.md"},
      {"/:*?\"<>|\\", "Untitled.md"},
      {"Untitled", "Untitled-2.md"},
      {"", LocalFileStamp(clock_->Now()) + ".md"},
      {std::string("x\0y", 3), "xy.md"},
  };
  for (const auto& c : cases) {
    auto made = Svc().CreateNote(c.name);
    ASSERT_TRUE(made) << c.name << ": " << made.error().text();
    EXPECT_EQ(*made, c.want) << c.name;
    EXPECT_EQ(ReadText(vault_dir_ / c.want), "") << c.name;
  }
  // Names that would make no usable note are refused and nothing is created.
  struct Refused {
    // Forbidden characters are erased before the name is judged, so " / " is refused as blank. The
    // blank test comes before the one for control characters, which is why a tab with an
    // ideographic space is called white space, while "tab\there" is refused for its control
    // character.
    std::string name;
    std::string text;
  } refused[] = {
      {" ", "a note name cannot be only white space"},
      {"\t \u3000", "a note name cannot be only white space"},
      {" / ", "a note name cannot be only white space"},
      {".", "\".\" cannot name a note"},
      {"..", "\"..\" cannot name a note"},
      {" .. ", "\" .. \" cannot name a note"},
      {"a\nb", "a note name cannot hold control characters: \"a\\nb\""},
      {"tab\there", "a note name cannot hold control characters: \"tab\\there\""},
      {"del\x7f", "a note name cannot hold control characters: \"del\\x7f\""},
      {"c1\u0085", "a note name cannot hold control characters: \"c1\\u0085\""},
  };
  // Sorted, because a directory iterator gives its entries in no fixed order and the two listings
  // are compared as a whole.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault_dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  for (const auto& c : refused) {
    auto made = Svc().CreateNote(c.name);
    ASSERT_FALSE(made) << c.name << " made " << *made;
    EXPECT_EQ(made.error().text(), c.text);
  }
  // Compared once after the loop: a file left behind by one of the refused names would show up
  // here.
  EXPECT_EQ(listing(), before);
  // Dots and spaces inside a name are ordinary.
  EXPECT_EQ(Svc().CreateNote("v1.2 notes").value_or(""), "v1.2 notes.md");

  // A note that is there already is never written over.
  WriteText(vault_dir_ / "Plan.md", "keep me");
  // The exclusive create fails on Plan.md, so the loop in CreateNote goes on to its second
  // candidate, "Plan-2.md".
  EXPECT_EQ(Svc().CreateNote("Plan").value_or(""), "Plan-2.md");
  EXPECT_EQ(ReadText(vault_dir_ / "Plan.md"), "keep me");
}

TEST_F(Notes, AnUnusedScratchpadIsDiscardedAUsedOneKept) {
  WriteText(vault_dir_ / "other.md", "other note");
  OpenAndIndex();
  auto idx = Svc().Core().Ix();
  ASSERT_TRUE(idx);

  // Untouched: opening another note removes it, its empty folders and its index row.
  auto scratch = Svc().NewScratchpad();
  ASSERT_TRUE(scratch);
  EXPECT_TRUE(scratch->provisional);
  EXPECT_EQ(Svc().Guards().OpenNote(), scratch->path);
  // An empty reel folder must not count as use. Discarding takes away the reel and then its parent
  // with rmdir, which works on empty folders only, so the order matters.
  fs::create_directories(vault_dir_ / vault::ReelPath(scratch->path));
  ASSERT_TRUE(Svc().SaveNote(scratch->path, "  \n", scratch->rev));  // blank: still provisional
  auto listed = Svc().ListNotes();
  ASSERT_TRUE(listed);
  int provisional = 0;
  // Adds one only where the provisional note is also the scratchpad, so a mark on the wrong note
  // would leave the sum at 0.
  for (const auto& n : *listed) provisional += n.provisional && n.path == scratch->path;
  EXPECT_EQ(provisional, 1);
  // Two rows: other.md and the scratchpad that was just saved. Discarding the scratchpad must
  // bring the count back to one.
  EXPECT_EQ(idx->Count().value_or(-1), 2);
  // Opening another note is what triggers the discard: ReadNote calls DiscardScratchIfUnused with
  // the newly opened path as the one to keep.
  ASSERT_TRUE(Svc().ReadNote("other.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / scratch->path));
  EXPECT_FALSE(fs::exists(vault_dir_ / vault::SidecarPath(scratch->path)));
  EXPECT_EQ(idx->Count().value_or(-1), 1);

  // Typed into (a dirty mark): kept as an ordinary note.
  clock_->Advance(std::chrono::seconds(1));
  scratch = Svc().NewScratchpad();
  ASSERT_TRUE(scratch);
  // The file on disk is still empty, so a check of its body would discard it. The mark alone has
  // to end its provisional state.
  Svc().SetDirty(scratch->path, true);
  ASSERT_TRUE(Svc().ReadNote("other.md"));
  EXPECT_TRUE(fs::exists(vault_dir_ / scratch->path));
  listed = Svc().ListNotes();
  ASSERT_TRUE(listed);
  for (const auto& n : *listed) EXPECT_FALSE(n.provisional) << n.path;

  // A photo in its sidecar folder: kept as well.
  clock_->Advance(std::chrono::seconds(1));
  scratch = Svc().NewScratchpad();
  ASSERT_TRUE(scratch);
  // The note's body stays blank here; what keeps it is the file found in its sidecar.
  WriteText(vault_dir_ / vault::ReelPath(scratch->path) / "x.jpg", "jpeg");
  ASSERT_TRUE(Svc().ReadNote("other.md"));
  EXPECT_TRUE(fs::exists(vault_dir_ / scratch->path));

  // Left blank at shutdown: removed.
  clock_->Advance(std::chrono::seconds(1));
  scratch = Svc().NewScratchpad();
  ASSERT_TRUE(scratch);
  ASSERT_TRUE(Svc().ServiceShutdown());
  EXPECT_FALSE(fs::exists(vault_dir_ / scratch->path));
}

TEST_F(Notes, ANoteThatIsGoneIsSaidSoWithoutItsAbsolutePath) {
  WriteText(vault_dir_ / "Acme/call.md", "call");
  OpenAndIndex();
  ASSERT_TRUE(Svc().ReadNote("Acme/call.md"));
  // Removed behind the service's back, as another program would do it, so the open note still
  // names this path.
  fs::remove(vault_dir_ / "Acme/call.md");
  auto gone = Svc().ReadNote("Acme/call.md");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(codes::kNotFound));
  EXPECT_EQ(gone.error().text(),
            "Acme/call.md is not in the vault any more: it was renamed, moved or deleted");
  // A failed read changes no marks: the note counts as opened only after its file has been read.
  EXPECT_EQ(Svc().Guards().OpenNote(), "Acme/call.md");
}

TEST_F(Notes, OpenInitialNoteFallsBackToAScratchpad) {
  WriteText(vault_dir_ / "last.md", "last");
  OpenAndIndex();
  // Opening the note stores it as the last one in the preferences, which is where OpenInitialNote
  // looks first.
  ASSERT_TRUE(Svc().ReadNote("last.md"));
  auto initial = Svc().OpenInitialNote();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->path, "last.md");
  EXPECT_FALSE(initial->provisional);
  // The stored path now leads nowhere. The failed read is not reported but answered with a new
  // scratchpad.
  fs::remove(vault_dir_ / "last.md");
  initial = Svc().OpenInitialNote();
  ASSERT_TRUE(initial);
  EXPECT_TRUE(initial->provisional);
  // No other note bears the time of the clock as its name, so the first candidate is free and gets
  // no number.
  EXPECT_EQ(initial->path, LocalFileStamp(clock_->Now()) + ".md");
}

TEST_F(Notes, GuardsRefuseInOrderWithTheirTexts) {
  WriteText(vault_dir_ / "Talks/Keynote.md", "k");
  WriteText(vault_dir_ / "Talks/Panel.md", "p");
  OpenAndIndex();
  // Tells the guards which notes are being written to, with answers the test can change at will.
  struct Writing final : WritingNotes {
    std::string recording;
    std::vector<std::string> transcribing;
    std::string RecordingNote() const override { return recording; }
    std::vector<std::string> TranscribingNotes() const override { return transcribing; }
  };
  auto writing = std::make_shared<Writing>();
  Svc().Guards().SetWriting(writing);
  // References into the object the guards already hold, so an assignment below changes their next
  // answer without another SetWriting.
  std::string& recording = writing->recording;
  std::vector<std::string>& transcribing = writing->transcribing;

  const std::string photo =
      "a photo is on its way into Keynote — it will land in a few seconds, then this will work";
  const std::string recorded =
      "Keynote is being recorded into right now. Stop the share first — moving or deleting it "
      "underneath "
      "the recording would leave the slides writing to a path that no longer exists";
  auto transcript = [](std::string title) {
    return title +
           "'s transcript is still being written. Wait for it to finish — moving or deleting the "
           "note now "
           "would leave the transcript beside no note";
  };

  // A photo on its way beats a recording; a recording beats a transcription.
  Svc().Guards().HoldCapture("Talks/Keynote.md");
  recording = "Talks/Keynote.md";
  transcribing = {"Talks/Keynote.md"};
  EXPECT_EQ(Svc().DeleteNote("Talks/Keynote.md").error().text(), photo);
  EXPECT_EQ(Svc().RenameNote("Talks/Keynote.md", "K2").error().text(), photo);
  Svc().Guards().ReleaseCapture("Talks/Keynote.md");
  // One release balances the one hold, so the recording is now the first reason left.
  EXPECT_FALSE(Svc().Guards().CaptureInFlight("Talks/Keynote.md"));
  EXPECT_EQ(Svc().DeleteNote("Talks/Keynote.md").error().text(), recorded);
  recording.clear();
  EXPECT_EQ(Svc().DeleteNote("Talks/Keynote.md").error().text(), transcript("Keynote"));

  // Folders: the first transcribing note under the folder, in the order given.
  transcribing = {"Other/x.md", "Talks/Panel.md", "Talks/Keynote.md"};
  EXPECT_EQ(Svc().RenameFolder("Talks", "Sessions").error().text(), transcript("Panel"));
  // The folder is matched as a whole path part: "Talk" is a prefix of "Talks" but has no note
  // under it.
  EXPECT_EQ(Svc().Guards().BusyUnder("Talk"), std::nullopt);

  // Two holds need two releases.
  transcribing.clear();
  // Holds are counted per note. After one of two releases the capture is still in flight, and the
  // whole folder is refused because of that single note.
  Svc().Guards().HoldCapture("Talks/Panel.md");
  Svc().Guards().HoldCapture("Talks/Panel.md");
  Svc().Guards().ReleaseCapture("Talks/Panel.md");
  EXPECT_EQ(
      Svc().RenameFolder("Talks", "Sessions").error().text(),
      "a photo is on its way into Panel — it will land in a few seconds, then this will work");
  Svc().Guards().ReleaseCapture("Talks/Panel.md");
  Svc().Guards().ReleaseCapture("Talks/Panel.md");
  EXPECT_FALSE(Svc().Guards().CaptureInFlight("Talks/Panel.md"));
  // With no capture, recording or transcription left, the same delete that was refused before goes
  // through.
  EXPECT_TRUE(Svc().DeleteNote("Talks/Keynote.md"));
}

TEST_F(Notes, RenamingANoteRetargetsWikilinksElsewhere) {
  WriteText(vault_dir_ / "Alpha.md", "I am alpha");
  WriteText(vault_dir_ / "links.md", "see [[alpha]] and [[Alpha|the first]] and [[Beta]]");
  WriteText(vault_dir_ / "plain.md", "no links here");
  OpenAndIndex();
  ASSERT_TRUE(Svc().ReadNote("Alpha.md"));

  // Same name: nothing happens.
  EXPECT_EQ(Svc().RenameNote("Alpha.md", "Alpha.md").value_or(""), "Alpha.md");

  // Case only: no other note is rewritten (wikilinks ignore case).
  std::string links_before = ReadText(vault_dir_ / "links.md");
  // "Alpha" and "ALPHA" are the same title in lower case, so RetargetWikilinks returns before it
  // lists the notes.
  auto renamed = Svc().RenameNote("Alpha.md", "ALPHA");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(*renamed, "ALPHA.md");
  EXPECT_EQ(ReadText(vault_dir_ / "links.md"), links_before);

  renamed = Svc().RenameNote("ALPHA.md", "Archive/Beta");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(*renamed, "Archive/Beta.md");
  // The text after the bar is kept and only the target changes. The link that was already to Beta
  // stays, so all three now lead to the moved note.
  EXPECT_EQ(ReadText(vault_dir_ / "links.md"), "see [[Beta]] and [[Beta|the first]] and [[Beta]]");
  EXPECT_EQ(ReadText(vault_dir_ / "plain.md"), "no links here");
  EXPECT_EQ(Svc().Guards().OpenNote(), "Archive/Beta.md");
  EXPECT_EQ(config::LoadPrefs().last_note, "Archive/Beta.md");

  auto back = Svc().Backlinks("Beta");
  ASSERT_TRUE(back);
  // Three links in links.md make one entry, as backlinks are counted by note here.
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].path, "links.md");
  // links.md no longer holds the word either: a second hit would mean that its index row was not
  // refreshed after the rewrite.
  EXPECT_TRUE(Svc().Search("alpha")->size() == 1);  // the moved note's body, under its new path
  EXPECT_EQ((*Svc().Search("alpha"))[0].path, "Archive/Beta.md");
}

// Root reads and writes everything: the rename runs as an unprivileged user
// who may neither read secret.md nor add a file beside locked/stuck.md.
TEST_F(Notes, LinksThatCannotBeRetargetedAreLoggedAndTheRenameStands) {
  WriteText(vault_dir_ / "Alpha.md", "I am alpha");
  WriteText(vault_dir_ / "links.md", "see [[alpha]]");
  WriteText(vault_dir_ / "secret.md", "secret [[alpha]]");
  WriteText(vault_dir_ / "locked/stuck.md", "stuck [[alpha]]");
  // The unprivileged user must be able to pass through the temporary folder to reach the vault at
  // all.
  ASSERT_EQ(::chmod(tmp_->path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(vault_dir_.c_str(), 0755), 0);
  if (::geteuid() == 0) {
    // Lets the other user add and remove entries in the vault's top folder, which the rename
    // needs. Only root can give a folder away; without root the folder already belongs to the user
    // running the test.
    ASSERT_EQ(::chown(vault_dir_.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  // Mode 0 makes reading fail, so this note is skipped before its body is even looked at.
  ASSERT_EQ(::chmod((vault_dir_ / "secret.md").c_str(), 0), 0);
  // The folder can still be listed and its note read, but nothing can be added to it, so here it
  // is the write that fails.
  ASSERT_EQ(::chmod((vault_dir_ / "locked").c_str(), 0555), 0);

  // All that the checks need comes back as one string: the new path on its first line, then the
  // chosen log lines in sorted order.
  std::string got = WithoutPrivileges([&] {
    shell::FakeShell shell;
    // The settings file, and the acceptance in it, belong to the privileged user.
    VaultService::Options options;
    options.terms_accepted = [] { return true; };
    VaultService svc(&shell, options);
    if (!svc.OpenVault(vault_dir_.native())) return std::string("<not opened>");
    // The rename waits until the index is ready, so it runs on a fully opened vault.
    if (!WaitUntil([&] { return !shell.events_named("index:ready").empty(); }))
      return std::string("<not indexed>");
    auto renamed = svc.RenameNote("Alpha.md", "Beta");
    std::string out = renamed ? *renamed : "error: " + renamed.error().text();
    std::vector<std::string> lines;
    for (const auto& l : Log())
      if (l.starts_with("vault: could not retarget") || l.starts_with("note moved: "))
        lines.push_back(l);
    // Sorting makes the order fixed: "note moved" comes before "vault:", and locked/stuck.md
    // before secret.md, whatever order the notes were visited in.
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) out += "\n" + l;
    (void)svc.ServiceShutdown();
    return out;
  });
  ::chmod((vault_dir_ / "locked").c_str(), 0755);
  ::chmod((vault_dir_ / "secret.md").c_str(), 0644);

  std::vector<std::string> lines;
  // Splits at each newline. "Beta.md" ends at position 7, so the next line starts at 8; when no
  // newline is left, the rest is taken and the loop ends.
  for (size_t at = 0;;) {
    size_t nl = got.find('\n', at);
    lines.push_back(got.substr(at, nl == std::string::npos ? nl : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // The path, the line for the move and the two failures. links.md is not named, since its rewrite
  // succeeded.
  ASSERT_EQ(lines.size(), 4u) << got;
  EXPECT_EQ(lines[0], "Beta.md");
  EXPECT_EQ(lines[1], "note moved: Alpha.md -> Beta.md");
  // Only the start and the end are compared, so the wording of the write error in between is free
  // to change.
  EXPECT_TRUE(lines[2].starts_with("vault: could not retarget links in locked/stuck.md: "))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with(": Permission denied")) << lines[2];
  EXPECT_EQ(lines[3], "vault: could not retarget links in secret.md: reading note: open " +
                          (vault_dir_ / "secret.md").native() + ": Permission denied");

  EXPECT_EQ(ReadText(vault_dir_ / "Beta.md"), "I am alpha");
  EXPECT_FALSE(fs::exists(vault_dir_ / "Alpha.md"));
  EXPECT_EQ(ReadText(vault_dir_ / "links.md"), "see [[Beta]]");
  // Both notes keep their old link: a failed repair leaves the file as it was.
  EXPECT_EQ(ReadText(vault_dir_ / "secret.md"), "secret [[alpha]]");
  EXPECT_EQ(ReadText(vault_dir_ / "locked/stuck.md"), "stuck [[alpha]]");
}

TEST_F(Notes, RenamingAFolderFollowsTheOpenNote) {
  WriteText(vault_dir_ / "Clients/Acme/call.md", "call notes");
  WriteText(vault_dir_ / "index.md", "[call](Clients/Acme/call.md)");
  OpenAndIndex();
  ASSERT_TRUE(Svc().ReadNote("Clients/Acme/call.md"));
  Svc().SetDirty("Clients/Acme/call.md", true);
  // The white space and the closing slash are trimmed, so the folder is looked up as
  // "Clients/Acme".
  auto open = Svc().RenameFolder(" Clients/Acme/ ", "Clients/Acme Corp");
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(*open, "Clients/Acme Corp/call.md");
  EXPECT_EQ(Svc().Guards().OpenNote(), "Clients/Acme Corp/call.md");
  // The mark must not stay behind at the old path, where no note is left.
  EXPECT_FALSE(Svc().Guards().IsDirty("Clients/Acme/call.md"));
  // This is a Markdown link by path, not a wikilink. The new target holds a space, so it has to
  // stand in angle brackets to remain one link.
  EXPECT_EQ(ReadText(vault_dir_ / "index.md"), "[call](<./Clients/Acme Corp/call.md>)");
  auto hits = Svc().Search("call notes");
  ASSERT_TRUE(hits);
  // A single hit shows that the row under the old path is gone and not just joined by a new one.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "Clients/Acme Corp/call.md");
  EXPECT_EQ(SessionJson()["openNote"], "Clients/Acme Corp/call.md");
}

TEST_F(Notes, DeletingTakesTheImagesAndRepublishesTheSession) {
  WriteText(vault_dir_ / "a.md", "alpha");
  WriteText(vault_dir_ / "a.assets/reel/x.png", "png");
  OpenAndIndex();
  ASSERT_TRUE(Svc().ReadNote("a.md"));
  // The unsaved mark does not stop the delete; it has to vanish together with the note.
  Svc().SetDirty("a.md", true);
  EXPECT_EQ(SessionJson()["dirty"], Json::array({"a.md"}));
  ASSERT_TRUE(Svc().DeleteNote("a.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "a.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "a.assets"));
  EXPECT_EQ(Svc().Guards().OpenNote(), "");
  EXPECT_EQ(SessionJson()["dirty"], Json::array());
  EXPECT_EQ(SessionJson()["openNote"], "");
  EXPECT_TRUE(Logged("note deleted: a.md"));
  EXPECT_TRUE(Svc().Search("alpha")->empty());
  // The note is already gone, so this time the unlink fails and its error is returned with the
  // path in front.
  EXPECT_TRUE(Svc().DeleteNote("a.md").error().text().starts_with("deleting a.md: "));
}

// The summary parts kept for a note go with it through the page's renames and
// moves, and are removed when it is deleted; another note's stay.
TEST_F(Notes, SummaryPartsFollowTheNoteAndGoWithIt) {
  // The parts lie in a tree that mirrors the vault, with a folder named like the note itself:
  // Team/a.md has its parts in Team/a.md/ below this one.
  const fs::path parts = vault_dir_ / ".pellinor" / "summary-parts";
  WriteText(vault_dir_ / "Team/a.md", "alpha");
  WriteText(vault_dir_ / "Team/b.md", "beta");
  WriteText(parts / "Team/a.md/p1.md", "part one");
  WriteText(parts / "Team/b.md/p2.md", "part two");
  fs::create_directories(vault_dir_ / "Done");
  OpenAndIndex();

  auto renamed = Svc().RenameNote("Team/a.md", "Team/c");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(ReadText(parts / "Team/c.md/p1.md"), "part one");
  EXPECT_FALSE(fs::exists(parts / "Team/a.md"));

  // The second route by which a note moves: the folder operations have to carry the parts along
  // just as a rename does.
  auto moved = Svc().Folders().MoveNoteToFolder("Team/c.md", "Done");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(ReadText(parts / "Done/c.md/p1.md"), "part one");

  ASSERT_TRUE(Svc().DeleteNote("Done/c.md"));
  EXPECT_FALSE(fs::exists(parts / "Done/c.md"));
  // The neighbour's parts show that removal is limited to the deleted note's own folder.
  EXPECT_EQ(ReadText(parts / "Team/b.md/p2.md"), "part two");
}

TEST_F(Notes, SidecarSymlinksAreNeverFollowed) {
  fs::path outside = tmp_->path() / "outside";
  WriteText(outside / "keep.png", "png");
  WriteText(vault_dir_ / "a.md", "alpha");
  fs::create_directories(vault_dir_ / "a.assets");
  // The sidecar itself is a real folder here and the link lies one level below, so the test for a
  // linked sidecar does not apply and the walk has to stop by itself.
  fs::create_directory_symlink(outside, vault_dir_ / "a.assets" / "reel");
  OpenAndIndex();
  auto assets = Svc().NoteAssets("a.md");
  ASSERT_TRUE(assets);
  // The link is neither entered nor counted: "reel" has no picture extension.
  EXPECT_EQ(assets->Total(), 0);
  ASSERT_TRUE(Svc().DeleteNote("a.md"));
  EXPECT_TRUE(fs::exists(outside / "keep.png"));
}

TEST_F(Notes, NoteAssetsCountsLinkedImagesAndFrames) {
  // One link leads to a picture in the sidecar. The other names a file outside it, which must not
  // be counted.
  WriteText(vault_dir_ / "n/Talk.md", "![](./Talk.assets/reel/a.png) and [doc](other.pdf)");
  WriteText(vault_dir_ / "n/Talk.assets/reel/a.png", "png");
  WriteText(vault_dir_ / "n/Talk.assets/reel/b.JPG", "jpg");
  WriteText(vault_dir_ / "n/Talk.assets/reel/deep/c.webp", "webp");
  WriteText(vault_dir_ / "n/Talk.assets/reel/.hidden.png", "png");
  WriteText(vault_dir_ / "n/Talk.assets/reel/notes.txt", "txt");
  OpenAndIndex();
  auto assets = Svc().NoteAssets("n/Talk.md");
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->attachments, 1);
  // b.JPG and deep/c.webp: the extension counts in any case and subfolders are searched, while the
  // hidden picture and notes.txt are passed over.
  EXPECT_EQ(assets->frames, 2);
  EXPECT_EQ(assets->Total(), 3);
  // A note that does not exist is no error: it has no sidecar folder either, so both counts stay
  // at zero.
  auto none = Svc().NoteAssets("n/None.md");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total(), 0);
}

TEST_F(Notes, CaptureTargetsGoIntoTheOpenNotesReel) {
  WriteText(vault_dir_ / "a.md", "alpha");
  OpenAndIndex();
  ASSERT_TRUE(Svc().ReadNote("a.md"));
  auto target = Svc().PrepareCapture(".jpg");
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(target->note_path, "a.md");
  // The name begins with the time of the test clock, so only the part after "-c" is left open.
  EXPECT_TRUE(
      target->vault_path.starts_with("a.assets/reel/" + LocalFileStamp(clock_->Now()) + "-c"));
  EXPECT_EQ(target->abs_path, (vault_dir_ / target->vault_path).native());
  // The file is there before any picture is written, so its name is already taken when the caller
  // gets the target.
  EXPECT_TRUE(fs::exists(target->abs_path));
  // The label is the local time, and the link is relative to the note, not to the vault's root.
  EXPECT_TRUE(target->markdown.starts_with("[" + FormatLocal(clock_->Now(), "%H:%M") +
                                           "](./a.assets/reel/"));
}

TEST_F(Notes, PathsThroughSymbolicLinksOutOfTheVaultAreRefused) {
  fs::path outside = tmp_->path() / "outside";
  WriteText(outside / "secret.md", "secret");
  fs::create_directory_symlink(outside, vault_dir_ / "link");
  OpenAndIndex();
  EXPECT_TRUE(Svc().ReadNote("link/secret.md").error().Is(codes::kPermission));
  // The file does not exist yet, so the refusal has to come from the folder on the way to it.
  EXPECT_TRUE(Svc().SaveNote("link/new.md", "x", "").error().Is(codes::kPermission));
  EXPECT_FALSE(fs::exists(outside / "new.md"));
  // A path that climbs out with ".." gets the same error code as one that leaves through a link.
  EXPECT_TRUE(Svc().ReadNote("../x.md").error().Is(codes::kPermission));
}

// Every note operation of the page takes only the user's Markdown notes: never
// the program's own folder, a hidden folder or another kind of file, and the
// refusal reads as the agent server's does.
TEST_F(Notes, NoteOperationsTakeOnlyTheUsersNotes) {
  WriteText(vault_dir_ / "Note.md", "![](Note.assets/pic.png)");
  WriteText(vault_dir_ / "Note.assets" / "pic.png", "PNG bytes");
  WriteText(vault_dir_ / ".git" / "x.md", "git's");
  WriteText(vault_dir_ / "sub" / ".hidden" / "x.md", "hidden");
  WriteText(vault_dir_ / "notes.txt", "plain text");
  OpenAndIndex();
  const fs::path index_file = vault_dir_ / ".pellinor" / "index.sqlite";
  ASSERT_TRUE(fs::exists(index_file));

  // Spelled out in full, so a change to the shared text shows up here and not just in the replies
  // compared with it.
  const std::string own =
      ".pellinor is Pellinor's own directory and is not writable: it holds derived state, not "
      "notes";
  EXPECT_EQ(Format(vault::kOwnFolderText, vault::kStateDir), own);
  auto not_md = [](std::string_view p) { return Format(vault::kNotMarkdownText, p); };
  auto hidden = [](std::string_view p) { return Format(vault::kHiddenFolderText, p); };

  // Each path with the exact refusal expected. "./.pellinor//evil.md" must be seen as the
  // program's folder too, although its text does not begin with that name.
  struct Path {
    std::string path;
    std::string refusal;
    bool refused_as_target;  // a rename appends ".md", so only folders count there
  } paths[] = {
      {".pellinor/index.sqlite", own, true},
      {".pellinor/evil.md", own, true},
      {"./.pellinor//evil.md", own, true},
      {".pellinor", own, false},  // renamed to, it is the file ".pellinor.md"
      {"Note.assets/pic.png", not_md("Note.assets/pic.png"), false},
      {"notes.txt", not_md("notes.txt"), false},
      {".git/x.md", hidden(".git/x.md"), true},
      {"sub/.hidden/x.md", hidden("sub/.hidden/x.md"), true},
  };
  // Each operation is reduced to the error it gives for a path. "RenameNote from" uses the
  // harmless target "Moved", and "RenameNote to" a valid source, so the path under test is the one
  // that is refused.
  struct Op {
    std::string name;
    std::function<std::optional<Error>(const std::string&)> run;
    bool target;  // the path is where the note goes
  } ops[] = {
      {"ReadNote", [&](const std::string& p) { return ErrorOf(Svc().ReadNote(p)); }, false},
      {"SaveNote", [&](const std::string& p) { return ErrorOf(Svc().SaveNote(p, "text", "")); },
       false},
      {"DeleteNote", [&](const std::string& p) { return ErrorOf(Svc().DeleteNote(p)); }, false},
      {"RenameNote from",
       [&](const std::string& p) { return ErrorOf(Svc().RenameNote(p, "Moved")); }, false},
      {"RenameNote to",
       [&](const std::string& p) { return ErrorOf(Svc().RenameNote("Note.md", p)); }, true},
      {"NoteAssets", [&](const std::string& p) { return ErrorOf(Svc().NoteAssets(p)); }, false},
  };
  // Maps each file to its bytes, so a changed, added or missing file makes the maps differ. The
  // program's own folder is left out, as its contents may change while the service runs.
  auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(vault_dir_))
      if (e.is_regular_file() &&
          !e.path().native().starts_with((vault_dir_ / ".pellinor").native()))
        out[e.path().lexically_relative(vault_dir_).native()] = ReadText(e.path());
    return out;
  };
  const auto before = files();
  for (const auto& op : ops) {
    for (const auto& p : paths) {
      // Three of the eight paths are skipped as targets, so 45 pairs are run: five operations with
      // eight paths and one with five.
      if (op.target && !p.refused_as_target) continue;
      SCOPED_TRACE(op.name + " " + p.path);
      auto err = op.run(p.path);
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), p.refusal);
      // Checked after each pair, so a change to the disk is reported with the operation and the
      // path that caused it.
      EXPECT_EQ(files(), before);
      EXPECT_TRUE(fs::exists(index_file));
      EXPECT_FALSE(fs::exists(vault_dir_ / ".pellinor" / "evil.md"));
    }
  }
  // The program's other folders that hold the user's own notes stay open.
  WriteText(vault_dir_ / "_ai-prompts" / "CONFIG.md", "mine");
  auto config = Svc().ReadNote("_ai-prompts/CONFIG.md");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_TRUE(Svc().SaveNote("_ai-prompts/CONFIG.md", "edited", config->rev));
  // The name of the file may begin with a dot: the rule for hidden names applies to the folders on
  // the way. The empty revision is accepted because the file is new.
  EXPECT_TRUE(Svc().SaveNote("Clients/.project.md", "project", ""));
}

}  // namespace
}  // namespace pellinor::services::testing
