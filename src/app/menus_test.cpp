/*
 * Drives the menus and the tray through a fake shell that keeps the events, messages, menus and
 * tray models it is given. The fixture swaps the diagnostic log for a list and the file operations
 * for recorders that can be told to fail, so a test can compare what was called, logged and shown.
 * Most tests walk a table of cases and look at the change since the previous case, because the
 * shell's records pile up within a test. The last test scans texts shown to the user for certain
 * words.
 */
#include "app/menus.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "services/diagnostics/credits_service.h"
#include "services/diagnostics/probe_service.h"
#include "services/program/terms_service.h"
#include "shell/fake_shell.h"
#include "transcript/transcript.h"

using namespace pellinor;

namespace {

// Owns the state that the callbacks write to. The log sink and the functions from Files() capture
// this, so they must not be used after the fixture is gone.
class MenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      // TakeLines uses the same lock, so a line logged from another thread cannot collide with the
      // reading of the list.
      std::lock_guard lock(mu_);
      lines_.push_back(FormatArgs(format, args));
    });
  }
  // The sink points into this fixture. Left in place, it would let a later log line write into a
  // destroyed object.
  void TearDown() override { SetDiagLog(nullptr); }

  // Empties the list as it reads it, so each call gives just the lines logged since the one
  // before.
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  // Files whose reveals and opens are recorded; paths in fail are refused.
  app::MenuFiles Files() {
    // The path is recorded before the refusal, so a failed attempt shows up in the lists as well.
    // fail_ is looked up at each call, which lets a test change it after the menus are registered.
    return {
        .reveal = [this](const std::string& p) -> Result<> {
          revealed_.push_back(p);
          if (fail_.contains(p)) return Fail(p + " is not there any more");
          return {};
        },
        .open_capture = [this](const std::string& p) -> Result<> {
          opened_.push_back(p);
          if (fail_.contains(p)) return Fail("no viewer");
          return {};
        },
    };
  }

  // Runs the labelled item of a registered context menu on a target.
  void Choose(const std::string& menu, const std::string& label, const std::string& data) {
    // ASSERT_TRUE and FAIL return from this helper only; the calling test carries on after a
    // failure here. They also require the helper to return void.
    for (const auto& item : shell_.context_menu(menu))
      if (item.label == label) {
        ASSERT_TRUE(item.action) << label;
        item.action(data);
        return;
      }
    FAIL() << "no item " << label << " in " << menu;
  }

  shell::FakeShell shell_;
  std::vector<std::string> revealed_, opened_;
  std::set<std::string> fail_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The reverse of app::MenuTarget. An empty path becomes "p", which is still a readable target.
std::string Target(std::string_view path) { return "p" + HexEncode(path); }

