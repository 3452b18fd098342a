// Measures, in one run: this machine's memory copy bandwidth (STREAM-like, over
// buffers far larger than the caches, on all cores), and the engine's prefill
// and decode speed on the synthetic snapshot. Decoding reads every weight once
// per token, so bandwidth / bytes per token bounds its speed; the ratio to
// that bound is printed.
//
//   bench_llm_engine [SNAPSHOT]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "engine/cpu_engine.h"
#include "engine/model.h"

using namespace pellinor;
using namespace pellinor::pnllm;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs fn(thread index) on n threads and returns the wall time.
template <class Fn>
double OnThreads(int n, Fn fn) {
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ts.emplace_back(fn, i);
  for (auto& t : ts) t.join();
  return Since(t0);
}

struct Bandwidth {
  double copy = 0;  // bytes read + written per second
  double read = 0;  // bytes read per second
};

Bandwidth MeasureBandwidth(int threads) {
  const size_t bytes = size_t{1} << 30;  // per buffer: far beyond any cache
  std::unique_ptr<char[]> a(new char[bytes]), b(new char[bytes]);
  const size_t slice = bytes / threads;
  OnThreads(threads, [&](int i) {
    std::memset(a.get() + i * slice, 1, slice);
    std::memset(b.get() + i * slice, 2, slice);
  });
  Bandwidth bw;
  double best = 1e9;
  for (int rep = 0; rep < 6; ++rep) {
    best = std::min(best, OnThreads(threads, [&](int i) {
                      std::memcpy(b.get() + i * slice, a.get() + i * slice, slice);
                    }));
  }
  bw.copy = 2.0 * static_cast<double>(slice * threads) / best;
  std::vector<uint64_t> sums(static_cast<size_t>(threads));
  best = 1e9;
  for (int rep = 0; rep < 6; ++rep) {
    best = std::min(best, OnThreads(threads, [&](int i) {
                      const uint64_t* p = reinterpret_cast<const uint64_t*>(a.get() + i * slice);
                      uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                      for (size_t k = 0; k + 4 <= slice / 8; k += 4)
                        s0 += p[k], s1 += p[k + 1], s2 += p[k + 2], s3 += p[k + 3];
                      sums[i] = s0 + s1 + s2 + s3;
                    }));
  }
  bw.read = static_cast<double>(slice * threads) / best;
  return bw;
}

Completion Run(Engine& e, const std::vector<TokenId>& prompt, int64_t max_tokens) {
  SamplingParams p;
  p.temperature = 0;
  p.max_tokens = max_tokens;
  p.prefill_step_size = 512;
  auto r = e.Generate(prompt, p, GenerateCallbacks{});
  if (!r) {
    std::fprintf(stderr, "generation failed: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::filesystem::path snapshot = argc > 1 ? argv[1] : BENCH_SNAPSHOT;
  const int threads = static_cast<int>(std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN)));
  double load_avg[1] = {0};
  ::getloadavg(load_avg, 1);
  std::printf("threads: %d, load average at start: %.1f\n", threads, load_avg[0]);

  Bandwidth bw = MeasureBandwidth(threads);
  std::printf("copy bandwidth: %.2f GB/s (read+write), read bandwidth: %.2f GB/s\n", bw.copy / 1e9,
              bw.read / 1e9);

  auto text = ReadFile(snapshot / "config.json");
  if (!text) {
    std::fprintf(stderr, "no snapshot at %s (build the target bench_llm_engine_snapshot)\n",
                 snapshot.c_str());
    return 1;
  }
  EngineLoad load;
  load.snapshot = snapshot;
  load.config = *ParseJson(*text);

  // Bytes of weights one decoded token reads, from the model's own tally.
  uint64_t per_token = 0;
  {
    auto store = engine::TensorStore::OpenSnapshot(snapshot);
    engine::ThreadPool pool(1);
    engine::MemoryAccount memory;
    auto model = engine::LoadGemma4(engine::ModelLoad{load.config, *store, pool, memory});
    if (!model) {
      std::fprintf(stderr, "%s\n", model.error().text().c_str());
      return 1;
    }
    per_token = (*model)->DecodeWeightBytes();
  }
  std::printf("weights read per decoded token: %.3f GB\n", static_cast<double>(per_token) / 1e9);

  auto t0 = Clock::now();
  auto eng = engine::OpenCpuEngine(load);
  if (!eng) {
    std::fprintf(stderr, "%s\n", eng.error().text().c_str());
    return 1;
  }
  Engine& e = **eng;
  std::printf("load: %.2f s\n", Since(t0));

  std::mt19937 rng(5);
  std::uniform_int_distribution<TokenId> id(10, 260000);
  std::vector<TokenId> prompt(1024);
  for (auto& t : prompt) t = id(rng);

  Run(e, std::vector<TokenId>(prompt.begin(), prompt.begin() + 64), 4);  // pages the weights in

  double prefill = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto c = Run(e, prompt, 1);
    prefill = std::max(prefill, static_cast<double>(c.prompt_tokens) / c.prompt_seconds);
  }
  std::printf("prefill: %.1f tokens/s (1024-token prompt in steps of 512)\n", prefill);

  double decode = 0;
  // Best of several short runs: other work on the machine shows up as noise.
  for (int rep = 0; rep < 6; ++rep) {
    auto c = Run(e, std::vector<TokenId>(prompt.begin(), prompt.begin() + 16), 24);
    // The first token comes from the prefill's logits; the rest each cost one
    // forward pass.
    if (c.generated_tokens > 1)
      decode = std::max(decode, static_cast<double>(c.generated_tokens - 1) / c.generate_seconds);
  }
  const double bound = bw.copy / static_cast<double>(per_token);
  std::printf("decode: %.2f tokens/s\n", decode);
  std::printf("bound (copy bandwidth / bytes per token): %.2f tokens/s\n", bound);
  std::printf("ratio: %.0f%% of the bound\n", 100.0 * decode / bound);
  std::printf("(against read bandwidth alone: bound %.2f tokens/s, ratio %.0f%%)\n",
              bw.read / static_cast<double>(per_token), 100.0 * decode * static_cast<double>(per_token) / bw.read);
  auto mem = e.Memory();
  std::printf("memory: active %.2f GB, peak %.2f GB\n", static_cast<double>(mem.active) / 1e9,
              static_cast<double>(mem.peak) / 1e9);
  ::getloadavg(load_avg, 1);
  std::printf("load average at end: %.1f\n", load_avg[0]);
  return 0;
}
