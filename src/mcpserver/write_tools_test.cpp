#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/files.h"
#include "base/testing/files.h"
#include "mcpserver/test_support.h"
#include "mcpserver/texts.h"
#include "vault/aiblock.h"
#include "vault/request.h"
#include "vault/session.h"

using namespace pellinor;
using namespace pellinor::mcpserver;
using namespace pellinor::mcpserver::testing;
using namespace std::chrono_literals;

namespace {

const std::string kWritten(texts::kWrittenToDisk);

// A vault with a fake clock an hour ahead of the files, so no file looks as if
// it were being written unless a test makes it so; every settle wait moves the
// clock and may run the other writer.
struct Fixture {
  Env env;
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(std::chrono::system_clock::now() + 1h);
  int waits = 0;
  std::function<void()> writer;

  Server Open() {
    WriteTiming timing;
    timing.clock = clock;
    timing.sleep = [this](Duration d) {
      waits++;
      clock->Advance(d);
      if (writer) writer();
    };
    return env.Open(timing);
  }
  std::string Read(const std::string& rel) {
    auto data = ReadFile(env.vault() / rel);
    return data ? *data : "<missing>";
  }
  bool Exists(const std::string& rel) { return PathExists(env.vault() / rel); }
  void Touch(const std::string& rel, SystemTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (env.vault() / rel).c_str(), times, 0), 0);
  }
  // session.json as the window program writes it, naming pid.
  void Session(int64_t pid, std::vector<std::string> dirty, std::vector<std::string> recording) {
    vault::Session s;
    s.pid = pid;
    s.dirty = std::move(dirty);
    s.recording = std::move(recording);
    s.updated_at = "2026-08-30T12:00:00Z";
    env.Put(".pellinor/session.json", DumpJson(vault::ToJson(s)));
  }
};

// The id of a process that has exited and been reaped.
int64_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string Unsaved(const std::string& rel) { return Format(texts::kUnsaved, rel); }
std::string Recording(const std::string& rel) { return Format(texts::kRecording, rel); }

}  // namespace

