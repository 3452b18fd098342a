#include "engine/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/kernels.h"

namespace pellinor::pnllm::engine {

KvCache::KvCache(int64_t kv_heads, int64_t head_dim, int64_t window, int64_t max_step,
                 MemoryAccount* account)
    : kv_heads_(kv_heads),
      head_dim_(head_dim),
      window_(window),
      max_step_(std::max<int64_t>(1, max_step)),
      row_(kv_heads * head_dim),
      account_(account) {
  if (window_ > 0) capacity_ = (window_ + max_step_ + kBlock - 1) / kBlock * kBlock;
}

KvCache::~KvCache() {
  if (account_ != nullptr) account_->Sub(static_cast<int64_t>(bytes_));
}

uint16_t* KvCache::MutableSlot(std::vector<std::unique_ptr<uint16_t[]>>& blocks, int64_t pos) {
  int64_t slot = capacity_ > 0 ? pos % capacity_ : pos;
  size_t b = static_cast<size_t>(slot / kBlock);
  while (blocks.size() <= b) {
    blocks.emplace_back(new uint16_t[static_cast<size_t>(kBlock * row_)]);
    const uint64_t n = static_cast<uint64_t>(kBlock * row_) * 2;
    bytes_ += n;
    if (account_ != nullptr) account_->Add(static_cast<int64_t>(n));
  }
  return blocks[b].get() + (slot % kBlock) * row_;
}

void KvCache::Append(const float* k, const float* v, int64_t T) {
  const KernelTable& kt = Kernels();
  for (int64_t t = 0; t < T; ++t) {
    const int64_t pos = length_ + t;
    kt.to_f16(k + t * row_, MutableSlot(keys_, pos), row_);
    kt.to_f16(v + t * row_, MutableSlot(values_, pos), row_);
  }
  length_ += T;
}

Result<> CheckStep(std::span<const std::unique_ptr<KvCache>> caches, int64_t T) {
  for (const auto& c : caches) {
    if (c && T > c->max_step()) return Fail("too many tokens in one step");
  }
  return {};
}

namespace {

// One unit of attention work: a query position, a key-value head, and a range
// of key positions. Writes the unnormalised weighted sum of values per query
// head of the group, with the running maximum and sum of exponentials.
void AttendRange(const float* q, int64_t group, int64_t head_dim, float scale, const KvCache& cache,
                 int64_t kvh, int64_t lo, int64_t hi, std::vector<float>& scores, float* acc,
                 AttendPartial* parts) {
  const KernelTable& kt = Kernels();
  const int64_t n = hi - lo;
  scores.resize(static_cast<size_t>(group * n));
  thread_local std::vector<const uint16_t*> rows;
  rows.resize(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) rows[j] = cache.Key(lo + j) + kvh * head_dim;
  kt.dot_f16(q, group, head_dim, rows.data(), n, scores.data(), n);
  for (int64_t g = 0; g < group; ++g) {
    float* s = scores.data() + g * n;
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < n; ++j) {
      s[j] *= scale;
      m = std::max(m, s[j]);
    }
    parts[g] = {m, kt.exp_sum(s, n, m)};
    std::fill(acc + g * head_dim, acc + (g + 1) * head_dim, 0.0f);
  }
  for (int64_t j = 0; j < n; ++j) rows[j] = cache.Value(lo + j) + kvh * head_dim;
  // Values in runs that stay in L1 while every dimension passes over them.
  constexpr int64_t kValueRun = 16;
  for (int64_t j = 0; j < n; j += kValueRun) {
    kt.axpy_f16(scores.data() + j, n, group, rows.data() + j, std::min(kValueRun, n - j), head_dim,
                acc);
  }
}

// Runs of query positions attend block by block: a block of queries (every
// query head of one key-value head) against a block of keys as two matrix
// products through the float panel kernels, with a running softmax per query
// row, so no row ever holds more than one block of scores.
constexpr int64_t kQueryBlock = 32;
constexpr int64_t kKeyBlock = 64;

struct BlockBuffers {
  std::vector<float> q, acc, scores, panels, row, m, l;
  std::vector<uint16_t> keys;
};

void AttendBlock(const KernelTable& k, const float* q, int64_t t0, int64_t t1, int64_t pos0,
                 int64_t heads, int64_t group, int64_t kvh, float scale, const KvCache& cache,
                 float* out, BlockBuffers& b) {
  const int64_t d = cache.head_dim(), window = cache.window();
  const int64_t R = (t1 - t0) * group;
  b.q.resize(static_cast<size_t>(R * d));
  b.acc.assign(static_cast<size_t>(R * d), 0.0f);
  b.m.assign(static_cast<size_t>(R), -std::numeric_limits<float>::infinity());
  b.l.assign(static_cast<size_t>(R), 0.0f);
  b.scores.resize(static_cast<size_t>(R * kKeyBlock));
  b.keys.resize(static_cast<size_t>(kKeyBlock * d));
  b.row.resize(static_cast<size_t>(d));
  b.panels.resize(static_cast<size_t>(kKeyBlock * std::max<int64_t>(d, kPanel)));
  for (int64_t t = t0; t < t1; ++t) {
    std::copy(q + (t * heads + kvh * group) * d, q + (t * heads + kvh * group + group) * d,
              b.q.data() + (t - t0) * group * d);
  }
  const int64_t last = pos0 + t1 - 1;
  const int64_t first = window > 0 ? std::max<int64_t>(0, pos0 + t0 - window + 1) : 0;
  for (int64_t kb = first; kb <= last; kb += kKeyBlock) {
    const int64_t n = std::min(kKeyBlock, last + 1 - kb);
    // Scores: the block's keys as the rows of a float16 matrix.
    for (int64_t j = 0; j < n; ++j) {
      const uint16_t* key = cache.Key(kb + j) + kvh * d;
      std::copy(key, key + d, b.keys.data() + j * d);
    }
    Matrix km;
    km.format = Matrix::Format::kF16;
    km.rows = n;
    km.cols = d;
    km.data = b.keys.data();
    k.dequant_panels(km, 0, n, 0, d, b.panels.data());
    std::fill(b.scores.begin(), b.scores.begin() + R * n, 0.0f);
    k.gemm_panels(b.panels.data(), n, b.q.data(), d, R, d, b.scores.data(), n);
    for (int64_t r = 0; r < R; ++r) {
      const int64_t pos = pos0 + t0 + r / group;
      float* s = b.scores.data() + r * n;
      float top = b.m[r];
      for (int64_t j = 0; j < n; ++j) {
        const int64_t kp = kb + j;
        const bool seen = kp <= pos && (window == 0 || kp > pos - window);
        s[j] = seen ? s[j] * scale : -std::numeric_limits<float>::infinity();
        top = std::max(top, s[j]);
      }
      if (top == -std::numeric_limits<float>::infinity()) {
        std::fill(s, s + n, 0.0f);
        continue;
      }
      const float shrink = std::exp(b.m[r] - top);  // 0 while nothing was seen
      b.l[r] = b.l[r] * shrink + k.exp_sum(s, n, top);
      b.m[r] = top;
      if (shrink != 1.0f) {
        float* a = b.acc.data() + r * d;
        for (int64_t i = 0; i < d; ++i) a[i] *= shrink;
      }
    }
    // Weighted values: the block's values, transposed, as panels of 16
    // dimensions by n keys.
    for (int64_t j = 0; j < n; ++j) {
      Matrix vm;
      vm.format = Matrix::Format::kF16;
      vm.rows = 1;
      vm.cols = d;
      vm.data = cache.Value(kb + j) + kvh * d;
      k.dequant(vm, 0, 1, 0, d, b.row.data(), d);
      for (int64_t p = 0; p < d / kPanel; ++p)
        std::copy(b.row.data() + p * kPanel, b.row.data() + (p + 1) * kPanel,
                  b.panels.data() + (p * n + j) * kPanel);
    }
    k.gemm_panels(b.panels.data(), d, b.scores.data(), n, R, n, b.acc.data(), d);
  }
  for (int64_t r = 0; r < R; ++r) {
    const int64_t t = t0 + r / group, g = r % group;
    float* o = out + (t * heads + kvh * group + g) * d;
    const float inv = b.l[r] > 0 ? 1.0f / b.l[r] : 0.0f;
    for (int64_t i = 0; i < d; ++i) o[i] = b.acc[r * d + i] * inv;
  }
}

}  // namespace

