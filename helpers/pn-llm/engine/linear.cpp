/*
 * Loads weight matrices and vectors from a tensor store and multiplies them by token rows on a
 * thread pool. A loaded matrix points into the store's bytes, while a vector is copied out as
 * floats. A single token goes through a plan: Set cuts the rows into ranges, Prepare readies the
 * input, and Range then computes one piece of the output, in that order. Several tokens go either
 * through weights dequantised to float panels or, for quantised matrices when the kernel table has
 * gemm_q, through integer tiles. The gated variants put an activation and an elementwise product
 * on top of both routes.
 */
#include "engine/linear.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace pellinor::pnllm::engine {

QuantTable QuantTable::FromConfig(const Json& config) {
  QuantTable t;
  const Json* q = nullptr;
  // The first key that holds an object wins. The two sections are not merged.
  for (const char* key : {"quantization", "quantization_config"}) {
    if (config.contains(key) && config[key].is_object()) {
      q = &config[key];
      break;
    }
  }
  // An empty table gives no overrides, so LoadMatrix then relies on the tensor shapes alone.
  if (q == nullptr) return t;
  for (auto it = q->begin(); it != q->end(); ++it) {
    Entry e;
    if (it.value().is_boolean()) {
      e.quantised = it.value().get<bool>();
    } else if (it.value().is_object()) {
      e.quantised = true;
      e.bits = static_cast<int>(JsonInt(it.value(), "bits"));
      e.group_size = static_cast<int>(JsonInt(it.value(), "group_size"));
    } else {
      continue;  // the defaults ("bits", "group_size", "mode")
    }
    // Names are stored in canonical form because Override canonicalises its argument before
    // comparing.
    t.overrides_.emplace_back(CanonicalName(it.key()), e);
  }
  return t;
}

// Returns a pointer into the table, or null when the module has no entry of its own. If two keys
// have the same canonical name, the one added first is found.
const QuantTable::Entry* QuantTable::Override(std::string_view module) const {
  std::string key = CanonicalName(module);
  for (const auto& [name, e] : overrides_) {
    if (name == key) return &e;
  }
  return nullptr;
}

bool HasTensor(const TensorStore& store, std::string_view name) {
  return store.Find(name) != nullptr;
}

namespace {

std::vector<std::string> ShapeText(const std::vector<int64_t>& shape) {
  std::vector<std::string> out;
  for (int64_t d : shape) out.push_back(std::to_string(d));
  return out;
}

Result<Matrix::Format> DenseFormat(const TensorView& t) {
  switch (t.dtype) {
    case DType::kF32:
      return Matrix::Format::kF32;
    case DType::kF16:
      return Matrix::Format::kF16;
    case DType::kBF16:
      return Matrix::Format::kBF16;
    default:
      return Fail(Format("tensor %q has unsupported type %s", t.name, DTypeName(t.dtype)));
  }
}

}  // namespace

