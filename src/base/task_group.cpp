#include "base/task_group.h"

#include <vector>

namespace pellinor {

namespace {
// The group whose task runs on this thread, so a closed group still lets its
// own tasks hand work on.
thread_local const TaskGroup* running_in = nullptr;
}  // namespace

bool TaskGroup::Start(std::function<void()> fn) {
  std::vector<std::thread> finished;
  std::lock_guard lock(mu_);
  if (closed_ && running_in != this) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      finished.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<bool>(false);
  tasks_.push_back({std::thread([this, done, fn = std::move(fn)] {
                      running_in = this;
                      fn();
                      std::lock_guard l(mu_);
                      *done = true;
                    }),
                    done});
  // A finished task only has its last lock release left to do.
  for (auto& t : finished) t.join();
  return true;
}

void TaskGroup::JoinAll() {
  std::list<Task> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(tasks_);
  }
  for (auto& t : taken)
    if (t.thread.joinable()) t.thread.join();
}

void TaskGroup::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      taken.swap(tasks_);
    }
    for (auto& t : taken)
      if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace pellinor
