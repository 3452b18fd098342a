// The shell without a display: events go to the page's stream, interface work
// runs in order on one thread of its own, dialogs answer that no window is open.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/events.h"
#include "shell/shell.h"

namespace pellinor::shell {

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(EventHub& hub);
  ~HeadlessShell() override;

  bool Emit(std::string_view name, const Json& payload, std::string_view payload_type = {}) override;
  void RunOnUiThread(std::function<void()> fn) override;
  void RunOnUiThreadAndWait(std::function<void()> fn) override;
  Result<std::string> ShowMessage(const MessageDialog& dialog) override;
  Result<std::string> PickFolder(const FolderPicker& picker) override;
  Result<> Open(std::string_view path_or_url) override;
  Result<> Reveal(std::string_view path, bool select) override;
  Result<> CopyText(std::string_view text) override;
  std::vector<Screen> Screens() override { return {}; }
  bool HasWindow() const override { return false; }
  // The page shows it: sent as the update-window event.
  void ShowUpdateWindow(const UpdateWindow& w) override;
  void ShowWindow() override {}
  void FocusWindow() override {}
  void Quit() override;

  // Blocks until Quit is called.
  void WaitForQuit();

 private:
  EventHub& hub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool quit_ = false;
  std::thread::id ui_thread_id_;
  std::thread ui_thread_;
};

}  // namespace pellinor::shell
