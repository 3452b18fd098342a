#include "engine/kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace pellinor::pnllm::engine {

float HalfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t man = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      int e = -1;
      do {
        ++e;
        man <<= 1;
      } while ((man & 0x400) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (man & 0x3ff) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000 | man << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint16_t FloatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t ax = x & 0x7fffffff;
  if (ax >= 0x7f800000) return sign | 0x7c00 | (ax > 0x7f800000 ? 0x200 : 0);  // inf, nan
  if (ax >= 0x477ff000) return sign | 0x7c00;                                  // overflow
  if (ax < 0x38800000) {                                                       // subnormal
    if (ax < 0x33000000) return sign;
    uint32_t e = ax >> 23;
    uint32_t m = (ax & 0x7fffff) | 0x800000;
    uint32_t shift = 126 - e;  // 14..24
    uint32_t half_m = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half_m & 1))) ++half_m;
    return static_cast<uint16_t>(sign | half_m);
  }
  uint32_t e = (ax >> 23) - 127 + 15;
  uint32_t m = ax & 0x7fffff;
  uint32_t h = e << 10 | m >> 13;
  uint32_t rem = m & 0x1fff;
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

uint16_t FloatToBF16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  if ((u & 0x7fffffff) > 0x7f800000) return static_cast<uint16_t>((u >> 16) | 0x40);
  u += 0x7fff + ((u >> 16) & 1);
  return static_cast<uint16_t>(u >> 16);
}

uint64_t Matrix::Bytes() const {
  switch (format) {
    case Format::kF32:
      return static_cast<uint64_t>(rows * cols) * 4;
    case Format::kF16:
    case Format::kBF16:
      return static_cast<uint64_t>(rows * cols) * 2;
    case Format::kQ4:
    case Format::kQ8:
      return static_cast<uint64_t>(rows * cols) * Bits() / 8 +
             static_cast<uint64_t>(rows * Groups()) * 4;
  }
  return 0;
}

void SizeQuantRows(int64_t rows, int64_t cols, int group, QuantRows& out) {
  out.rows = rows;
  out.cols = cols;
  out.group = group;
  out.groups = cols / group;
  out.q.resize(static_cast<size_t>(rows * cols));
  out.scale.resize(static_cast<size_t>(rows * out.groups));
  out.qsum.resize(out.scale.size());
}

void QuantiseRows(const float* x, int64_t t0, int64_t t1, QuantRows& out) {
  const int64_t gs = out.group;
  for (int64_t t = t0; t < t1; ++t) {
    for (int64_t g = 0; g < out.groups; ++g) {
      const float* v = x + t * out.cols + g * gs;
      int8_t* q = out.q.data() + t * out.cols + g * gs;
      float top = 0;
      for (int64_t i = 0; i < gs; ++i) top = std::max(top, std::fabs(v[i]));
      const float scale = top / 127.0f;
      const float inv = top > 0 ? 127.0f / top : 0.0f;
      int32_t qs = 0;
      for (int64_t i = 0; i < gs; ++i) {
        const float r = std::nearbyint(v[i] * inv);
        q[i] = static_cast<int8_t>(std::clamp(r, -127.0f, 127.0f));
        qs += q[i];
      }
      out.scale[t * out.groups + g] = scale;
      out.qsum[t * out.groups + g] = qs;
    }
  }
}

namespace {

inline float ScaleAt(const Matrix& m, const uint16_t* p, int64_t i) {
  return m.scales_f16 ? HalfToFloat(LoadU16(p + i)) : BF16ToFloat(LoadU16(p + i));
}

inline float DenseAt(const Matrix& m, int64_t r, int64_t c) {
  int64_t i = r * m.cols + c;
  switch (m.format) {
    case Matrix::Format::kF32:
      return LoadF32(static_cast<const float*>(m.data) + i);
    case Matrix::Format::kF16:
      return HalfToFloat(LoadU16(static_cast<const uint16_t*>(m.data) + i));
    case Matrix::Format::kBF16:
      return BF16ToFloat(LoadU16(static_cast<const uint16_t*>(m.data) + i));
    default:
      return 0;
  }
}

// The integer value of element c of row r of a quantised matrix.
inline uint32_t QuantAt(const Matrix& m, int64_t r, int64_t c) {
  const int bits = m.Bits();
  const int per_word = 32 / bits;
  const int64_t words_per_row = m.cols / per_word;
  const uint32_t* w = static_cast<const uint32_t*>(m.data) + r * words_per_row;
  uint32_t word = LoadU32(w + c / per_word);
  return (word >> (bits * (c % per_word))) & ((1u << bits) - 1);
}

}  // namespace