TEST_F(MenusTest, MenuTargetDecodesPathsAndLogsWhatItCannotRead) {
  // The failing cases stop at different steps. "p414" has three digits and fails on its length;
  // "p41zz" decodes 41 first, then fails on z, and the A already decoded is thrown away. "P4142"
  // fails on the prefix, which is case-sensitive although the digits are not. White space alone is
  // trimmed to nothing, so it is logged as an empty target.
  struct Case {
    std::string in;
    std::string want;
    std::string log;  // "" when nothing is logged
  } cases[] = {
      {Target("Talks/Jour fixe.md"), "Talks/Jour fixe.md", ""},
      {Target("Ünïcode/ß.md"), "Ünïcode/ß.md", ""},
      {"  p4142\n", "AB", ""},
      {"p4a4B", "JK", ""},  // either letter case
      {"p", "", ""},        // no digits: the empty path
      {"p414", "", "context menu: unreadable target \"p414\": encoding/hex: odd length hex string"},
      {"p41zz", "", "context menu: unreadable target \"p41zz\": encoding/hex: invalid byte: \"z\""},
      {"4142", "", "context menu: unreadable target \"4142\""},
      {"P4142", "", "context menu: unreadable target \"P4142\""},
      {"", "", "context menu: unreadable target \"\""},
      {"   ", "", "context menu: unreadable target \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(app::MenuTarget(c.in), c.want);
    auto lines = TakeLines();
    if (c.log.empty()) {
      // The streamed part is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
    }
  }
}

TEST_F(MenusTest, HelpMenuItemsEmitTheirEventsInOrder) {
  int checks = 0;
  std::vector<std::string> urls;
  // The opener records the address and then fails, which takes "Send Feedback…" down the path that
  // logs the cause and tells the user.
  auto menu = app::HelpMenu(shell_, {.check_for_updates = [&] { checks++; },
                                     .open_url = [&](const std::string& u) -> Result<> {
                                       urls.push_back(u);
                                       return Fail("no browser");
                                     },
                                     .feedback_url = "https://example.test/feedback"});
  struct Want {
    const char* label;
    const char* event;  // null: acts without an event
  } want[] = {
      {"Check for Updates…", nullptr},           {"Connect an AI Assistant…", "mcp:setup"},
      {"Release Channel…", "channel:open"},      {"Summary Model…", "summarymodel:open"},
      {"Diagnostics…", "diagnostics:open"},      {"Contact Support…", "support:contact"},
      {"Send Feedback…", nullptr},               {"Privacy…", "privacy:open"},
      {"Acknowledgements…", "credits:open"},     {"Terms of Use…", "terms:open"},
      {"", nullptr},                             {"Reset Setup State… (Testing)", "onboarding:reset"},
  };
  // Every build offers resetting the setup state.
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].label, "Help");
  // Has to stop the test on a mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(menu[0].items.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    const auto& item = menu[0].items[i];
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(item.label, want[i].label);
    // A separator has no action, and calling it would throw.
    if (item.separator()) continue;
    // Counting before and after shows that an item emits exactly one event, or none where the
    // table has null.
    size_t before = shell_.events().size();
    item.action("");
    auto events = shell_.events();
    if (want[i].event) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().name, want[i].event);
      EXPECT_EQ(events.back().payload, Json::object());
    } else {
      EXPECT_EQ(events.size(), before);
    }
  }
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(urls, std::vector<std::string>{"https://example.test/feedback"});
  // The cause goes to the log and the address to the dialog, so the two texts are checked apart.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"opening the feedback page: no browser"});
  // The user is told where the page is, since nothing opened it.
  auto told = shell_.messages();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "No web browser answered: the feedback page is https://example.test/feedback");
}

// The page's menus and the window's come from one table: the same menus,
// items and order, and an item chosen in the page does what the native one does.
TEST_F(MenusTest, ThePageGetsTheWindowsMenusAndRunsTheSameItems) {
  std::vector<std::string> urls;
  app::HelpDeps help{.check_for_updates = [] {},
                     .open_url = [&](const std::string& u) -> Result<> {
                       urls.push_back(u);
                       return {};
                     },
                     .feedback_url = "https://example.test/feedback"};
  // The native menus are installed from the service's own table, not from a second call of
  // MakeMenus, so both sides start from the same entries.
  app::MenuService menus(shell_, app::MakeMenus(shell_, help, Files()));
  app::InstallNativeMenus(shell_, menus.table());

  auto labels_of = [](const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.at("label").get<std::string>());
    return out;
  };
  auto native_labels = [](const std::vector<shell::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.label);
    return out;
  };
  Json page = menus.Menus();
  EXPECT_EQ(page.at("window"), true);
  const Json& by_id = page.at("menus");
  std::vector<std::string> ids;
  for (const auto& [id, _] : by_id.items()) ids.push_back(id);
  // Help and the four context menus.
  EXPECT_EQ(ids.size(), 5u);
  ASSERT_EQ(shell_.app_menu().size(), 1u);
  EXPECT_EQ(labels_of(by_id.at("help")), native_labels(shell_.app_menu()[0].items));
  for (const char* id : {"note-menu", "folder-menu", "reel-frame-menu", "reel-menu"})
    EXPECT_EQ(labels_of(by_id.at(id)), native_labels(shell_.context_menu(id))) << id;

  const std::string note = "Talks/Jour fixe.md";
  auto chosen = menus.Choose("note-menu", "Rename…", Target(note));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "");
  ASSERT_FALSE(shell_.events().empty());
  EXPECT_EQ(shell_.events().back().name, "note:action");
  // The extra parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(shell_.events().back().payload, (Json{{"action", "rename"}, {"path", note}}));
  ASSERT_TRUE(menus.Choose("help", "Privacy…", ""));
  EXPECT_EQ(shell_.events().back().name, "privacy:open");

  // A failure goes back to the page to be said, not into a dialog.
  fail_ = {note};
  auto refused = menus.Choose("note-menu", "Reveal in File Manager", Target(note));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), note + " is not there any more");
  EXPECT_TRUE(shell_.messages().empty());
  // A label that the menu lacks is a failure, not something to ignore.
  EXPECT_FALSE(menus.Choose("note-menu", "Format Disk…", Target(note)));
  // The Help menu does hold an entry with an empty label, its separator. Choosing "" must fail
  // instead of running it.
  EXPECT_FALSE(menus.Choose("help", "", ""));

  // Without a window the page opens the feedback page itself.
  ASSERT_TRUE(menus.Choose("help", "Send Feedback…", ""));
  EXPECT_EQ(urls, std::vector<std::string>{"https://example.test/feedback"});
  // The table was built while there was a window. The item asks the shell again when it runs, so
  // the same entry now answers with the link.
  shell_.set_has_window(false);
  EXPECT_EQ(menus.Menus().at("window"), false);
  auto link = menus.Choose("help", "Send Feedback…", "");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "https://example.test/feedback");
  // Still the one address from the first choice: without a window the opener is not called.
  EXPECT_EQ(urls.size(), 1u);
}

