// The AVX2/FMA/F16C kernel set. This file alone is compiled with those
// instruction sets enabled; nothing here runs unless the processor has them.
// It instantiates no library templates: an inline function compiled here
// could be the copy the linker keeps for the whole program.
#include <immintrin.h>

#include "engine/kernels.h"
#include "engine/kernels_q4_rows.h"

namespace pellinor::pnllm::engine {

namespace {

inline float Hsum(__m256 v) {
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  __m128 sh = _mm_movehdup_ps(lo);
  __m128 s = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, s);
  return _mm_cvtss_f32(_mm_add_ss(s, sh));
}

inline __m256 Load8Half(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256 Load8BF16(const uint16_t* p) {
  return BF16x8ToFloat(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256 Load8Scale(bool f16, const uint16_t* p) {
  return Scales8(f16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Sum over groups of bias[g] * xsum[g] for one row.
inline float BiasTerm(const Matrix& m, int64_t row, const float* xsum) {
  const int64_t groups = m.Groups();
  const uint16_t* b = m.biases + row * groups;
  __m256 acc = _mm256_setzero_ps();
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8)
    acc = _mm256_fmadd_ps(Load8Scale(m.scales_f16, b + g), _mm256_loadu_ps(xsum + g), acc);
  float s = Hsum(acc);
  for (; g < groups; ++g) s += OneScale(m.scales_f16, b + g) * xsum[g];
  return s;
}

// Sums and an int16 copy of x, one scale per group. For 4-bit rows each block
// of 32 holds its 16 even elements, then its 16 odd ones.
void PrepareAvx2(const Matrix& m, const float* x, VectorPrep& prep) {
  prep.x = x;
  if (!m.Quantised()) return;
  const int64_t groups = m.Groups(), gs = m.group_size;
  const bool split = m.format == Matrix::Format::kQ4;
  for (int64_t g = 0; g < groups; ++g) {
    const float* xg = x + g * gs;
    __m256 sum = _mm256_setzero_ps(), amax = _mm256_setzero_ps();
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int64_t i = 0; i < gs; i += 8) {
      const __m256 v = _mm256_loadu_ps(xg + i);
      sum = _mm256_add_ps(sum, v);
      amax = _mm256_max_ps(amax, _mm256_and_ps(v, abs_mask));
    }
    prep.sums[g] = Hsum(sum);
    __m128 hm = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    hm = _mm_max_ps(hm, _mm_movehl_ps(hm, hm));
    hm = _mm_max_ss(hm, _mm_movehdup_ps(hm));
    const float top = _mm_cvtss_f32(hm);
    const float scale = top > 0 ? top / 32767.0f : 0.0f;
    prep.q_scale[g] = scale;
    const __m256 inv = _mm256_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
    int16_t* q = prep.q.data() + g * gs;
    for (int64_t i = 0; i < gs; i += 8) {
      const __m256i v = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xg + i), inv));
      alignas(32) int32_t t[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
      for (int j = 0; j < 8; ++j) {
        const int64_t e = i + j;
        // Position in the block of 32: evens first, then odds.
        const int64_t at = split ? (e / 32) * 32 + (e % 2) * 16 + (e % 32) / 2 : e;
        q[at] = static_cast<int16_t>(t[j] > 32767 ? 32767 : t[j] < -32767 ? -32767 : t[j]);
      }
    }
  }
}

// Four-bit rows against the int16 copy of x: the low and high nibbles of 16
// packed bytes are the even and odd elements of a block of 32, widened to
// int16 and multiplied pairwise into int32 sums per group.
template <int R>
void Q4Rows(const Matrix& m, const VectorPrep& p, float* y, int64_t r) {
  const int64_t groups = m.Groups();
  const int64_t blocks_per_group = m.group_size / 32;
  const int64_t bytes_per_row = m.cols / 2;
  const __m128i low = _mm_set1_epi8(0x0F);
  const uint8_t* w[R];
  const uint16_t* sc[R];
  __m256 acc[R];
  for (int i = 0; i < R; ++i) {
    w[i] = static_cast<const uint8_t*>(m.data) + (r + i) * bytes_per_row;
    sc[i] = m.scales + (r + i) * groups;
    acc[i] = _mm256_setzero_ps();
  }
  const int16_t* xq = p.q.data();
  for (int64_t g = 0; g < groups; ++g) {
    __m256i ai[R];
    for (int i = 0; i < R; ++i) ai[i] = _mm256_setzero_si256();
    for (int64_t b = g * blocks_per_group; b < (g + 1) * blocks_per_group; ++b) {
      const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + b * 32));
      const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + b * 32 + 16));
      for (int i = 0; i < R; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i] + b * 16));
        const __m256i lo = _mm256_cvtepu8_epi16(_mm_and_si128(v, low));
        const __m256i hi = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(v, 4), low));
        ai[i] = _mm256_add_epi32(ai[i], _mm256_madd_epi16(lo, xe));
        ai[i] = _mm256_add_epi32(ai[i], _mm256_madd_epi16(hi, xo));
      }
    }
    const float sx = p.q_scale[g];
    for (int i = 0; i < R; ++i) {
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(ai[i]),
                               _mm256_set1_ps(OneScale(m.scales_f16, sc[i] + g) * sx), acc[i]);
    }
  }
  for (int i = 0; i < R; ++i) y[i] = Hsum(acc[i]) + BiasTerm(m, r + i, p.sums.data());
}

