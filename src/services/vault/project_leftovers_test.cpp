// The clean-up of older project layouts, on real folders.
#include <algorithm>

#include "services/vault/project_folders.h"
#include "services/vault/vault_test_fixture.h"

namespace pellinor::services::testing {
namespace {

using Leftovers = VaultFixture;

// The first %s is the description and the second is all that follows the front matter.
// Format(kOldNote, "rockets", kTracker) is thus an older note nobody wrote in, and an empty second
// argument leaves a note with front matter alone.
constexpr std::string_view kOldNote = "---\npellinor: project\ndescription: %s\n---\n\n%s";
// What an earlier release wrote into every older project note.
constexpr std::string_view kTracker =
    "# Zebrastatus\n\n<!-- status -->\n*Write the status here.*\n\n| Date | Decision "
    "|\n|---|---|\n";

// Flattens each entry to its kind and path in listing order, so a single comparison checks kinds,
// paths and order together.
std::vector<std::string> PathsOf(const ProjectLeftovers& l) {
  std::vector<std::string> out;
  for (const auto& f : l.files) out.push_back(f.kind + " " + f.path);
  return out;
}

// The pointer leads into l.files and is good only until that list is replaced, so look entries up
// again after a new scan. It is null when no entry has the path; the tests that dereference it at
// once rely on the entry being listed.
const Leftover* Find(const ProjectLeftovers& l, std::string_view path) {
  for (const auto& f : l.files)
    if (f.path == path) return &f;
  return nullptr;
}

// One vault holds every kind beside near misses that must stay out of the list: Both already has a
// .project.md, _NoNotes holds no file, and _ has no name left once its underscore is dropped. The
// kinds come in groups, and within the underscore folders the paths are in byte order, so _Taken
// sorts before __Twice.
TEST_F(Leftovers, FindsEachKindInOrder) {
  WriteText(vault_dir_ / "Old/Old.md", Format(kOldNote, "rockets", kTracker));
  WriteText(vault_dir_ / "Both/Both.md", Format(kOldNote, "older", ""));
  WriteText(vault_dir_ / "Both/.project.md", Format(kOldNote, "current", ""));
  WriteText(vault_dir_ / "_Archive/a.md", "a");
  // _old lies inside another underscore folder and gets no entry of its own; x/_Inner gets one
  // because its parent x has a plain name.
  WriteText(vault_dir_ / "_Archive/_old/b.md", "b");
  WriteText(vault_dir_ / "x/_Inner/c.md", "c");
  WriteText(vault_dir_ / "__Twice/d.md", "d");
  // Dropping the underscore would give .dot, a hidden name, so this folder is blocked just like
  // __Twice.
  WriteText(vault_dir_ / "_.dot/e.md", "e");
  WriteText(vault_dir_ / "_Taken/f.md", "f");
  fs::create_directories(vault_dir_ / "Taken");
  fs::create_directories(vault_dir_ / "_NoNotes/sub");
  WriteText(vault_dir_ / "_/g.md", "g");
  WriteText(vault_dir_ / "_ai-prompts/TRACKER.template.md", "tracker\n");
  WriteText(vault_dir_ / "_pellinor/TRACKER.template.md", "tracker edited");
  // The baseline differs from the _ai-prompts copy in trailing white space alone, so that copy
  // counts as untouched, while the _pellinor copy has another word in it.
  WriteText(vault_dir_ / ".pellinor/templates/TRACKER.template.md", "tracker\n\n  ");
  OpenAndIndex();

  auto found = Svc().Folders().FindProjectLeftovers();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(PathsOf(*found), (std::vector<std::string>{
                                 "project-note Old/Old.md",
                                 "underscore-folder _.dot",
                                 "underscore-folder _Archive",
                                 "underscore-folder _Taken",
                                 "underscore-folder __Twice",
                                 "underscore-folder x/_Inner",
                                 "template _ai-prompts/TRACKER.template.md",
                                 "template _pellinor/TRACKER.template.md",
                             }));
  // The body is exactly kTracker and there is no sidecar, so nothing of the user's is in it.
  EXPECT_FALSE(Find(*found, "Old/Old.md")->has_content);
  EXPECT_EQ(Find(*found, "Old/Old.md")->folder, "Old");
  EXPECT_EQ(Find(*found, "_Archive")->rename_to, "Archive");
  EXPECT_EQ(Find(*found, "x/_Inner")->rename_to, "x/Inner");
  // An empty rename_to goes with a reason in blocked; a caller must check for it before renaming.
  EXPECT_EQ(Find(*found, "_Taken")->rename_to, "");
  EXPECT_EQ(Find(*found, "_Taken")->blocked, "Taken already exists, so this one is left alone");
  // Renamed, these would still be hidden: never offered as a rename.
  EXPECT_EQ(Find(*found, "__Twice")->rename_to, "");
  EXPECT_EQ(Find(*found, "__Twice")->blocked,
            "renaming it to _Twice would keep it hidden, so this one is left alone");
  EXPECT_EQ(Find(*found, "_.dot")->rename_to, "");
  EXPECT_FALSE(Find(*found, "_ai-prompts/TRACKER.template.md")->has_content);
  EXPECT_TRUE(Find(*found, "_pellinor/TRACKER.template.md")->has_content);

  // Without a baseline a template counts as edited.
  fs::remove(vault_dir_ / ".pellinor/templates/TRACKER.template.md");
  // The copy's bytes are the same as in the first scan. Only the missing baseline turns
  // has_content from false to true.
  found = Svc().Folders().FindProjectLeftovers();
  ASSERT_TRUE(found);
  EXPECT_TRUE(Find(*found, "_ai-prompts/TRACKER.template.md")->has_content);
}

// An older note has content when its body differs from the untouched template or when its sidecar
// folder holds a file; either one is enough.
TEST_F(Leftovers, OlderNoteContent) {
  struct Case {
    std::string what;
    std::string body;
    std::string sidecar_file;  // empty: none
    bool content;
  };
  const std::vector<Case> cases = {
      {"the untouched template", std::string(kTracker), "", false},
      {"a filled-in row", std::string(kTracker) + "| 3 May | ship |\n", "", true},
      {"slides in its sidecar", std::string(kTracker), "reel/frame.png", true},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    std::string folder = "P" + std::to_string(i);
    WriteText(vault_dir_ / folder / (folder + ".md"), Format(kOldNote, "t", c.body));
    if (!c.sidecar_file.empty())
      WriteText(vault_dir_ / folder / (folder + ".assets") / c.sidecar_file, "x");
  }
  OpenAndIndex();
  auto found = Svc().Folders().FindProjectLeftovers();
  ASSERT_TRUE(found);
  for (size_t i = 0; i < cases.size(); i++) {
    std::string folder = "P" + std::to_string(i);
    const Leftover* l = Find(*found, folder + "/" + folder + ".md");
    // Stops before a null pointer is dereferenced should the note not be listed.
    ASSERT_NE(l, nullptr) << cases[i].what;
    EXPECT_EQ(l->has_content, cases[i].content) << cases[i].what;
  }
}

// Each folder stands for one outcome of the clean-up: Empty is removed, Written and Slides are
// kept, Dirty and _Taken fail, and _Archive is renamed. One entry that fails does not stop the
// others.
TEST_F(Leftovers, CleanUpNeverLosesContent) {
  WriteText(vault_dir_ / "Empty/Empty.md", Format(kOldNote, "rockets", kTracker));
  // A sidecar with folders but no file in it counts as empty, so it does not save the note and
  // goes with it.
  fs::create_directories(vault_dir_ / "Empty/Empty.assets/reel");
  WriteText(vault_dir_ / "Written/Written.md", Format(kOldNote, "anvils", "We decided."));
  // The body is untouched, so only the frame in the sidecar keeps this note; its empty description
  // leaves nothing to carry over.
  WriteText(vault_dir_ / "Slides/Slides.md", Format(kOldNote, "", kTracker));
  WriteText(vault_dir_ / "Slides/Slides.assets/reel/frame.png", "png");
  WriteText(vault_dir_ / "Dirty/Dirty.md", Format(kOldNote, "d", kTracker));
  WriteText(vault_dir_ / "_Archive/a.md", "[[b]]");
  WriteText(vault_dir_ / "_Taken/t.md", "t");
  fs::create_directories(vault_dir_ / "Taken");
  WriteText(vault_dir_ / "_ai-prompts/TRACKER.template.md", "tracker");
  OpenAndIndex();
  // Marks the note as having unsaved edits. Its text on disk is the bare template, so without this
  // mark it would look just like Empty.
  Svc().SetDirty("Dirty/Dirty.md", true);
  // Shows that the index knows Empty beforehand; otherwise its absence from the later search would
  // prove nothing.
  ASSERT_EQ(Svc().Search("zebrastatus")->size(), 3u);  // Empty, Slides and Dirty

  auto done = Svc().Folders().CleanUpProjectLeftovers();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->removed,
            (std::vector<std::string>{"Empty/Empty.md", "_ai-prompts/TRACKER.template.md"}));
  std::sort(done->kept.begin(), done->kept.end());  // listing order follows times
  EXPECT_EQ(done->kept, (std::vector<std::string>{"Slides/Slides.md", "Written/Written.md"}));
  EXPECT_EQ(done->renamed, (std::vector<std::string>{"_Archive → Archive"}));
  // Dirty is refused as a whole, so its description d is not carried either and the count below is
  // 2, not 3.
  EXPECT_EQ(done->failed,
            (std::vector<std::string>{"Dirty/Dirty.md: it has unsaved edits",
                                      "_Taken: Taken already exists, so this one is left alone"}));
  // Empty and Written carried a description; Slides had none.
  EXPECT_EQ(done->descriptions, 2);

