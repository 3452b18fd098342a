// The program's native menus as plain data: the Help menu, the context menus
// the page attaches to notes, folders and the reel, and the status-bar item
// that shows and controls the share. The shell renders them; the actions here
// emit events for the page or act on files and the share directly, and log
// their failures (no dialogs).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "share/share.h"
#include "shell/shell.h"

namespace pellinor::services {
class ShareService;
class VaultService;
}  // namespace pellinor::services

namespace pellinor::app {

// A context menu's target: "p" and the hex digits (either case) of a
// vault-relative path's UTF-8 bytes, surrounding white space ignored. Anything
// unreadable is logged and gives "".
std::string MenuTarget(std::string_view target);

// One item of the program's menus. The window's native menus and the page's
// own menus (drawn when no window is around it) are both made from these, so
// they cannot drift. run gets the element's target ("" outside context menus);
// a failure is for the user to read; a non-empty answer is a link that the
// page opens itself because no window can.
struct MenuEntry {
  std::string label;  // empty: a separator
  std::function<Result<std::string>(const std::string& data)> run;
  bool separator() const { return label.empty(); }
};
using MenuEntries = std::vector<MenuEntry>;

// Every menu by id: "help" for the Help menu, then the four context menus.
using MenuTable = std::vector<std::pair<std::string, MenuEntries>>;

// What the Help menu needs beyond emitting events.
struct HelpDeps {
  std::function<void()> check_for_updates;                 // runs the check on a task of its own
  std::function<Result<>(const std::string&)> open_url;    // the default browser
  std::string feedback_url;
};
MenuEntries HelpEntries(shell::Shell& shell, HelpDeps deps);

// The file operations of the context menus, on vault-relative paths.
struct MenuFiles {
  std::function<Result<>(const std::string&)> reveal;
  std::function<Result<>(const std::string&)> open_capture;
};
MenuFiles MenuFilesOf(std::shared_ptr<services::VaultService> vault);

// Reveals a note's reel folder, else its sidecar folder; "" does nothing.
Result<> RevealSlides(const MenuFiles& files, const std::string& note);

std::vector<std::pair<std::string, MenuEntries>> ContextEntries(shell::Shell& shell, MenuFiles files);

MenuTable MakeMenus(shell::Shell& shell, HelpDeps help, MenuFiles files);

// The native form of items: a failure is shown in a message dialog.
std::vector<shell::MenuItem> NativeItems(shell::Shell& shell, const MenuEntries& entries);
std::vector<shell::Submenu> HelpMenu(shell::Shell& shell, HelpDeps deps);
std::vector<std::pair<std::string, std::vector<shell::MenuItem>>> ContextMenus(shell::Shell& shell,
                                                                               MenuFiles files);
void RegisterContextMenus(shell::Shell& shell, MenuFiles files);
// The application menu and the context menus of the window.
void InstallNativeMenus(shell::Shell& shell, const MenuTable& table);

// The menus for the page: it draws them itself when no window is around it
// and runs an item here, where the native menu would run it.
class MenuService {
 public:
  MenuService(shell::Shell& shell, MenuTable table) : shell_(shell), table_(std::move(table)) {}
  const MenuTable& table() const { return table_; }
  // {"window": bool, "menus": {id: [{"label": text}, ...]}}; a separator has label "".
  Json Menus();
  // Runs the labelled item of a menu on the target; its link or its failure.
  Result<std::string> Choose(std::string menu, std::string label, std::string data);

 private:
  shell::Shell& shell_;
  const MenuTable table_;
};

// How the status-bar item shows a share state.
struct TrayView {
  std::string icon;  // "idle", "recording", "paused"
  std::string heading;
  std::string detail;
  std::string pause_label;
  bool controls = false;  // capture, pause and stop enabled
};
TrayView TrayViewOf(const share::ShareState& s);

// The share operations the status-bar item calls.
struct TrayShare {
  std::function<share::ShareState()> state;
  std::function<Result<>()> capture;
  std::function<Result<>()> pause;
  std::function<Result<>()> resume;
  std::function<void()> stop;
};
TrayShare TrayShareOf(std::shared_ptr<services::ShareService> share);

// The status-bar item's state. Render may run on any task; the shell moves
// the drawing onto its interface thread.
class TrayUI {
 public:
  TrayUI(shell::Shell& shell, TrayShare share) : shell_(shell), share_(std::move(share)) {}
  // Shows the item with the state view; false when the shell has no item.
  bool Render(const share::ShareState& s);
  std::string icon_state() const;

 private:
  shell::Shell& shell_;
  TrayShare share_;
  mutable std::mutex mu_;
  std::string icon_state_;  // guarded by mu_
};

// The refresh function, installed once the item exists and called after
// every share-state change from whichever task made it.
class TrayRefresh {
 public:
  void Set(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void operator()() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (fn) fn();
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;  // guarded by mu_
};

// Builds the item, renders it once and returns the refresh function (a no-op
// when the shell shows no item).
std::function<void()> RegisterSystemTray(shell::Shell& shell, TrayShare share);

}  // namespace pellinor::app