// The stored type decides the route: U32 words mean packed weights with scales and biases beside
// them, other types are treated as dense. The result borrows the tensors' data, so that data must
// outlive the matrix. For packed weights cols must not be zero, as it is a divisor below.
Result<Matrix> LoadMatrix(const TensorStore& store, const QuantTable& quant,
                          std::string_view prefix, int64_t rows, int64_t cols) {
  std::string wname = std::string(prefix) + ".weight";
  const TensorView* w = store.Find(wname);
  if (w == nullptr) return Fail(Format("weight %q is missing", wname));
  const QuantTable::Entry* over = quant.Override(prefix);
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.data = w->data;
  if (w->dtype != DType::kU32) {
    auto f = DenseFormat(*w);
    if (!f) return Fail(f.error());
    if (w->shape.size() != 2 || w->shape[0] != rows || w->shape[1] != cols) {
      return Fail(Format("weight %q has shape %v, expected [%d %d]", wname, ShapeText(w->shape),
                         rows, cols));
    }
    // A module without an entry, or with one that turns quantisation off, may be dense.
    if (over != nullptr && over->quantised) {
      return Fail(Format("weight %q is dense but the configuration quantises it", wname));
    }
    m.format = *f;
    return m;
  }
  const TensorView* s = store.Find(std::string(prefix) + ".scales");
  const TensorView* b = store.Find(std::string(prefix) + ".biases");
  if (s == nullptr || b == nullptr) {
    return Fail(Format("weight %q is packed but its scales or biases are missing", wname));
  }
  // For packed weights shape[1] counts 32-bit words per row, so it cannot be compared with cols
  // directly. Requiring at least one group also keeps the division by groups below valid.
  if (w->shape.size() != 2 || w->shape[0] != rows || w->shape[1] <= 0 || s->shape.size() != 2 ||
      s->shape != b->shape || s->shape[0] != rows || s->shape[1] <= 0) {
    return Fail(Format("weight %q has packed shapes that do not match [%d %d]", wname, rows, cols));
  }
  if ((s->dtype != DType::kBF16 && s->dtype != DType::kF16) || b->dtype != s->dtype) {
    return Fail(Format("weight %q has scales of unsupported type %s", wname, DTypeName(s->dtype)));
  }
  const int64_t packed = w->shape[1], groups = s->shape[1];
  // Width and group size are derived from the shapes. With 4096 columns, 512 words a row give 512
  // * 32 / 4096 = 4 bits, and 64 groups give 64 columns each.
  const int64_t bits = packed * 32 / cols;
  const int64_t group_size = cols / groups;
  // Multiplying back catches a division that left a remainder: 513 words for 4096 columns also
  // yield 4, but 513 * 32 is 16416, not 16384.
  if (packed * 32 != bits * cols || (bits != 4 && bits != 8)) {
    return Fail(Format("weight %q is packed with an unsupported width (%d words for %d columns)",
                       wname, packed, cols));
  }
  if (groups * group_size != cols || (group_size != 32 && group_size != 64 && group_size != 128)) {
    return Fail(Format("weight %q has an unsupported group size (%d groups for %d columns)", wname,
                       groups, cols));
  }
  // An entry must agree with what the shapes say; one that turns quantisation off contradicts
  // packed words.
  if (over != nullptr &&
      (!over->quantised || over->bits != bits || over->group_size != group_size)) {
    return Fail(Format("weight %q does not match its quantisation in the configuration", wname));
  }
  m.format = bits == 4 ? Matrix::Format::kQ4 : Matrix::Format::kQ8;
  m.group_size = static_cast<int>(group_size);
  // One flag serves both scales and biases, since their types were checked to be equal above.
  m.scales_f16 = s->dtype == DType::kF16;
  m.scales = reinterpret_cast<const uint16_t*>(s->data);
  m.biases = reinterpret_cast<const uint16_t*>(b->data);
  return m;
}

// Widens the tensor to floats that the caller owns. Only the number of values is compared, not the
// shape, so a [n, 1] tensor passes as well as [n].
Result<std::vector<float>> LoadVector(const TensorStore& store, std::string_view name, int64_t n) {
  const TensorView* t = store.Find(name);
  if (t == nullptr) return Fail(Format("weight %q is missing", name));
  if (t->Elements() != n) {
    return Fail(Format("weight %q has %d values, expected %d", name, t->Elements(), n));
  }
  std::vector<float> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    switch (t->dtype) {
      case DType::kF32:
        // memcpy reads the value whatever the alignment of the tensor's bytes.
        std::memcpy(&out[i], t->data + 4 * i, 4);
        break;
      case DType::kF16: {
        uint16_t h;
        std::memcpy(&h, t->data + 2 * i, 2);
        out[i] = HalfToFloat(h);
        break;
      }
      case DType::kBF16: {
        uint16_t h;
        std::memcpy(&h, t->data + 2 * i, 2);
        out[i] = BF16ToFloat(h);
        break;
      }
      default:
        return Fail(Format("weight %q has unsupported type %s", name, DTypeName(t->dtype)));
    }
  }
  return out;
}

// Fills the needed slots in order and stops at the first failure, so earlier slots may already be
// set when an error returns. The prefix and slot name are joined as they are, so a separating dot
// must be in one of them.
Result<> LoadMatrices(const TensorStore& store, const QuantTable& quant, std::string_view prefix,
                      std::span<const MatrixSlot> slots) {
  for (const auto& w : slots) {
    if (!w.needed) continue;
    auto m = LoadMatrix(store, quant, std::string(prefix) + w.name, w.rows, w.cols);
    if (!m) return Fail(m.error());
    *w.m = *m;
  }
  return {};
}

Result<> LoadVectors(const TensorStore& store, std::string_view prefix,
                     std::span<const VectorSlot> slots) {
  for (const auto& w : slots) {
    if (!w.needed) continue;
    auto v = LoadVector(store, std::string(prefix) + w.name, w.n);
    if (!v) return Fail(v.error());
    *w.v = std::move(*v);
  }
  return {};
}