int64_t ShapeQuantTile(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                       int64_t row_block, QuantTile& t) {
  t.r0 = r0;
  t.rows = r1 - r0;
  t.padded = (t.rows + row_block - 1) / row_block * row_block;
  t.c0 = c0;
  t.cols = c1 - c0;
  t.group = m.group_size;
  t.q8 = m.format == Matrix::Format::kQ8;
  const int64_t G = t.cols / t.group;
  t.w.resize(static_cast<size_t>(t.padded * t.cols));
  t.scale.resize(static_cast<size_t>(G * t.padded));
  t.bias.resize(t.scale.size());
  return G;
}

void FillQuantTile(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, uint8_t flip,
                   QuantTile& t) {
  const int64_t G = ShapeQuantTile(m, r0, r1, c0, c1, 8, t), groups = m.Groups();
  // Padding rows stay zero.
  std::fill(t.w.begin(), t.w.end(), uint8_t{0});
  std::fill(t.scale.begin(), t.scale.end(), 0.0f);
  std::fill(t.bias.begin(), t.bias.end(), 0.0f);
  const int per_word = 32 / m.Bits();
  for (int64_t r = 0; r < t.rows; ++r) {
    uint8_t* o = t.w.data() + r * t.cols;
    if (t.q8) {
      const uint8_t* src = static_cast<const uint8_t*>(m.data) + (r0 + r) * m.cols + c0;
      for (int64_t c = 0; c < t.cols; ++c) o[c] = src[c] ^ flip;
    } else {
      const uint32_t* words =
          static_cast<const uint32_t*>(m.data) + (r0 + r) * (m.cols / per_word) + c0 / per_word;
      for (int64_t c = 0; c < t.cols; c += 8) {
        const uint32_t word = LoadU32(words + c / 8);
        for (int j = 0; j < 8; ++j) o[c + j] = static_cast<uint8_t>((word >> (4 * j)) & 15u);
      }
    }
    for (int64_t g = 0; g < G; ++g) {
      const int64_t at = (r0 + r) * groups + c0 / t.group + g;
      t.scale[g * t.padded + r] = ScaleAt(m, m.scales, at);
      t.bias[g * t.padded + r] = ScaleAt(m, m.biases, at);
    }
  }
}

