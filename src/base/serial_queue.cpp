#include "base/serial_queue.h"

namespace pellinor {

bool SerialQueue::Push(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    if (draining_) return true;
    draining_ = true;
  }
  // Refused only when Close came in between, which dropped the job already.
  return tasks_.Start([this] { Drain(); });
}

void SerialQueue::Drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (closed_ || jobs_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void SerialQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    jobs_.clear();
  }
  tasks_.Close();
}

}  // namespace pellinor