// Writes row r as m.cols floats to out. The row index is not checked here.
void ReadRow(const Matrix& m, int64_t r, float* out) {
  Kernels().dequant(m, r, r + 1, 0, m.cols, out, m.cols);
}

namespace {

// Row ranges of a single-token product of m, largest first: each takes a
// share of the rows still left (1 / (2 * threads)), down to a range of 16 KB
// of weights (at least 16 rows), so that the thread that takes the last range
// finishes about when the others do, even one the system slows down, while
// a range still outweighs the cost of handing it out. Ranges are multiples
// of eight rows, the integer kernels' block.
std::vector<std::pair<int64_t, int64_t>> GuidedRanges(ThreadPool& pool, const Matrix& m) {
  const int64_t rows = m.rows;
  if (rows <= 0) return {};
  // At least 1, because the next line divides by it.
  const int64_t row_bytes = std::max<int64_t>(1, static_cast<int64_t>(m.Bytes()) / rows);
  const int64_t least = std::max<int64_t>(16, (16384 + row_bytes - 1) / row_bytes);
  std::vector<std::pair<int64_t, int64_t>> out;
  const int64_t share = 2 * pool.size();
  for (int64_t r = 0; r < rows;) {
    // With 4 threads share is 8, so 4096 rows of 2048 bytes start with ranges of 512, 448 and 392
    // rows and shrink towards the least of 16.
    int64_t n = std::max(least, (rows - r) / share);
    // Rounding up to eight comes before the cut to the rows left, so only the last range can be
    // uneven: 20 rows split into 16 and 4 when least is 16.
    n = std::min((n + 7) / 8 * 8, rows - r);
    out.push_back({r, r + n});
    r += n;
  }
  return out;
}

// A vector prepared for one matrix serves every matrix of the same layout.
bool SamePrep(const Matrix& a, const Matrix& b) {
  // The row count is left out, so matrices of different heights can share a preparation.
  return a.format == b.format && a.group_size == b.group_size && a.cols == b.cols;
}

}  // namespace

// Copies the jobs but not what they point to: matrices, inputs and outputs must stay valid until
// the last Range. Inputs are compared by address and their values are not read here, so x may be
// filled after Set, as long as that happens before Prepare.
void MatVecPlan::Set(ThreadPool& pool, std::span<const MatVecJob> jobs) {
  k_ = &Kernels();
  jobs_.assign(jobs.begin(), jobs.end());
  // The list only grows, so a plan that is set again can reuse the preparations it already holds.
  if (preps_.size() < jobs.size()) preps_.resize(jobs.size());
  prep_of_.assign(jobs.size(), -1);
  chunks_.clear();
  for (size_t j = 0; j < jobs.size(); ++j) {
    const Matrix& m = *jobs[j].m;
    // Looks for an earlier job with the same input and layout and takes over its preparation. Jobs
    // 0 and 2 alike with a different job 1 between them give 0, 1, 0.
    for (size_t i = 0; i < j && prep_of_[j] < 0; ++i) {
      if (jobs[i].x == jobs[j].x && SamePrep(*jobs[i].m, m)) prep_of_[j] = prep_of_[i];
    }
    if (prep_of_[j] < 0) prep_of_[j] = static_cast<int>(j);
    for (const auto& [r0, r1] : GuidedRanges(pool, m))
      chunks_.push_back({static_cast<int>(j), r0, r1});
  }
  // Large ranges of every product first, the small ones last.
  std::stable_sort(chunks_.begin(), chunks_.end(),
                   [](const MatVecPlan::Chunk& a, const MatVecPlan::Chunk& b) {
                     return a.r1 - a.r0 > b.r1 - b.r0;
                   });
}

void MatVecPlan::Prepare() {
  // On one thread, so the projections of one input share theirs.
  for (size_t j = 0; j < jobs_.size(); ++j) {
    // Only a job that refers to itself owns a preparation; the others read the owner's.
    if (prep_of_[j] == static_cast<int>(j)) PrepareVector(*k_, *jobs_[j].m, jobs_[j].x, preps_[j]);
  }
}

// Writes only rows r0 to r1 of one job's output. Ranges of a job do not overlap, so threads can
// run them in any order without locks, provided the jobs' outputs are separate.
void MatVecPlan::Range(int64_t i) const {
  const Chunk& c = chunks_[i];
  const MatVecJob& job = jobs_[c.job];
  k_->matvec(*job.m, preps_[prep_of_[c.job]], job.y + c.r0, c.r0, c.r1);
}

