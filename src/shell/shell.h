// shell: the window shell layer. The services reach the window only through the
// Shell interface (events to the page, dialogs, open/reveal, clipboard, screens,
// the interface thread); GtkShell implements it with GTK 3 + WebKitGTK, FakeShell
// records calls for tests. Also here: the bridge (bound methods by FNV-1a id), the
// event hub, and the loopback transport that serves the page.
// Depends on base only; nothing in this folder knows a service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pellinor::shell {

struct MessageDialog {
  enum class Kind { kInfo, kWarning, kError, kQuestion };
  Kind kind = Kind::kInfo;
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in display order; empty means one "OK"
  std::string default_button;
  std::string cancel_button;
};

struct FolderPicker {
  std::string title;
  bool can_create_folders = true;
};

struct Screen {
  std::string name;
  bool primary = false;
  int x = 0, y = 0, width = 0, height = 0;  // bounds in logical pixels
  int pixel_width = 0, pixel_height = 0;
  double scale = 1;
};

// A native menu as plain data; the shell renders it on its interface thread.
// A context menu's action receives the text of the element it was opened on
// (its --custom-contextmenu-data); other actions receive "".
struct MenuItem {
  std::string label;  // empty: a separator
  bool enabled = true;
  std::function<void(const std::string& data)> action;
  bool separator() const { return label.empty(); }
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

// The status-bar item as it should look now.
struct TrayModel {
  std::string icon;  // "idle", "recording" or "paused"
  std::vector<MenuItem> items;
};

// The software-update window as it should look now: the window shows it as a
// dialog of its own, a shell without a display hands it to the page.
struct UpdateWindow {
  std::string state;  // "checking", "current", "downloading", "ready", "failed" or "off"
  std::string title;
  std::string message;
  double progress = -1;  // 0 to 1 while downloading a release of known size
  bool can_quit = false;  // a staged update finishes installing once the program quits
};

// The page's copy of the update window: its payload.
Json UpdateWindowJson(const UpdateWindow& w);

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a custom event to the page. payload_type names the C++ record for
  // events registered with a type; a mismatch cancels the event (returns false).
  virtual bool Emit(std::string_view name, const Json& payload, std::string_view payload_type = {}) = 0;

  // Runs fn on the interface thread; the Wait form blocks until it ran. Calling
  // the Wait form from the interface thread runs fn at once.
  virtual void RunOnUiThread(std::function<void()> fn) = 0;
  virtual void RunOnUiThreadAndWait(std::function<void()> fn) = 0;

  // The label of the button pressed (the cancel button when dismissed).
  virtual Result<std::string> ShowMessage(const MessageDialog& dialog) = 0;
  // The chosen folder, or "" when the user cancelled.
  virtual Result<std::string> PickFolder(const FolderPicker& picker) = 0;

  // Opens a file path or a URL in its default application.
  virtual Result<> Open(std::string_view path_or_url) = 0;
  // Shows the item in the file manager; select=false opens the folder itself.
  virtual Result<> Reveal(std::string_view path, bool select) = 0;
  virtual Result<> CopyText(std::string_view text) = 0;
  virtual std::vector<Screen> Screens() = 0;
  // False without a display: the page is then in a browser, which opens links itself.
  virtual bool HasWindow() const { return true; }

  // Menus. A shell without a display keeps none: the page is then in a
  // browser, which has its own.
  // The standard application, edit, view and window menus, then these.
  virtual void SetAppMenu(std::vector<Submenu> menus) { (void)menus; }
  // Opened by the page on an element whose --custom-contextmenu is id.
  virtual void RegisterContextMenu(std::string id, std::vector<MenuItem> items) {
    (void)id;
    (void)items;
  }
  // Shows the status-bar item, or brings the one shown up to date; the icon
  // is swapped only when its name changes. False when there is none.
  virtual bool ShowTray(TrayModel model) {
    (void)model;
    return false;
  }

  // Opens the software-update window, or brings the one shown up to date.
  virtual void ShowUpdateWindow(const UpdateWindow& w) { (void)w; }

  virtual void ShowWindow() = 0;
  virtual void FocusWindow() = 0;
  virtual void Quit() = 0;

 protected:
  // The Wait form for a shell whose interface thread is a thread of its own:
  // runs fn at once on ui_thread, else queues it with RunOnUiThread and blocks.
  void RunAndWait(std::thread::id ui_thread, std::function<void()> fn);
};

}  // namespace pellinor::shell
