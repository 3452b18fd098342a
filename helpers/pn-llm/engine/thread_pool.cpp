#include "engine/thread_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <climits>

namespace pellinor::pnllm::engine {

void SetFastFloatMode() { _mm_setcsr(_mm_getcsr() | 0x8040); }

namespace {

void Futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// Pauses a thread spins between steps before it sleeps (about 100 us): a few
// times the usual wait (a serial step, the last ranges of a loop), so that on
// a quiet machine nobody sleeps, since waking a sleeper is a system call on
// the path of the thread that finishes the step; a longer wait means a thread
// holding work was descheduled, and sleeping then frees this core for it.
constexpr int kStepSpin = 5000;

// Pauses the workers leave the caller to claim a serial step (about 40 us):
// on the caller, the vectors the serial steps read and write stay in one
// core's caches, which measured a quarter less time in them; past that, the
// caller is taken to be descheduled and whoever claims first runs the step.
constexpr int kCallerHeadStart = 2000;

}  // namespace

Steps::Step& Steps::Next() {
  if (used_ == steps_.size()) steps_.emplace_back();
  return steps_[used_++];
}

void Steps::For(int64_t n, int64_t grain, Body body) {
  if (n <= 0) return;
  Step& s = Next();
  s.n = n;
  s.grain = std::max<int64_t>(1, grain);
  s.body = std::move(body);
  s.serial.clear();
}

void Steps::One(std::function<void()> fn) {
  if (used_ > 0 && !steps_[used_ - 1].serial.empty()) {
    steps_[used_ - 1].serial.push_back(std::move(fn));
    return;
  }
  Step& s = Next();
  s.n = 1;
  s.grain = 1;
  s.body = nullptr;
  s.serial.clear();
  s.serial.push_back(std::move(fn));
}

void Steps::Clear() { used_ = 0; }

ThreadPool::ThreadPool(int threads) {
  if (threads <= 0) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    threads = n > 0 ? static_cast<int>(n) : 1;
  }
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::RunChunks(Job& job) {
  for (;;) {
    int64_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
    if (begin >= job.n) return;
    int64_t end = std::min(job.n, begin + job.grain);
    (*job.fn)(begin, end);
    job.done.fetch_add(end - begin, std::memory_order_acq_rel);
  }
}

void ThreadPool::WorkerLoop() {
  SetFastFloatMode();
  uint64_t seen = 0;
  for (;;) {
    // Spin for a while before sleeping: during decoding the next loop
    // follows within microseconds.
    uint64_t gen = generation_.load();
    for (int spin = 0; gen == seen && spin < 20000; ++spin) {
      _mm_pause();
      gen = generation_.load();
    }
    if (gen == seen) {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return generation_.load() != seen; });
      gen = generation_.load();
    }
    seen = gen;
    if (stop_.load()) return;
    // Announce before looking at the job, so the caller keeps it alive until
    // this worker has let go of it.
    in_job_.fetch_add(1);
    if (Job* job = job_.load()) {
      if (job->steps != nullptr) {
        RunSteps(*job, false);
      } else {
        RunChunks(*job);
      }
    }
    in_job_.fetch_sub(1);
  }
}

void ThreadPool::ParallelFor(int64_t n, int64_t grain,
                             const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  if (workers_.empty() || n <= grain) {
    fn(0, n);
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  job.grain = grain;
  job_.store(&job);
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  RunChunks(job);
  for (int spin = 0; job.done.load(std::memory_order_acquire) < n; ++spin) {
    if (spin < 100000) {
      _mm_pause();
    } else {
      sched_yield();
    }
  }
  job_.store(nullptr);
  while (in_job_.load() != 0) _mm_pause();
}

void ThreadPool::Run(Steps& steps) {
  const size_t count = steps.used_;
  if (count == 0) return;
  if (workers_.empty()) {
    for (size_t i = 0; i < count; ++i) {
      Steps::Step& s = steps.steps_[i];
      if (s.serial.empty()) {
        s.body(0, s.n);
      } else {
        for (auto& f : s.serial) f();
      }
    }
    return;
  }
  if (steps.counters_size_ < count) {
    steps.counters_.reset(new Steps::Counter[count]);
    steps.counters_size_ = count;
  } else {
    for (size_t i = 0; i < count; ++i) {
      steps.counters_[i].next.store(0, std::memory_order_relaxed);
      steps.counters_[i].done.store(0, std::memory_order_relaxed);
    }
  }
  Job job;
  job.fn = nullptr;
  job.n = static_cast<int64_t>(count);
  job.grain = 1;
  job.steps = &steps;
  job.base = step_word_.load();
  job_.store(&job);
  {
    std::lock_guard<std::mutex> lock(mu_);
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  RunSteps(job, true);
  job_.store(nullptr);
  while (in_job_.load() != 0) _mm_pause();
}

void ThreadPool::RunSteps(Job& job, bool caller) {
  Steps& st = *job.steps;
  const uint32_t count = static_cast<uint32_t>(job.n);
  uint32_t i = step_word_.load(std::memory_order_acquire) - job.base;
  while (i < count) {
    Steps::Step& s = st.steps_[i];
    Steps::Counter& c = st.counters_[i];
    if (!caller && !s.serial.empty()) {
      for (int spin = 0; spin < kCallerHeadStart && c.next.load(std::memory_order_relaxed) == 0;
           ++spin)
        _mm_pause();
    }
    for (;;) {
      const int64_t begin = c.next.fetch_add(s.grain, std::memory_order_relaxed);
      if (begin >= s.n) break;
      const int64_t end = std::min(s.n, begin + s.grain);
      if (s.serial.empty()) {
        s.body(begin, end);
      } else {
        for (auto& f : s.serial) f();
      }
      if (c.done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == s.n) {
        step_word_.store(job.base + i + 1);
        // One wake for all who went to sleep since the last one.
        if (sleeping_.load() != 0 && sleeping_.exchange(0) != 0) {
          Futex(step_word_, FUTEX_WAKE_PRIVATE, INT_MAX);
        }
      }
    }
    // Nothing follows the last step for a worker to wait for.
    if (i + 1 == count && !caller) return;
    if (!AwaitStep(job, i, caller)) return;
    i = step_word_.load(std::memory_order_acquire) - job.base;
  }
}

bool ThreadPool::AwaitStep(Job& job, uint32_t i, bool caller) {
  const uint32_t base = job.base, running = base + i;
  if (step_word_.load(std::memory_order_acquire) != running) return true;
  for (int spin = 0; spin < kStepSpin; ++spin) {
    _mm_pause();
    if (step_word_.load(std::memory_order_acquire) != running) return true;
  }
  // A sleeping worker leaves the job, so that the caller never waits for it
  // to wake up; it rejoins only if the chain is still running.
  if (!caller) in_job_.fetch_sub(1);
  // The flag goes up before the word is checked, and the finisher stores the
  // word before it reads the flag, so one of the two sees the other.
  for (;;) {
    sleeping_.store(1);
    if (step_word_.load() != running) break;
    Futex(step_word_, FUTEX_WAIT_PRIVATE, running);
  }
  if (caller) return true;
  in_job_.fetch_add(1);
  Job* now = job_.load();
  return now == &job && now->steps != nullptr && now->base == base;
}

}  // namespace pellinor::pnllm::engine