// Set must come first, since the number of ranges is read here. The steps capture this, so the
// plan must stay in place until they have run.
void MatVecPlan::AddTo(Steps& steps) {
  steps.One([this] { Prepare(); });
  steps.For(Ranges(), 1, [this](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) Range(i);
  });
}

void MatVecMany(ThreadPool& pool, std::span<const MatVecJob> jobs) {
  MatVecPlan plan;
  plan.Set(pool, jobs);
  plan.Prepare();
  // All jobs share one loop, so a thread that finishes with one matrix goes straight on to
  // another.
  pool.ParallelFor(plan.Ranges(), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) plan.Range(i);
  });
}

void MatVec(ThreadPool& pool, const Matrix& m, const float* x, float* y) {
  MatVecJob job{&m, x, y};
  MatVecMany(pool, std::span<const MatVecJob>(&job, 1));
}

namespace {

void MatMulFloat(ThreadPool& pool, const KernelTable& k, const Matrix& m, const float* x, int64_t T,
                 float* y) {
  // Every column block adds its share to the same outputs, so they must start at zero.
  std::fill(y, y + T * m.rows, 0.0f);
  // Blocks of 64 weight rows by 256 columns are dequantised once into panels
  // (64 KB, in L2) and multiplied by blocks of 48 token rows (48 KB); the
  // inner tile keeps one panel's slice in L1 against six token rows.
  constexpr int64_t kRowBlock = 64;
  constexpr int64_t kTokenBlock = 48;
  constexpr int64_t kColBlock = 256;  // a multiple of every group size
  const int64_t blocks = (m.rows + kRowBlock - 1) / kRowBlock;
  // Threads divide the weight rows, so each writes its own columns of y for all tokens.
  pool.ParallelFor(blocks, 1, [&](int64_t b0, int64_t b1) {
    // Kept per thread, so the panel is not allocated again for each block or call.
    thread_local std::vector<float> buf;
    buf.resize(static_cast<size_t>(kRowBlock * kColBlock));
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t r0 = b * kRowBlock, r1 = std::min(m.rows, r0 + kRowBlock);
      for (int64_t c0 = 0; c0 < m.cols; c0 += kColBlock) {
        const int64_t c1 = std::min(m.cols, c0 + kColBlock);
        k.dequant_panels(m, r0, r1, c0, c1, buf.data());
        for (int64_t t0 = 0; t0 < T; t0 += kTokenBlock) {
          // Both x and y hold one token per row, m.cols and m.rows floats apart. The second row
          // block and second token block therefore write from y + 48 * m.rows + 64.
          k.gemm_panels(buf.data(), r1 - r0, x + t0 * m.cols + c0, m.cols,
                        std::min(kTokenBlock, T - t0), c1 - c0, y + t0 * m.rows + r0, m.rows);
        }
      }
    }
  });
}

struct ProductQ {
  const Matrix* m;
  float* y;
  // Must be quantised with the same group size as m; QuantisedInputs::For sees to that.
  const QuantRows* x;
};