TEST(WriteNote, PathsFrontMatterAndAnswers) {
  Fixture f;
  f.env.Put("kept.md", "---\ntitle: Kept\ntags: [a, b]\n---\n\nOld body.\n");
  f.env.Put("own.md", "---\ntitle: Old\n---\n\nOld.\n");
  Server s = f.Open();

  Json created = Call(s, "write_note", {{"path", " Acme Corp /Q3 review.md"}, {"body", "# Q3\n"}});
  EXPECT_EQ(created, (Json{{"path", "Acme-Corp/Q3 review.md"},
                           {"replaced", false},
                           {"indexed", false},
                           {"note", kWritten}}));
  EXPECT_EQ(f.Read("Acme-Corp/Q3 review.md"), "# Q3\n");

  // A body without front matter keeps the note's; the answer warns that the old
  // text is gone.
  Json replaced = Call(s, "write_note", {{"path", "kept.md"}, {"body", "New body.\n"}});
  EXPECT_EQ(replaced["replaced"], true);
  EXPECT_EQ(replaced["note"], kWritten + std::string(texts::kPreviousGone));
  EXPECT_TRUE(replaced["note"].get<std::string>().ends_with(
      "**The previous version is gone.** Pellinor keeps no copy of what a write replaces \u2014 "
      "say so if the user might want it back."));
  EXPECT_EQ(f.Read("kept.md"), "---\ntitle: Kept\ntags: [a, b]\n---\n\nNew body.\n");
  // A body with its own front matter replaces the old one whole.
  Call(s, "write_note", {{"path", "own.md"}, {"body", "---\nauthor: ai\n---\nMine.\n"}});
  EXPECT_EQ(f.Read("own.md"), "---\nauthor: ai\n---\n\nMine.\n");
  // The prompt files are the user's notes like any other.
  Call(s, "write_note", {{"path", "_ai-prompts/CONFIG.md"}, {"body", "Who I am.\n"}});
  EXPECT_EQ(f.Read("_ai-prompts/CONFIG.md"), "Who I am.\n");

  struct Case {
    std::string path;
    std::string error;
  } refused[] = {
      {"acme/notes.txt", "a note path must end in .md: acme/notes.txt"},
      {" my dir /notes.json", "a note path must end in .md: my-dir/notes.json"},
      {".pellinor/x.md",
       ".pellinor is Pellinor's own directory and is not writable: it holds derived state, not "
       "notes"},
      {"a/../.pellinor/x.md",
       ".pellinor is Pellinor's own directory and is not writable: it holds derived state, not "
       "notes"},
      {"../x.md", "note path escapes the vault: ../x.md"},
      {"a/../../x.md", "note path escapes the vault: a/../../x.md"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(CallError(s, "write_note", {{"path", c.path}, {"body", "x"}}), c.error) << c.path;
  EXPECT_FALSE(f.Exists(".pellinor/x.md"));
  EXPECT_FALSE(PathExists(f.env.vault().parent_path() / "x.md"));
}

TEST(WriteTools, RefuseAbsolutePathsInsteadOfPlacingThemInTheVault) {
  Fixture f;
  f.env.Put("mine.md", "mine");
  Server s = f.Open();
  struct Case {
    const char* tool;
    Json args;
    const char* error;
  } cases[] = {
      {"write_note", {{"path", "/etc/x.md"}, {"body", "x"}}, "/etc/x.md"},
      {"write_note", {{"path", " //etc/x.md"}, {"body", "x"}}, " //etc/x.md"},
      {"write_note", {{"path", "/x.md"}, {"body", "x"}}, "/x.md"},
      {"create_folder", {{"path", "/etc/acme"}, {"description", "x"}}, "/etc/acme"},
      {"create_folder", {{"path", " / etc"}, {"description", "x"}}, " / etc"},
      {"move_note", {{"from", "mine.md"}, {"to", "/etc/mine.md"}}, "/etc/mine.md"},
      {"move_note", {{"from", "mine.md"}, {"to", "/etc/mine"}}, "/etc/mine"},
      {"move_note", {{"from", "/mine.md"}, {"to", "other.md"}}, "/mine.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CallError(s, c.tool, c.args), Format("note path must be relative: %s", c.error))
        << c.tool << " " << c.args.dump();
  EXPECT_FALSE(f.Exists("etc"));
  EXPECT_FALSE(f.Exists("x.md"));
  EXPECT_FALSE(f.Exists("other.md"));
  EXPECT_EQ(f.Read("mine.md"), "mine");
  // The program's prompt folder stays writable.
  EXPECT_EQ(Call(s, "write_note", {{"path", "_ai-prompts/ENGINE.md"}, {"body", "x"}})["path"],
            "_ai-prompts/ENGINE.md");
}

TEST(WriteTools, CheckedResolutionRefusesLinksOut) {
  Fixture f;
  fs::create_directories(f.env.tmp() / "outside");
  ASSERT_TRUE(WriteFileAtomic(f.env.tmp() / "outside/victim.md", "theirs", {.sync = false}));
  fs::create_directory_symlink(f.env.tmp() / "outside", f.env.vault() / "link");
  fs::create_symlink(f.env.tmp() / "outside/victim.md", f.env.vault() / "alias.md");
  f.env.Put("mine.md", "mine");
  Server s = f.Open();
  struct Case {
    const char* tool;
    Json args;
    const char* path;
  } cases[] = {
      {"write_note", {{"path", "link/victim.md"}, {"body", "x"}}, "link/victim.md"},
      {"write_note", {{"path", "link/new/deep.md"}, {"body", "x"}}, "link/new/deep.md"},
      {"write_note", {{"path", "alias.md"}, {"body", "x"}}, "alias.md"},
      {"write_ai_section", {{"note", "alias.md"}, {"markdown", "x"}}, "alias.md"},
      {"create_folder", {{"path", "link/sub"}, {"description", "x"}}, "link/sub"},
      {"move_note", {{"from", "mine.md"}, {"to", "link/mine.md"}}, "link/mine.md"},
      {"move_note", {{"from", "alias.md"}, {"to", "here.md"}}, "alias.md"},
      {"rename_folder", {{"from", "link"}, {"to", "other"}}, "link"},
      {"request_delete", {{"path", "link/victim.md"}}, "link/victim.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CallError(s, c.tool, c.args), Format("note path escapes the vault: %s", c.path))
        << c.tool << " " << c.args.dump();
  auto victim = ReadFile(f.env.tmp() / "outside/victim.md");
  EXPECT_EQ(victim ? *victim : "", "theirs");
  EXPECT_FALSE(fs::exists(f.env.tmp() / "outside/sub"));
  EXPECT_FALSE(fs::exists(f.env.tmp() / "outside/new"));
  EXPECT_EQ(f.Read("mine.md"), "mine");
}

TEST(CreateFolder, Cases) {
  Fixture f;
  f.env.Put("existing/.project.md", "---\npellinor: project\ndescription: old words\n---\n\n");
  f.env.Put("file", "not a folder");
  Server s = f.Open();

  Json made = Call(s, "create_folder",
                   {{"path", "clients/acme"}, {"description", "Acme Corp, billing: Q3"}});
  EXPECT_EQ(made, (Json{{"path", "clients/acme"},
                        {"created", true},
                        {"projectNote", "clients/acme/.project.md"},
                        {"note", Format(texts::kFolderCreated, "clients/acme/.project.md")}}));
  EXPECT_EQ(f.Read("clients/acme/.project.md"),
            "---\npellinor: project\ndescription: \"Acme Corp, billing: Q3\"\n---\n\n");
  EXPECT_TRUE(fs::is_directory(f.env.vault() / "clients/acme"));

  Json spaced =
      Call(s, "create_folder", {{"path", " Acme  Corp / q3 notes/ "}, {"description", "x"}});
  EXPECT_EQ(spaced["path"], "Acme-Corp/q3-notes");
  EXPECT_TRUE(fs::is_directory(f.env.vault() / "Acme-Corp/q3-notes"));

  // An existing folder: nothing written, its description left alone.
  Json again = Call(s, "create_folder", {{"path", "existing"}, {"description", "new words"}});
  EXPECT_EQ(
      again,
      (Json{{"path", "existing"}, {"created", false}, {"note", "This folder already exists."}}));
  EXPECT_EQ(f.Read("existing/.project.md"),
            "---\npellinor: project\ndescription: old words\n---\n\n");

  const std::string reserved_tail =
      " is reserved: a folder whose name starts with \"_\" or \".\" is Pellinor's own, is hidden "
      "from the user's sidebar, and cannot hold their notes. Choose another name";
  struct Case {
    std::string path;
    std::string description;
    std::string error;
  } refused[] = {
      {"_drafts", "x", "\"_drafts\"" + reserved_tail},
      {"projects/.hidden", "x", "\".hidden\"" + reserved_tail},
      {"_ai-prompts", "x", "\"_ai-prompts\"" + reserved_tail},
      {".pellinor/x", "x", "\".pellinor\"" + reserved_tail},
      {"../x", "x", "\"..\"" + reserved_tail},
      {" / ", "x", "a folder path is required"},
      {"existing", "   ", std::string(texts::kDescriptionRequired)},
      {"fresh", "", std::string(texts::kDescriptionRequired)},
      {"file", "x", "file is a file, not a folder"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(CallError(s, "create_folder", {{"path", c.path}, {"description", c.description}}),
              c.error)
        << c.path;
  EXPECT_FALSE(f.Exists("fresh"));
}

// The folder is made but its project note cannot be written (here the file
// size limit refuses the note's bytes): the answer still reports the folder as
// created and tells the assistant to write the note itself.
TEST(CreateFolder, AnswersWhenItsProjectNoteCannotBeWritten) {
  Fixture f;
  Server s = f.Open();
  pellinor::testing::ScopedFileSizeLimit limit(16);
  ASSERT_TRUE(limit.on());
  Json made =
      Call(s, "create_folder", {{"path", "clients/acme"}, {"description", "Acme, billing"}});
  limit.Lift();

  EXPECT_EQ(made["path"], "clients/acme");
  EXPECT_EQ(made["created"], true);
  EXPECT_FALSE(made.contains("projectNote")) << made.dump();
  const std::string note = made.value("note", "");
  const std::string head = "Created, but its project note could not be written (";
  const std::string tail =
      "). Write clients/acme/.project.md yourself, with `pellinor: project` and a "
      "`description:` in its frontmatter, or the folder will not appear in list_notes.";
  ASSERT_TRUE(note.starts_with(head) && note.ends_with(tail)) << note;
  std::string why = note.substr(head.size(), note.size() - head.size() - tail.size());
  EXPECT_NE(why.find(std::strerror(EFBIG)), std::string::npos) << why;
  EXPECT_TRUE(fs::is_directory(f.env.vault() / "clients/acme"));
  EXPECT_TRUE(fs::is_empty(f.env.vault() / "clients/acme")) << "no note and no temporary file";

  // Asked again, the folder exists: the assistant writes the note itself.
  EXPECT_EQ(Call(s, "create_folder", {{"path", "clients/acme"}, {"description", "x"}})["created"],
            false);
}

TEST(MoveNote, MovesOnlyNotesAndNeverOverwrites) {
  Fixture f;
  f.env.Put("Plan.md", "![a](./Plan.assets/reel/a.png) and [o](Other.md)\n");
  f.env.Put("Plan.assets/reel/a.png", "png");
  f.env.Put("Other.md", "other");
  f.env.Put("taken.md", "taken");
  f.env.Put("m.assets/transcript/t.json", "{}");
  Server s = f.Open();

  Json moved = Call(s, "move_note", {{"from", "Plan.md"}, {"to", " Acme Corp /Plan"}});
  EXPECT_EQ(moved, (Json{{"from", "Plan.md"},
                         {"to", "Acme-Corp/Plan.md"},
                         {"indexed", false},
                         {"note", kWritten + std::string(texts::kMovedLinks)}}));
  EXPECT_EQ(f.Read("Acme-Corp/Plan.md"), "![a](./Plan.assets/reel/a.png) and [o](../Other.md)\n");
  EXPECT_TRUE(f.Exists("Acme-Corp/Plan.assets/reel/a.png"));
  EXPECT_FALSE(f.Exists("Plan.md"));

  struct Case {
    std::string from, to, error;
  } refused[] = {
      {"m.assets/transcript/t.json", "t.json",
       "a note path must end in .md: m.assets/transcript/t.json"},
      {"m.assets", "n.md", "a note path must end in .md: m.assets"},
      {".", "x.md", "a note path must end in .md: ."},
      {"Other.md", "taken.md", "taken.md already exists"},
      {"Other.md", ".pellinor/x.md",
       ".pellinor is Pellinor's own directory and is not writable: it holds derived state, not "
       "notes"},
      {"Other.md", "../x.md", "note path escapes the vault: ../x.md"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(CallError(s, "move_note", {{"from", c.from}, {"to", c.to}}), c.error) << c.from;
  EXPECT_EQ(f.Read("Other.md"), "other");
  EXPECT_EQ(f.Read("taken.md"), "taken");
  EXPECT_TRUE(f.Exists("m.assets/transcript/t.json"));
}

TEST(MoveNote, SaysWhichNotesStillLinkToAChangedName) {
  Fixture f;
  f.env.Put("Plan.md", "plan\n");
  f.env.Put("a.md", "See [[Plan]].\n");
  f.env.Put("b/c.md", "Also [[ plan |the plan]] and [[Plan#Goals]].\n");
  f.env.Put("d.md", "Not [[Planning]], not [Plan](Plan.md).\n");
  f.env.Put("Solo.md", "solo\n");
  Server s = f.Open();

  // Same name in another folder, or in other letter case: every link still resolves.
  struct Kept {
    const char *from, *to;
  } kept[] = {{"Plan.md", "archive/Plan.md"}, {"archive/Plan.md", "archive/plan"}};
  for (const auto& c : kept) {
    Json moved = Call(s, "move_note", {{"from", c.from}, {"to", c.to}});
    EXPECT_EQ(moved["note"], kWritten + std::string(texts::kMovedLinks)) << c.to;
  }

  Json renamed = Call(s, "move_note", {{"from", "archive/plan.md"}, {"to", "Roadmap 2027"}});
  EXPECT_EQ(renamed["to"], "Roadmap 2027.md");
  EXPECT_EQ(renamed["note"],
            kWritten +
                " The move renamed the note from \"plan\" to \"Roadmap 2027\", and [[wikilinks]] "
                "match on name, so links to the old name no longer resolve. These notes still "
                "link to the old name: \"a.md\", \"b/c.md\". Change those links to "
                "[[Roadmap 2027]]. A relative markdown link from another note into this one does "
                "not follow the move either.");
  // The answer only reports: the links are the assistant's to mend.
  EXPECT_EQ(f.Read("a.md"), "See [[Plan]].\n");

  Json alone = Call(s, "move_note", {{"from", "Solo.md"}, {"to", "x/Single.md"}});
  EXPECT_EQ(alone["note"], kWritten +
                               " The move renamed the note from \"Solo\" to \"Single\", and "
                               "[[wikilinks]] match on name, so links to the old name no longer "
                               "resolve. No note links to the old name. A relative markdown link "
                               "from another note into this one does not follow the move either.");
}

TEST(RenameFolder, RenamesInPlaceAndRefusesMoves) {
  Fixture f;
  f.env.Put("clients/acme/call.md", "call");
  f.env.Put("index.md", "[c](clients/acme/call.md) and [[acme]]\n");
  f.env.Put("clients/other/x.md", "x");
  Server s = f.Open();

  const std::string move_refusal =
      "a folder can be renamed but not moved: clients/acme and acme-migration are in different "
      "places. Moving one changes how deep its notes sit, which breaks every image link inside "
      "them";
  EXPECT_EQ(CallError(s, "rename_folder", {{"from", "clients/acme"}, {"to", "acme-migration"}}),
            move_refusal);
  EXPECT_EQ(CallError(s, "rename_folder", {{"from", "clients/acme"}, {"to", "clients/other"}}),
            "clients/other already exists");
  const std::string reserved =
      " is reserved: a folder whose name starts with \"_\" or \".\" is Pellinor's own, is hidden "
      "from the user's sidebar, and cannot hold their notes. Choose another name";
  EXPECT_EQ(CallError(s, "rename_folder", {{"from", "clients/acme"}, {"to", "clients/_old"}}),
            "\"_old\"" + reserved);
  EXPECT_EQ(CallError(s, "rename_folder", {{"from", ".pellinor"}, {"to", "state"}}),
            "\".pellinor\"" + reserved);
  // The rename trims white space off the name, so the refusal reads it the same way.
  f.env.Put("_ai-prompts/ENGINE.md", "engine");
  EXPECT_EQ(CallError(s, "rename_folder", {{"from", " _ai-prompts"}, {"to", "prompts"}}),
            "\"_ai-prompts\"" + reserved);
  EXPECT_TRUE(f.Exists("_ai-prompts/ENGINE.md"));
  EXPECT_TRUE(f.Exists("clients/acme/call.md"));

  Json renamed =
      Call(s, "rename_folder", {{"from", "clients/acme"}, {"to", "clients/acme migration"}});
  EXPECT_EQ(renamed, (Json{{"from", "clients/acme"},
                           {"to", "clients/acme-migration"},
                           {"repaired", {"index.md"}},
                           {"indexed", false},
                           {"note", kWritten + std::string(texts::kFolderMoved)}}));
  EXPECT_EQ(f.Read("clients/acme-migration/call.md"), "call");
  EXPECT_EQ(f.Read("index.md"), "[c](./clients/acme-migration/call.md) and [[acme-migration]]\n");

  // Nothing to repair: the list is empty, never null.
  Json quiet = Call(s, "rename_folder", {{"from", "clients/other/"}, {"to", "clients/others"}});
  EXPECT_EQ(quiet["repaired"], Json::array());
  EXPECT_EQ(quiet["from"], "clients/other/");
}

TEST(WriteAISection, AppendsReplacesAndKeepsEdits) {
  Fixture f;
  f.env.Put("n.md", "---\ntitle: N\n---\n\nMy notes.\n");
  f.env.Put("m.assets/transcript/t.json", "{\"text\":\"said\"}");
  Server s = f.Open();

  Json appended = Call(s, "write_ai_section", {{"note", "./n.md"}, {"markdown", "First."}});
  EXPECT_EQ(
      appended,
      (Json{{"note", "n.md"}, {"action", "appended"}, {"indexed", false}, {"message", kWritten}}));
  std::string after = f.Read("n.md");
  EXPECT_TRUE(after.starts_with("---\ntitle: N\n---\n\nMy notes.\n\n<!-- pellinor:ai ")) << after;
  EXPECT_EQ(vault::AIBlockOf(vault::ParseNote("n.md", after).body), "First.");

  Json replaced = Call(s, "write_ai_section", {{"note", "n.md"}, {"markdown", "Second."}});
  EXPECT_EQ(replaced["action"], "replaced");
  EXPECT_EQ(vault::AIBlockOf(vault::ParseNote("n.md", f.Read("n.md")).body), "Second.");

  // The user edits the block: it is left alone and its text comes back.
  std::string edited = f.Read("n.md");
  edited.replace(edited.find("Second."), 7, "Second, with my fix.");
  f.env.Put("n.md", edited);
  Json kept = Call(s, "write_ai_section", {{"note", "n.md"}, {"markdown", "Third."}});
  EXPECT_EQ(kept, (Json{{"note", "n.md"},
                        {"action", "kept"},
                        {"current", "Second, with my fix."},
                        {"indexed", false},
                        {"message", texts::kBlockKept}}));
  EXPECT_EQ(f.Read("n.md"), edited);

  // Only existing notes get a block.
  EXPECT_EQ(
      CallError(s, "write_ai_section", {{"note", "m.assets/transcript/t.json"}, {"markdown", "x"}}),
      "a note path must end in .md: m.assets/transcript/t.json");
  EXPECT_EQ(f.Read("m.assets/transcript/t.json"), "{\"text\":\"said\"}");
  EXPECT_TRUE(CallError(s, "write_ai_section", {{"note", "gone.md"}, {"markdown", "x"}})
                  .starts_with("reading note: "));
  EXPECT_FALSE(f.Exists("gone.md"));
  EXPECT_EQ(CallError(s, "write_ai_section", {{"note", ".pellinor/x.md"}, {"markdown", "x"}}),
            ".pellinor is Pellinor's own directory and is not writable: it holds derived state, "
            "not notes");
}

TEST(WriteTools, SessionGuards) {
  auto setup = [](Fixture& f) {
    f.env.Put("a/dirty.md", "dirty");
    f.env.Put("a/live.md", "live");
    f.env.Put("clean.md", "clean");
    f.env.Put("proj/inside.md", "inside");
    f.env.Put("rec/inside.md", "inside");
  };
  struct Case {
    const char* tool;
    Json args;
    std::string error;  // with a live session; empty: allowed
  } cases[] = {
      {"write_note", {{"path", "a/./dirty.md"}, {"body", "x"}}, Unsaved("a/dirty.md")},
      {"write_ai_section", {{"note", "a/dirty.md"}, {"markdown", "x"}}, Unsaved("a/dirty.md")},
      {"move_note", {{"from", "a/dirty.md"}, {"to", "b.md"}}, Unsaved("a/dirty.md")},
      {"write_note", {{"path", "a/live.md"}, {"body", "x"}}, Recording("a/live.md")},
      {"write_ai_section", {{"note", "a/live.md"}, {"markdown", "x"}}, Recording("a/live.md")},
      {"move_note", {{"from", "a/live.md"}, {"to", "c.md"}}, Recording("a/live.md")},
      {"request_delete", {{"path", "a/live.md"}}, Recording("a/live.md")},
      {"rename_folder", {{"from", "proj"}, {"to", "proj2"}}, Unsaved("proj/inside.md")},
      {"rename_folder", {{"from", " rec/ "}, {"to", "rec2"}}, Recording("rec/inside.md")},
      {"rename_folder", {{"from", "a"}, {"to", "a2"}}, Unsaved("a/dirty.md")},
      // Unsaved edits do not stop a delete request: the user is asked anyway.
      {"request_delete", {{"path", "a/dirty.md"}}, ""},
      // Letter case counts.
      {"write_note", {{"path", "A/dirty.md"}, {"body", "x"}}, ""},
  };
  const std::vector<std::string> dirty = {"a/dirty.md", "proj/inside.md"};
  const std::vector<std::string> recording = {"a/live.md", "rec/./inside.md"};

  {
    Fixture f;
    setup(f);
    Server s = f.Open();
    f.Session(::getpid(), dirty, recording);
    for (const auto& c : cases) {
      if (c.error.empty()) {
        Call(s, c.tool, c.args);
      } else {
        EXPECT_EQ(CallError(s, c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
      }
    }
    EXPECT_EQ(f.Read("a/dirty.md"), "dirty");
    EXPECT_EQ(f.Read("a/live.md"), "live");
    EXPECT_TRUE(f.Exists("proj/inside.md"));
    EXPECT_TRUE(f.Exists("rec/inside.md"));
    EXPECT_EQ(vault::PendingRequests(f.env.vault()).size(), 1u);
  }

  // The same record left behind by a program that has exited refuses nothing.
  const int64_t dead = DeadPid();
  for (const auto& c : cases) {
    Fixture f;
    setup(f);
    Server s = f.Open();
    f.Session(dead, dirty, recording);
    Call(s, c.tool, c.args);
  }
}

TEST(WriteTools, WaitsForAChangingFile) {
  Fixture f;
  f.env.Put("busy.md", "v0");
  f.env.Put("calm.md", "v0");
  Server s = f.Open();

  // Touched half a second ago and then left alone: written after one wait.
  f.Touch("calm.md", f.clock->Now() - 500ms);
  Call(s, "write_note", {{"path", "calm.md"}, {"body", "mine"}});
  EXPECT_EQ(f.waits, 1);
  EXPECT_EQ(f.Read("calm.md"), "mine");

  // Rewritten by someone else during every wait: refused, and left as they wrote it.
  f.waits = 0;
  int rewrites = 0;
  f.writer = [&] {
    f.env.Put("busy.md", "v" + std::string(size_t(++rewrites), '1'));
    f.Touch("busy.md", f.clock->Now());
  };
  f.Touch("busy.md", f.clock->Now());
  for (const char* tool : {"write_note", "write_ai_section"}) {
    f.waits = 0;
    Json args = std::string(tool) == "write_note" ? Json{{"path", "busy.md"}, {"body", "mine"}}
                                                  : Json{{"note", "busy.md"}, {"markdown", "x"}};
    EXPECT_EQ(CallError(s, tool, args), texts::kStillWriting) << tool;
    EXPECT_EQ(f.waits, 3) << tool;
  }
  EXPECT_EQ(f.Read("busy.md"), "v" + std::string(size_t(rewrites), '1'));
}

TEST(RequestDelete, FilesRequestsOnlyForNotes) {
  Fixture f;
  f.clock->Set(UtcTime(2026, 8, 30, 12, 15, 0) + 123456789ns);
  f.env.Put("acme/call.md", "call");
  f.env.Put("acme/call.assets/transcript/t.json", "{}");
  f.env.Put("acme/folder.md/x.md", "a folder named like a note");
  Server s = f.Open();

  Json filed = Call(s, "request_delete", {{"path", "acme/./call.md"}, {"reason", "duplicate"}});
  const std::string id = filed["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("req_20260830121500123456789_[0-9a-f]{8}"))) << id;
  EXPECT_EQ(filed["status"], "pending");
  EXPECT_EQ(filed["note"], texts::kRequestFiled);
  auto stored = ReadFile(f.env.vault() / ".pellinor/requests" / (id + ".json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(ParseJson(*stored).value(), (Json{{"id", id},
                                              {"kind", "delete"},
                                              {"path", "acme/call.md"},
                                              {"reason", "duplicate"},
                                              {"status", "pending"},
                                              {"requestedAt", "2026-08-30T12:15:00Z"}}));
  EXPECT_TRUE(f.Exists("acme/call.md")) << "nothing is deleted by the server";
  // Without a reason the key is left out.
  Json bare = Call(s, "request_delete", {{"path", "acme/call.md"}});
  auto bare_req = vault::ReadRequest(f.env.vault(), bare["id"].get<std::string>());
  ASSERT_TRUE(bare_req);
  EXPECT_TRUE(bare_req->reason.empty());

  struct Case {
    std::string path, error;
  } refused[] = {
      {"acme/gone.md", "no such note: acme/gone.md"},
      {".", ". is not a note"},
      {"acme", "acme is not a note"},
      {"acme/folder.md", "acme/folder.md is not a note"},
      {"acme/call.assets/transcript/t.json", "acme/call.assets/transcript/t.json is not a note"},
      {".pellinor/session.md", ".pellinor/session.md is not a note"},
      {"../x.md", "note path escapes the vault: ../x.md"},
      {"", "empty note path"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(CallError(s, "request_delete", {{"path", c.path}}), c.error) << c.path;
  EXPECT_EQ(vault::PendingRequests(f.env.vault()).size(), 2u);
}

TEST(CheckRequest, ReportsTheAnswer) {
  Fixture f;
  f.env.Put("n.md", "n");
  Server s = f.Open();
  const std::string id = Call(s, "request_delete", {{"path", "n.md"}})["id"];

  Json pending = Call(s, "check_request", {{"id", id}});
  EXPECT_EQ(
      pending,
      (Json{
          {"id", id}, {"status", "pending"}, {"path", "n.md"}, {"note", texts::kRequestPending}}));

  // The window program answers in the same file.
  struct Case {
    const char* status;
    const char* detail;
    std::string_view note;
  } answers[] = {
      {"approved", "Deleted n.md", texts::kRequestApproved},
      {"denied", "The user declined.", texts::kRequestDenied},
      {"withdrawn", "", texts::kRequestDenied},
  };
  for (const auto& a : answers) {
    auto r = vault::ReadRequest(f.env.vault(), id);
    ASSERT_TRUE(r);
    r->status = a.status;
    r->detail = a.detail;
    r->resolved_at = "2026-08-30T12:20:00Z";
    ASSERT_TRUE(vault::WriteRequest(f.env.vault(), *r));
    Json answer = Call(s, "check_request", {{"id", id}});
    EXPECT_EQ(answer["status"], a.status);
    EXPECT_EQ(answer["note"], a.note) << a.status;
    EXPECT_EQ(answer.contains("detail"), *a.detail != '\0') << a.status;
    if (*a.detail) {
      EXPECT_EQ(answer["detail"], a.detail);
    }
  }

  f.env.Put(".pellinor/requests/req_broken.json", "{not json");
  struct Refusal {
    std::string id, error;
  } refused[] = {
      {"req_../x", "not a request id: req_../x"},
      {"req_a/b", "not a request id: req_a/b"},
      {"req_a.b", "not a request id: req_a.b"},
      {"abc", "not a request id: abc"},
      {"req_" + std::string(61, 'a'), "not a request id: req_" + std::string(61, 'a')},
      {"req_20260830121500000000000_00000000",
       "no such request: req_20260830121500000000000_00000000"},
  };
  for (const auto& c : refused) EXPECT_EQ(CallError(s, "check_request", {{"id", c.id}}), c.error);
  EXPECT_TRUE(CallError(s, "check_request", {{"id", "req_broken"}})
                  .starts_with("unreadable request req_broken: "));
}
