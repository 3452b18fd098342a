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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kernels.h"
#include "engine/linear.h"
#include "engine/thread_pool.h"
#include "random_matrix.h"

using namespace pellinor::pnllm::engine;
using namespace pellinor::pnllm::engine::bench;

namespace {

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
