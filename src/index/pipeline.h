// An ordered parallel map for the index's rebuild: items are prepared on worker
// threads in batches and handed to one consumer on the calling thread in item
// order, so the single SQLite writer never waits on file reads it could have
// overlapped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pellinor::index {

struct PipelineShape {
  int workers = 0;    // 0: one per processor but the caller's, at most 8
  size_t batch = 32;  // items a worker prepares at a time
  size_t window = 0;  // batches prepared ahead of the consumer; 0: 4 per worker
};

// What a run measured: how long the consumer stood waiting for a batch that
// was not ready yet (zero when the workers always kept ahead of it).
struct PipelineStats {
  std::chrono::nanoseconds consumer_waited{0};
};

// Runs produce(i) for every i in [0, n) on worker threads and consume(i, item)
// for each in order of i on the calling thread. Workers never run more than
// shape.window batches ahead of the consumer, which bounds memory whatever n
// is. The first failed consume stops the workers (batches already taken are
// finished and dropped) and is returned once every worker has ended. produce
// must be safe to call from several threads at once.
template <class T>
Result<> RunOrdered(size_t n, const PipelineShape& shape, const std::function<T(size_t)>& produce,
                    const std::function<Result<>(size_t, T&)>& consume,
                    PipelineStats* stats = nullptr) {
  const size_t batch = std::max<size_t>(1, shape.batch);
  const size_t batches = (n + batch - 1) / batch;
  int workers = shape.workers;
  if (workers <= 0) {
    unsigned hw = std::thread::hardware_concurrency();
    workers = std::clamp(int(hw) - 1, 1, 8);
  }
  workers = int(std::min<size_t>(size_t(workers), std::max<size_t>(batches, 1)));
  const size_t window = shape.window ? shape.window : size_t(workers) * 4;

  struct Slot {
    size_t batch = SIZE_MAX;  // which batch the items belong to, once ready
    std::vector<T> items;
  };
  // The ring of prepared batches: batch b lives in slots[b % window] from the
  // moment a worker finishes it until the consumer takes it.
  // Workers wait for room in the ring and the consumer for its next batch,
  // each on a condition of its own: a batch taken or made wakes only the one
  // thread it lets go on, rather than every worker, all but one of which would
  // find the ring still full and sleep again, at two system calls each.
  std::mutex mu;
  std::condition_variable room, ready;
  std::vector<Slot> slots(window);  // guarded by mu
  size_t next = 0;                  // next batch to hand to a worker; guarded by mu
  size_t taken = 0;                 // batches the consumer has taken; guarded by mu
  bool stop = false;                // guarded by mu

  auto work = [&] {
    for (;;) {
      size_t b;
      {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return stop || next >= batches || next < taken + window; });
        if (stop || next >= batches) return;
        b = next++;
      }
      std::vector<T> items;
      const size_t end = std::min(n, (b + 1) * batch);
      items.reserve(end - b * batch);
      for (size_t i = b * batch; i < end; i++) items.push_back(produce(i));
      {
        std::lock_guard lock(mu);
        slots[b % window].batch = b;
        slots[b % window].items = std::move(items);
      }
      ready.notify_one();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(size_t(workers));
  for (int w = 0; w < workers; w++) threads.emplace_back(work);

  Result<> result;
  std::chrono::steady_clock::duration waited{0};
  for (size_t b = 0; b < batches && result; b++) {
    std::vector<T> items;
    {
      std::unique_lock lock(mu);
      if (slots[b % window].batch != b) {
        const auto waiting = std::chrono::steady_clock::now();
        ready.wait(lock, [&] { return slots[b % window].batch == b; });
        waited += std::chrono::steady_clock::now() - waiting;
      }
      items = std::move(slots[b % window].items);
      slots[b % window] = Slot{};
      taken = b + 1;
    }
    room.notify_one();
    for (size_t k = 0; k < items.size() && result; k++) result = consume(b * batch + k, items[k]);
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  room.notify_all();
  for (auto& t : threads) t.join();
  if (stats) stats->consumer_waited = waited;
  return result;
}

}  // namespace pellinor::index
