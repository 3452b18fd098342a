// Measures, in one run: this machine's float32 FMA peak for each vector width
// it runs (a short loop of independent FMAs on every core), its memory
// bandwidth (STREAM-like, over buffers far larger than the caches), and the
// engine on the synthetic snapshot: prefill tokens/s and effective GFLOP/s
// (the weight products' 2 * multiply-adds per token) on a 1,024- and a
// 12,000-token prompt in steps of 512, the old float kernels and the chosen
// set back to back on the 1,024-token prompt and on decoding, and decoding
// timed as llama.cpp's is beside it (three runs of 128 tokens; the best run's
// median token and the best run's rate) against the read-bandwidth bound (the
// better of plain loads and loads with software prefetch). Figures
// vary with other load on the machine; the back-to-back ratios less so.
//
//   usage: bench_llm_engine [--threads N] [--kernels NAME] [--decode-only] [SNAPSHOT]
//          (default: the generated snapshot; build the target
//          bench_llm_engine_snapshot first). --threads sizes the engine's pool
//          (default: one per online processor); --kernels holds the engine to
//          one of the sets this machine runs (default: the one it picks), so
//          that a narrower set can be timed on a wider machine; --decode-only
//          times decoded tokens alone (rounds of 32 after a short prompt), for
//          comparing two builds run one after the other on the same cores.
#include <immintrin.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "engine/kernels.h"
#include "engine/model.h"
#include "engine/safetensors.h"
#include "engine/thread_pool.h"

using namespace pellinor;
using namespace pellinor::pnllm;
using Clock = std::chrono::steady_clock;

namespace {

// The set --kernels holds the engine to; null for the engine's own pick.
const engine::KernelTable* g_held = nullptr;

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
  double copy = 0;             // bytes read + written per second
  double read = 0;             // bytes read per second, plain loads
  double read_prefetched = 0;  // the same with software prefetches
  double ReadBest() const { return std::max(read, read_prefetched); }
};

__attribute__((target("avx2"))) uint64_t ReadWithPrefetch(const char* p, size_t bytes) {
  __m256i s = _mm256_setzero_si256();
  for (size_t k = 0; k + 128 <= bytes; k += 128) {
    _mm_prefetch(p + k + 2048, _MM_HINT_T0);
    _mm_prefetch(p + k + 2048 + 64, _MM_HINT_T0);
    const __m256i* v = reinterpret_cast<const __m256i*>(p + k);
    s = _mm256_add_epi64(
        s,
        _mm256_xor_si256(_mm256_add_epi64(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                         _mm256_add_epi64(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3))));
  }
  return static_cast<uint64_t>(_mm256_extract_epi64(s, 0) + _mm256_extract_epi64(s, 3));
}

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
  // Loads with a software prefetch ahead of them, as the decoding kernels
  // issue, read a few per cent faster here than plain loads; the decode bound
  // takes the better of the two, so that the kernels cannot beat it.
  best = 1e9;
  for (int rep = 0; rep < 6; ++rep) {
    best = std::min(best, OnThreads(threads, [&](int i) {
                      sums[i] = ReadWithPrefetch(a.get() + i * slice, slice);
                    }));
  }
  bw.read_prefetched = static_cast<double>(slice * threads) / best;
  return bw;
}

// Each thread runs 12 independent FMA chains for `reps` rounds, in named
// variables so that they stay in registers.
#define PN_FMA12(fma)                                                             \
  a0 = fma(a0, m, c), a1 = fma(a1, m, c), a2 = fma(a2, m, c), a3 = fma(a3, m, c); \
  a4 = fma(a4, m, c), a5 = fma(a5, m, c), a6 = fma(a6, m, c), a7 = fma(a7, m, c); \
  a8 = fma(a8, m, c), a9 = fma(a9, m, c), a10 = fma(a10, m, c), a11 = fma(a11, m, c)

__attribute__((target("avx2,fma"))) float FmaLoop256(int64_t reps) {
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  // Distinct starting values, so that no two chains can be merged.
  __m256 a0 = _mm256_set1_ps(1.00f), a1 = _mm256_set1_ps(1.01f), a2 = _mm256_set1_ps(1.02f),
         a3 = _mm256_set1_ps(1.03f), a4 = _mm256_set1_ps(1.04f), a5 = _mm256_set1_ps(1.05f),
         a6 = _mm256_set1_ps(1.06f), a7 = _mm256_set1_ps(1.07f), a8 = _mm256_set1_ps(1.08f),
         a9 = _mm256_set1_ps(1.09f), a10 = _mm256_set1_ps(1.10f), a11 = _mm256_set1_ps(1.11f);
  for (int64_t r = 0; r < reps; ++r) {
    PN_FMA12(_mm256_fmadd_ps);
  }
  const __m256 s =
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                                  _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7))),
                    _mm256_add_ps(_mm256_add_ps(a8, a9), _mm256_add_ps(a10, a11)));
  return _mm256_cvtss_f32(s);
}

