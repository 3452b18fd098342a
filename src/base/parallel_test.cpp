#include "base/parallel.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <vector>

// The standard library counts processors with get_nprocs, which this stands in
// for while a test has it answer as processors coming online and going.
namespace {
std::atomic<bool> g_fake_processors{false};
std::atomic<int> g_processor_counts{0};
}  // namespace

extern "C" int get_nprocs() noexcept {
  if (g_fake_processors) return g_processor_counts++ % 2 == 0 ? 1 : 8;
  return int(sysconf(_SC_NPROCESSORS_ONLN));
}

namespace pellinor::parallel {
namespace {

TEST(Parallel, ChunksCoverEveryItemOnceInOrder) {
  struct Case {
    size_t n, smallest;
  } cases[] = {{0, 512}, {1, 512}, {511, 512}, {1024, 512}, {5000, 512}, {100, 1}, {7, 0}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> seen(c.n);
    std::vector<std::pair<size_t, size_t>> bounds(Threads());
    size_t chunks = InChunks(c.n, c.smallest, [&](size_t begin, size_t end, size_t chunk) {
      bounds[chunk] = {begin, end};
      for (size_t i = begin; i < end; i++) seen[i]++;
    });
    ASSERT_GE(chunks, 1u) << c.n;
    ASSERT_LE(chunks, Threads()) << c.n;
    if (c.smallest > 0) {
      EXPECT_LE(chunks, std::max<size_t>(1, c.n / c.smallest)) << c.n;
    }
    // Chunk k follows chunk k - 1, so results put by chunk keep the items' order.
    EXPECT_EQ(bounds[0].first, 0u);
    for (size_t k = 1; k < chunks; k++) EXPECT_EQ(bounds[k].first, bounds[k - 1].second) << c.n;
    EXPECT_EQ(bounds[chunks - 1].second, c.n);
    for (size_t i = 0; i < c.n; i++) ASSERT_EQ(seen[i], 1) << c.n << " " << i;
  }
}

TEST(Parallel, ChunksFitStateSizedByThreadsWhileProcessorsComeAndGo) {
  // Callers size per-chunk state by Threads() and then run InChunks: however
  // the count of online processors changes in between, no chunk may fall
  // past that state.
  g_fake_processors = true;
  for (int round = 0; round < 4; round++) {
    std::vector<std::atomic<int>> per_chunk(Threads());
    std::atomic<size_t> outside{0};
    InChunks(4096, 1, [&](size_t, size_t, size_t chunk) {
      if (chunk < per_chunk.size())
        per_chunk[chunk]++;
      else
        outside++;
    });
    EXPECT_EQ(outside, 0u) << "round " << round;
  }
  g_fake_processors = false;
}

TEST(Parallel, EachIndexRunsOnce) {
  for (size_t workers : {0, 1, 4, 100}) {
    for (size_t n : {0, 1, 3, 1000}) {
      std::vector<std::atomic<int>> seen(n);
      ForEachIndex(n, workers, [&](size_t i) { seen[i]++; });
      for (size_t i = 0; i < n; i++) ASSERT_EQ(seen[i], 1) << workers << " " << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace pellinor::parallel
