// The note guards on their own, without a vault service: what a later service
// that takes a NoteGuards& relies on.
#include "services/vault/note_guards.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "vault/session.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;

fs::path SessionFile(const fs::path& root) { return root / ".pellinor" / "session.json"; }

// Every mark follows a move of its note or folder, and goes with a removal;
// unsaved marks never move with a note.
TEST(NoteGuards, MarksFollowTheirNote) {
  struct Case {
    const char* name;
    std::function<std::string(NoteGuards&)> change;  // returns what the call answered
    std::string open, scratch, answer;
    bool old_dirty;
  } cases[] = {
      {"note moved", [](NoteGuards& g) { g.Moved("A/n.md", "B/b.md"); return ""; },
       "B/b.md", "B/b.md", "", false},
      {"folder moved", [](NoteGuards& g) { return g.MovedFolder("A", "C"); },
       "C/n.md", "C/n.md", "C/n.md", false},
      {"another folder moved", [](NoteGuards& g) { return g.MovedFolder("AB", "C"); },
       "A/n.md", "A/n.md", "A/n.md", true},
      {"note removed", [](NoteGuards& g) { g.Removed("A/./n.md"); return ""; }, "", "", "", false},
      {"another note removed", [](NoteGuards& g) { g.Removed("A/b.md"); return ""; },
       "A/n.md", "A/n.md", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoteGuards g(nullptr);
    EXPECT_FALSE(g.Opened("A/n.md"));
    g.SetScratchpad("A/n.md");
    g.SetDirty("A//n.md", false);
    g.SetDirty("A/n.md", true);  // marked unsaved: the scratchpad is the user's own
    EXPECT_EQ(g.Scratchpad(), "");
    g.SetScratchpad("A/n.md");
    EXPECT_EQ(c.change(g), c.answer);
    EXPECT_EQ(g.OpenNote(), c.open);
    EXPECT_EQ(g.Scratchpad(), c.scratch);
    EXPECT_EQ(g.IsDirty("A/n.md"), c.old_dirty);
  }
}

// Attaching another vault drops its marks and removes the session file of the
// vault left; attaching the same vault again keeps all but the unsaved marks.
TEST(NoteGuards, AttachingAnotherVaultLeavesNothingBehind) {
  auto tmp = TempDir::Create("guards-");
  ASSERT_TRUE(tmp);
  const fs::path first = tmp->path() / "first", second = tmp->path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);

  NoteGuards g(nullptr);
  g.PublishSession();  // nothing attached: nowhere to write
  EXPECT_FALSE(fs::exists(SessionFile(first)));

  g.Attach(first);
  g.Opened("a.md");
  g.SetDirty("a.md", true);
  g.HoldCapture("a.md");
  g.PublishSession();
  auto s = vault::ReadSession(first);
  EXPECT_EQ(s.session.open_note, "a.md");
  EXPECT_EQ(s.session.dirty, std::vector<std::string>{"a.md"});

  g.Attach(first);
  EXPECT_EQ(g.OpenNote(), "a.md");
  EXPECT_FALSE(g.IsDirty("a.md"));
  EXPECT_TRUE(g.CaptureInFlight("a.md"));

  g.Attach(second);
  EXPECT_FALSE(fs::exists(SessionFile(first)));
  EXPECT_EQ(g.OpenNote(), "");
  EXPECT_FALSE(g.CaptureInFlight("a.md"));
  g.PublishSession();
  EXPECT_TRUE(vault::ReadSession(second).live);
  g.ClearSession();
  EXPECT_FALSE(fs::exists(SessionFile(second)));
}

}  // namespace
}  // namespace pellinor::services
