// Projects and folder operations of the vault service, on real folders.
#include "services/vault/project_folders.h"

#include <algorithm>

#include "services/vault/vault_test_fixture.h"

namespace pellinor::services::testing {
namespace {

using Projects = VaultFixture;

// The pellinor: project line is what marks a note as a project note. The %s takes the description,
// so the text must go through Format before it is written. The body after the closing dashes is
// blank, which lets a test append text to get a note that holds writing.
constexpr std::string_view kProjectNote = "---\npellinor: project\ndescription: %s\n---\n\n";

// Sets the file's time back from now; a larger number means an older note. The listing sorts by
// time, and files written moments apart would otherwise make its order a matter of chance.
void Touch(const fs::path& path, int minutes_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

// Keeps the listing's order, so comparing the result checks the sorting as well as which folders
// are there.
std::vector<std::string> FoldersOf(const std::vector<Project>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.folder);
  return out;
}

// The pointer goes into list, so the list must outlive it. It is null when the folder was not
// listed.
const Project* Find(const std::vector<Project>& list, std::string_view folder) {
  for (const auto& p : list)
    if (p.folder == folder) return &p;
  return nullptr;
}

// Covers the three ways a project note is found, the names that keep a folder out of the listing,
// and the sort order, all from one vault, so that each folder is also tested against its
// neighbours.
TEST_F(Projects, ListingFindsProjectNotesAndSkipsReservedFolders) {
  WriteText(vault_dir_ / "Plain/meeting.md", "no project note here");
  // A note named after its folder is the older layout's project note.
  WriteText(vault_dir_ / "Old/Old.md", Format(kProjectNote, "older layout"));
  WriteText(vault_dir_ / "Old/talk.md", "x");
  // With both layouts in one folder, .project.md must win; the two descriptions differ so that the
  // checks below can tell which note was read.
  WriteText(vault_dir_ / "Both/Both.md", Format(kProjectNote, "the older note"));
  WriteText(vault_dir_ / "Both/.project.md", Format(kProjectNote, "the current note"));
  // This name fits neither layout, so the note can be recognised by its frontmatter alone.
  WriteText(vault_dir_ / "Other/notes.md", Format(kProjectNote, "found among the notes"));
  fs::create_directories(vault_dir_ / "Empty");
  WriteText(vault_dir_ / "root.md", "at the root");
  // These are real project notes, so it must be the path that keeps them out: an underscore folder
  // at the top, one nested in an ordinary folder, a dot folder and the program's own prompts.
  for (auto reserved : {"_drafts/a.md", "a/_b/c.md", ".hidden/d.md", "_ai-prompts/PROMPT.md"})
    WriteText(vault_dir_ / reserved, Format(kProjectNote, "reserved"));
  // A folder ranks by its newest note: Plain 1 minute, Old 20 (talk.md beats Old.md's 30), Both
  // 40, Other 50. Every listed note gets a time, since one left at its writing time would move its
  // folder to the front.
  Touch(vault_dir_ / "Plain/meeting.md", 1);
  Touch(vault_dir_ / "Old/Old.md", 30);
  Touch(vault_dir_ / "Old/talk.md", 20);
  Touch(vault_dir_ / "Both/Both.md", 40);
  Touch(vault_dir_ / "Both/.project.md", 40);
  Touch(vault_dir_ / "Other/notes.md", 50);
  OpenAndIndex();

  auto list = Svc().Folders().Projects();
  ASSERT_TRUE(list) << list.error().text();
  // Folders with notes by their newest note; then the empty ones ("a" holds
  // only a reserved folder's note, so it is empty here).
  EXPECT_EQ(FoldersOf(*list),
            (std::vector<std::string>{"Plain", "Old", "Both", "Other", "Empty", "a"}));

  const Project* plain = Find(*list, "Plain");
  // A folder without a project note is still listed, with note and description left empty.
  EXPECT_EQ(plain->note, "");
  EXPECT_EQ(plain->description, "");
  EXPECT_EQ(plain->notes, 1);
  EXPECT_FALSE(plain->recent.empty());

  EXPECT_EQ(Find(*list, "Old")->note, "Old/Old.md");
  EXPECT_EQ(Find(*list, "Old")->description, "older layout");
  EXPECT_EQ(Find(*list, "Old")->notes, 2);
  EXPECT_EQ(Find(*list, "Both")->note, "Both/.project.md");
  EXPECT_EQ(Find(*list, "Both")->description, "the current note");
  EXPECT_EQ(Find(*list, "Both")->notes, 2);  // the project note counts
  EXPECT_EQ(Find(*list, "Other")->note, "Other/notes.md");
  EXPECT_EQ(Find(*list, "Empty")->notes, 0);
  EXPECT_EQ(Find(*list, "Empty")->recent, "");

  // A note at the root has no folder above it, so there is no project to return.
  EXPECT_FALSE(Svc().Folders().ProjectOf("root.md"));
  auto of = Svc().Folders().ProjectOf("Old/talk.md");
  ASSERT_TRUE(of);
  EXPECT_EQ(of->folder, "Old");

  // The limit takes the first two folders in listing order. Plain has no description, so its line
  // ends after the name, without a dash.
  EXPECT_EQ(Svc().Folders().ProjectContext(2), "- Plain\n- Old — older layout\n");
}

// OpenAndIndex is not called here, so there is no vault. The listing reports that as an error,
// while the prompt text and the note lookup turn it into an empty answer.
TEST_F(Projects, WithoutAVault) {
  auto list = Svc().Folders().Projects();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "no vault is open");
  EXPECT_EQ(Svc().Folders().ProjectContext(0), "");
  EXPECT_FALSE(Svc().Folders().ProjectOf("a/b.md"));
}

TEST_F(Projects, CreateWritesTheProjectNote) {
  // An empty folder without a project note is enough to make its name taken.
  fs::create_directories(vault_dir_ / "Taken");
  OpenAndIndex();
  // The run of two spaces becomes one hyphen. The topics lose their outer spaces but keep the
  // comma and the space inside.
  auto made = Svc().Folders().CreateProject("Acme  Corp", "  rockets, Wile  ");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->folder, "Acme-Corp");
  EXPECT_EQ(made->note, "Acme-Corp/.project.md");
  EXPECT_EQ(made->description, "rockets, Wile");
  EXPECT_EQ(ReadText(vault_dir_ / "Acme-Corp/.project.md"),
            "---\npellinor: project\ndescription: rockets, Wile\n---\n\n");