namespace {

void PreparePortable(const Matrix& m, const float* x, VectorPrep& prep) {
  prep.x = x;
  for (int64_t g = 0; g < m.Groups(); ++g) {
    float s = 0;
    for (int64_t i = 0; i < m.group_size; ++i) s += x[g * m.group_size + i];
    prep.sums[g] = s;
  }
}

void MatVecPortable(const Matrix& m, const VectorPrep& prep, float* y, int64_t r0, int64_t r1) {
  const float* x = prep.x;
  const float* xsum = prep.sums.data();
  if (!m.Quantised()) {
    for (int64_t r = r0; r < r1; ++r) {
      float acc = 0;
      for (int64_t c = 0; c < m.cols; ++c) acc += DenseAt(m, r, c) * x[c];
      y[r - r0] = acc;
    }
    return;
  }
  const int64_t groups = m.Groups();
  for (int64_t r = r0; r < r1; ++r) {
    float acc = 0;
    for (int64_t g = 0; g < groups; ++g) {
      float dq = 0;
      for (int64_t i = 0; i < m.group_size; ++i) {
        int64_t c = g * m.group_size + i;
        dq += static_cast<float>(QuantAt(m, r, c)) * x[c];
      }
      acc += ScaleAt(m, m.scales, r * groups + g) * dq +
             ScaleAt(m, m.biases, r * groups + g) * xsum[g];
    }
    y[r - r0] = acc;
  }
}

void DequantPortable(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, float* out,
                     int64_t ld) {
  for (int64_t r = r0; r < r1; ++r) {
    float* o = out + (r - r0) * ld;
    if (!m.Quantised()) {
      for (int64_t c = c0; c < c1; ++c) o[c - c0] = DenseAt(m, r, c);
      continue;
    }
    const int64_t groups = m.Groups();
    for (int64_t c = c0; c < c1; ++c) {
      int64_t g = c / m.group_size;
      float s = ScaleAt(m, m.scales, r * groups + g), b = ScaleAt(m, m.biases, r * groups + g);
      o[c - c0] = s * static_cast<float>(QuantAt(m, r, c)) + b;
    }
  }
}

void DequantPanelsPortable(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                           float* out) {
  const int64_t K = c1 - c0, panels = (r1 - r0 + kPanel - 1) / kPanel;
  std::vector<float> row(static_cast<size_t>(K));
  for (int64_t i = 0; i < panels * kPanel; ++i) {
    const int64_t r = r0 + i;
    if (r < r1) {
      DequantPortable(m, r, r + 1, c0, c1, row.data(), K);
    } else {
      std::fill(row.begin(), row.end(), 0.0f);
    }
    float* p = out + (i / kPanel) * K * kPanel + i % kPanel;
    for (int64_t k = 0; k < K; ++k) p[k * kPanel] = row[k];
  }
}

void GemmPanelsPortable(const float* w, int64_t rows, const float* x, int64_t ldx, int64_t T,
                        int64_t K, float* y, int64_t ldy) {
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t r = 0; r < rows; ++r) {
      const float* p = w + (r / kPanel) * K * kPanel + r % kPanel;
      float acc = 0;
      for (int64_t k = 0; k < K; ++k) acc += p[k * kPanel] * x[t * ldx + k];
      y[t * ldy + r] += acc;
    }
  }
}

void DotF16Portable(const float* q, int64_t heads, int64_t d, const uint16_t* const* keys,
                    int64_t n, float* out, int64_t ld) {
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t g = 0; g < heads; ++g) {
      float acc = 0;
      for (int64_t i = 0; i < d; ++i) acc += q[g * d + i] * HalfToFloat(keys[j][i]);
      out[g * ld + j] = acc;
    }
  }
}

void AxpyF16Portable(const float* w, int64_t ld, int64_t heads, const uint16_t* const* values,
                     int64_t n, int64_t d, float* acc) {
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t g = 0; g < heads; ++g) {
      for (int64_t i = 0; i < d; ++i) acc[g * d + i] += w[g * ld + j] * HalfToFloat(values[j][i]);
    }
  }
}

void ToF16Portable(const float* in, uint16_t* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = FloatToHalf(in[i]);
}

float DotPortable(const float* a, const float* b, int64_t n) {
  float acc = 0;
  for (int64_t i = 0; i < n; ++i) acc += a[i] * b[i];
  return acc;
}

// The integer path in plain code, operation for operation as the vector sets
// do it (products summed exactly in int32, then the same float steps with
// fused multiply-adds), so that tests here pin their arithmetic.
void TileQPortable(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, QuantTile& t) {
  FillQuantTile(m, r0, r1, c0, c1, 0, t);
}

void GemmQPortable(const QuantTile& w, const QuantRows& x, int64_t t0, int64_t t1, float* y,
                   int64_t ldy) {
  const int64_t G = w.cols / w.group, g0 = w.c0 / w.group;
  for (int64_t t = t0; t < t1; ++t) {
    const int8_t* xq = x.q.data() + t * x.cols + w.c0;
    const float* xd = x.scale.data() + t * x.groups + g0;
    const int32_t* xs = x.qsum.data() + t * x.groups + g0;
    for (int64_t r = 0; r < w.rows; ++r) {
      const uint8_t* wr = w.w.data() + r * w.cols;
      float acc = 0;
      for (int64_t g = 0; g < G; ++g) {
        int32_t dot = 0;
        for (int64_t k = g * w.group; k < (g + 1) * w.group; ++k)
          dot += static_cast<int32_t>(wr[k]) * xq[k];
        float f = w.scale[g * w.padded + r] * static_cast<float>(dot);
        f = std::fma(w.bias[g * w.padded + r], static_cast<float>(xs[g]), f);
        acc = std::fma(f, xd[g], acc);
      }
      y[t * ldy + r] += acc;
    }
  }
}