template <int R>
void Q8Rows(const Matrix& m, const VectorPrep& p, float* y, int64_t r) {
  const int64_t groups = m.Groups();
  const int64_t gs = m.group_size;
  const uint8_t* w[R];
  const uint16_t* sc[R];
  __m256 acc[R];
  for (int i = 0; i < R; ++i) {
    w[i] = static_cast<const uint8_t*>(m.data) + (r + i) * m.cols;
    sc[i] = m.scales + (r + i) * groups;
    acc[i] = _mm256_setzero_ps();
  }
  const int16_t* xq = p.q.data();
  for (int64_t g = 0; g < groups; ++g) {
    __m256i ai[R];
    for (int i = 0; i < R; ++i) ai[i] = _mm256_setzero_si256();
    for (int64_t c = g * gs; c < (g + 1) * gs; c += 16) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c));
      for (int i = 0; i < R; ++i) {
        const __m256i v =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i] + c)));
        ai[i] = _mm256_add_epi32(ai[i], _mm256_madd_epi16(v, xv));
      }
    }
    const float sx = p.q_scale[g];
    for (int i = 0; i < R; ++i) {
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(ai[i]),
                               _mm256_set1_ps(OneScale(m.scales_f16, sc[i] + g) * sx), acc[i]);
    }
  }
  for (int i = 0; i < R; ++i) y[i] = Hsum(acc[i]) + BiasTerm(m, r + i, p.sums.data());
}

inline __m256 LoadDense8(Matrix::Format f, const void* base, int64_t i) {
  switch (f) {
    case Matrix::Format::kF16:
      return Load8Half(static_cast<const uint16_t*>(base) + i);
    case Matrix::Format::kBF16:
      return Load8BF16(static_cast<const uint16_t*>(base) + i);
    default:
      return _mm256_loadu_ps(static_cast<const float*>(base) + i);
  }
}

inline float DenseOne(Matrix::Format f, const void* base, int64_t i) {
  switch (f) {
    case Matrix::Format::kF16:
      return _cvtsh_ss(LoadU16(static_cast<const uint16_t*>(base) + i));
    case Matrix::Format::kBF16:
      return BF16ToFloat(LoadU16(static_cast<const uint16_t*>(base) + i));
    default:
      return LoadF32(static_cast<const float*>(base) + i);
  }
}

template <int R>
void DenseRows(const Matrix& m, const float* x, float* y, int64_t r) {
  __m256 acc[R];
  for (int i = 0; i < R; ++i) acc[i] = _mm256_setzero_ps();
  int64_t c = 0;
  for (; c + 8 <= m.cols; c += 8) {
    __m256 xv = _mm256_loadu_ps(x + c);
    for (int i = 0; i < R; ++i) {
      acc[i] = _mm256_fmadd_ps(LoadDense8(m.format, m.data, (r + i) * m.cols + c), xv, acc[i]);
    }
  }
  for (int i = 0; i < R; ++i) {
    float s = Hsum(acc[i]);
    for (int64_t k = c; k < m.cols; ++k)
      s += DenseOne(m.format, m.data, (r + i) * m.cols + k) * x[k];
    y[i] = s;
  }
}

void MatVecAvx2(const Matrix& m, const VectorPrep& p, float* y, int64_t r0, int64_t r1) {
  int64_t r = r0;
  switch (m.format) {
    case Matrix::Format::kQ4:
      for (; r + 4 <= r1; r += 4) Q4Rows<4>(m, p, y + (r - r0), r);
      for (; r < r1; ++r) Q4Rows<1>(m, p, y + (r - r0), r);
      return;
    case Matrix::Format::kQ8:
      for (; r + 4 <= r1; r += 4) Q8Rows<4>(m, p, y + (r - r0), r);
      for (; r < r1; ++r) Q8Rows<1>(m, p, y + (r - r0), r);
      return;
    default:
      for (; r + 4 <= r1; r += 4) DenseRows<4>(m, p.x, y + (r - r0), r);
      for (; r < r1; ++r) DenseRows<1>(m, p.x, y + (r - r0), r);
      return;
  }
}

void DequantAvx2(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, float* out,
                 int64_t ld) {
  if (!m.Quantised()) {
    for (int64_t r = r0; r < r1; ++r) {
      float* o = out + (r - r0) * ld;
      int64_t c = c0;
      for (; c + 8 <= c1; c += 8)
        _mm256_storeu_ps(o + (c - c0), LoadDense8(m.format, m.data, r * m.cols + c));
      for (; c < c1; ++c) o[c - c0] = DenseOne(m.format, m.data, r * m.cols + c);
    }
    return;
  }
  const int gs = m.group_size;
  const int64_t groups = m.Groups();
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i mask = _mm256_set1_epi32(15);
  for (int64_t r = r0; r < r1; ++r) {
    float* o = out + (r - r0) * ld;
    for (int64_t g = c0 / gs; g < c1 / gs; ++g) {
      const __m256 s = _mm256_set1_ps(OneScale(m.scales_f16, m.scales + (r * groups + g)));
      const __m256 b = _mm256_set1_ps(OneScale(m.scales_f16, m.biases + (r * groups + g)));
      float* og = o + (g * gs - c0);
      if (m.format == Matrix::Format::kQ4) {
        const uint32_t* w = static_cast<const uint32_t*>(m.data) + r * (m.cols / 8) + g * (gs / 8);
        for (int k = 0; k < gs / 8; ++k) {
          __m256i q = _mm256_and_si256(
              _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(LoadU32(w + k))), shifts), mask);
          _mm256_storeu_ps(og + 8 * k, _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), s, b));
        }
      } else {
        const uint8_t* w = static_cast<const uint8_t*>(m.data) + r * m.cols + g * gs;
        for (int k = 0; k < gs; k += 8) {
          __m256i q =
              _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k)));
          _mm256_storeu_ps(og + k, _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), s, b));
        }
      }
    }
  }
}

