// A fixed pool of worker threads for data-parallel loops. The calling thread
// takes part in every loop, and a loop ends when its chunks are done, not when
// every worker has looked in, so a worker the system has descheduled does not
// hold up the others. Workers spin briefly between loops (decoding issues
// hundreds of small loops per token) and then sleep.
//
// Steps run a chain of dependent loops as one job: the threads go from one
// loop to the next on their own, waiting between them only until the loop
// before has finished (a barrier on finished work, not on arrived threads),
// so a token's many small steps cost no hand-over through the caller each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pellinor::pnllm::engine {

class ThreadPool;

// A chain of loops for ThreadPool::Run; each step starts once every earlier
// one has finished. Built by one thread, then run; Clear keeps the storage.
class Steps {
 public:
  using Body = std::function<void(int64_t, int64_t)>;
  // body(begin, end) over [0, n) in chunks of about grain.
  void For(int64_t n, int64_t grain, Body body);
  // fn() on one thread; one after another with the serial steps just added.
  void One(std::function<void()> fn);
  void Clear();
  bool empty() const { return used_ == 0; }

 private:
  friend class ThreadPool;
  struct Step {
    int64_t n = 0, grain = 1;
    Body body;
    std::vector<std::function<void()>> serial;  // a serial step when not empty
  };
  // Apart, so that threads taking chunks and finishing them do not fight
  // over one cache line.
  struct Counter {
    alignas(64) std::atomic<int64_t> next{0};
    alignas(64) std::atomic<int64_t> done{0};
  };
  Step& Next();

  std::vector<Step> steps_;  // the first used_ are this chain
  size_t used_ = 0;
  std::unique_ptr<Counter[]> counters_;
  size_t counters_size_ = 0;
};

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

  // Runs steps in order on every thread of the pool; returns when the last
  // has finished. Not reentrant.
  void Run(Steps& steps);

 private:
  struct Job {
    const std::function<void(int64_t, int64_t)>* fn;
    int64_t n, grain;
    Steps* steps = nullptr;  // set for a chain of steps
    uint32_t base = 0;       // step_word_ when the chain began
    // Apart, so that threads taking chunks and finishing them do not fight
    // over one cache line.
    alignas(64) std::atomic<int64_t> next{0};
    alignas(64) std::atomic<int64_t> done{0};  // indices finished
  };
  static void RunChunks(Job& job);
  void WorkerLoop();
  // Takes part in a chain from its first unfinished step. A worker returns
  // after the last step's chunks, or when it has left the job to sleep and
  // the job has ended meanwhile; the caller returns when the chain is done.
  void RunSteps(Job& job, bool caller);
  // Waits until step i of the chain has finished; false when a worker slept
  // and came back to find the job gone.
  bool AwaitStep(Job& job, uint32_t i, bool caller);

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable wake_;
  // Read by spinning workers; kept off the line that every worker writes.
  alignas(64) std::atomic<uint64_t> generation_{0};
  std::atomic<Job*> job_{nullptr};
  alignas(64) std::atomic<int> in_job_{0};  // workers that may hold a pointer to the job
  std::atomic<bool> stop_{false};
  // Steps finished, counted across chains; threads waiting between steps
  // spin on it, then sleep on it.
  alignas(64) std::atomic<uint32_t> step_word_{0};
  std::atomic<uint32_t> sleeping_{0};  // set by threads about to sleep on step_word_
};

// Sets flush-to-zero and denormals-are-zero for the calling thread; denormal
// arithmetic is many times slower and changes nothing visible in the output.
void SetFastFloatMode();

}  // namespace pellinor::pnllm::engine
