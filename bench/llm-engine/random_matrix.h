// Random quantised matrices and token rows for the engine's kernel benchmarks,
// and the best of several timed runs. Depends on the engine's kernels only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/kernels.h"

namespace pellinor::pnllm::engine::bench {

// A matrix of random 4- or 8-bit codes with float16 scales and biases, which
// owns what its Matrix points at.
struct RandomMatrix {
  Matrix m;
  std::vector<uint32_t> words;
  std::vector<uint16_t> scales, biases;
};

inline RandomMatrix MakeRandom(Matrix::Format f, int64_t rows, int64_t cols, int group,
                               uint32_t seed = 11) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  RandomMatrix r;
  const int per_word = f == Matrix::Format::kQ4 ? 8 : 4;
  r.words.resize(static_cast<size_t>(rows * cols / per_word));
  for (auto& w : r.words) w = rng();
  r.scales.resize(static_cast<size_t>(rows * cols / group));
  r.biases.resize(r.scales.size());
  for (size_t g = 0; g < r.scales.size(); ++g) {
    r.scales[g] = FloatToHalf(0.001f + 0.01f * std::abs(u(rng)));
    r.biases[g] = FloatToHalf(0.1f * u(rng));
  }
  r.m.format = f;
  r.m.rows = rows;
  r.m.cols = cols;
  r.m.data = r.words.data();
  r.m.group_size = group;
  r.m.scales_f16 = true;
  r.m.scales = r.scales.data();
  r.m.biases = r.biases.data();
  return r;
}

// T rows of cols normally distributed values.
inline std::vector<float> RandomTokens(int64_t T, int64_t cols) {
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> x(static_cast<size_t>(T * cols));
  for (auto& v : x) v = d(rng);
  return x;
}

// Seconds of the fastest of `repeats` runs of fn.
template <class Fn>
double Best(int repeats, Fn fn) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace pellinor::pnllm::engine::bench