  struct Case {
    std::string name, topics, error;
  };
  // In order: the name is in use, the topics are blank once trimmed, and the name has a reserved
  // first character.
  for (const auto& c : std::vector<Case>{
           {"Taken", "x", "Taken already exists"},
           {"Fresh", "  ",
            "a project needs topics: words its meetings mention, such as customers, "
            "products or codenames"},
           {"_x", "y",
            "\"_x\" is reserved — a name starting with \"_\" or \".\" is Pellinor's own, "
            "not a project"},
       }) {
    auto r = Svc().Folders().CreateProject(c.name, c.topics);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The topics are checked before anything is made, so a refused project leaves no folder behind.
  EXPECT_FALSE(fs::exists(vault_dir_ / "Fresh"));
}

// SaveProject compares the cleaned name with the folder's last element: equal means the
// description alone is rewritten, different means the folder is renamed first. The steps share one
// vault, so later cases use the folders that earlier ones renamed.
TEST_F(Projects, SaveRewritesTopicsOrRenames) {
  WriteText(vault_dir_ / "Acme/.project.md", Format(kProjectNote, "old topics"));
  WriteText(vault_dir_ / "Acme/call.md", "call");
  WriteText(vault_dir_ / "Client Work/Beta/.project.md", Format(kProjectNote, "beta"));
  WriteText(vault_dir_ / "Spaced Out/.project.md", Format(kProjectNote, "spaced"));
  OpenAndIndex();

  // Same name: only the description changes.
  auto same = Svc().Folders().SaveProject("/Acme/", " Acme ", "new topics");
  // The slashes around the folder and the spaces around the name are dropped before the
  // comparison, so this counts as the same name.
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->renamed);
  EXPECT_EQ(same->folder, "Acme");
  EXPECT_EQ(ReadText(vault_dir_ / "Acme/.project.md"),
            "---\npellinor: project\ndescription: new topics\n---\n\n");