float DotAvx2(const float* a, const float* b, int64_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8)
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  float s = Hsum(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// rows [kPanel][n] (row-major) -> o[k * kPanel + i], 8x8 blocks at a time.
void TransposePanel(const float* rows, int64_t n, float* o) {
  for (int64_t k = 0; k < n; k += 8) {
    const int64_t kk = n - k < 8 ? n - k : 8;
    for (int64_t i0 = 0; i0 < kPanel; i0 += 8) {
      if (kk == 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(rows + (i0 + i) * n + k);
        __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        __m256 c[8] = {_mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
                       _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
                       _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
                       _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31)};
        for (int j = 0; j < 8; ++j) _mm256_storeu_ps(o + (k + j) * kPanel + i0, c[j]);
      } else {
        for (int64_t j = 0; j < kk; ++j) {
          for (int i = 0; i < 8; ++i) o[(k + j) * kPanel + i0 + i] = rows[(i0 + i) * n + k + j];
        }
      }
    }
  }
}

void DequantPanelsAvx2(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                       float* out) {
  const int64_t K = c1 - c0, panels = (r1 - r0 + kPanel - 1) / kPanel;
  constexpr int64_t kChunk = 256;  // columns dequantised at a time
  alignas(32) float rows[kPanel * kChunk];
  for (int64_t p = 0; p < panels; ++p) {
    const int64_t a = r0 + p * kPanel, b = r1 < a + kPanel ? r1 : a + kPanel;
    for (int64_t cc = 0; cc < K; cc += kChunk) {
      const int64_t n = K - cc < kChunk ? K - cc : kChunk;
      DequantAvx2(m, a, b, c0 + cc, c0 + cc + n, rows, n);
      for (int64_t i = (b - a) * n; i < kPanel * n; ++i) rows[i] = 0.0f;
      TransposePanel(rows, n, out + p * K * kPanel + cc * kPanel);
    }
  }
}

inline void AddPanelRow(float* y, __m256 lo, __m256 hi, int64_t nr) {
  if (nr == kPanel) {
    _mm256_storeu_ps(y, _mm256_add_ps(_mm256_loadu_ps(y), lo));
    _mm256_storeu_ps(y + 8, _mm256_add_ps(_mm256_loadu_ps(y + 8), hi));
    return;
  }
  alignas(32) float tmp[16];
  _mm256_store_ps(tmp, lo);
  _mm256_store_ps(tmp + 8, hi);
  for (int64_t i = 0; i < nr; ++i) y[i] += tmp[i];
}

// Six token rows against one panel of 16 weight rows: twelve accumulators,
// written out one by one so that they stay in registers.
void PanelTile6(const float* w, int64_t K, const float* x, int64_t ldx, float* y, int64_t ldy,
                int64_t nr) {
  __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0,
         a4 = a0, b4 = a0, a5 = a0, b5 = a0;
  const float *x0 = x, *x1 = x + ldx, *x2 = x + 2 * ldx, *x3 = x + 3 * ldx, *x4 = x + 4 * ldx,
              *x5 = x + 5 * ldx;
  for (int64_t k = 0; k < K; ++k) {
    const __m256 w0 = _mm256_loadu_ps(w + k * kPanel), w1 = _mm256_loadu_ps(w + k * kPanel + 8);
    __m256 v = _mm256_broadcast_ss(x0 + k);
    a0 = _mm256_fmadd_ps(w0, v, a0);
    b0 = _mm256_fmadd_ps(w1, v, b0);
    v = _mm256_broadcast_ss(x1 + k);
    a1 = _mm256_fmadd_ps(w0, v, a1);
    b1 = _mm256_fmadd_ps(w1, v, b1);
    v = _mm256_broadcast_ss(x2 + k);
    a2 = _mm256_fmadd_ps(w0, v, a2);
    b2 = _mm256_fmadd_ps(w1, v, b2);
    v = _mm256_broadcast_ss(x3 + k);
    a3 = _mm256_fmadd_ps(w0, v, a3);
    b3 = _mm256_fmadd_ps(w1, v, b3);
    v = _mm256_broadcast_ss(x4 + k);
    a4 = _mm256_fmadd_ps(w0, v, a4);
    b4 = _mm256_fmadd_ps(w1, v, b4);
    v = _mm256_broadcast_ss(x5 + k);
    a5 = _mm256_fmadd_ps(w0, v, a5);
    b5 = _mm256_fmadd_ps(w1, v, b5);
  }
  AddPanelRow(y, a0, b0, nr);
  AddPanelRow(y + ldy, a1, b1, nr);
  AddPanelRow(y + 2 * ldy, a2, b2, nr);
  AddPanelRow(y + 3 * ldy, a3, b3, nr);
  AddPanelRow(y + 4 * ldy, a4, b4, nr);
  AddPanelRow(y + 5 * ldy, a5, b5, nr);
}

void PanelTile1(const float* w, int64_t K, const float* x, float* y, int64_t nr) {
  __m256 a = _mm256_setzero_ps(), b = a;
  for (int64_t k = 0; k < K; ++k) {
    const __m256 v = _mm256_broadcast_ss(x + k);
    a = _mm256_fmadd_ps(_mm256_loadu_ps(w + k * kPanel), v, a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(w + k * kPanel + 8), v, b);
  }
  AddPanelRow(y, a, b, nr);
}

void GemmPanelsAvx2(const float* w, int64_t rows, const float* x, int64_t ldx, int64_t T, int64_t K,
                    float* y, int64_t ldy) {
  for (int64_t r = 0; r < rows; r += kPanel) {
    const float* wp = w + (r / kPanel) * K * kPanel;
    const int64_t nr = rows - r < kPanel ? rows - r : kPanel;
    int64_t t = 0;
    for (; t + 6 <= T; t += 6) PanelTile6(wp, K, x + t * ldx, ldx, y + t * ldy + r, ldy, nr);
    for (; t < T; ++t) PanelTile1(wp, K, x + t * ldx, y + t * ldy + r, nr);
  }
}