__attribute__((target("avx512f"))) float FmaLoop512(int64_t reps) {
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  __m512 a0 = _mm512_set1_ps(1.00f), a1 = _mm512_set1_ps(1.01f), a2 = _mm512_set1_ps(1.02f),
         a3 = _mm512_set1_ps(1.03f), a4 = _mm512_set1_ps(1.04f), a5 = _mm512_set1_ps(1.05f),
         a6 = _mm512_set1_ps(1.06f), a7 = _mm512_set1_ps(1.07f), a8 = _mm512_set1_ps(1.08f),
         a9 = _mm512_set1_ps(1.09f), a10 = _mm512_set1_ps(1.10f), a11 = _mm512_set1_ps(1.11f);
  for (int64_t r = 0; r < reps; ++r) {
    PN_FMA12(_mm512_fmadd_ps);
  }
  const __m512 s =
      _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                  _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7))),
                    _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11)));
  return _mm512_cvtss_f32(s);
}

// GFLOP/s of FMA on every thread: best of three runs.
double FmaPeak(int threads, int width) {
  const int64_t reps = 20'000'000;
  std::vector<float> sink(static_cast<size_t>(threads));
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    best = std::min(best, OnThreads(threads, [&](int i) {
                      sink[i] = width == 16 ? FmaLoop512(reps) : FmaLoop256(reps);
                    }));
  }
  return static_cast<double>(threads) * static_cast<double>(reps) * 12 * width * 2 / best / 1e9;
}

// Multiply-adds of the weight products per token of the gemma4 text stack
// (the output projection, run for one token per prompt, aside).
double MacsPerToken(const Json& c) {
  const int64_t H = JsonInt(c, "hidden_size"), L = JsonInt(c, "num_hidden_layers");
  const int64_t heads = JsonInt(c, "num_attention_heads"), kvh = JsonInt(c, "num_key_value_heads");
  const int64_t D = JsonInt(c, "head_dim"), GD = JsonInt(c, "global_head_dim", D);
  const int64_t I = JsonInt(c, "intermediate_size"), P = JsonInt(c, "hidden_size_per_layer_input");
  const int64_t shared = JsonInt(c, "num_kv_shared_layers");
  const bool wide = JsonBool(c, "use_double_wide_mlp");
  double macs = static_cast<double>(L * P * H);
  for (int64_t i = 0; i < L; ++i) {
    const bool full = c["layer_types"][i].get<std::string>() == "full_attention";
    const int64_t d = full ? GD : D;
    const int64_t inter = I * (wide && i >= L - shared ? 2 : 1);
    double layer = 2.0 * heads * d * H + 3.0 * inter * H + 2.0 * P * H;
    if (i < L - shared) layer += 2.0 * kvh * d * H;
    macs += layer;
  }
  return macs;
}

// Best of `reps` prefills of prompt in steps of 512 on a fresh state.
double PrefillSpeed(engine::Model& model, const std::vector<engine::Token>& prompt, int reps) {
  double best = 0;
  for (int rep = 0; rep < reps; ++rep) {
    auto state = model.NewState(512);
    std::vector<float> logits(static_cast<size_t>(model.VocabSize()));
    auto t0 = Clock::now();
    for (size_t at = 0; at < prompt.size(); at += 512) {
      const size_t n = std::min<size_t>(512, prompt.size() - at);
      const bool last = at + n == prompt.size();
      auto r = model.Forward(std::span<const engine::Token>(prompt).subspan(at, n), *state,
                             last ? logits.data() : nullptr);
      if (!r) {
        std::fprintf(stderr, "prefill failed: %s\n", r.error().text().c_str());
        std::exit(1);
      }
    }
    best = std::max(best, static_cast<double>(prompt.size()) / Since(t0));
  }
  return best;
}

// One run of greedy decoding after a short prompt: each token's forward pass
// timed alone, and the run's whole time (choosing each token included).
struct DecodeRun {
  std::vector<double> times;
  double seconds = 0;
};

