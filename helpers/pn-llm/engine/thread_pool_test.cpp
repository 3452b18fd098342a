#include "engine/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace pellinor::pnllm::engine {
namespace {

// A chain in which every loop reads all of the previous loop's output and
// every serial step reads all of the loop before it, so a step that starts
// early, runs twice or skips a chunk changes the result.
struct ChainCase {
  const char* name;
  int threads;
  int64_t n, grain;
  // Steps whose first chunk sleeps, so that the waiting threads go to sleep
  // too: none, one per round, or every loop (sleepers of one step must not
  // miss the wake of the next).
  enum { kNone, kOne, kEvery } stall;
};

TEST(Steps, EachStepSeesAllOfTheOneBeforeIt) {
  const ChainCase cases[] = {
      {"one thread", 1, 50, 3, ChainCase::kNone},
      {"four threads, small chunks", 4, 97, 1, ChainCase::kNone},
      {"four threads, few chunks", 4, 10, 4, ChainCase::kNone},
      {"more threads than work", 8, 3, 1, ChainCase::kNone},
      {"a stalled chunk", 4, 64, 2, ChainCase::kOne},
      {"a stalled chunk in every loop", 4, 64, 2, ChainCase::kEvery},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadPool pool(c.threads);
    Steps steps;
    const int64_t n = c.n;
    std::vector<int64_t> a(n), b(n), want_a(n), want_b(n);
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    int64_t total = 0, serial_runs = 0;
    for (int round = 0; round < (c.stall != ChainCase::kNone ? 5 : 60); ++round) {
      steps.Clear();
      std::iota(a.begin(), a.end(), round);
      for (auto& h : hits) h.store(0);
      serial_runs = 0;
      for (int s = 0; s < 6; ++s) {
        // b[i] depends on a at other indices, written by other chunks.
        steps.For(n, c.grain, [&, s](int64_t i0, int64_t i1) {
          if (i0 == 0 && (c.stall == ChainCase::kEvery || (c.stall == ChainCase::kOne && s == 2)))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          for (int64_t i = i0; i < i1; ++i) {
            b[i] = a[(i + 1) % n] + a[(i + n - 1) % n] + s;
            hits[i].fetch_add(1);
          }
        });
        steps.One([&] {
          total = std::accumulate(b.begin(), b.end(), int64_t{0});
          ++serial_runs;
        });
        steps.One([&] { total %= 1000; });  // fused with the one before, in order
        steps.For(n, c.grain, [&](int64_t i0, int64_t i1) {
          for (int64_t i = i0; i < i1; ++i) a[i] = b[i] + total;
        });
      }
      pool.Run(steps);

      std::iota(want_a.begin(), want_a.end(), round);
      int64_t want_total = 0;
      for (int s = 0; s < 6; ++s) {
        for (int64_t i = 0; i < n; ++i)
          want_b[i] = want_a[(i + 1) % n] + want_a[(i + n - 1) % n] + s;
        want_total = std::accumulate(want_b.begin(), want_b.end(), int64_t{0}) % 1000;
        for (int64_t i = 0; i < n; ++i) want_a[i] = want_b[i] + want_total;
      }
      ASSERT_EQ(a, want_a) << "round " << round;
      ASSERT_EQ(serial_runs, 6) << "round " << round;
      for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 6) << "index " << i;
    }
  }
}

// Loops and chains share the workers: a chain after loops, loops after a
// chain, and a chain that leaves nothing to run.
TEST(Steps, ChainsAndLoopsTakeTurnsOnOnePool) {
  ThreadPool pool(4);
  Steps steps;
  pool.Run(steps);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::atomic<int>> hits(64);
    pool.ParallelFor(64, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    steps.Clear();
    steps.For(0, 1, [&](int64_t, int64_t) { FAIL() << "an empty loop ran"; });
    for (int s = 0; s < round % 7 + 1; ++s) {
      steps.For(64, 1 + s, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
      });
    }
    pool.Run(steps);
    for (int64_t i = 0; i < 64; ++i) ASSERT_EQ(hits[i].load(), round % 7 + 2) << i;
  }
}

}  // namespace
}  // namespace pellinor::pnllm::engine