// Four heads at a time, each run of eight key values converted once for the
// four; per head the sums run as in a dot product of its own (even and odd
// runs of eight apart).
void DotF16Avx2(const float* q, int64_t heads, int64_t d, const uint16_t* const* keys, int64_t n,
                float* out, int64_t ld) {
  for (int64_t j = 0; j < n; ++j) {
    const uint16_t* b = keys[j];
    for (int64_t g0 = 0; g0 < heads; g0 += 4) {
      const int64_t hn = heads - g0 < 4 ? heads - g0 : 4;
      const float* a = q + g0 * d;
      __m256 even[4], odd[4];
      for (int h = 0; h < 4; ++h) even[h] = odd[h] = _mm256_setzero_ps();
      int64_t i = 0;
      for (; i + 16 <= d; i += 16) {
        const __m256 k0 = Load8Half(b + i), k1 = Load8Half(b + i + 8);
        for (int h = 0; h < hn; ++h) {
          even[h] = _mm256_fmadd_ps(_mm256_loadu_ps(a + h * d + i), k0, even[h]);
          odd[h] = _mm256_fmadd_ps(_mm256_loadu_ps(a + h * d + i + 8), k1, odd[h]);
        }
      }
      for (; i + 8 <= d; i += 8) {
        const __m256 k0 = Load8Half(b + i);
        for (int h = 0; h < hn; ++h)
          even[h] = _mm256_fmadd_ps(_mm256_loadu_ps(a + h * d + i), k0, even[h]);
      }
      for (int h = 0; h < hn; ++h) {
        float sum = Hsum(_mm256_add_ps(even[h], odd[h]));
        for (int64_t t = i; t < d; ++t) sum += a[h * d + t] * _cvtsh_ss(b[t]);
        out[(g0 + h) * ld + j] = sum;
      }
    }
  }
}

// Runs of eight dimensions outer, the keys inner, so that four heads' sums
// stay in registers while each run of eight values is converted once; per
// element the keys add up in order, one multiply-add each.
void AxpyF16Avx2(const float* w, int64_t ld, int64_t heads, const uint16_t* const* values,
                 int64_t n, int64_t d, float* acc) {
  for (int64_t g0 = 0; g0 < heads; g0 += 4) {
    const int64_t hn = heads - g0 < 4 ? heads - g0 : 4;
    float* a = acc + g0 * d;
    const float* wg = w + g0 * ld;
    int64_t i = 0;
    for (; i + 8 <= d; i += 8) {
      __m256 s[4];
      for (int h = 0; h < hn; ++h) s[h] = _mm256_loadu_ps(a + h * d + i);
      for (int64_t j = 0; j < n; ++j) {
        const __m256 v = Load8Half(values[j] + i);
        for (int h = 0; h < hn; ++h)
          s[h] = _mm256_fmadd_ps(_mm256_set1_ps(wg[h * ld + j]), v, s[h]);
      }
      for (int h = 0; h < hn; ++h) _mm256_storeu_ps(a + h * d + i, s[h]);
    }
    for (; i < d; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        for (int h = 0; h < hn; ++h) a[h * d + i] += wg[h * ld + j] * _cvtsh_ss(values[j][i]);
      }
    }
  }
}

void ToF16Avx2(const float* in, uint16_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) out[i] = _cvtss_sh(in[i], _MM_FROUND_TO_NEAREST_INT);
}

float SumSquaresAvx2(const float* x, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 v0 = _mm256_loadu_ps(x + i), v1 = _mm256_loadu_ps(x + i + 8);
    a0 = _mm256_fmadd_ps(v0, v0, a0);
    a1 = _mm256_fmadd_ps(v1, v1, a1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    a0 = _mm256_fmadd_ps(v, v, a0);
  }
  float s = Hsum(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) s += x[i] * x[i];
  return s;
}

// exp(x) to about two units in the last place (the Cephes polynomial on
// x - n ln 2), clamped to the normal floats; lanes below the smallest give 0,
// so -inf gives exactly 0.
inline __m256 Exp8(__m256 x) {
  const __m256 lo = _mm256_set1_ps(-87.33654f), hi = _mm256_set1_ps(88.0f);
  const __m256 keep = _mm256_cmp_ps(x, lo, _CMP_GE_OQ);
  x = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_and_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e)), keep);
}

float ExpSumAvx2(float* x, int64_t n, float shift) {
  const __m256 sh = _mm256_set1_ps(shift);
  __m256 sum = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = Exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), sh));
    _mm256_storeu_ps(x + i, v);
    sum = _mm256_add_ps(sum, v);
  }
  float s = Hsum(sum);
  if (i < n) {
    alignas(32) float tail[8];
    for (int j = 0; j < 8; ++j) tail[j] = i + j < n ? x[i + j] : -__builtin_inff();
    const __m256 v = Exp8(_mm256_sub_ps(_mm256_load_ps(tail), sh));
    _mm256_store_ps(tail, v);
    for (int64_t j = 0; i + j < n; ++j) {
      x[i + j] = tail[j];
      s += tail[j];
    }
  }
  return s;
}