DecodeRun Decode(engine::Model& model, const std::vector<engine::Token>& prompt, int tokens) {
  auto state = model.NewState(512);
  std::vector<float> logits(static_cast<size_t>(model.VocabSize()));
  if (!model.Forward(prompt, *state, logits.data())) std::exit(1);
  DecodeRun run;
  const auto start = Clock::now();
  for (int i = 0; i < tokens; ++i) {
    const engine::Token one[1] = {static_cast<engine::Token>(
        std::max_element(logits.begin(), logits.end()) - logits.begin())};
    auto t0 = Clock::now();
    if (!model.Forward(one, *state, logits.data())) std::exit(1);
    run.times.push_back(Since(t0));
  }
  run.seconds = Since(start);
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The snapshot's model with everything it keeps using, or null after saying
// why it could not be loaded.
struct Loaded {
  Json config;
  std::optional<engine::TensorStore> store;
  std::unique_ptr<engine::ThreadPool> pool;
  engine::MemoryAccount memory;
  std::unique_ptr<engine::Model> model;
  double seconds = 0;  // to load the model
};

std::unique_ptr<Loaded> LoadSnapshot(const std::filesystem::path& snapshot, int threads) {
  auto text = ReadFile(snapshot / "config.json");
  if (!text) {
    std::fprintf(stderr, "no snapshot at %s (build the target bench_llm_engine_snapshot)\n",
                 snapshot.c_str());
    return nullptr;
  }
  auto l = std::make_unique<Loaded>();
  l->config = *ParseJson(*text);
  auto store = engine::TensorStore::OpenSnapshot(snapshot);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    return nullptr;
  }
  l->store.emplace(std::move(*store));
  engine::SetFastFloatMode();  // as the engine's generating thread does
  l->pool = std::make_unique<engine::ThreadPool>(threads);
  auto t0 = Clock::now();
  auto model = engine::LoadGemma4(engine::ModelLoad{l->config, *l->store, *l->pool, l->memory});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().text().c_str());
    return nullptr;
  }
  l->model = std::move(*model);
  l->seconds = Since(t0);
  return l;
}