// Integer products of several matrices in one parallel loop. A unit is a block
// of 32 weight rows by a run of tokens: each 512-column slice of its rows is
// laid out once (16 KB of bytes, in L1) and multiplied by every token of the
// run; runs are shortened only when there are too few row blocks to share out.
void ProductsQ(ThreadPool& pool, const KernelTable& k, std::span<const ProductQ> jobs, int64_t T) {
  constexpr int64_t kRowBlock = 32;
  constexpr int64_t kColBlock = 512;  // a multiple of every group size
  struct Unit {
    int job;
    int64_t r0, r1, t0, t1;
  };
  int64_t row_blocks = 0;
  for (const auto& j : jobs) row_blocks += (j.m->rows + kRowBlock - 1) / kRowBlock;
  // Aims at about three units per thread, so that uneven progress can be evened out.
  const int64_t want = 3 * pool.size();
  // With 8 threads want is 24; 320 rows make 10 blocks, so 64 tokens are split into 3 runs of 22,
  // 22 and 20. The upper bound T / 16 keeps a full run at 16 tokens or more, and fewer than 32
  // tokens stay in one run. There must be at least one row block, as the count is a divisor.
  const int64_t runs =
      std::clamp<int64_t>((want + row_blocks - 1) / row_blocks, 1, std::max<int64_t>(1, T / 16));
  const int64_t run = (T + runs - 1) / runs;
  std::vector<Unit> units;
  for (size_t j = 0; j < jobs.size(); ++j) {
    const Matrix& m = *jobs[j].m;
    for (int64_t r0 = 0; r0 < m.rows; r0 += kRowBlock) {
      for (int64_t t0 = 0; t0 < T; t0 += run)
        units.push_back(
            {static_cast<int>(j), r0, std::min(m.rows, r0 + kRowBlock), t0, std::min(T, t0 + run)});
    }
  }
  pool.ParallelFor(static_cast<int64_t>(units.size()), 1, [&](int64_t b, int64_t e) {
    thread_local QuantTile tile;
    // The unit's sums build up here, rows kRowBlock apart, and go to y once:
    // y's rows lie a multiple of 4 KB apart for the usual widths, so adding
    // into them token after token misses L1 and stalls on false aliasing.
    thread_local std::vector<float> sums;
    for (int64_t u = b; u < e; ++u) {
      const Unit& un = units[u];
      const ProductQ& j = jobs[un.job];
      const Matrix& m = *j.m;
      // Indexed by the absolute token number, hence sized to t1 although only rows from t0 are
      // used. Clearing is needed because the column slices add up here.
      sums.assign(static_cast<size_t>(un.t1 * kRowBlock), 0.0f);
      for (int64_t c0 = 0; c0 < m.cols; c0 += kColBlock) {
        k.tile_q(m, un.r0, un.r1, c0, std::min(m.cols, c0 + kColBlock), tile);
        k.gemm_q(tile, *j.x, un.t0, un.t1, sums.data(), kRowBlock);
      }
      for (int64_t t = un.t0; t < un.t1; ++t) {
        const float* s = sums.data() + t * kRowBlock;
        // The last block of a matrix may have fewer than 32 rows, so only its real rows are
        // copied.
        std::copy(s, s + (un.r1 - un.r0), j.y + t * m.rows + un.r0);
      }
    }
  });
}

// x ([T][cols]) quantised per group, once for each group size among ms.
struct QuantisedInputs {
  // Held by pointer so that addresses already handed to jobs stay valid when the vector grows.
  std::vector<std::unique_ptr<QuantRows>> rows;
  // The lookup compares the group size only, so one object must serve a single x, T and column
  // count.
  const QuantRows* For(ThreadPool& pool, const float* x, int64_t T, const Matrix& m) {
    for (const auto& r : rows) {
      if (r->group == m.group_size) return r.get();
    }
    auto q = std::make_unique<QuantRows>();
    SizeQuantRows(T, m.cols, m.group_size, *q);
    const KernelTable& k = Kernels();
    // Storage is sized beforehand, so the threads only fill in their own token rows.
    pool.ParallelFor(T, 4, [&](int64_t b, int64_t e) { k.quantise(x, b, e, *q); });
    rows.push_back(std::move(q));
    return rows.back().get();
  }
};

bool IntegerPath(const KernelTable& k, const Matrix& m) {
  return k.gemm_q != nullptr && m.Quantised();
}

}  // namespace

// Takes x as [T][cols] and writes y as [T][rows]. A single token goes to the row-range plan
// instead of the blocked products.
void MatMul(ThreadPool& pool, const Matrix& m, const float* x, int64_t T, float* y) {
  if (T == 1) {
    MatVec(pool, m, x, y);
    return;
  }
  const KernelTable& k = Kernels();
  if (!IntegerPath(k, m)) {
    MatMulFloat(pool, k, m, x, T, y);
    return;
  }
  QuantisedInputs in;
  const ProductQ job{&m, y, in.For(pool, x, T, m)};
  ProductsQ(pool, k, std::span<const ProductQ>(&job, 1), T);
}

// Multiplies one x by several matrices, which must therefore all have the same number of columns.
// Float products run at once, one after another; integer ones are collected, share quantised
// inputs by group size and run in a single loop.
void Project(ThreadPool& pool, std::initializer_list<std::pair<const Matrix*, float*>> outs,
             const float* x, int64_t T) {
  if (T == 1) {
    std::vector<MatVecJob> jobs;
    for (const auto& [m, y] : outs) jobs.push_back({m, x, y});
    MatVecMany(pool, jobs);
    return;
  }
  const KernelTable& k = Kernels();
  QuantisedInputs in;
  std::vector<ProductQ> jobs;
  for (const auto& [m, y] : outs) {
    if (IntegerPath(k, *m)) {
      jobs.push_back({m, y, in.For(pool, x, T, *m)});
    } else {
      MatMulFloat(pool, k, *m, x, T, y);
    }
  }
  // ProductsQ divides by its number of row blocks, so it must not be called without jobs.
  if (!jobs.empty()) ProductsQ(pool, k, jobs, T);
}