void PrepareQPortable(const Matrix& m, const float* x, VectorPrep& prep) {
  prep.x = x;
  if (!m.Quantised()) return;
  SizeQuantRows(1, m.cols, m.group_size, prep.rows);
  QuantiseRows(x, 0, 1, prep.rows);
}

const KernelTable* Avx2FloatOrPortable();

void MatVecQPortable(const Matrix& m, const VectorPrep& prep, float* y, int64_t r0, int64_t r1) {
  if (!m.Quantised()) {
    Avx2FloatOrPortable()->matvec(m, prep, y, r0, r1);
    return;
  }
  const QuantRows& x = prep.rows;
  const int64_t groups = m.Groups();
  for (int64_t r = r0; r < r1; ++r) {
    float acc = 0;
    for (int64_t g = 0; g < groups; ++g) {
      int32_t dot = 0;
      for (int64_t c = g * m.group_size; c < (g + 1) * m.group_size; ++c)
        dot += static_cast<int32_t>(QuantAt(m, r, c)) * x.q[c];
      float f = ScaleAt(m, m.scales, r * groups + g) * static_cast<float>(dot);
      f = std::fma(ScaleAt(m, m.biases, r * groups + g), static_cast<float>(x.qsum[g]), f);
      acc = std::fma(f, x.scale[g], acc);
    }
    y[r - r0] = acc;
  }
}

// The reference forms: double sums, the library's exp and tanh.
float SumSquaresPortable(const float* x, int64_t n) {
  double ss = 0;
  for (int64_t i = 0; i < n; ++i) ss += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(ss);
}

float ExpSumPortable(float* x, int64_t n, float shift) {
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - shift);
    sum += x[i];
  }
  return static_cast<float>(sum);
}

void GeluMulPortable(float* g, const float* u, int64_t n) {
  const float k = 0.7978845608028654f;  // sqrt(2 / pi)
  for (int64_t i = 0; i < n; ++i) {
    const float x = g[i];
    g[i] = 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x))) * u[i];
  }
}