// Loads the snapshot and prints the median, quartiles and extremes of decoded
// tokens over several rounds.
int DecodeOnly(const std::filesystem::path& snapshot, int threads) {
  auto loaded = LoadSnapshot(snapshot, threads);
  if (!loaded) return 1;
  engine::Model& model = *loaded->model;
  std::mt19937 rng(5);
  std::uniform_int_distribution<engine::Token> id(10, 260000);
  std::vector<engine::Token> prompt(16);
  for (auto& t : prompt) t = id(rng);
  Decode(model, prompt, 8);  // pages the weights in
  std::vector<double> times;
  for (int rep = 0; rep < 4; ++rep) {
    auto t = Decode(model, prompt, 32).times;
    times.insert(times.end(), t.begin(), t.end());
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double f) { return times[static_cast<size_t>(f * (times.size() - 1))] * 1e3; };
  std::printf(
      "decode ms per token over %zu tokens: min %.2f, q1 %.2f, median %.2f, q3 %.2f, "
      "max %.2f\n",
      times.size(), at(0), at(0.25), at(0.5), at(0.75), at(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int threads = static_cast<int>(std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN)));
  bool decode_only = false;
  const char* kernels = nullptr;
  std::filesystem::path snapshot = BENCH_SNAPSHOT;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--kernels" && i + 1 < argc) {
      kernels = argv[++i];
    } else if (a == "--decode-only") {
      decode_only = true;
    } else if (!a.empty() && a[0] != '-') {
      snapshot = a;
    } else {
      std::fprintf(stderr,
                   "usage: bench_llm_engine [--threads N] [--kernels NAME] [--decode-only] "
                   "[SNAPSHOT]\n");
      return 2;
    }
  }
  if (kernels != nullptr) {
    for (const engine::KernelTable* k : engine::RunnableKernels()) {
      if (std::strcmp(k->name, kernels) == 0) g_held = k;
    }
    if (g_held == nullptr) {
      std::fprintf(stderr, "no kernel set %s on this machine\n", kernels);
      return 2;
    }
    engine::ForceKernels(g_held);
  }
  double load_avg[1] = {0};
  ::getloadavg(load_avg, 1);
  std::printf("threads: %d, load average at start: %.1f\n", threads, load_avg[0]);
  if (decode_only) return DecodeOnly(snapshot, threads);

  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    std::printf("float32 FMA peak, 256-bit (AVX2): %.0f GFLOP/s\n", FmaPeak(threads, 8));
  if (__builtin_cpu_supports("avx512f"))
    std::printf("float32 FMA peak, 512-bit (AVX-512): %.0f GFLOP/s\n", FmaPeak(threads, 16));
  std::printf("kernel sets here:");
  for (const engine::KernelTable* k : engine::RunnableKernels()) std::printf(" %s", k->name);
  std::printf("; chosen: %s\n", engine::Kernels().name);

  Bandwidth bw = MeasureBandwidth(threads);
  std::printf(
      "copy bandwidth: %.2f GB/s (read+write), read bandwidth: %.2f GB/s (plain loads), "
      "%.2f GB/s (with software prefetch)\n",
      bw.copy / 1e9, bw.read / 1e9, bw.read_prefetched / 1e9);

  auto loaded = LoadSnapshot(snapshot, threads);
  if (!loaded) return 1;
  engine::Model& model = *loaded->model;
  const Json& config = loaded->config;
  std::printf("load: %.2f s\n", loaded->seconds);
  const uint64_t per_token = model.DecodeWeightBytes();
  const double macs = MacsPerToken(engine::TextConfig(config));
  std::printf(
      "weights read per decoded token: %.3f GB; weight products per prompt token: %.2f "
      "GFLOP\n",
      static_cast<double>(per_token) / 1e9, 2 * macs / 1e9);

  std::mt19937 rng(5);
  std::uniform_int_distribution<engine::Token> id(10, 260000);
  // About the prompt of a one-hour meeting.
  std::vector<engine::Token> prompt(12000);
  for (auto& t : prompt) t = id(rng);
  const std::vector<engine::Token> p1024(prompt.begin(), prompt.begin() + 1024);

  // Pages the weights in.
  PrefillSpeed(model, std::vector<engine::Token>(prompt.begin(), prompt.begin() + 64), 1);
  auto report = [&](const char* what, double tps) {
    std::printf("prefill %s: %.1f tokens/s, %.0f GFLOP/s effective\n", what, tps,
                tps * 2 * macs / 1e9);
  };
  const double new1024 = PrefillSpeed(model, p1024, 3);
  report("1,024 tokens", new1024);
  report("12,000 tokens", PrefillSpeed(model, prompt, 1));
  if (const engine::KernelTable* old = engine::Avx2FloatKernels();
      old != nullptr && old != &engine::Kernels()) {
    // The float kernels and the chosen set back to back, so that other load
    // on the machine weighs on both alike.
    engine::ForceKernels(old);
    const double f = PrefillSpeed(model, p1024, 2);
    engine::ForceKernels(g_held);
    const double n = PrefillSpeed(model, p1024, 2);
    std::printf("prefill 1,024 tokens, %s then %s: %.1f and %.1f tokens/s, ratio %.2f\n", old->name,
                engine::Kernels().name, f, n, n / f);
  }

  const std::vector<engine::Token> short_prompt(prompt.begin(), prompt.begin() + 16);
  if (const engine::KernelTable* old = engine::Avx2FloatKernels();
      old != nullptr && old != &engine::Kernels()) {
    engine::ForceKernels(old);
    const double f = Median(Decode(model, short_prompt, 24).times);
    engine::ForceKernels(g_held);
    const double n = Median(Decode(model, short_prompt, 24).times);
    std::printf("decode median, %s then %s: %.1f and %.1f ms per token, ratio %.2f\n", old->name,
                engine::Kernels().name, f * 1e3, n * 1e3, f / n);
  }
  // As llama.cpp's decoding is timed beside this one: a run that another
  // process slows is passed over rather than averaged in.
  constexpr int kRuns = 3, kRunTokens = 128;
  double best_rate = 0, best_median = 1e9;
  std::vector<double> all;
  for (int rep = 0; rep < kRuns; ++rep) {
    const DecodeRun run = Decode(model, short_prompt, kRunTokens);
    best_rate = std::max(best_rate, kRunTokens / run.seconds);
    best_median = std::min(best_median, Median(run.times));
    all.insert(all.end(), run.times.begin(), run.times.end());
  }
  double mean = 0;
  for (double t : all) mean += t;
  mean /= static_cast<double>(all.size());
  const double bound_ms = static_cast<double>(per_token) / bw.ReadBest() * 1e3;
  std::printf(
      "decode, %d runs of %d tokens after a 16-token prompt; the best run's median "
      "token and the best run's rate:\n",
      kRuns, kRunTokens);
  std::printf(
      "decode: median %.1f ms per token (%.2f tokens/s), mean %.1f ms (%.2f tokens/s), "
      "over %d tokens\n",
      best_median * 1e3, 1 / best_median, 1e3 / best_rate, best_rate, kRunTokens);
  std::printf("decode, all %zu tokens together: median %.1f ms, mean %.1f ms per token\n",
              all.size(), Median(all) * 1e3, mean * 1e3);
  std::printf(
      "decode bound (bytes per token / best read bandwidth): %.1f ms per token (%.2f "
      "tokens/s); the best median at %.0f%% of the bound\n",
      bound_ms, 1e3 / bound_ms, 100.0 * bound_ms / (best_median * 1e3));
  ::getloadavg(load_avg, 1);
  std::printf("load average at end: %.1f\n", load_avg[0]);
  return 0;
}