  // A new name renames the folder with its notes.
  ASSERT_TRUE(Svc().ReadNote("Acme/call.md"));
  auto renamed = Svc().Folders().SaveProject("Acme", "Acme Two", "new topics");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_TRUE(renamed->renamed);
  EXPECT_EQ(renamed->folder, "Acme-Two");
  // ReadNote above made call.md the open note, so the answer carries its path under the new
  // folder.
  EXPECT_EQ(renamed->open_note, "Acme-Two/call.md");
  EXPECT_EQ(renamed->error, "");
  EXPECT_TRUE(fs::exists(vault_dir_ / "Acme-Two/call.md"));

  // A parent folder whose name has spaces stays as it is.
  auto nested = Svc().Folders().SaveProject("Client Work/Beta", "Beta Gamma", "beta");
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(nested->folder, "Client Work/Beta-Gamma");
  EXPECT_TRUE(fs::exists(vault_dir_ / "Client Work/Beta-Gamma/.project.md"));
  // The name is already in its cleaned form, so this second save must not rename again.
  auto nested_same = Svc().Folders().SaveProject("Client Work/Beta-Gamma", "Beta-Gamma", "gamma");
  ASSERT_TRUE(nested_same) << nested_same.error().text();
  EXPECT_FALSE(nested_same->renamed);

  // A folder named with spaces takes the hyphenated form even unchanged.
  auto spaced = Svc().Folders().SaveProject("Spaced Out", "Spaced Out", "spaced");
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_TRUE(spaced->renamed);
  EXPECT_EQ(spaced->folder, "Spaced-Out");

  struct Case {
    std::string folder, name, topics, error;
  };
  // The first folder is empty once its slash and spaces are trimmed. In the last case x is an
  // ordinary name and the folder does not exist: the reserved parent decides, and that is reported
  // before the folder is missed.
  for (const auto& c : std::vector<Case>{
           {" / ", "x", "t", "no folder was given"},
           {"Acme-Two", " ", "t", "a project needs a name"},
           {"Acme-Two", "x", " ",
            "a project needs topics: words its meetings mention, such as "
            "customers, products or codenames"},
           {"Acme-Two", "a/b", "t",
            "a project can be renamed but not moved, so its name cannot contain a slash"},
           {"_own/x", "y", "t", "_own/x is one of Pellinor's own folders, not a project"},
       }) {
    auto r = Svc().Folders().SaveProject(c.folder, c.name, c.topics);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The program's own folders are no projects, so editing one as a project
// must not rename it away from where the program looks for it.
TEST_F(Projects, SaveNeverRenamesTheProgramsOwnFolders) {
  WriteText(vault_dir_ / "_ai-prompts/PROMPT.md", "the prompt");
  OpenAndIndex();
  // Nothing in this test creates .pellinor, so its presence is checked first; otherwise the loop
  // could fail on a folder that was not there to begin with.
  ASSERT_TRUE(fs::is_directory(vault_dir_ / ".pellinor"));
  // The new names are acceptable in themselves, so the refusal has to come from the folder being
  // edited.
  for (auto [folder, name] : {std::pair{"_ai-prompts", "ai-prompts"}, {".pellinor", "pellinor"}}) {
    auto r = Svc().Folders().SaveProject(folder, name, "topics");
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().text(), Format("%s is one of Pellinor's own folders, not a project", folder));
    EXPECT_TRUE(fs::is_directory(vault_dir_ / folder)) << folder;
    EXPECT_FALSE(fs::exists(vault_dir_ / name)) << name;
  }
}

// One failing note step has two outcomes: without a rename it is the call's error, after a rename
// it travels inside a successful result, because the folder has already moved.
TEST_F(Projects, SaveReportsARenameWhoseNoteStepFailed) {
  WriteText(vault_dir_ / "Acme/.project.md", Format(kProjectNote, "old"));
  OpenAndIndex();
  // Without a rename, the note step's refusal is the call's error.
  Svc().SetDirty("Acme/.project.md", true);
  auto saved = Svc().Folders().SaveProject("Acme", "Acme", "new");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "save .project first — it has unsaved edits");

