// The AVX-512 VNNI kernel set: the AVX2 set with the integer products done by
// vpdpbusd, which adds four byte products into each int32 lane at once with
// no intermediate saturation, so 8-bit weights need no sign trick. This file
// alone is compiled with AVX-512 enabled; nothing here runs unless the
// processor has it. Like the AVX2 file it instantiates no library templates.
#include <immintrin.h>

#include "engine/kernels.h"

namespace pellinor::pnllm::engine {

const KernelTable* Avx2TableUnchecked();
void TileQRowMajorAvx2(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                       QuantTile& t);

namespace {

void TileQVnni(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, QuantTile& t) {
  if (m.format == Matrix::Format::kQ8) {
    FillQuantTile(m, r0, r1, c0, c1, 0, t);
    return;
  }
  // Four-bit tiles: one byte per element, row-major.
  TileQRowMajorAvx2(m, r0, r1, c0, c1, t);
}

inline __m256i Reduce8(const __m256i* v) {
  const __m256i a = _mm256_hadd_epi32(v[0], v[1]), b = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i c = _mm256_hadd_epi32(v[4], v[5]), d = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i ab = _mm256_hadd_epi32(a, b), cd = _mm256_hadd_epi32(c, d);
  return _mm256_add_epi32(_mm256_permute2x128_si256(ab, cd, 0x20),
                          _mm256_permute2x128_si256(ab, cd, 0x31));
}

// As the AVX2 kernel: eight weight rows, one token row, one group at a time,
// the rows' sums in the lanes of one vector.
template <int kBlocks>
void GemmQVnniT(const QuantTile& w, const QuantRows& x, int64_t t0, int64_t t1, float* y,
                int64_t ldy) {
  const int64_t G = w.cols / w.group, g0 = w.c0 / w.group;
  // Token by token, so that each token's outputs are written in one run.
  for (int64_t t = t0; t < t1; ++t) {
    for (int64_t r8 = 0; r8 < w.padded; r8 += 8) {
      const uint8_t* wr = w.w.data() + r8 * w.cols;
      const int64_t nr = w.rows - r8 < 8 ? w.rows - r8 : 8;
      const __mmask8 keep = static_cast<__mmask8>((1u << nr) - 1);
      const int8_t* xq = x.q.data() + t * x.cols + w.c0;
      const float* xd = x.scale.data() + t * x.groups + g0;
      const int32_t* xqs = x.qsum.data() + t * x.groups + g0;
      __m256 acc = _mm256_setzero_ps();
      for (int64_t g = 0; g < G; ++g) {
        __m256i xv[kBlocks];
        for (int b = 0; b < kBlocks; ++b)
          xv[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + g * w.group + 32 * b));
        __m256i d[8];
        for (int i = 0; i < 8; ++i) {
          const uint8_t* wp = wr + i * w.cols + g * w.group;
          d[i] = _mm256_setzero_si256();
          for (int b = 0; b < kBlocks; ++b) {
            d[i] = _mm256_dpbusd_epi32(
                d[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + 32 * b)), xv[b]);
          }
        }
        const __m256i sum = Reduce8(d);
        __m256 f = _mm256_mul_ps(_mm256_loadu_ps(w.scale.data() + g * w.padded + r8),
                                 _mm256_cvtepi32_ps(sum));
        f = _mm256_fmadd_ps(_mm256_loadu_ps(w.bias.data() + g * w.padded + r8),
                            _mm256_set1_ps(static_cast<float>(xqs[g])), f);
        acc = _mm256_fmadd_ps(f, _mm256_set1_ps(xd[g]), acc);
      }
      float* out = y + t * ldy + r8;
      _mm256_mask_storeu_ps(out, keep, _mm256_add_ps(_mm256_maskz_loadu_ps(keep, out), acc));
    }
  }
}

void GemmQVnni(const QuantTile& w, const QuantRows& x, int64_t t0, int64_t t1, float* y,
               int64_t ldy) {
  switch (w.group / 32) {
    case 1:
      GemmQVnniT<1>(w, x, t0, t1, y, ldy);
      return;
    case 2:
      GemmQVnniT<2>(w, x, t0, t1, y, ldy);
      return;
    default:
      GemmQVnniT<4>(w, x, t0, t1, y, ldy);
      return;
  }
}

}  // namespace

// Returned only after the caller has checked the processor (kernels.cpp).
const KernelTable* Avx512TableUnchecked() {
  static const KernelTable table = [] {
    KernelTable t = *Avx2TableUnchecked();
    t.name = "avx512-vnni";
    t.tile_q = TileQVnni;
    t.gemm_q = GemmQVnni;
    return t;
  }();
  return &table;
}

}  // namespace pellinor::pnllm::engine
