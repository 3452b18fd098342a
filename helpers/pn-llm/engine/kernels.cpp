#include "engine/kernels.h"

#include <cmath>
#include <cstring>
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

namespace {

inline float ScaleAt(const Matrix& m, const uint16_t* p, int64_t i) {
  return m.scales_f16 ? HalfToFloat(p[i]) : BF16ToFloat(p[i]);
}

inline float DenseAt(const Matrix& m, int64_t r, int64_t c) {
  int64_t i = r * m.cols + c;
  switch (m.format) {
    case Matrix::Format::kF32:
      return static_cast<const float*>(m.data)[i];
    case Matrix::Format::kF16:
      return HalfToFloat(static_cast<const uint16_t*>(m.data)[i]);
    case Matrix::Format::kBF16:
      return BF16ToFloat(static_cast<const uint16_t*>(m.data)[i]);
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
  uint32_t word = w[c / per_word];
  return (word >> (bits * (c % per_word))) & ((1u << bits) - 1);
}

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

float DotF16Portable(const float* a, const uint16_t* b, int64_t n) {
  float acc = 0;
  for (int64_t i = 0; i < n; ++i) acc += a[i] * HalfToFloat(b[i]);
  return acc;
}

void AxpyF16Portable(float a, const uint16_t* v, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] += a * HalfToFloat(v[i]);
}

void ToF16Portable(const float* in, uint16_t* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = FloatToHalf(in[i]);
}

float DotPortable(const float* a, const float* b, int64_t n) {
  float acc = 0;
  for (int64_t i = 0; i < n; ++i) acc += a[i] * b[i];
  return acc;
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
};

const KernelTable* g_forced = nullptr;

}  // namespace

const KernelTable& PortableKernels() { return kPortable; }

void PrepareVector(const KernelTable& k, const Matrix& m, const float* x, VectorPrep& prep) {
  if (m.Quantised()) {
    prep.sums.assign(static_cast<size_t>(m.Groups()), 0.0f);
    prep.q_scale.assign(static_cast<size_t>(m.Groups()), 0.0f);
    prep.q.assign(static_cast<size_t>(m.cols), 0);
  }
  k.prepare(m, x, prep);
}

const KernelTable& Kernels() {
  if (g_forced != nullptr) return *g_forced;
  static const KernelTable* chosen = [] {
    const KernelTable* avx = Avx2Kernels();
    return avx != nullptr ? avx : &kPortable;
  }();
  return *chosen;
}

void ForceKernels(const KernelTable* table) { g_forced = table; }

}  // namespace pellinor::pnllm::engine

namespace pellinor::pnllm::engine {

const KernelTable* Avx2TableUnchecked();

const KernelTable* Avx2Kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("f16c")) {
    return Avx2TableUnchecked();
  }
  return nullptr;
}

}  // namespace pellinor::pnllm::engine