  // Renamed, then refused: the rename is reported in the result.
  WriteText(vault_dir_ / "Beta/.project.md", "not a project note");
  // The note in Beta lacks the project frontmatter. That does not stop the rename, but the step
  // after it will not turn someone's ordinary note into a project note.
  auto renamed = Svc().Folders().SaveProject("Beta", "Gamma", "topics");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_TRUE(renamed->renamed);
  EXPECT_EQ(renamed->folder, "Gamma");
  // The message gives the path under Gamma, since the note moved with its folder before the step
  // failed.
  EXPECT_EQ(renamed->error,
            "Gamma/.project.md already exists and is not a project note. Add `pellinor: project` "
            "to its frontmatter to make it one");
  EXPECT_TRUE(fs::exists(vault_dir_ / "Gamma/.project.md"));
  Json j = *renamed;
  EXPECT_EQ(j["folder"], "Gamma");
  EXPECT_EQ(j["renamed"], true);
  EXPECT_EQ(j["error"], renamed->error);
}

TEST_F(Projects, DetailsAndDescription) {
  WriteText(vault_dir_ / "Acme/.project.md", Format(kProjectNote, "rockets"));
  WriteText(vault_dir_ / "Acme/n.md", "n");
  fs::create_directories(vault_dir_ / "_own");
  OpenAndIndex();
  auto d = Svc().Folders().ProjectDetailsOf(" /Acme/ ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->folder, "Acme");
  EXPECT_TRUE(d->is_project);
  EXPECT_EQ(d->description, "rockets");
  // In order: a path that trims to the root, one that does not exist, one that exists but is a
  // file, and one that is a folder but reserved.
  for (auto [folder, error] : std::vector<std::pair<std::string, std::string>>{
           {"/", "the vault root is not a project"},
           {"Nope", "Nope is not a folder in this vault"},
           {"Acme/n.md", "Acme/n.md is not a folder in this vault"},
           {"_own", "_own is one of Pellinor's own folders, not a project"}}) {
    auto r = Svc().Folders().ProjectDetailsOf(folder);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().text(), error);
  }
  ASSERT_TRUE(Svc().Folders().SetProjectDescription("Acme", "anvils"));
  EXPECT_EQ(Svc().Folders().ProjectDetailsOf("Acme")->description, "anvils");
  // Setting a description needs a project note that is already there; it does not create one.
  EXPECT_EQ(Svc().Folders().SetProjectDescription("Nope", "x").error().text(), "Nope has no project note");
}

TEST_F(Projects, MoveNoteToFolder) {
  WriteText(vault_dir_ / "Acme/.project.md", Format(kProjectNote, "rockets"));
  WriteText(vault_dir_ / "Acme/here.md", "here");
  WriteText(vault_dir_ / "loose.md", "loose");
  fs::create_directories(vault_dir_ / "_own");
  OpenAndIndex();
  // Taken before the move so that a move into the note's own folder can be shown to leave the file
  // unwritten.
  auto before = fs::last_write_time(vault_dir_ / "Acme/here.md");

  auto same = Svc().Folders().MoveNoteToFolder("Acme/here.md", "/Acme/");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "Acme/here.md");
  EXPECT_EQ(fs::last_write_time(vault_dir_ / "Acme/here.md"), before);

  auto moved = Svc().Folders().MoveNoteToFolder("loose.md", "Acme");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, "Acme/loose.md");
  // An empty folder means the vault root. This also puts loose.md back where the refusals below
  // expect it.
  auto back = Svc().Folders().MoveNoteToFolder("Acme/loose.md", "");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "loose.md");

  // The project note is refused even though the root is a valid target, because its folder would
  // stop being a project. The other two notes could move; there the target is at fault.
  for (auto [note, folder, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Acme/.project.md", "",
            ".project is the project note for Acme. Moving it would leave that folder without one"},
           {"loose.md", "_own", "_own is one of Pellinor's own folders, not a project"},
           {"loose.md", "Nope", "Nope is not a folder in this vault"}}) {
    auto r = Svc().Folders().MoveNoteToFolder(note, folder);
    ASSERT_FALSE(r) << note << " " << folder;
    EXPECT_EQ(r.error().text(), error);
  }
}