// act(x) = x / (1 + exp(-c(x))): c(x) = 2 sqrt(2/pi) (x + 0.044715 x^3) is the
// tanh form of GELU, c(x) = x is SiLU.
template <bool kGelu>
inline __m256 Gated8(__m256 x) {
  __m256 c = x;
  if constexpr (kGelu) {
    const __m256 x3 = _mm256_mul_ps(_mm256_mul_ps(x, x), x);
    c = _mm256_mul_ps(_mm256_set1_ps(2.0f * 0.7978845608028654f),
                      _mm256_fmadd_ps(x3, _mm256_set1_ps(0.044715f), x));
  }
  const __m256 e = Exp8(_mm256_sub_ps(_mm256_setzero_ps(), c));
  return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

template <bool kGelu>
void GatedMulAvx2(float* g, const float* u, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(g + i,
                     _mm256_mul_ps(Gated8<kGelu>(_mm256_loadu_ps(g + i)), _mm256_loadu_ps(u + i)));
  if (i < n) {
    alignas(32) float a[8] = {}, b[8] = {};
    for (int64_t j = 0; i + j < n; ++j) a[j] = g[i + j], b[j] = u[i + j];
    _mm256_store_ps(a, _mm256_mul_ps(Gated8<kGelu>(_mm256_load_ps(a)), _mm256_load_ps(b)));
    for (int64_t j = 0; i + j < n; ++j) g[i + j] = a[j];
  }
}

void GeluMulAvx2(float* g, const float* u, int64_t n) { GatedMulAvx2<true>(g, u, n); }
void SiluMulAvx2(float* g, const float* u, int64_t n) { GatedMulAvx2<false>(g, u, n); }

// tanh(t) = (1 - e) / (1 + e) with e = exp(-2|t|), the sign put back; near 0,
// where 1 - e loses its digits, the series t - t^3/3 + 2t^5/15.
inline __m256 Softcap8(__m256 x, __m256 cap) {
  const __m256 t = _mm256_div_ps(x, cap);
  const __m256 sign = _mm256_and_ps(t, _mm256_set1_ps(-0.0f));
  const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), t);
  const __m256 e = Exp8(_mm256_mul_ps(a, _mm256_set1_ps(-2.0f)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 far = _mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e));
  const __m256 a2 = _mm256_mul_ps(a, a);
  __m256 near = _mm256_fmadd_ps(a2, _mm256_set1_ps(2.0f / 15.0f), _mm256_set1_ps(-1.0f / 3.0f));
  near = _mm256_fmadd_ps(_mm256_mul_ps(near, a2), a, a);
  const __m256 small = _mm256_cmp_ps(a, _mm256_set1_ps(0.0625f), _CMP_LT_OQ);
  return _mm256_mul_ps(_mm256_or_ps(_mm256_blendv_ps(far, near, small), sign), cap);
}

void SoftcapAvx2(float* x, int64_t n, float cap) {
  const __m256 c = _mm256_set1_ps(cap);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, Softcap8(_mm256_loadu_ps(x + i), c));
  if (i < n) {
    alignas(32) float a[8] = {};
    for (int64_t j = 0; i + j < n; ++j) a[j] = x[i + j];
    _mm256_store_ps(a, Softcap8(_mm256_load_ps(a), c));
    for (int64_t j = 0; i + j < n; ++j) x[i + j] = a[j];
  }
}

}  // namespace

namespace {

// Element j of each of eight rows: a transpose of 32-bit elements.
inline void Transpose8x8(__m256 (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

}  // namespace

// Columns [c0, c0 + cols) of rows [row, row + 8) of a quantised matrix, one
// byte per element (q ^ flip for 8-bit codes), four columns at a time: the 32
// bytes of quad j (columns c0 + 4j ..) go to out + j * stride, row i's four at
// [4i, 4i + 4); rows from `rows` on are zero.
void QuadsOfEightRows(const Matrix& m, int64_t row, int64_t rows, int64_t c0, int64_t cols,
                      uint8_t flip, uint8_t* out, int64_t stride) {
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m256i flips = _mm256_set1_epi8(static_cast<char>(flip));
  const bool q8 = m.format == Matrix::Format::kQ8;
  const uint8_t* data = static_cast<const uint8_t*>(m.data);
  const int64_t row_bytes = q8 ? m.cols : m.cols / 2;
  for (int64_t c = 0; c < cols; c += 32) {
    __m256 v[8];
    for (int i = 0; i < 8; ++i) {
      __m256i b = _mm256_setzero_si256();
      if (i < rows) {
        const uint8_t* src = data + (row + i) * row_bytes;
        if (q8) {
          b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + c0 + c)),
                               flips);
        } else {
          const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (c0 + c) / 2));
          const __m128i lo = _mm_and_si128(p, low), hi = _mm_and_si128(_mm_srli_epi16(p, 4), low);
          b = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
        }
      }
      v[i] = _mm256_castsi256_ps(b);
    }
    Transpose8x8(v);
    for (int j = 0; j < 8; ++j)
      _mm256_storeu_ps(reinterpret_cast<float*>(out + (c / 4 + j) * stride), v[j]);
  }
}

// The tile's scales and biases as float, [group][padded rows], zero in the
// padding rows.
void TileScales(const Matrix& m, QuantTile& t) {
  const int64_t G = t.cols / t.group, groups = m.Groups();
  for (int64_t r = 0; r < t.padded; ++r) {
    const int64_t at = (t.r0 + r) * groups + t.c0 / t.group;
    for (int64_t g = 0; g < G; ++g) {
      const bool real = r < t.rows;
      t.scale[g * t.padded + r] = real ? OneScale(m.scales_f16, m.scales + (at + g)) : 0.0f;
      t.bias[g * t.padded + r] = real ? OneScale(m.scales_f16, m.biases + (at + g)) : 0.0f;
    }
  }
}

