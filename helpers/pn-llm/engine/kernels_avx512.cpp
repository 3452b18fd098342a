// The AVX-512 VNNI kernel set: the AVX2 set with its integer products (the
// prefill tile and a single token's four-bit rows) done by vpdpbusd, which
// adds four byte products into each int32 lane at once with no intermediate
// saturation, so 8-bit weights need no sign trick, and its float panels
// sixteen rows to a 512-bit vector. This file
// alone is compiled with AVX-512 enabled; nothing here runs unless the
// processor has it. Like the AVX2 file it instantiates no library templates.
#include <immintrin.h>

#include "engine/kernels.h"
#include "engine/kernels_q4_rows.h"

namespace pellinor::pnllm::engine {

const KernelTable* Avx2TableUnchecked();
void QuadsOfEightRows(const Matrix& m, int64_t row, int64_t rows, int64_t c0, int64_t cols,
                      uint8_t flip, uint8_t* out, int64_t stride);
void TileScales(const Matrix& m, QuantTile& t);

namespace {

// vcvtdq2ps, written so that GCC 12 does not warn of the undefined merge
// source inside _mm512_cvtepi32_ps.
inline __m512 ToFloat(__m512i v) {
  return reinterpret_cast<__m512>(__builtin_convertvector(reinterpret_cast<__v16si>(v), __v16sf));
}

// Tiles for the VNNI kernel: one byte per element as coded (vpdpbusd takes
// the weights unsigned and the token's bytes signed, so neither width needs a
// sign trick), each block of sixteen rows stored four columns at a time:
// bytes [4i, 4i + 4) of a 64-byte vector are columns k..k+3 of row i. One
// vpdpbusd multiplies sixteen rows by four broadcast columns of a token and
// adds the four products into each row's lane.
void TileQVnni(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, QuantTile& t) {
  ShapeQuantTile(m, r0, r1, c0, c1, 16, t);
  for (int64_t r8 = 0; r8 < t.padded; r8 += 8) {
    // Rows r8.. are the low or high half of each 64-byte vector of their block.
    uint8_t* out = t.w.data() + (r8 / 16 * 16) * t.cols + (r8 % 16) * 4;
    QuadsOfEightRows(m, r0 + r8, t.rows - r8, c0, t.cols, 0, out, 64);
  }
  TileScales(m, t);
}

// kBlocks blocks of sixteen weight rows against kTok token rows over every
// group of the tile, each weight vector loaded once for all the tokens. Per
// group the rows' exact sums sit in the lanes of one vector per block and
// token, where the scales apply sixteen rows at once; the float steps are the
// portable kernel's, row by row.
template <int kQuads, int kBlocks, int kTok>
[[gnu::always_inline]] inline void RowsTokensVnni(const QuantTile& w, const QuantRows& x,
                                                  int64_t r16, int64_t t, float* y, int64_t ldy) {
  const int64_t G = w.cols / w.group, g0 = w.c0 / w.group;
  const uint8_t* wb = w.w.data() + r16 * w.cols;
  const int8_t* xq[kTok];
  const float* xd[kTok];
  const int32_t* xs[kTok];
  __m512 acc[kBlocks][kTok];
  for (int k = 0; k < kTok; ++k) {
    xq[k] = x.q.data() + (t + k) * x.cols + w.c0;
    xd[k] = x.scale.data() + (t + k) * x.groups + g0;
    xs[k] = x.qsum.data() + (t + k) * x.groups + g0;
    for (int b = 0; b < kBlocks; ++b) acc[b][k] = _mm512_setzero_ps();
  }
  for (int64_t g = 0; g < G; ++g) {
    __m512i d[kBlocks][kTok];
    for (int b = 0; b < kBlocks; ++b) {
      for (int k = 0; k < kTok; ++k) d[b][k] = _mm512_setzero_si512();
    }
    const uint8_t* wg = wb + g * kQuads * 64;
    const int64_t xo = g * kQuads * 4;
#pragma GCC unroll 4
    for (int q = 0; q < kQuads; ++q) {
      __m512i wv[kBlocks];
      for (int b = 0; b < kBlocks; ++b) wv[b] = _mm512_loadu_si512(wg + b * 16 * w.cols + 64 * q);
      for (int k = 0; k < kTok; ++k) {
        const __m512i xv = _mm512_set1_epi32(static_cast<int>(LoadU32(xq[k] + xo + 4 * q)));
        for (int b = 0; b < kBlocks; ++b) d[b][k] = _mm512_dpbusd_epi32(d[b][k], wv[b], xv);
      }
    }
    for (int b = 0; b < kBlocks; ++b) {
      const __m512 sc = _mm512_loadu_ps(w.scale.data() + g * w.padded + r16 + 16 * b);
      const __m512 bi = _mm512_loadu_ps(w.bias.data() + g * w.padded + r16 + 16 * b);
      for (int k = 0; k < kTok; ++k) {
        __m512 f = _mm512_mul_ps(sc, ToFloat(d[b][k]));
        f = _mm512_fmadd_ps(bi, ToFloat(_mm512_set1_epi32(xs[k][g])), f);
        acc[b][k] = _mm512_fmadd_ps(f, _mm512_set1_ps(xd[k][g]), acc[b][k]);
      }
    }
  }
  for (int b = 0; b < kBlocks; ++b) {
    const int64_t nr = w.rows - (r16 + 16 * b);
    if (nr <= 0) break;
    const __mmask16 keep = nr >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << nr) - 1);
    for (int k = 0; k < kTok; ++k) {
      float* out = y + (t + k) * ldy + r16 + 16 * b;
      _mm512_mask_storeu_ps(out, keep, _mm512_add_ps(_mm512_maskz_loadu_ps(keep, out), acc[b][k]));
    }
  }
}