void Attend(ThreadPool& pool, const float* q, int64_t T, int64_t pos0, int64_t heads, float scale,
            const KvCache& cache, float* out) {
  const int64_t kvh_count = cache.kv_heads(), d = cache.head_dim();
  const int64_t group = heads / kvh_count;
  if (T > 1 && d % kPanel == 0) {
    const KernelTable& k = Kernels();
    const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    // Later blocks see more keys: hand them out first.
    pool.ParallelFor(blocks * kvh_count, 1, [&](int64_t b0, int64_t b1) {
      thread_local BlockBuffers buf;
      for (int64_t u = b0; u < b1; ++u) {
        const int64_t qb = blocks - 1 - u / kvh_count, kvh = u % kvh_count;
        AttendBlock(k, q, qb * kQueryBlock, std::min(T, (qb + 1) * kQueryBlock), pos0, heads, group,
                    kvh, scale, cache, out, buf);
      }
    });
    return;
  }
  AttendPlan plan;
  plan.Set(pool, q, T, pos0, heads, scale, cache, out);
  pool.ParallelFor(plan.Units(), 1, [&](int64_t b, int64_t e) {
    for (int64_t u = b; u < e; ++u) plan.Unit(u);
  });
  plan.Merge();
}

void AttendPlan::Set(ThreadPool& pool, const float* q, int64_t T, int64_t pos0, int64_t heads,
                     float scale, const KvCache& cache, float* out) {
  q_ = q;
  pos0_ = pos0;
  heads_ = heads;
  scale_ = scale;
  cache_ = &cache;
  out_ = out;
  kvh_count_ = cache.kv_heads();
  d_ = cache.head_dim();
  group_ = heads / kvh_count_;
  const int64_t window = cache.window();
  // Few query rows (decoding): split each row's keys over the threads, in runs
  // of at least 128 keys (so a sliding window of 512 still keeps four threads
  // per key-value head busy), and merge the partial softmaxes afterwards.
  splits_ = 1;
  units_ = T * kvh_count_;
  if (units_ < 2 * pool.size()) {
    const int64_t longest = window > 0 ? std::min(window, pos0 + T) : pos0 + T;
    splits_ = std::clamp<int64_t>(longest / 128, 1, (2 * pool.size() + units_ - 1) / units_);
  }
  acc_.resize(static_cast<size_t>(units_ * splits_ * group_ * d_));
  parts_.resize(static_cast<size_t>(units_ * splits_ * group_));
}

