/*
 * Runs queued work in order on one worker thread, fed through queue_ under mu_ and cv_. The same
 * mutex and condition variable carry the quit signal to WaitForQuit. Quit only releases that
 * waiter; the worker goes on until the destructor sets stop_ and joins it.
 */
#include "shell/headless_shell.h"

#include "contract/events.h"
#include "shell/desktop.h"

namespace pellinor::shell {

HeadlessShell::HeadlessShell(EventHub& hub) : hub_(hub) {
  ui_thread_ = std::thread([this] {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Empty here means stop_ is set, so work queued before destruction still runs before the
        // thread ends.
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Called with mu_ released, so fn can itself queue work.
      fn();
    }
  });
  ui_thread_id_ = ui_thread_.get_id();
}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ui_thread_.join();
}

bool HeadlessShell::Emit(std::string_view name, const Json& payload, std::string_view payload_type) {
  return hub_.Emit(name, payload, payload_type);
}

void HeadlessShell::RunOnUiThread(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // The worker and WaitForQuit share cv_, so waking just one could pick the wrong waiter.
  cv_.notify_all();
}

void HeadlessShell::RunOnUiThreadAndWait(std::function<void()> fn) {
  RunAndWait(ui_thread_id_, std::move(fn));
}

Result<std::string> HeadlessShell::ShowMessage(const MessageDialog& dialog) {
  // Nobody can answer: the safe answer is the cancel button when there is one.
  if (!dialog.cancel_button.empty()) return dialog.cancel_button;
  // Without a cancel button the last one answers: "Save", "Discard" gives "Discard".
  if (!dialog.buttons.empty()) return dialog.buttons.back();
  return std::string("OK");
}

Result<std::string> HeadlessShell::PickFolder(const FolderPicker&) {
  return Fail("no window is open to choose a folder in");
}

Result<> HeadlessShell::Open(std::string_view path_or_url) { return OpenWithDefaultApp(path_or_url); }

Result<> HeadlessShell::Reveal(std::string_view path, bool select) {
  return RevealInFileManager(path, select);
}

Result<> HeadlessShell::CopyText(std::string_view) {
  return Fail("no window is open to copy from");
}

void HeadlessShell::ShowUpdateWindow(const UpdateWindow& w) {
  hub_.Emit(contract::events::kUpdateWindow, UpdateWindowJson(w),
            contract::events::kUpdateWindowType);
}

void HeadlessShell::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::WaitForQuit() {
  std::unique_lock lock(mu_);
  // quit_ is never reset, so a Quit made before this call is not lost.
  cv_.wait(lock, [&] { return quit_; });
}

}  // namespace pellinor::shell
