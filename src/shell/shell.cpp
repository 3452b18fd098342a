/*
 * Runs work on the interface thread and waits for it, and builds the update window's payload.
 */
#include "shell/shell.h"

#include <future>

namespace pellinor::shell {

void Shell::RunAndWait(std::thread::id ui_thread, std::function<void()> fn) {
  if (std::this_thread::get_id() == ui_thread) {
    fn();
    return;
  }
  std::promise<void> done;
  // fn and done are captured by reference; the wait below keeps them alive.
  RunOnUiThread([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

Json UpdateWindowJson(const UpdateWindow& w) {
  return {{"state", w.state},
          {"title", w.title},
          {"message", w.message},
          {"progress", w.progress},
          {"canQuit", w.can_quit}};
}

}  // namespace pellinor::shell