TEST_F(MenusTest, ContextMenusEmitActionsOnTheDecodedTarget) {
  app::RegisterContextMenus(shell_, Files());
  EXPECT_EQ(shell_.context_menu_count(), 4u);
  const std::string note = "Talks/Jour fixe.md";
  // The frame lies in the reel folder inside the note's sidecar folder, so its note is "Talks/Jour
  // fixe.md". The cases expect the frame itself for "Delete Frame…" and the note for the two items
  // that clear everything.
  const std::string frame = "Talks/Jour fixe.assets/reel/2026-01-02-100000.png";
  struct Case {
    const char* menu;
    const char* label;
    std::string target;
    const char* event;
    // Note and folder payloads name the path "path", reel payloads "vaultPath"; comparing the
    // whole object catches a mix-up. The target "p4" has a single digit and so decodes to an empty
    // path, which is still sent.
    Json payload;
  } cases[] = {
      {"note-menu", "Move to Project…", Target(note), "note:action", {{"action", "move"}, {"path", note}}},
      {"note-menu", "Rename…", Target(note), "note:action", {{"action", "rename"}, {"path", note}}},
      {"note-menu", "Delete…", Target(note), "note:action", {{"action", "delete"}, {"path", note}}},
      {"folder-menu", "Edit Project…", Target("Talks"), "folder:action", {{"action", "edit"}, {"path", "Talks"}}},
      {"folder-menu", "Delete Folder…", Target("Talks"), "folder:action",
       {{"action", "delete"}, {"path", "Talks"}}},
      {"reel-frame-menu", "Delete Frame…", Target(frame), "reel:action",
       {{"action", "delete"}, {"vaultPath", frame}}},
      {"reel-frame-menu", "Delete All Captured Slides…", Target(frame), "reel:action",
       {{"action", "clear"}, {"vaultPath", note}}},
      {"reel-frame-menu", "Delete All Transcripts…", Target(frame), "reel:action",
       {{"action", "clear-transcripts"}, {"vaultPath", note}}},
      // A frame outside any sidecar folder has no note: the page ignores the action.
      {"reel-frame-menu", "Delete All Captured Slides…", Target("loose.png"), "reel:action",
       {{"action", "clear"}, {"vaultPath", ""}}},
      {"reel-menu", "Delete All Captured Slides…", Target(note), "reel:action",
       {{"action", "clear"}, {"vaultPath", note}}},
      {"reel-menu", "Delete All Transcripts…", Target(note), "reel:action",
       {{"action", "clear-transcripts"}, {"vaultPath", note}}},
      // An unreadable target passes an empty path on.
      {"note-menu", "Delete…", "p4", "note:action", {{"action", "delete"}, {"path", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.menu) + " " + c.label);
    size_t before = shell_.events().size();
    Choose(c.menu, c.label, c.target);
    auto events = shell_.events();
    // Stops the test if nothing was emitted, since back() would then return an older event or none
    // at all.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, c.event);
    EXPECT_EQ(events.back().payload, c.payload);
  }
  // These items only emit; none of them may touch the files.
  EXPECT_TRUE(revealed_.empty());
}

TEST_F(MenusTest, ContextMenusRevealAndOpenFiles) {
  app::RegisterContextMenus(shell_, Files());
  const std::string note = "Talks/Jour fixe.md";
  const std::string frame = "Talks/Jour fixe.assets/reel/2026-01-02-100000.png";
  struct Case {
    const char* name;
    const char* menu;
    const char* label;
    std::string target;
    // The paths to refuse in this case. With the reel folder refused, revealed must list both
    // folders and the log must stay empty, because the sidecar folder answered. With both refused,
    // only the sidecar's failure is logged. "loose.png" has no note, so no folder is tried.
    std::set<std::string> fail;
    std::vector<std::string> revealed;
    std::vector<std::string> opened;
    std::vector<std::string> log;
  } cases[] = {
      {"note", "note-menu", "Reveal in File Manager", Target(note), {}, {note}, {}, {}},
      {"folder", "folder-menu", "Reveal in File Manager", Target("Talks"), {}, {"Talks"}, {}, {}},
      {"frame", "reel-frame-menu", "Reveal in File Manager", Target(frame), {}, {frame}, {}, {}},
      {"empty target", "note-menu", "Reveal in File Manager", Target(""), {}, {}, {}, {}},
      {"reveal fails", "note-menu", "Reveal in File Manager", Target(note), {note}, {note}, {},
       {"reveal in file manager: Talks/Jour fixe.md is not there any more"}},
      {"open frame", "reel-frame-menu", "Open in Image Viewer", Target(frame), {}, {}, {frame}, {}},
      {"open fails", "reel-frame-menu", "Open in Image Viewer", Target(frame), {frame}, {}, {frame},
       {"open in image viewer: no viewer"}},
      {"slides of a note", "reel-menu", "Reveal Slides in File Manager", Target(note), {},
       {"Talks/Jour fixe.assets/reel"}, {}, {}},
      {"slides of a frame's note", "reel-frame-menu", "Reveal Slides in File Manager", Target(frame), {},
       {"Talks/Jour fixe.assets/reel"}, {}, {}},
      {"no reel folder: the sidecar", "reel-menu", "Reveal Slides in File Manager", Target(note),
       {"Talks/Jour fixe.assets/reel"}, {"Talks/Jour fixe.assets/reel", "Talks/Jour fixe.assets"}, {}, {}},
      {"neither folder", "reel-menu", "Reveal Slides in File Manager", Target(note),
       {"Talks/Jour fixe.assets/reel", "Talks/Jour fixe.assets"},
       {"Talks/Jour fixe.assets/reel", "Talks/Jour fixe.assets"}, {},
       {"reveal slides: Talks/Jour fixe.assets is not there any more"}},
      {"frame outside a sidecar", "reel-frame-menu", "Reveal Slides in File Manager", Target("loose.png"), {},
       {}, {}, {}},
  };
  // Messages collect in the shell across the cases, so this holds the total after the previous
  // one.
  size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    revealed_.clear();
    opened_.clear();
    fail_ = c.fail;
    // Drops lines left from before, so the comparison below sees this case alone.
    TakeLines();
    Choose(c.menu, c.label, c.target);
    EXPECT_EQ(revealed_, c.revealed);
    EXPECT_EQ(opened_, c.opened);
    EXPECT_EQ(TakeLines(), c.log);
    // What failed is shown, not only logged.
    auto told = shell_.messages();
    // One dialog for each logged failure, and no dialog where nothing was logged.
    EXPECT_EQ(told.size(), shown + c.log.size());
    if (!c.log.empty() && !told.empty()) {
      // The dialog shows the error without the log's prefix: "open in image viewer: no viewer"
      // must appear as "no viewer". The cut is made after the first ": ".
      EXPECT_EQ(told.back().title, c.log.back().substr(c.log.back().find(": ") + 2));
    }
    shown = told.size();
  }
  // Revealing and opening act on files directly and send the page nothing.
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(MenusTest, ContextMenuLayouts) {
  app::RegisterContextMenus(shell_, Files());
  // An empty string stands for a separator. The order within each list counts; the order of the
  // menus does not, as each is looked up by its id.
  std::map<std::string, std::vector<std::string>> want = {
      {"note-menu", {"Reveal in File Manager", "", "Move to Project…", "Rename…", "Delete…"}},
      {"folder-menu", {"Reveal in File Manager", "", "Edit Project…", "", "Delete Folder…"}},
      {"reel-frame-menu",
       {"Reveal in File Manager", "Open in Image Viewer", "", "Delete Frame…", "", "Reveal Slides in File Manager",
        "Delete All Captured Slides…", "Delete All Transcripts…"}},
      {"reel-menu",
       {"Reveal Slides in File Manager", "", "Delete All Captured Slides…", "Delete All Transcripts…"}},
  };
  for (const auto& [id, labels] : want) {
    std::vector<std::string> got;
    for (const auto& item : shell_.context_menu(id)) got.push_back(item.label);
    EXPECT_EQ(got, labels) << id;
  }
}

// Sets the four fields that the tray view is made from and leaves the rest at their defaults.
share::ShareState State(bool active, bool picked, bool paused, std::string title) {
  share::ShareState s;
  s.active = active;
  s.picked = picked;
  s.paused = paused;
  s.note_title = std::move(title);
  return s;
}

TEST_F(MenusTest, TrayRendersTheShareState) {
  // "active, nothing picked" has a title, yet expects the idle texts: a title alone does not make
  // the share count as recording.
  struct Case {
    const char* name;
    share::ShareState state;
    app::TrayView want;
  } cases[] = {
      {"not active", State(false, false, false, ""),
       {"idle", "Not sharing", "Share a window to start", "Pause Slide Capture", false}},
      {"active, nothing picked", State(true, false, false, "Standup"),
       {"idle", "Not sharing", "Share a window to start", "Pause Slide Capture", false}},
      {"recording", State(true, true, false, "Standup"),
       {"recording", "Recording into", "Standup", "Pause Slide Capture", true}},
      {"paused", State(true, true, true, "Standup"),
       {"paused", "Paused — recording into", "Standup", "Resume Slide Capture", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = app::TrayViewOf(c.state);
    // Compared field by field, which also shows which one differs.
    EXPECT_EQ(v.icon, c.want.icon);
    EXPECT_EQ(v.heading, c.want.heading);
    EXPECT_EQ(v.detail, c.want.detail);
    EXPECT_EQ(v.pause_label, c.want.pause_label);
    EXPECT_EQ(v.controls, c.want.controls);
  }
}

TEST_F(MenusTest, TrayItemActsOnTheShareAndFollowsRefreshes) {
  // The callbacks below read this by reference, so a change to it is what the tray sees at its
  // next question.
  share::ShareState now = State(false, false, false, "");
  std::vector<std::string> calls;
  // Starts as a success and is set to a failure further down, to see the capture error logged.
  Result<> capture_result;
  app::TrayShare share{
      .state = [&] { return now; },
      .capture = [&]() -> Result<> { calls.push_back("capture"); return capture_result; },
      .pause = [&]() -> Result<> { calls.push_back("pause"); return Fail("no share"); },
      .resume = [&]() -> Result<> { calls.push_back("resume"); return {}; },
      .stop = [&] { calls.push_back("stop"); },
  };
  // Registering renders once by itself, so the first model is there before any refresh.
  auto refresh = app::RegisterSystemTray(shell_, share);
  ASSERT_EQ(shell_.trays().size(), 1u);
  auto labels = [](const shell::TrayModel& m) {
    std::vector<std::string> out;
    // Marks disabled items, so one list checks text, order and enabled state together. A separator
    // is expected as plain "", since a default item counts as enabled.
    for (const auto& i : m.items) out.push_back(i.label + (i.enabled ? "" : " (off)"));
    return out;
  };
  EXPECT_EQ(shell_.trays()[0].icon, "idle");
  EXPECT_EQ(labels(shell_.trays()[0]),
            (std::vector<std::string>{"Not sharing (off)", "Share a window to start (off)", "",
                                      "Capture Now (off)", "Pause Slide Capture (off)", "",
                                      "Stop Sharing (off)", "Open Pellinor"}));

  // Changing the state draws nothing by itself; it takes the refresh to produce the second model.
  now = State(true, true, true, "Standup");
  refresh();
  ASSERT_EQ(shell_.trays().size(), 2u);
  // A copy of the model as drawn while paused. The clicks below all come from it, even after the
  // state has moved on.
  auto shown = shell_.trays()[1];
  EXPECT_EQ(shown.icon, "paused");
  EXPECT_EQ(labels(shown), (std::vector<std::string>{"Paused — recording into (off)", "Standup (off)", "",
                                                     "Capture Now", "Resume Slide Capture", "",
                                                     "Stop Sharing", "Open Pellinor"}));
  auto run = [&](const std::string& label) {
    // Runs the first item with the label and leaves; the failure below is reached only when none
    // matches.
    for (const auto& i : shown.items)
      if (i.label == label) return i.action("");
    ADD_FAILURE() << "no item " << label;
  };
  TakeLines();
  run("Resume Slide Capture");  // paused now: resumes
  // No refresh follows on purpose: the item still reads "Resume Slide Capture", but its action
  // asks for the state and must pause.
  now.paused = false;
  run("Resume Slide Capture");  // the same item once the share runs again: pauses
  capture_result = Fail("nothing shared");
  run("Capture Now");
  run("Stop Sharing");
  run("Open Pellinor");
  // The two clicks on one item gave "resume" and then "pause". "Open Pellinor" is absent because
  // it goes to the shell, not to the share.
  EXPECT_EQ(calls, (std::vector<std::string>{"resume", "pause", "capture", "stop"}));
  // The stubbed pause always fails and capture was set to fail, so each leaves one line. Resume
  // succeeded and leaves none.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"tray auto-capture: no share", "tray capture: nothing shared"}));
  // Opening both shows the window and focuses it, once each.
  EXPECT_EQ(shell_.shown(), 1);
  EXPECT_EQ(shell_.focused(), 1);
}

TEST_F(MenusTest, WithoutATrayTheRefreshDoesNothing) {
  // The headless shell's answer: no item to show.
  class NoTray : public shell::FakeShell {
   public:
    bool ShowTray(shell::TrayModel) override {
      // Counts the attempts, so the test can tell a refresh that does nothing from one that tries
      // again and fails.
      asked++;
      return false;
    }
    int asked = 0;
  } shell;
  int states = 0;
  // The other share functions stay empty, which is fine here because no item is ever chosen.
  auto refresh = app::RegisterSystemTray(shell, {.state = [&] {
                                                   states++;
                                                   return share::ShareState{};
                                                 }});
  refresh();
  refresh();
  // The single attempt and the single reading of the state both come from registering; the two
  // refreshes add nothing to either count.
  EXPECT_EQ(shell.asked, 1);
  EXPECT_EQ(states, 1);
}

}  // namespace

// The texts the user reads about the program and its parts speak of this
// platform, and a "Help ▸ X" in them names an item the Help menu has.
TEST_F(MenusTest, UserTextsUseThisPlatformsWordsAndNameHelpItemsThatExist) {
  // Each text is paired with a name for where it came from, used only in the failure messages.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"terms", std::string(services::TermsOfUse())}};
  for (const auto& c : services::CreditsService().List())
    texts.push_back({"credit " + c.name, c.role + " | " + c.holder + " | " + c.note});
  for (const auto& p : services::Probes())
    texts.push_back({"probe " + p.id, p.title + " | " + p.question});
  transcript::Build speech{.speakers = 2};
  texts.push_back({"transcript attribution", transcript::BuildTranscript(speech).attribution});

  std::set<std::string> items;
  // Empty dependencies are enough, because the labels are read and no item is run.
  for (const auto& menu : app::HelpMenu(shell_, {}))
    for (const auto& item : menu.items) items.insert(item.label.substr(0, item.label.rfind("…")));
  size_t named = 0;
  for (const auto& [where, text] : texts) {
    // A plain, case-sensitive search that also matches inside longer words.
    for (const char* word :
         {"Core ML", "MLX", "Screen Recording", "this Mac", "Finder", "⌘", "Neural Engine"})
      EXPECT_EQ(text.find(word), std::string::npos) << where << " says " << word << ": " << text;
    const std::string mark = "Help ▸ ";
    // Moves on by one byte after each match, so a text with several marks has every one of them
    // visited.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      std::string rest = text.substr(at + mark.size());
      bool found = false;
      for (const auto& item : items) found = found || rest.starts_with(item);
      EXPECT_TRUE(found) << where << " names a Help item the menu lacks: " << rest.substr(0, 40);
      named++;
    }
  }
  // A lower bound on the marks found, so the test fails if the texts stop using this wording and
  // the loop above has nothing to visit.
  EXPECT_GE(named, 3u);  // the terms and the two language models
}
