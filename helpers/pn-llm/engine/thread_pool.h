// A fixed pool of worker threads for data-parallel loops. The calling thread
// takes part in every loop, and a loop ends when its chunks are done, not when
// every worker has looked in, so a worker the system has descheduled does not
// hold up the others. Workers spin briefly between loops (decoding issues
// hundreds of small loops per token) and then sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pellinor::pnllm::engine {

class ThreadPool {
 public:
  // threads <= 0: one per online processor.
  explicit ThreadPool(int threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(begin, end) over [0, n) in chunks of about grain, from every
  // thread of the pool; returns when all chunks are done. Not reentrant.
  void ParallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

 private:
  struct Job {
    const std::function<void(int64_t, int64_t)>* fn;
    int64_t n, grain;
    // Apart, so that threads taking chunks and finishing them do not fight
    // over one cache line.
    alignas(64) std::atomic<int64_t> next{0};
    alignas(64) std::atomic<int64_t> done{0};  // indices finished
  };
  static void RunChunks(Job& job);
  void WorkerLoop();

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  // Read by spinning workers; kept off the line that every worker writes.
  alignas(64) std::atomic<uint64_t> generation_{0};
  std::atomic<Job*> job_{nullptr};
  alignas(64) std::atomic<int> in_job_{0};  // workers that may hold a pointer to the job
  std::atomic<bool> stop_{false};
};

// Sets flush-to-zero and denormals-are-zero for the calling thread; denormal
// arithmetic is many times slower and changes nothing visible in the output.
void SetFastFloatMode();

}  // namespace pellinor::pnllm::engine
