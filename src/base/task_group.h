// Background tasks a service starts and must outlive: each runs on a thread of
// its own; Close refuses new tasks and waits for every one, so a service can
// stop without a task still touching it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pellinor {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread and returns true. Once the group is closed only
  // its own tasks may start more (their work is part of what Close waits
  // for); anyone else is refused, and fn is dropped without running. Threads
  // of tasks that have ended are reaped here, so a long-lived service does
  // not pile them up.
  bool Start(std::function<void()> fn);
  // Waits for every task started before the call. Must not run on one of them.
  void JoinAll();
  // Refuses tasks from outside the group from now on, then waits until no
  // task is left, including those that tasks start meanwhile. Must not run on
  // one of them.
  void Close();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by mu_
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace pellinor