void AttendPlan::Unit(int64_t u) {
  thread_local std::vector<float> scores;
  const int64_t group = group_, d = d_, window = cache_->window();
  const int64_t split = u % splits_, unit = u / splits_;
  const int64_t t = unit / kvh_count_, kvh = unit % kvh_count_;
  const int64_t pos = pos0_ + t;
  const int64_t first = window > 0 ? std::max<int64_t>(0, pos - window + 1) : 0;
  const int64_t count = pos + 1 - first;
  const int64_t lo = first + count * split / splits_, hi = first + count * (split + 1) / splits_;
  if (hi <= lo) {
    for (int64_t g = 0; g < group; ++g)
      parts_[u * group + g] = {-std::numeric_limits<float>::infinity(), 0.0f};
    return;
  }
  AttendRange(q_ + (t * heads_ + kvh * group) * d, group, d, scale_, *cache_, kvh, lo, hi, scores,
              acc_.data() + u * group * d, parts_.data() + u * group);
}

void AttendPlan::Merge() {
  const int64_t group = group_, d = d_, splits = splits_;
  for (int64_t unit = 0; unit < units_; ++unit) {
    const int64_t t = unit / kvh_count_, kvh = unit % kvh_count_;
    for (int64_t g = 0; g < group; ++g) {
      float m = -std::numeric_limits<float>::infinity();
      for (int64_t s = 0; s < splits; ++s)
        m = std::max(m, parts_[(unit * splits + s) * group + g].max);
      float* o = out_ + (t * heads_ + kvh * group + g) * d;
      std::fill(o, o + d, 0.0f);
      double total = 0;
      for (int64_t s = 0; s < splits; ++s) {
        const AttendPartial& p = parts_[(unit * splits + s) * group + g];
        if (p.sum == 0.0f) continue;
        const float w = std::exp(p.max - m);
        total += static_cast<double>(w) * p.sum;
        const float* a = acc_.data() + ((unit * splits + s) * group + g) * d;
        for (int64_t i = 0; i < d; ++i) o[i] += w * a[i];
      }
      const float inv = total > 0 ? static_cast<float>(1.0 / total) : 0.0f;
      for (int64_t i = 0; i < d; ++i) o[i] *= inv;
    }
  }
}

void AttendPlan::AddTo(Steps& steps) {
  steps.For(Units(), 1, [this](int64_t b, int64_t e) {
    for (int64_t u = b; u < e; ++u) Unit(u);
  });
  steps.One([this] { Merge(); });
}

}  // namespace pellinor::pnllm::engine