  // The empty older note and its empty sidecar are gone, from the index too;
  // its description lives on in .project.md.
  EXPECT_FALSE(fs::exists(vault_dir_ / "Empty/Empty.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "Empty/Empty.assets"));
  // Just the description moves: the template body is left behind, and the new note ends after its
  // front matter.
  EXPECT_EQ(ReadText(vault_dir_ / "Empty/.project.md"),
            "---\npellinor: project\ndescription: rockets\n---\n\n");
  auto hits = Svc().Search("zebrastatus");
  ASSERT_TRUE(hits);
  for (const auto& h : *hits) EXPECT_NE(h.path, "Empty/Empty.md");
  // Notes with their user's writing stay, whole.
  EXPECT_EQ(ReadText(vault_dir_ / "Written/Written.md"), Format(kOldNote, "anvils", "We decided."));
  EXPECT_EQ(ReadText(vault_dir_ / "Written/.project.md"),
            "---\npellinor: project\ndescription: anvils\n---\n\n");
  EXPECT_TRUE(fs::exists(vault_dir_ / "Slides/Slides.assets/reel/frame.png"));
  EXPECT_TRUE(fs::exists(vault_dir_ / "Dirty/Dirty.md"));
  EXPECT_TRUE(fs::exists(vault_dir_ / "Archive/a.md"));
  // The numbers match the lists above: two removed, one renamed, and Dirty and _Taken as the two
  // failures.
  EXPECT_TRUE(Logged("vault cleanup: removed 2, renamed 1, carried 2 description(s), 2 failed"));

  Json j = *done;
  EXPECT_EQ(j["removed"].size(), 2u);
  // Kept notes are no longer leftovers: .project.md is now their folder's note.
  auto again = Svc().Folders().FindProjectLeftovers();
  ASSERT_TRUE(again);
  // What is found again is exactly what was reported in failed, so a later run can retry it once
  // the cause is gone.
  EXPECT_EQ(PathsOf(*again),
            (std::vector<std::string>{"project-note Dirty/Dirty.md", "underscore-folder _Taken"}));
}

// In a vault without leftovers both results turn their empty lists into JSON null, not [], while
// descriptions stays the number 0. Whoever reads this JSON must allow for null.
TEST_F(Leftovers, EmptyListsAreNull) {
  OpenAndIndex();
  auto done = Svc().Folders().CleanUpProjectLeftovers();
  ASSERT_TRUE(done);
  Json j = *done;
  EXPECT_TRUE(j["removed"].is_null());
  EXPECT_TRUE(j["renamed"].is_null());
  EXPECT_TRUE(j["failed"].is_null());
  EXPECT_TRUE(j["kept"].is_null());
  EXPECT_EQ(j["descriptions"], 0);
  auto found = Svc().Folders().FindProjectLeftovers();
  ASSERT_TRUE(found);
  EXPECT_TRUE(Json(*found)["files"].is_null());
}

}  // namespace
}  // namespace pellinor::services::testing
