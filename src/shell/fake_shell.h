// A Shell for tests: records every call and answers from scripted values.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "shell/shell.h"

namespace pellinor::shell {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  bool Emit(std::string_view name, const Json& payload, std::string_view = {}) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    return !cancel_events_;
  }
  void RunOnUiThread(std::function<void()> fn) override { fn(); }
  void RunOnUiThreadAndWait(std::function<void()> fn) override { fn(); }
  Result<std::string> ShowMessage(const MessageDialog& d) override {
    std::lock_guard lock(mu_);
    messages_.push_back(d);
    return message_answer_;
  }
  Result<std::string> PickFolder(const FolderPicker& p) override {
    std::lock_guard lock(mu_);
    pickers_.push_back(p);
    return folder_answer_;
  }
  Result<> Open(std::string_view what) override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(what);
    return open_result_;
  }
  Result<> Reveal(std::string_view path, bool select) override {
    std::lock_guard lock(mu_);
    revealed_.push_back({std::string(path), select});
    return reveal_result_;
  }
  Result<> CopyText(std::string_view text) override {
    std::lock_guard lock(mu_);
    clipboard_ = text;
    return {};
  }
  std::vector<Screen> Screens() override {
    std::lock_guard lock(mu_);
    return screens_;
  }
  bool HasWindow() const override { return has_window_; }
  void ShowUpdateWindow(const UpdateWindow& w) override {
    std::lock_guard lock(mu_);
    update_windows_.push_back(w);
  }
  void SetAppMenu(std::vector<Submenu> menus) override {
    std::lock_guard lock(mu_);
    app_menu_ = std::move(menus);
  }
  void RegisterContextMenu(std::string id, std::vector<MenuItem> items) override {
    std::lock_guard lock(mu_);
    context_menus_[std::move(id)] = std::move(items);
  }
  bool ShowTray(TrayModel model) override {
    std::lock_guard lock(mu_);
    trays_.push_back(std::move(model));
    return true;
  }
  void ShowWindow() override { shown_++; }
  void FocusWindow() override { focused_++; }
  void Quit() override { quit_++; }

  // Scripted answers.
  void set_message_answer(Result<std::string> r) { std::lock_guard l(mu_); message_answer_ = std::move(r); }
  void set_folder_answer(Result<std::string> r) { std::lock_guard l(mu_); folder_answer_ = std::move(r); }
  void set_open_result(Result<> r) { std::lock_guard l(mu_); open_result_ = std::move(r); }
  void set_reveal_result(Result<> r) { std::lock_guard l(mu_); reveal_result_ = std::move(r); }
  void set_screens(std::vector<Screen> s) { std::lock_guard l(mu_); screens_ = std::move(s); }
  void set_cancel_events(bool c) { std::lock_guard l(mu_); cancel_events_ = c; }
  void set_has_window(bool w) { has_window_ = w; }

  // Recorded calls (copies, safe to read while other threads emit).
  std::vector<Event> events() const { std::lock_guard l(mu_); return events_; }
  std::vector<Event> events_named(std::string_view name) const {
    std::lock_guard l(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<MessageDialog> messages() const { std::lock_guard l(mu_); return messages_; }
  std::vector<UpdateWindow> update_windows() const { std::lock_guard l(mu_); return update_windows_; }
  std::vector<FolderPicker> pickers() const { std::lock_guard l(mu_); return pickers_; }
  std::vector<std::string> opened() const { std::lock_guard l(mu_); return opened_; }
  std::vector<std::pair<std::string, bool>> revealed() const { std::lock_guard l(mu_); return revealed_; }
  std::string clipboard() const { std::lock_guard l(mu_); return clipboard_; }
  std::vector<Submenu> app_menu() const { std::lock_guard l(mu_); return app_menu_; }
  // The items of a registered context menu; empty when none has that id.
  std::vector<MenuItem> context_menu(const std::string& id) const {
    std::lock_guard l(mu_);
    auto it = context_menus_.find(id);
    return it == context_menus_.end() ? std::vector<MenuItem>{} : it->second;
  }
  size_t context_menu_count() const { std::lock_guard l(mu_); return context_menus_.size(); }
  // Every state the status-bar item was given, in order.
  std::vector<TrayModel> trays() const { std::lock_guard l(mu_); return trays_; }
  int shown() const { return shown_; }
  int focused() const { return focused_; }
  int quit_count() const { return quit_; }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<MessageDialog> messages_;
  std::vector<UpdateWindow> update_windows_;
  std::vector<FolderPicker> pickers_;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, bool>> revealed_;
  std::string clipboard_;
  std::vector<Submenu> app_menu_;
  std::map<std::string, std::vector<MenuItem>> context_menus_;
  std::vector<TrayModel> trays_;
  std::vector<Screen> screens_;
  Result<std::string> message_answer_ = std::string("OK");
  Result<std::string> folder_answer_ = std::string();
  Result<> open_result_;
  Result<> reveal_result_;
  bool cancel_events_ = false;
  std::atomic<bool> has_window_{true};
  std::atomic<int> shown_{0}, focused_{0}, quit_{0};
};

}  // namespace pellinor::shell
