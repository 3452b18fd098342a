#include "engine/thread_pool.h"

#include <sched.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>

namespace pellinor::pnllm::engine {

void SetFastFloatMode() { _mm_setcsr(_mm_getcsr() | 0x8040); }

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
    if (Job* job = job_.load()) RunChunks(*job);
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

}  // namespace pellinor::pnllm::engine