// Pairs of row blocks outer, so that their 32 rows of the tile stay in L1
// while the tokens stream past them six at a time.
template <int kQuads>
void GemmQVnniT(const QuantTile& w, const QuantRows& x, int64_t t0, int64_t t1, float* y,
                int64_t ldy) {
  int64_t r16 = 0;
  for (; r16 + 32 <= w.padded; r16 += 32) {
    int64_t t = t0;
    for (; t + 6 <= t1; t += 6) RowsTokensVnni<kQuads, 2, 6>(w, x, r16, t, y, ldy);
    for (; t < t1; ++t) RowsTokensVnni<kQuads, 2, 1>(w, x, r16, t, y, ldy);
  }
  if (r16 < w.padded) {
    int64_t t = t0;
    for (; t + 8 <= t1; t += 8) RowsTokensVnni<kQuads, 1, 8>(w, x, r16, t, y, ldy);
    for (; t < t1; ++t) RowsTokensVnni<kQuads, 1, 1>(w, x, r16, t, y, ldy);
  }
}

void GemmQVnni(const QuantTile& w, const QuantRows& x, int64_t t0, int64_t t1, float* y,
               int64_t ldy) {
  switch (w.group / 32) {
    case 1:
      GemmQVnniT<8>(w, x, t0, t1, y, ldy);
      return;
    case 2:
      GemmQVnniT<16>(w, x, t0, t1, y, ldy);
      return;
    default:
      GemmQVnniT<32>(w, x, t0, t1, y, ldy);
      return;
  }
}

// kPanels panels of sixteen weight rows (one vector each) against kTok token
// rows: each output is the AVX2 panel kernel's chain of fused multiply-adds
// over k in order, added to y once, so the two agree to the bit.
template <int kPanels, int kTok>
[[gnu::always_inline]] inline void PanelTileZ(const float* w, int64_t K, const float* x,
                                              int64_t ldx, float* y, int64_t ldy, int64_t rows) {
  __m512 a[kPanels][kTok];
  for (int p = 0; p < kPanels; ++p) {
    for (int t = 0; t < kTok; ++t) a[p][t] = _mm512_setzero_ps();
  }
  for (int64_t k = 0; k < K; ++k) {
    __m512 wv[kPanels];
    for (int p = 0; p < kPanels; ++p) wv[p] = _mm512_loadu_ps(w + (p * K + k) * kPanel);
    for (int t = 0; t < kTok; ++t) {
      const __m512 v = _mm512_set1_ps(x[t * ldx + k]);
      for (int p = 0; p < kPanels; ++p) a[p][t] = _mm512_fmadd_ps(wv[p], v, a[p][t]);
    }
  }
  for (int p = 0; p < kPanels; ++p) {
    const int64_t nr = rows - p * kPanel;
    const __mmask16 keep = nr >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << nr) - 1);
    for (int t = 0; t < kTok; ++t) {
      float* out = y + t * ldy + p * kPanel;
      _mm512_mask_storeu_ps(out, keep, _mm512_add_ps(_mm512_maskz_loadu_ps(keep, out), a[p][t]));
    }
  }
}

void GemmPanelsAvx512(const float* w, int64_t rows, const float* x, int64_t ldx, int64_t T,
                      int64_t K, float* y, int64_t ldy) {
  int64_t r = 0;
  for (; r + kPanel < rows; r += 2 * kPanel) {
    const float* wp = w + (r / kPanel) * K * kPanel;
    int64_t t = 0;
    for (; t + 8 <= T; t += 8)
      PanelTileZ<2, 8>(wp, K, x + t * ldx, ldx, y + t * ldy + r, ldy, rows - r);
    for (; t < T; ++t) PanelTileZ<2, 1>(wp, K, x + t * ldx, ldx, y + t * ldy + r, ldy, rows - r);
  }
  if (r < rows) {
    const float* wp = w + (r / kPanel) * K * kPanel;
    int64_t t = 0;
    for (; t + 8 <= T; t += 8)
      PanelTileZ<1, 8>(wp, K, x + t * ldx, ldx, y + t * ldy + r, ldy, rows - r);
    for (; t < T; ++t) PanelTileZ<1, 1>(wp, K, x + t * ldx, ldx, y + t * ldy + r, ldy, rows - r);
  }
}

// A single token's products: four-bit rows in groups of 64 or 128 through
// vpdpbusd, the rest as the AVX2 set does them.
void MatVecQVnni(const Matrix& m, const VectorPrep& p, float* y, int64_t r0, int64_t r1) {
  if (m.format == Matrix::Format::kQ4 && m.group_size % 64 == 0) {
    MatVecQ4Nibbles<true>(m, p, y, r0, r1);
    return;
  }
  Avx2TableUnchecked()->matvec(m, p, y, r0, r1);
}

}  // namespace

// Returned only after the caller has checked the processor (kernels.cpp).
const KernelTable* Avx512TableUnchecked() {
  static const KernelTable table = [] {
    KernelTable t = *Avx2TableUnchecked();
    t.name = "avx512-vnni";
    t.tile_q = TileQVnni;
    t.gemm_q = GemmQVnni;
    t.gemm_panels = GemmPanelsAvx512;
    t.matvec = MatVecQVnni;
    return t;
  }();
  return &table;
}

}  // namespace pellinor::pnllm::engine
