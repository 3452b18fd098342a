#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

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