// The folder is looked up as typed first, then in its cleaned form, and is created when neither
// exists. Each case files its own note, so no case depends on another's move.
TEST_F(Projects, FileNoteIntoFindsOrMakesTheFolder) {
  WriteText(vault_dir_ / "Acme-Corp/.project.md", Format(kProjectNote, "anvils"));
  WriteText(vault_dir_ / "Two Words/talk.md", "x");
  for (auto n : {"a.md", "b.md", "c.md", "d.md"}) WriteText(vault_dir_ / n, "n");
  OpenAndIndex();

  struct Case {
    std::string note, folder, want;
  };
  for (const auto& c :
       std::vector<Case>{// The typed name's cleaned form is the folder already there.
                         {"a.md", " /Acme Corp/ ", "Acme-Corp/a.md"},
                         // A folder by exactly the typed name is used as it is.
                         {"b.md", "Two Words", "Two Words/b.md"},
                         // Nothing there: a new project under the cleaned name.
                         {"c.md", "New Thing", "New-Thing/c.md"},
                         {"d.md", "Deep/Er", "Deep/Er/d.md"}}) {
    // Every case passes the same topics, but they matter just where a project is created:
    // New-Thing takes them below, while Acme-Corp keeps its own description.
    auto r = Svc().Folders().FileNoteInto(c.note, c.folder, "rockets, fuel");
    ASSERT_TRUE(r) << c.folder << ": " << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(fs::exists(vault_dir_ / c.want)) << c.want;
  }
  EXPECT_EQ(Svc().Folders().ProjectDetailsOf("New-Thing")->description, "rockets, fuel");
  EXPECT_EQ(Svc().Folders().ProjectDetailsOf("Acme-Corp")->description, "anvils");
  EXPECT_FALSE(fs::exists(vault_dir_ / "Acme Corp"));

  WriteText(vault_dir_ / "e.md", "n");
  for (auto [folder, error] : std::vector<std::pair<std::string, std::string>>{
           {" / ", "no folder was given"},
           {"_mine",
            "\"_mine\" is reserved — a name starting with \"_\" or \".\" is Pellinor's own, not a "
            "project"}}) {
    auto r = Svc().Folders().FileNoteInto("e.md", folder, "x");
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().text(), error);
  }
  // The folder is refused before the note is touched, so the note stays at the root.
  EXPECT_TRUE(fs::exists(vault_dir_ / "e.md"));
}