namespace {

// Tiles for the AVX2 integer kernel: one byte per element, 8-bit ones with
// the top bit flipped (q - 128 as a signed byte, since maddubs takes its
// second operand signed and would saturate on products of two large bytes),
// and each block of eight rows stored four columns at a time: bytes
// [4i, 4i + 4) of a 32-byte vector are columns k..k+3 of row i. One maddubs
// then multiplies eight rows by four broadcast columns of a token, and the
// rows' sums build up in the lanes of one vector with no horizontal adds.
void TileQAvx2(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, QuantTile& t) {
  ShapeQuantTile(m, r0, r1, c0, c1, 8, t);
  for (int64_t r8 = 0; r8 < t.padded; r8 += 8) {
    QuadsOfEightRows(m, r0 + r8, t.rows - r8, c0, t.cols, t.q8 ? 0x80 : 0, t.w.data() + r8 * t.cols,
                     32);
  }
  TileScales(m, t);
}

inline void AddRows(float* y, __m256 v, int64_t nr) {
  if (nr == 8) {
    _mm256_storeu_ps(y, _mm256_add_ps(_mm256_loadu_ps(y), v));
    return;
  }
  alignas(32) float tmp[8];
  _mm256_store_ps(tmp, v);
  for (int64_t i = 0; i < nr; ++i) y[i] += tmp[i];
}

// Eight weight rows against kTok token rows over every group of the tile.
// Each weight vector (four columns of the eight rows) is loaded once for all
// the tokens and multiplied by each token's four columns broadcast; per group
// the eight rows' exact integer sums sit in the lanes of one vector, where
// the scales apply eight rows at once. Four-bit products (at most 2 * 15 *
// 127 per pair) add up in int16 over eight vectors before widening.
template <bool kQ8, int kQuads, int kTok>
[[gnu::always_inline]] inline void Rows8Tokens(const QuantTile& w, const QuantRows& x,
                                               const uint8_t* wb, int64_t r8, int64_t nr, int64_t t,
                                               float* y, int64_t ldy) {
  const int64_t G = w.cols / w.group, g0 = w.c0 / w.group;
  const __m256i ones = _mm256_set1_epi16(1);
  const int8_t* xq[kTok];
  const float* xd[kTok];
  const int32_t* xs[kTok];
  __m256 acc[kTok];
  for (int k = 0; k < kTok; ++k) {
    xq[k] = x.q.data() + (t + k) * x.cols + w.c0;
    xd[k] = x.scale.data() + (t + k) * x.groups + g0;
    xs[k] = x.qsum.data() + (t + k) * x.groups + g0;
    acc[k] = _mm256_setzero_ps();
  }
  for (int64_t g = 0; g < G; ++g) {
    const uint8_t* wg = wb + g * kQuads * 32;
    const int64_t xo = g * kQuads * 4;
    __m256i d[kTok];
#pragma GCC unroll 4
    for (int k = 0; k < kTok; ++k) d[k] = _mm256_setzero_si256();
    if constexpr (kQ8) {
      for (int q = 0; q < kQuads; ++q) {
        const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + 32 * q));
        const __m256i aw = _mm256_abs_epi8(wv);
#pragma GCC unroll 4
        for (int k = 0; k < kTok; ++k) {
          const __m256i xv = _mm256_set1_epi32(static_cast<int>(LoadU32(xq[k] + xo + 4 * q)));
          const __m256i p = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(xv, wv));
          d[k] = _mm256_add_epi32(d[k], _mm256_madd_epi16(p, ones));
        }
      }
    } else {
      // Two runs of eight vectors go side by side where the group holds
      // them, each into a partial of its own: eight chains for four tokens
      // rather than four keep both multipliers busy.
      constexpr int kRuns = kQuads >= 16 ? 2 : 1;
#pragma GCC unroll 2
      for (int q0 = 0; q0 < kQuads; q0 += 8 * kRuns) {
        __m256i p[kRuns][kTok];
#pragma GCC unroll 2
        for (int h = 0; h < kRuns; ++h) {
#pragma GCC unroll 4
          for (int k = 0; k < kTok; ++k) p[h][k] = _mm256_setzero_si256();
        }
#pragma GCC unroll 8
        for (int q = q0; q < q0 + 8; ++q) {
          __m256i wv[kRuns];
#pragma GCC unroll 2
          for (int h = 0; h < kRuns; ++h)
            wv[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wg + 32 * (q + 8 * h)));
#pragma GCC unroll 4
          for (int k = 0; k < kTok; ++k) {
#pragma GCC unroll 2
            for (int h = 0; h < kRuns; ++h) {
              const __m256i xv =
                  _mm256_set1_epi32(static_cast<int>(LoadU32(xq[k] + xo + 4 * (q + 8 * h))));
              p[h][k] = _mm256_add_epi16(p[h][k], _mm256_maddubs_epi16(wv[h], xv));
              // Keeps each sum a chain: regrouped as a tree, its products
              // would outnumber the registers.
              __asm__("" : "+x"(p[h][k]));
            }
          }
        }
#pragma GCC unroll 2
        for (int h = 0; h < kRuns; ++h) {
#pragma GCC unroll 4
          for (int k = 0; k < kTok; ++k)
            d[k] = _mm256_add_epi32(d[k], _mm256_madd_epi16(p[h][k], ones));
        }
      }
    }
    const __m256 sc = _mm256_loadu_ps(w.scale.data() + g * w.padded + r8);
    const __m256 bi = _mm256_loadu_ps(w.bias.data() + g * w.padded + r8);
#pragma GCC unroll 4
    for (int k = 0; k < kTok; ++k) {
      __m256i sum = d[k];
      if constexpr (kQ8) sum = _mm256_add_epi32(sum, _mm256_set1_epi32(xs[k][g] * 128));
      __m256 f = _mm256_mul_ps(sc, _mm256_cvtepi32_ps(sum));
      // The same rounding as a scalar conversion, without its merge into
      // a stale register.
      f = _mm256_fmadd_ps(bi, _mm256_cvtepi32_ps(_mm256_set1_epi32(xs[k][g])), f);
      acc[k] = _mm256_fmadd_ps(f, _mm256_set1_ps(xd[k][g]), acc[k]);
    }
  }
  for (int k = 0; k < kTok; ++k) AddRows(y + (t + k) * ldy + r8, acc[k], nr);
}

