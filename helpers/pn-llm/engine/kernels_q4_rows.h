// The single-token product of four-bit rows with x in nibble order and its
// helpers, shared by the AVX2 and VNNI sets. Each set's file includes it and
// compiles it with its own instructions; everything here has internal
// linkage, so that one set's copy can never stand in for the other's.
#pragma once

#include <immintrin.h>

#include "engine/kernels.h"

namespace pellinor::pnllm::engine {
namespace {

inline __m256 BF16x8ToFloat(__m128i h) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// Eight scales or biases as float, stored as float16 or bfloat16.
inline __m256 Scales8(bool f16, __m128i h) { return f16 ? _mm256_cvtph_ps(h) : BF16x8ToFloat(h); }

inline float OneScale(bool f16, const uint16_t* p) {
  const uint16_t v = LoadU16(p);
  return f16 ? _cvtsh_ss(v) : BF16ToFloat(v);
}

// Lane i of the result is the sum of the lanes of v[i].
inline __m256i Reduce8(const __m256i* v) {
  const __m256i a = _mm256_hadd_epi32(v[0], v[1]), b = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i c = _mm256_hadd_epi32(v[4], v[5]), d = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i ab = _mm256_hadd_epi32(a, b), cd = _mm256_hadd_epi32(c, d);
  return _mm256_add_epi32(_mm256_permute2x128_si256(ab, cd, 0x20),
                          _mm256_permute2x128_si256(ab, cd, 0x31));
}

// The scales (low lanes) and biases (high lanes) of eight rows for eight
// groups from g, turned so that vector j holds group g + j's.
inline void ScalesOfEightGroups(const uint16_t* const* sc, const uint16_t* const* bi, int64_t g,
                                __m256i* v) {
  for (int i = 0; i < 8; ++i) {
    v[i] = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bi[i] + g)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(sc[i] + g)));
  }
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi16(v[i], v[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi16(v[i], v[i + 1]);
  }
  for (int h = 0; h < 8; h += 4) {
    u[h] = _mm256_unpacklo_epi32(t[h], t[h + 2]);
    u[h + 1] = _mm256_unpackhi_epi32(t[h], t[h + 2]);
    u[h + 2] = _mm256_unpacklo_epi32(t[h + 1], t[h + 3]);
    u[h + 3] = _mm256_unpackhi_epi32(t[h + 1], t[h + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    v[2 * j] = _mm256_unpacklo_epi64(u[j], u[j + 4]);
    v[2 * j + 1] = _mm256_unpackhi_epi64(u[j], u[j + 4]);
  }
}

// Eight four-bit rows in groups of 64 or 128 against x in nibble order: one
// load of 32 packed bytes splits into the two vectors it multiplies, with no
// unpacking, and the rows' scales are read eight groups at a time and turned
// in registers. The products sum in int16 pairs (maddubs) or straight into
// int32 lanes (vpdpbusd); either way the integer sums are exact, and the
// float steps are the portable kernel's, so every set agrees to the bit.
template <int kChunks, bool kVnni>
void RowsQ4Nibbles(const Matrix& m, const VectorPrep& p, float* y, int64_t r, int64_t nr) {
  const QuantRows& x = p.rows;
  const int64_t groups = m.Groups(), gs = m.group_size;
  const int64_t row_bytes = m.cols / 2;
  const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const uint8_t* w[8];
  const uint16_t* sc[8];
  const uint16_t* bi[8];
  for (int i = 0; i < 8; ++i) {
    const int64_t row = r + (i < nr ? i : nr - 1);  // rows past the end repeat the last one
    w[i] = static_cast<const uint8_t*>(m.data) + row * row_bytes;
    sc[i] = m.scales + row * groups;
    bi[i] = m.biases + row * groups;
  }
  // Eight short rows read side by side defeat the hardware prefetcher, so
  // the next block of eight rows (which follows this one in memory) is
  // fetched as one stream, as far along as this block is. Long rows stream
  // well by themselves, and their next block lies too far ahead.
  const bool ahead = row_bytes <= 2048;
  const char* next_w = static_cast<const char*>(m.data) + (r + 8) * row_bytes;
  const char* next_sc = reinterpret_cast<const char*>(m.scales + (r + 8) * groups);
  const char* next_bi = reinterpret_cast<const char*>(m.biases + (r + 8) * groups);
  __m256 acc = _mm256_setzero_ps();
  const auto group = [&](int64_t g, __m256 scale, __m256 bias) {
    if (ahead) {
      for (int c = 0; c < 4 * kChunks; ++c) _mm_prefetch(next_w + g * gs * 4 + 64 * c, _MM_HINT_T0);
      if (g % 4 == 0) {
        _mm_prefetch(next_sc + 16 * g, _MM_HINT_T0);
        _mm_prefetch(next_bi + 16 * g, _MM_HINT_T0);
      }
    }
    const int8_t* xg = p.nibble_q.data() + g * gs;
    __m256i d[8];
    for (int i = 0; i < 8; ++i) {
      __m256i s = _mm256_setzero_si256();
      for (int c = 0; c < kChunks; ++c) {
        const __m256i v =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[i] + g * gs / 2 + 32 * c));
        const __m256i lo = _mm256_and_si256(v, low);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xg + 64 * c));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xg + 64 * c + 32));
#ifdef __AVX512VNNI__
        if constexpr (kVnni) {
          s = _mm256_dpbusd_epi32(_mm256_dpbusd_epi32(s, lo, x0), hi, x1);
          continue;
        }
#endif
        s = _mm256_add_epi16(s, _mm256_maddubs_epi16(lo, x0));
        s = _mm256_add_epi16(s, _mm256_maddubs_epi16(hi, x1));
      }
      if constexpr (kVnni) {
        d[i] = s;
      } else {
        d[i] = _mm256_madd_epi16(s, ones);
      }
    }
    __m256 f = _mm256_mul_ps(scale, _mm256_cvtepi32_ps(Reduce8(d)));
    f = _mm256_fmadd_ps(bias, _mm256_set1_ps(static_cast<float>(x.qsum[g])), f);
    acc = _mm256_fmadd_ps(f, _mm256_set1_ps(x.scale[g]), acc);
  };
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    __m256i s[8];
    ScalesOfEightGroups(sc, bi, g, s);
    for (int j = 0; j < 8; ++j) {
      group(g + j, Scales8(m.scales_f16, _mm256_castsi256_si128(s[j])),
            Scales8(m.scales_f16, _mm256_extracti128_si256(s[j], 1)));
    }
  }
  for (; g < groups; ++g) {
    alignas(32) float s[8], b[8];
    for (int i = 0; i < 8; ++i) {
      s[i] = OneScale(m.scales_f16, sc[i] + g);
      b[i] = OneScale(m.scales_f16, bi[i] + g);
    }
    group(g, _mm256_load_ps(s), _mm256_load_ps(b));
  }
  alignas(32) float out[8];
  _mm256_store_ps(out, acc);
  for (int64_t i = 0; i < nr; ++i) y[i] = out[i];
}

template <bool kVnni>
void MatVecQ4Nibbles(const Matrix& m, const VectorPrep& p, float* y, int64_t r0, int64_t r1) {
  for (int64_t r = r0; r < r1; r += 8) {
    const int64_t nr = r1 - r < 8 ? r1 - r : 8;
    if (m.group_size == 64) {
      RowsQ4Nibbles<1, kVnni>(m, p, y + (r - r0), r, nr);
    } else {
      RowsQ4Nibbles<2, kVnni>(m, p, y + (r - r0), r, nr);
    }
  }
}

}  // namespace
}  // namespace pellinor::pnllm::engine
