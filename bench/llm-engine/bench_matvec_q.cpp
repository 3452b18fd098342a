// Measures the single-token products that decoding spends its time in, apart
// from the rest of the engine: a four-bit matrix in groups of 64 that stays in
// the cache (the kernel's own rate), and matrices far larger than the caches
// read one after another (the rate from memory), on one thread and on every
// thread of the engine's pool. Prints GB of weights read per second for each
// integer set this processor runs; bench_llm_engine measures the machine's
// read bandwidth to hold them against.
//
//   usage: bench_matvec_q [THREADS]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/kernels.h"
#include "engine/linear.h"
#include "engine/thread_pool.h"
#include "random_matrix.h"

using namespace pellinor::pnllm::engine;
using namespace pellinor::pnllm::engine::bench;

namespace {

// GB/s of weights through the products of every matrix in turn.
double ProductsRate(ThreadPool& pool, const std::vector<RandomMatrix>& ms, const float* x, float* y,
                    int rounds) {
  double bytes = 0;
  for (const auto& r : ms) bytes += static_cast<double>(r.m.Bytes());
  const double s = Best(5, [&] {
    for (int i = 0; i < rounds; ++i) {
      for (const auto& r : ms) MatVec(pool, r.m, x, y);
    }
  });
  return bytes * rounds / s * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int all = argc > 1 ? std::max(1, std::atoi(argv[1]))
                           : static_cast<int>(std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const std::vector<float> x = RandomTokens(1, 10240);
  std::vector<float> y(10240);
  // The model's shapes, each stacked to about 300 MB, far past any cache:
  // short rows (the feed-forward's gate and up), long rows (its down), and a
  // small product (an attention projection).
  struct Shape {
    int64_t rows, cols;
  };
  ThreadPool one(1), many(all);
  for (const Shape shape : {Shape{10240, 2560}, Shape{2560, 10240}, Shape{2048, 2560}}) {
    // 320 KB of rows this long stay in a core's cache.
    std::vector<RandomMatrix> small;
    small.push_back(
        MakeRandom(Matrix::Format::kQ4, (320 << 10) / (shape.cols / 2), shape.cols, 64, 1));
    std::vector<RandomMatrix> large;
    const int64_t count = (300 << 20) / (shape.rows * shape.cols / 2);
    for (int64_t i = 0; i < count; ++i)
      large.push_back(MakeRandom(Matrix::Format::kQ4, shape.rows, shape.cols, 64,
                                 100 + static_cast<uint32_t>(i)));
    for (const KernelTable* k : RunnableKernels()) {
      if (k->gemm_q == nullptr || k == &PortableInt8Kernels()) continue;
      ForceKernels(k);
      std::printf(
          "%-12s %5lld x %5lld: in cache, 1 thread %6.1f GB/s; from memory %6.1f GB/s "
          "on 1 thread, %6.1f GB/s on %d\n",
          k->name, static_cast<long long>(shape.rows), static_cast<long long>(shape.cols),
          ProductsRate(one, small, x.data(), y.data(), 2000),
          ProductsRate(one, large, x.data(), y.data(), 1),
          ProductsRate(many, large, x.data(), y.data(), 1), all);
      ForceKernels(nullptr);
    }
  }
  return 0;
}