// A folder can be removed when nothing but a blank project note, empty sidecar folders and system
// clutter is left in it. Each folder below breaks or meets that rule in one way.
TEST_F(Projects, RemovalPlansNeverCallMeetingMaterialEmpty) {
  constexpr std::string_view kBlocked =
      "This folder still holds %s. Move or delete what is inside it first — deleting a folder full "
      "of notes would take their slides and transcripts with them.";
  WriteText(vault_dir_ / "Clean/.project.md", Format(kProjectNote, "x"));
  // A sidecar made of empty directories holds no material, so it does not block the removal, and
  // neither does .DS_Store.
  fs::create_directories(vault_dir_ / "Clean/.project.assets/reel");
  WriteText(vault_dir_ / "Clean/.DS_Store", "");
  WriteText(vault_dir_ / "Full/.project.md", Format(kProjectNote, "x"));
  // The blocker names three entries and counts the rest: five notes give "a.md, b.md, c.md and 2
  // more". The blank project note is not among them.
  for (auto n : {"a.md", "b.md", "c.md", "d.md", "e.md"}) WriteText(vault_dir_ / "Full" / n, "n");
  WriteText(vault_dir_ / "EmptyOld/EmptyOld.md", Format(kProjectNote, "x"));
  // Text after the frontmatter turns the project note itself into something to keep, so it becomes
  // its own blocker.
  WriteText(vault_dir_ / "Written/Written.md", std::string(Format(kProjectNote, "x")) + "Decided.");
  WriteText(vault_dir_ / "Slides/Slides.md", Format(kProjectNote, "x"));
  // The note's body is blank, but one file deep in its sidecar is enough to block, and then both
  // the sidecar and the note are named.
  WriteText(vault_dir_ / "Slides/Slides.assets/reel/frame.png", "png");
  // No note lies directly in Sub; the subfolder blocks on its own and is shown with a trailing
  // slash.
  WriteText(vault_dir_ / "Sub/inner/n.md", "n");
  OpenAndIndex();

  struct Case {
    std::string folder;
    std::string note;
    std::string blocker;  // empty: removable
  };
  for (const auto& c : std::vector<Case>{
           {"Clean", "Clean/.project.md", ""},
           {"Full", "Full/.project.md", Format(kBlocked, "a.md, b.md, c.md and 2 more")},
           {"EmptyOld", "EmptyOld/EmptyOld.md", ""},
           {"Written", "Written/Written.md", Format(kBlocked, "Written.md")},
           {"Slides", "Slides/Slides.md", Format(kBlocked, "Slides.assets/, Slides.md")},
           {"Sub", "", Format(kBlocked, "inner/")},
       }) {
    SCOPED_TRACE(c.folder);
    auto plan = Svc().Folders().FolderRemovalPlan(c.folder);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->note, c.note);
    EXPECT_EQ(plan->removable, c.blocker.empty());
    EXPECT_EQ(plan->blocker, c.blocker);
  }
  EXPECT_EQ(Svc().Folders().FolderRemovalPlan("").error().text(),
            "the vault root is not a folder you can delete");
  EXPECT_EQ(Svc().Folders().FolderRemovalPlan("Full/a.md").error().text(),
            "Full/a.md is a note, not a folder");

  // Deleting: the blocker is the refusal and nothing goes; a removable folder
  // goes with its project note and empty sidecar.
  auto refused = Svc().Folders().DeleteFolder("Slides");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), Format(kBlocked, "Slides.assets/, Slides.md"));
  EXPECT_TRUE(fs::exists(vault_dir_ / "Slides/Slides.assets/reel/frame.png"));
  ASSERT_TRUE(Svc().Folders().DeleteFolder("Clean"));
  ASSERT_TRUE(Svc().Folders().DeleteFolder("EmptyOld"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "Clean"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "EmptyOld"));
}

// Each block sets one guard, expects a refusal and clears the guard again, so that the next
// refusal can come from the next guard alone.
TEST_F(Projects, DeleteFolderWaitsForWritersIntoIt) {
  WriteText(vault_dir_ / "Acme/.project.md", Format(kProjectNote, "x"));
  OpenAndIndex();
  Svc().Guards().HoldCapture("Acme/.project.md");
  auto r = Svc().Folders().DeleteFolder("Acme");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), NoteGuards::ErrInFlight("Acme/.project.md").text());
  EXPECT_TRUE(fs::exists(vault_dir_ / "Acme/.project.md"));
  Svc().Guards().ReleaseCapture("Acme/.project.md");

  // A recording into a note under the folder, even one not yet on disk.
  Svc().Guards().SetWriting(std::make_shared<RecordingInto>("Acme/live.md"));
  r = Svc().Folders().DeleteFolder("/Acme/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("live is being recorded into right now."))
      << r.error().text();
  EXPECT_TRUE(fs::exists(vault_dir_ / "Acme/.project.md"));

  // Ends the recording; left in place, it would be the reason for the refusals below.
  Svc().Guards().SetWriting(nullptr);

  // Typing not yet saved into the blank project note, or into any note under
  // the folder, is never dropped with it; a neighbour's marks do not count.
  for (std::string dirty : {"Acme/.project.md", "Acme/draft.md"}) {
    SCOPED_TRACE(dirty);
    // draft.md was never written to disk, so the check has to go by the unsaved marks and not by
    // the files in the folder.
    Svc().SetDirty(dirty, true);
    r = Svc().Folders().DeleteFolder("Acme/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), dirty + ": it has unsaved edits");
    EXPECT_TRUE(fs::exists(vault_dir_ / "Acme/.project.md"));
    Svc().SetDirty(dirty, false);
  }
  // This path begins with "Acme" but not with "Acme/", so a prefix test without the slash would
  // wrongly block. The mark stays set during the deletion.
  Svc().SetDirty("Acme-2/note.md", true);
  ASSERT_TRUE(Svc().Folders().DeleteFolder("Acme"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "Acme"));
}

}  // namespace
}  // namespace pellinor::services::testing