void SiluMulPortable(float* g, const float* u, int64_t n) {
  for (int64_t i = 0; i < n; ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

void SoftcapPortable(float* x, int64_t n, float cap) {
  for (int64_t i = 0; i < n; ++i) x[i] = std::tanh(x[i] / cap) * cap;
}

const KernelTable kPortable = {
    .name = "portable",
    .prepare = PreparePortable,
    .matvec = MatVecPortable,
    .dequant = DequantPortable,
    .dequant_panels = DequantPanelsPortable,
    .gemm_panels = GemmPanelsPortable,
    .dot_f16 = DotF16Portable,
    .axpy_f16 = AxpyF16Portable,
    .to_f16 = ToF16Portable,
    .dot = DotPortable,
    .tile_q = nullptr,
    .gemm_q = nullptr,
    .quantise = QuantiseRows,
    .sum_squares = SumSquaresPortable,
    .exp_sum = ExpSumPortable,
    .gelu_mul = GeluMulPortable,
    .silu_mul = SiluMulPortable,
    .softcap = SoftcapPortable,
};

// The integer arithmetic in plain code over the float kernels the vector sets
// use, so that the integer sets give this set's results to the bit.
const KernelTable kPortableInt8 = [] {
  KernelTable t = *Avx2FloatOrPortable();
  t.name = "portable-int8";
  t.prepare = PrepareQPortable;
  t.quantise = QuantiseRows;
  t.matvec = MatVecQPortable;
  t.tile_q = TileQPortable;
  t.gemm_q = GemmQPortable;
  return t;
}();

const KernelTable* g_forced = nullptr;

}  // namespace

const KernelTable& PortableKernels() { return kPortable; }
const KernelTable& PortableInt8Kernels() { return kPortableInt8; }

std::vector<const KernelTable*> RunnableKernels() {
  std::vector<const KernelTable*> sets{&kPortable, &kPortableInt8};
  for (const KernelTable* k : {Avx2FloatKernels(), Avx2Kernels(), Avx512Kernels()}) {
    if (k != nullptr) sets.push_back(k);
  }
  return sets;
}

void PrepareVector(const KernelTable& k, const Matrix& m, const float* x, VectorPrep& prep) {
  if (m.Quantised()) {
    prep.sums.assign(static_cast<size_t>(m.Groups()), 0.0f);
    prep.q_scale.assign(static_cast<size_t>(m.Groups()), 0.0f);
    prep.q.assign(static_cast<size_t>(m.cols), 0);
  }
  k.prepare(m, x, prep);
}

namespace {

// Seconds for one set to lay out and multiply a tile of random 4-bit weights
// in groups of `group` by a run of tokens, the best of a few tries.
double TileSeconds(const KernelTable& k, const Matrix& m, const QuantRows& x, QuantTile& tile,
                   std::vector<float>& y) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    k.tile_q(m, 0, m.rows, 0, m.cols, tile);
    k.gemm_q(tile, x, 0, x.rows, y.data(), m.rows);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

const KernelTable* FasterIntegerSet(std::span<const KernelTable* const> sets) {
  // One block of prefill work (32 rows, 512 columns, 64 tokens) in each of
  // the three group sizes, the sets taking turns so that other load on the
  // machine weighs on them alike.
  constexpr int64_t kRows = 32, kCols = 512, kTokens = 64;
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  std::vector<uint32_t> words(static_cast<size_t>(kRows * kCols / 8));
  for (auto& w : words) w = next();
  std::vector<float> x(static_cast<size_t>(kTokens * kCols));
  for (auto& v : x) v = static_cast<float>(static_cast<int32_t>(next())) * 0x1p-31f;
  std::vector<double> total(sets.size(), 0.0);
  std::vector<float> y(static_cast<size_t>(kTokens * kRows));
  QuantTile tile;
  for (const int group : {32, 64, 128}) {
    std::vector<uint16_t> scales(static_cast<size_t>(kRows * kCols / group), 0x2000);
    Matrix m;
    m.format = Matrix::Format::kQ4;
    m.rows = kRows;
    m.cols = kCols;
    m.data = words.data();
    m.group_size = group;
    m.scales_f16 = true;
    m.scales = m.biases = scales.data();
    QuantRows xq;
    SizeQuantRows(kTokens, kCols, group, xq);
    QuantiseRows(x.data(), 0, kTokens, xq);
    std::vector<double> best(sets.size(), 1e30);
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < sets.size(); ++i)
        best[i] = std::min(best[i], TileSeconds(*sets[i], m, xq, tile, y));
    }
    for (size_t i = 0; i < sets.size(); ++i) total[i] += best[i];
  }
  return sets[static_cast<size_t>(std::min_element(total.begin(), total.end()) - total.begin())];
}

const KernelTable& Kernels() {
  if (g_forced != nullptr) return *g_forced;
  static const KernelTable* chosen = [] {
    std::vector<const KernelTable*> integer;
    for (const KernelTable* k : {Avx512Kernels(), Avx2Kernels()}) {
      if (k != nullptr) integer.push_back(k);
    }
    if (integer.empty()) return &kPortable;
    return FasterIntegerSet(integer);
  }();
  return *chosen;
}

void ForceKernels(const KernelTable* table) { g_forced = table; }

}  // namespace pellinor::pnllm::engine

namespace pellinor::pnllm::engine {

const KernelTable* Avx2TableUnchecked();
const KernelTable* Avx2FloatTableUnchecked();
const KernelTable* Avx512TableUnchecked();

namespace {

const KernelTable* Avx2FloatOrPortable() {
  const KernelTable* k = Avx2FloatKernels();
  return k != nullptr ? k : &kPortable;
}

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

}  // namespace

const KernelTable* Avx2Kernels() { return HasAvx2() ? Avx2TableUnchecked() : nullptr; }
const KernelTable* Avx2FloatKernels() { return HasAvx2() ? Avx2FloatTableUnchecked() : nullptr; }

const KernelTable* Avx512Kernels() {
  if (!HasAvx2()) return nullptr;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni")) {
    return Avx512TableUnchecked();
  }
  return nullptr;
}

}  // namespace pellinor::pnllm::engine
