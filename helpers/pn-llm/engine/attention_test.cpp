#include "engine/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/kernels.h"

namespace pellinor::pnllm::engine {
namespace {

struct KernelScope {
  explicit KernelScope(const KernelTable* t) { ForceKernels(t); }
  ~KernelScope() { ForceKernels(nullptr); }
};

// A decoded token over a long cache: its keys are split over the threads and
// the partial softmaxes merged, which must give the plain softmax over the
// positions the window lets it see.
TEST(Attention, DecodedTokenOverSplitKeysMatchesTheDirectSoftmax) {
  constexpr int64_t kKvHeads = 2, kHeads = 8, kDim = 32, kLength = 600;
  const float scale = 0.3f;
  std::mt19937 rng(41);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  ThreadPool pool(4);
  for (const int64_t window : {0, 512}) {
    KvCache cache(kKvHeads, kDim, window, 1, nullptr);
    std::vector<float> k(kKvHeads * kDim), v(k.size());
    for (int64_t p = 0; p < kLength; ++p) {
      for (auto& x : k) x = dist(rng);
      for (auto& x : v) x = dist(rng);
      cache.Append(k.data(), v.data(), 1);
    }
    std::vector<float> q(kHeads * kDim);
    for (auto& x : q) x = dist(rng);
    const int64_t pos = kLength - 1;
    const int64_t first = window > 0 ? pos - window + 1 : 0;

    // The reference in double over the stored float16 keys and values.
    std::vector<double> want(q.size());
    for (int64_t h = 0; h < kHeads; ++h) {
      const int64_t kvh = h / (kHeads / kKvHeads);
      std::vector<double> s;
      double top = -1e300;
      for (int64_t p = first; p <= pos; ++p) {
        double dot = 0;
        for (int64_t i = 0; i < kDim; ++i)
          dot += q[h * kDim + i] * HalfToFloat(cache.Key(p)[kvh * kDim + i]);
        s.push_back(scale * dot);
        top = std::max(top, s.back());
      }
      double sum = 0;
      for (double& x : s) sum += x = std::exp(x - top);
      for (int64_t p = first; p <= pos; ++p) {
        for (int64_t i = 0; i < kDim; ++i)
          want[h * kDim + i] += s[p - first] / sum * HalfToFloat(cache.Value(p)[kvh * kDim + i]);
      }
    }

    for (const KernelTable* set : RunnableKernels()) {
      SCOPED_TRACE(std::string(set->name) + ", window " + std::to_string(window));
      KernelScope forced(set);
      std::vector<float> out(q.size());
      Attend(pool, q.data(), 1, pos, kHeads, scale, cache, out.data());
      for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 2e-5) << i;
    }
  }
}

}  // namespace
}  // namespace pellinor::pnllm::engine
