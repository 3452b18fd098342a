// Measures the integer prefill products on one thread, apart from the rest of
// the engine: the tile kernel alone on a tile that stays in the caches (32
// rows by 512 columns against 512 tokens), and whole products of prefill
// shapes (512 tokens by a 2560 x 10240 and a 10240 x 2560 matrix) through
// MatMul on a one-thread pool. Prints giga-operations per second (2 per
// multiply-add), the best of several runs, for every integer set this
// processor runs except the portable one (too slow to matter).
//
//   usage: bench_gemm_q [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels.h"
#include "engine/linear.h"
#include "engine/thread_pool.h"

using namespace pellinor::pnllm::engine;
using Clock = std::chrono::steady_clock;

namespace {

struct RandomMatrix {
  Matrix m;
  std::vector<uint32_t> words;
  std::vector<uint16_t> scales, biases;
};

RandomMatrix MakeRandom(Matrix::Format f, int64_t rows, int64_t cols, int group) {
  std::mt19937 rng(11);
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

std::vector<float> RandomTokens(int64_t T, int64_t cols) {
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> x(static_cast<size_t>(T * cols));
  for (auto& v : x) v = d(rng);
  return x;
}

template <class Fn>
double Best(int repeats, Fn fn) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

const char* FormatName(Matrix::Format f) { return f == Matrix::Format::kQ4 ? "4-bit" : "8-bit"; }

void TileAlone(const KernelTable& k, Matrix::Format f, int group, int repeats) {
  const int64_t rows = 32, cols = 512, T = 512;
  const RandomMatrix w = MakeRandom(f, rows, cols, group);
  const std::vector<float> x = RandomTokens(T, cols);
  QuantRows xq;
  SizeQuantRows(T, cols, group, xq);
  QuantiseRows(x.data(), 0, T, xq);
  QuantTile tile;
  k.tile_q(w.m, 0, rows, 0, cols, tile);
  std::vector<float> y(static_cast<size_t>(T * rows));
  const int inner = 20;
  const double s = Best(repeats, [&] {
    for (int i = 0; i < inner; ++i) k.gemm_q(tile, xq, 0, T, y.data(), rows);
  });
  std::printf("%-12s tile alone   %s g%-3d 32x512 x %d tokens: %7.1f GOP/s\n", k.name,
              FormatName(f), group, static_cast<int>(T), 2.0 * rows * cols * T * inner / s * 1e-9);
}

void WholeProduct(const KernelTable& k, ThreadPool& pool, Matrix::Format f, int group, int64_t rows,
                  int64_t cols, int repeats) {
  const int64_t T = 512;
  const RandomMatrix w = MakeRandom(f, rows, cols, group);
  const std::vector<float> x = RandomTokens(T, cols);
  std::vector<float> y(static_cast<size_t>(T * rows));
  const double s = Best(repeats, [&] { MatMul(pool, w.m, x.data(), T, y.data()); });
  std::printf("%-12s MatMul       %s g%-3d %5lld cols x %5lld rows x %d tokens: %7.1f GOP/s\n",
              k.name, FormatName(f), group, static_cast<long long>(cols),
              static_cast<long long>(rows), static_cast<int>(T),
              2.0 * static_cast<double>(rows * cols * T) / s * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ThreadPool pool(1);
  for (const KernelTable* k : RunnableKernels()) {
    if (k->gemm_q == nullptr || k == &PortableInt8Kernels()) continue;
    ForceKernels(k);
    for (const int group : {32, 64, 128}) TileAlone(*k, Matrix::Format::kQ4, group, repeats);
    TileAlone(*k, Matrix::Format::kQ8, 64, repeats);
    WholeProduct(*k, pool, Matrix::Format::kQ4, 64, 10240, 2560, repeats);
    WholeProduct(*k, pool, Matrix::Format::kQ4, 64, 2560, 10240, repeats);
    ForceKernels(nullptr);
  }
  return 0;
}