namespace {

// Works in place on g. Any activation other than kGeluTanh takes the SiLU kernel.
void ActivateMul(const KernelTable& k, Activation act, float* g, const float* mul, int64_t n) {
  (act == Activation::kGeluTanh ? k.gelu_mul : k.silu_mul)(g, mul, n);
}

}  // namespace

// Stores addresses only, so x and mul may be filled later but must stay valid through the last
// Range. With up the factor is its product, written to u; without it the factor is mul and u is
// not touched.
void GatedPlan::Set(ThreadPool& pool, const Matrix& gate, const Matrix* up, const float* x,
                    Activation act, float* g, float* u, const float* mul) {
  k_ = &Kernels();
  gate_ = &gate;
  up_ = up;
  x_ = x;
  act_ = act;
  g_ = g;
  u_ = u;
  mul_ = mul;
  // Also true without up, which keeps Prepare from following a null pointer.
  share_ = up == nullptr || SamePrep(gate, *up);
  // Ranges are cut from gate alone and applied to up as well, so both need the same number of
  // rows.
  ranges_ = GuidedRanges(pool, gate);
}

void GatedPlan::Prepare() {
  PrepareVector(*k_, *gate_, x_, pg_);
  if (!share_) PrepareVector(*k_, *up_, x_, pu_);
}

// Does both products and the activation for the same rows, so no thread has to wait for a whole
// product, and the fresh values are used while still close at hand.
void GatedPlan::Range(int64_t c) const {
  const auto [r0, r1] = ranges_[c];
  const VectorPrep& pu = share_ ? pg_ : pu_;
  k_->matvec(*gate_, pg_, g_ + r0, r0, r1);
  if (up_ != nullptr) k_->matvec(*up_, pu, u_ + r0, r0, r1);
  ActivateMul(*k_, act_, g_ + r0, up_ != nullptr ? u_ + r0 : mul_ + r0, r1 - r0);
}

// As with MatVecPlan, Set comes first and the plan must stay in place until the steps have run.
void GatedPlan::AddTo(Steps& steps) {
  steps.One([this] { Prepare(); });
  steps.For(Ranges(), 1, [this](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) Range(i);
  });
}

namespace {

// g = act(gate . x) * m, m the rows of up . x (written to u) or of mul.
void Gated(ThreadPool& pool, const Matrix& gate, const Matrix* up, const float* x, int64_t T,
           Activation act, float* g, float* u, const float* mul, int64_t ld_mul) {
  const KernelTable& k = Kernels();
  const int64_t rows = gate.rows;
  // One token finishes each row range in one go; several tokens first complete the products and
  // then activate in a second loop.
  if (T == 1) {
    GatedPlan plan;
    plan.Set(pool, gate, up, x, act, g, u, mul);
    plan.Prepare();
    pool.ParallelFor(plan.Ranges(), 1, [&](int64_t b, int64_t e) {
      for (int64_t c = b; c < e; ++c) plan.Range(c);
    });
    return;
  }
  if (up != nullptr) {
    Project(pool, {{&gate, g}, {up, u}}, x, T);
  } else {
    Project(pool, {{&gate, g}}, x, T);
  }
  // The grain is about 8192 values: 4 tokens at 2048 rows, and a single token once rows exceed
  // 4096.
  pool.ParallelFor(T, std::max<int64_t>(1, 8192 / rows), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      // Rows of u are packed, while those of mul lie ld_mul floats apart. The single-token route
      // above has one row and does not need the stride.
      const float* m = up != nullptr ? u + t * rows : mul + t * ld_mul;
      ActivateMul(k, act, g + t * rows, m, rows);
    }
  });
}

}  // namespace

// Needs room for T * rows floats in both g and u; u is left holding the plain product of up.
void ProjectGated(ThreadPool& pool, const Matrix& gate, const Matrix& up, const float* x, int64_t T,
                  Activation act, float* g, float* u) {
  Gated(pool, gate, &up, x, T, act, g, u, nullptr, 0);
}

// Here the factor comes from the caller and is only read; the result goes to g.
void ProjectActivated(ThreadPool& pool, const Matrix& gate, const float* x, int64_t T,
                      Activation act, const float* mul, int64_t ld_mul, float* g) {
  Gated(pool, gate, nullptr, x, T, act, g, nullptr, mul, ld_mul);
}

}  // namespace pellinor::pnllm::engine
