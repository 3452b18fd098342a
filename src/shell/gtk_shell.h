// The window shell on GTK 3 + WebKitGTK 4.1: one GtkApplication (a second start
// raises the first window), one window whose web view shows the page served by
// the loopback transport. GTK is touched only on the GTK thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/events.h"
#include "shell/shell.h"

namespace pellinor::shell {

// The application id that makes the window program unique per user session.
inline constexpr char kAppId[] = "org.pellinor.Pellinor";

class GtkShell : public Shell {
 public:
  struct Options {
    std::string app_id = kAppId;
    std::string title = "Pellinor";
    std::string url;  // the page, with its token
    std::string origin;
    // Runs on the GTK thread once the window exists (the run loop's start hook).
    std::function<void()> on_started;
    // Runs on the GTK thread when the application quits, before it returns.
    std::function<void()> on_shutdown;
    // When set, a PNG of the web view is saved there after the page loaded,
    // then the program quits (smoke tests).
    std::filesystem::path snapshot;
  };

  GtkShell(EventHub& hub, Options options);
  ~GtkShell() override;

  // Runs the GTK main loop; returns the process exit status.
  int Run();

  bool Emit(std::string_view name, const Json& payload, std::string_view payload_type = {}) override;
  void RunOnUiThread(std::function<void()> fn) override;
  void RunOnUiThreadAndWait(std::function<void()> fn) override;
  Result<std::string> ShowMessage(const MessageDialog& dialog) override;
  Result<std::string> PickFolder(const FolderPicker& picker) override;
  Result<> Open(std::string_view path_or_url) override;
  Result<> Reveal(std::string_view path, bool select) override;
  Result<> CopyText(std::string_view text) override;
  std::vector<Screen> Screens() override;
  void SetAppMenu(std::vector<Submenu> menus) override;
  void RegisterContextMenu(std::string id, std::vector<MenuItem> items) override;
  bool ShowTray(TrayModel model) override;
  void ShowUpdateWindow(const UpdateWindow& w) override;
  void ShowWindow() override;
  void FocusWindow() override;
  void Quit() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// True when a display is available to open a window on.
bool HaveDisplay();

// Asks the window program already running in this session to show its window
// (GApplication activation over the session bus). False when none answers.
bool RaiseRunningWindow(const std::string& app_id = kAppId);

}  // namespace pellinor::shell