// Row blocks outer, so that eight rows of the tile stay in L1 while the
// tokens stream past them four at a time.
template <bool kQ8, int kQuads>
void GemmQAvx2T(const QuantTile& w, const QuantRows& x, int64_t t0, int64_t t1, float* y,
                int64_t ldy) {
  for (int64_t r8 = 0; r8 < w.padded; r8 += 8) {
    const uint8_t* wb = w.w.data() + r8 * w.cols;
    const int64_t nr = w.rows - r8 < 8 ? w.rows - r8 : 8;
    int64_t t = t0;
    for (; t + 4 <= t1; t += 4) Rows8Tokens<kQ8, kQuads, 4>(w, x, wb, r8, nr, t, y, ldy);
    for (; t < t1; ++t) Rows8Tokens<kQ8, kQuads, 1>(w, x, wb, r8, nr, t, y, ldy);
  }
}

void GemmQAvx2(const QuantTile& w, const QuantRows& x, int64_t t0, int64_t t1, float* y,
               int64_t ldy) {
  const int blocks = w.group / 32;
  if (w.q8) {
    if (blocks == 1) GemmQAvx2T<true, 8>(w, x, t0, t1, y, ldy);
    if (blocks == 2) GemmQAvx2T<true, 16>(w, x, t0, t1, y, ldy);
    if (blocks == 4) GemmQAvx2T<true, 32>(w, x, t0, t1, y, ldy);
  } else {
    if (blocks == 1) GemmQAvx2T<false, 8>(w, x, t0, t1, y, ldy);
    if (blocks == 2) GemmQAvx2T<false, 16>(w, x, t0, t1, y, ldy);
    if (blocks == 4) GemmQAvx2T<false, 32>(w, x, t0, t1, y, ldy);
  }
}

// QuantiseRows eight values at a time, the same float steps in the same
// order: the product with 127 / max|x| rounded half to even, then clamped.
// Groups are multiples of 32.
void QuantiseRowsAvx2(const float* x, int64_t t0, int64_t t1, QuantRows& out) {
  const int64_t gs = out.group;
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t t = t0; t < t1; ++t) {
    for (int64_t g = 0; g < out.groups; ++g) {
      const float* v = x + t * out.cols + g * gs;
      int8_t* q = out.q.data() + t * out.cols + g * gs;
      // max(|v|, top) keeps top where v is NaN, as std::max(top, |v|) does.
      __m256 amax = _mm256_setzero_ps();
      for (int64_t i = 0; i < gs; i += 8)
        amax = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(v + i), abs_mask), amax);
      __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
      m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
      m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
      const float top = _mm_cvtss_f32(m4);
      const float scale = top / 127.0f;
      const __m256 inv = _mm256_set1_ps(top > 0 ? 127.0f / top : 0.0f);
      __m256i qs = _mm256_setzero_si256();
      for (int64_t i = 0; i < gs; i += 32) {
        __m256i w[4];
        for (int j = 0; j < 4; ++j) {
          __m256 r = _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(v + i + 8 * j), inv),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
          r = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
          w[j] = _mm256_cvtps_epi32(r);
          qs = _mm256_add_epi32(qs, w[j]);
        }
        // Packing works within 128-bit lanes; the permute puts the 32 bytes
        // back in order.
        const __m256i b =
            _mm256_packs_epi16(_mm256_packs_epi32(w[0], w[1]), _mm256_packs_epi32(w[2], w[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i),
                            _mm256_permutevar8x32_epi32(b, order));
      }
      __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(qs), _mm256_extracti128_si256(qs, 1));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
      s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
      out.scale[t * out.groups + g] = scale;
      out.qsum[t * out.groups + g] = _mm_cvtsi128_si32(s4);
    }
  }
}

// The integer sets' products with one vector: x quantised to int8 per group
// as for runs of tokens.
void PrepareQAvx2(const Matrix& m, const float* x, VectorPrep& prep) {
  prep.x = x;
  if (!m.Quantised()) return;
  SizeQuantRows(1, m.cols, m.group_size, prep.rows);
  QuantiseRowsAvx2(x, 0, 1, prep.rows);
  if (m.format != Matrix::Format::kQ4 || m.group_size % 64 != 0) return;
  prep.nibble_q.resize(static_cast<size_t>(m.cols));
  // Within each 128-bit lane evens to the low half, odds to the high one.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2,
                                         4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (int64_t c = 0; c < m.cols; c += 64) {
    const int8_t* q = prep.rows.q.data() + c;
    // Each 32 becomes its 16 evens, then its 16 odds.
    const __m256i a = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), split), 0xD8);
    const __m256i b = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32)), split),
        0xD8);
    int8_t* out = prep.nibble_q.data() + c;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, b, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(a, b, 0x31));
  }
}

