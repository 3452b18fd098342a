// parallel: work split over a few threads, for long inputs whose items are
// independent of one another (a three-hour meeting's turns, files, slides).
// Callers put results in place by index, so the output never depends on
// which thread ran first. Depends on the standard library only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace pellinor::parallel {

// At most this many threads for one step. Read once: the count of online
// processors can change while the program runs, and callers size per-chunk
// state by this before InChunks reads it again.
inline size_t Threads() {
  static const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  return threads;
}

// Runs fn(begin, end, chunk) over consecutive chunks of [0, n) side by side,
// chunks of at least smallest items; returns how many chunks there were
// (fn ran on the calling thread for chunk 0).
template <class Fn>
size_t InChunks(size_t n, size_t smallest, Fn fn) {
  size_t chunks = std::clamp<size_t>(n / std::max<size_t>(1, smallest), 1, Threads());
  auto run = [&](size_t c) { fn(n * c / chunks, n * (c + 1) / chunks, c); };
  std::vector<std::jthread> helpers;
  helpers.reserve(chunks - 1);
  for (size_t c = 1; c < chunks; c++) helpers.emplace_back(run, c);
  run(0);
  return chunks;
}

// Runs fn(i) for every i below n on up to workers threads, each taking the
// next index as it finishes one (for items of uneven cost, such as files).
template <class Fn>
void ForEachIndex(size_t n, size_t workers, Fn fn) {
  workers = std::min({n, workers, Threads()});
  if (workers <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(workers - 1);
  for (size_t w = 1; w < workers; w++) helpers.emplace_back(work);
  work();
}

}  // namespace pellinor::parallel
