// Jobs that must run one after another, in the order they were pushed, without
// a thread of their own: a task of a TaskGroup drains the queue while jobs wait
// and ends when none is left, so an idle queue holds no thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "base/task_group.h"

namespace pellinor {

class SerialQueue {
 public:
  SerialQueue() = default;
  // Close.
  ~SerialQueue() { Close(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues job behind the jobs before it and returns true; once closed, job is
  // dropped without running and the answer is false.
  bool Push(std::function<void()> job);
  // Drops the jobs that have not started and waits for the running one. Must
  // not run on one of the queue's jobs.
  void Close();

 private:
  void Drain();

  // mu_ guards the fields below; jobs run with it released.
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;  // a drain task is running or about to start
  bool closed_ = false;
  TaskGroup tasks_;  // last: its task runs over the fields above
};

}  // namespace pellinor