// Integer products of eight rows with int8 x, straight from the packed
// words: per group the eight rows' sums land in the lanes of one vector and
// take their scales together, the same steps in the same order as the tiled
// kernel and the portable twin, so all three agree to the bit.
template <bool kQ8, int kBlocks>
void RowsInt8(const Matrix& m, const QuantRows& x, float* y, int64_t r, int64_t nr) {
  const int64_t groups = m.Groups(), gs = m.group_size;
  const int64_t row_bytes = kQ8 ? m.cols : m.cols / 2;
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1), flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const uint8_t* w[8];
  int64_t row[8];
  for (int i = 0; i < 8; ++i) {
    row[i] = r + (i < nr ? i : nr - 1);  // rows past the end repeat the last one
    w[i] = static_cast<const uint8_t*>(m.data) + row[i] * row_bytes;
  }
  __m256 acc = _mm256_setzero_ps();
  for (int64_t g = 0; g < groups; ++g) {
    __m256i xv[kBlocks];
    for (int b = 0; b < kBlocks; ++b)
      xv[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.q.data() + g * gs + 32 * b));
    __m256i d[8];
    for (int i = 0; i < 8; ++i) {
      if constexpr (kQ8) {
        d[i] = _mm256_setzero_si256();
        for (int b = 0; b < kBlocks; ++b) {
          const __m256i wv = _mm256_xor_si256(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[i] + g * gs + 32 * b)), flip);
          const __m256i p = _mm256_maddubs_epi16(_mm256_abs_epi8(wv), _mm256_sign_epi8(xv[b], wv));
          d[i] = _mm256_add_epi32(d[i], _mm256_madd_epi16(p, ones));
        }
      } else {
        __m256i p = _mm256_setzero_si256();
        for (int b = 0; b < kBlocks; ++b) {
          const __m128i v =
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i] + g * gs / 2 + 16 * b));
          const __m128i lo = _mm_and_si128(v, low), hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
          const __m256i wv = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
          p = _mm256_add_epi16(p, _mm256_maddubs_epi16(wv, xv[b]));
        }
        d[i] = _mm256_madd_epi16(p, ones);
      }
    }
    __m256i sum = Reduce8(d);
    if constexpr (kQ8) sum = _mm256_add_epi32(sum, _mm256_set1_epi32(x.qsum[g] * 128));
    alignas(32) float sc[8], bi[8];
    for (int i = 0; i < 8; ++i) {
      sc[i] = OneScale(m.scales_f16, m.scales + (row[i] * groups + g));
      bi[i] = OneScale(m.scales_f16, m.biases + (row[i] * groups + g));
    }
    __m256 f = _mm256_mul_ps(_mm256_load_ps(sc), _mm256_cvtepi32_ps(sum));
    f = _mm256_fmadd_ps(_mm256_load_ps(bi), _mm256_set1_ps(static_cast<float>(x.qsum[g])), f);
    acc = _mm256_fmadd_ps(f, _mm256_set1_ps(x.scale[g]), acc);
  }
  alignas(32) float out[8];
  _mm256_store_ps(out, acc);
  for (int64_t i = 0; i < nr; ++i) y[i] = out[i];
}

template <bool kQ8>
void MatVecInt8(const Matrix& m, const QuantRows& x, float* y, int64_t r0, int64_t r1) {
  for (int64_t r = r0; r < r1; r += 8) {
    const int64_t nr = r1 - r < 8 ? r1 - r : 8;
    switch (m.group_size / 32) {
      case 1:
        RowsInt8<kQ8, 1>(m, x, y + (r - r0), r, nr);
        break;
      case 2:
        RowsInt8<kQ8, 2>(m, x, y + (r - r0), r, nr);
        break;
      default:
        RowsInt8<kQ8, 4>(m, x, y + (r - r0), r, nr);
        break;
    }
  }
}

void MatVecQAvx2(const Matrix& m, const VectorPrep& p, float* y, int64_t r0, int64_t r1) {
  switch (m.format) {
    case Matrix::Format::kQ4:
      if (m.group_size % 64 == 0) {
        MatVecQ4Nibbles<false>(m, p, y, r0, r1);
        return;
      }
      MatVecInt8<false>(m, p.rows, y, r0, r1);
      return;
    case Matrix::Format::kQ8:
      MatVecInt8<true>(m, p.rows, y, r0, r1);
      return;
    default:
      MatVecAvx2(m, p, y, r0, r1);
      return;
  }
}

const KernelTable kAvx2Float = {
    .name = "avx2-f32",
    .prepare = PrepareAvx2,
    .matvec = MatVecAvx2,
    .dequant = DequantAvx2,
    .dequant_panels = DequantPanelsAvx2,
    .gemm_panels = GemmPanelsAvx2,
    .dot_f16 = DotF16Avx2,
    .axpy_f16 = AxpyF16Avx2,
    .to_f16 = ToF16Avx2,
    .dot = DotAvx2,
    .tile_q = nullptr,
    .gemm_q = nullptr,
    .quantise = QuantiseRowsAvx2,
    .sum_squares = SumSquaresAvx2,
    .exp_sum = ExpSumAvx2,
    .gelu_mul = GeluMulAvx2,
    .silu_mul = SiluMulAvx2,
    .softcap = SoftcapAvx2,
};

const KernelTable kAvx2 = {
    .name = "avx2",
    .prepare = PrepareQAvx2,
    .matvec = MatVecQAvx2,
    .dequant = DequantAvx2,
    .dequant_panels = DequantPanelsAvx2,
    .gemm_panels = GemmPanelsAvx2,
    .dot_f16 = DotF16Avx2,
    .axpy_f16 = AxpyF16Avx2,
    .to_f16 = ToF16Avx2,
    .dot = DotAvx2,
    .tile_q = TileQAvx2,
    .gemm_q = GemmQAvx2,
    .quantise = QuantiseRowsAvx2,
    .sum_squares = SumSquaresAvx2,
    .exp_sum = ExpSumAvx2,
    .gelu_mul = GeluMulAvx2,
    .silu_mul = SiluMulAvx2,
    .softcap = SoftcapAvx2,
};

}  // namespace

// Returned only after the caller has checked the processor (kernels.cpp).
const KernelTable* Avx2TableUnchecked() { return &kAvx2; }
const KernelTable* Avx2FloatTableUnchecked() { return &kAvx2Float; }

}  // namespace pellinor::pnllm::engine
