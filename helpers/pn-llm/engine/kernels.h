// Inner loops of the engine: matrix-vector products over dense and affine
// quantised weights, dequantisation, the blocked multiply used for prefill, and
// float16 helpers for the key-value cache, and integer products of quantised
// weights with activations quantised to int8. Sets: portable float (the
// reference and the fallback), portable int8 (the integer sets' arithmetic in
// plain code), AVX2 float, AVX2 int8, AVX-512 VNNI int8; the fastest the
// processor runs is chosen at run time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pellinor::pnllm::engine {

// A weight matrix [rows][cols] as it lies in the snapshot. Affine quantised
// rows hold packed little-endian 32-bit words, element j of a word in its bits
// [bits*j, bits*(j+1)); each group of group_size consecutive elements of a row
// has a scale s and a bias b, and an element is s*q + b.
struct Matrix {
  enum class Format { kF32, kF16, kBF16, kQ4, kQ8 };
  Format format = Format::kF32;
  int64_t rows = 0;
  int64_t cols = 0;
  const void* data = nullptr;  // dense values or packed words, row-major
  int group_size = 0;
  bool scales_f16 = false;  // scales and biases are float16 (else bfloat16)
  const uint16_t* scales = nullptr;
  const uint16_t* biases = nullptr;

  bool Quantised() const { return format == Format::kQ4 || format == Format::kQ8; }
  int Bits() const { return format == Format::kQ4 ? 4 : format == Format::kQ8 ? 8 : 0; }
  int64_t Groups() const { return Quantised() ? cols / group_size : 0; }
  // Bytes read to use every row once.
  uint64_t Bytes() const;
};

// Token rows quantised for the integer products: per row and per group of
// `group` columns, q = round(x / scale) in [-127, 127] with scale = max|x| / 127,
// and the sum of the group's q. The integer sets multiply every quantised
// matrix by its input quantised so, including the group biases.
struct QuantRows {
  int64_t rows = 0, cols = 0, groups = 0;
  int group = 0;
  std::vector<int8_t> q;      // [rows][cols]
  std::vector<float> scale;   // [rows][groups]
  std::vector<int32_t> qsum;  // [rows][groups]
};
// Quantises rows [t0, t1) of x ([rows][cols]) into out, already sized by
// SizeQuantRows.
void SizeQuantRows(int64_t rows, int64_t cols, int group, QuantRows& out);
void QuantiseRows(const float* x, int64_t t0, int64_t t1, QuantRows& out);

// A vector prepared for products with the rows of one matrix: its sums over
// each quantisation group and, for the integer kernels, a copy as int16 with
// one scale per group (for 4-bit rows the even and odd elements of each block
// of 32 are stored apart, matching the low and high halves of packed bytes).
// The integer sets quantise it to int8 in `rows` instead, and their sums are
// those of the quantised values.
struct VectorPrep {
  const float* x = nullptr;
  std::vector<float> sums;
  std::vector<int16_t> q;
  std::vector<float> q_scale;
  QuantRows rows;
  // rows.q reordered as the nibbles of packed 4-bit bytes lie: per 64
  // elements, those of the low nibbles of their 32 bytes (0, 2, ..., 30, 32,
  // ..., 62), then those of the high ones. Filled by sets that want it.
  std::vector<int8_t> nibble_q;
};

inline constexpr int64_t kPanel = 16;

// Weight rows [r0, r1) by columns [c0, c1) of a quantised matrix laid out for
// one set's integer kernel: one byte per element in the set's own coding and
// order (row-major, or in blocks of eight or sixteen rows), the row count
// padded to a multiple of the set's block (padding rows have zero scales), and
// the scales and biases as float, [group][padded rows].
struct QuantTile {
  int64_t r0 = 0, rows = 0, padded = 0, c0 = 0, cols = 0;
  int group = 0;
  bool q8 = false;
  std::vector<uint8_t> w;
  std::vector<float> scale, bias;
};
// Sets a tile's bounds for rows [r0, r1) and columns [c0, c1) of m, rows
// padded to a multiple of row_block, and sizes its buffers; what they hold is
// the layout's to write. Gives the tile's number of groups.
int64_t ShapeQuantTile(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                       int64_t row_block, QuantTile& t);
// Lays out a tile for the integer kernels with bytes q ^ flip (sets whose
// instructions want signed weights flip the top bit of 8-bit ones).
void FillQuantTile(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, uint8_t flip,
                   QuantTile& t);

struct KernelTable {
  const char* name;
  // Fills prep, already sized by PrepareVector, for products of m's rows
  // with x (x must outlive prep).
  void (*prepare)(const Matrix& m, const float* x, VectorPrep& prep);
  // y[r - r0] = row r . x for r in [r0, r1), x prepared for m.
  void (*matvec)(const Matrix& m, const VectorPrep& x, float* y, int64_t r0, int64_t r1);
  // out[(r - r0) * ld + (c - c0)] = element (r, c) for r in [r0, r1), c in
  // [c0, c1); c0 and c1 are multiples of the group size for quantised rows.
  void (*dequant)(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, float* out,
                  int64_t ld);
  // Rows [r0, r1) and columns [c0, c1) in panels of kPanel rows, column-major
  // within a panel: out[(p * K + k) * kPanel + i] = element (r0 + p * kPanel + i,
  // c0 + k), K = c1 - c0; rows past r1 in the last panel are zero.
  void (*dequant_panels)(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                         float* out);
  // Y[t * ldy + r] += sum_k W(r, k) * X[t * ldx + k] for r < rows, t < T, k < K,
  // with W in the panel layout above.
  void (*gemm_panels)(const float* w, int64_t rows, const float* x, int64_t ldx, int64_t T,
                      int64_t K, float* y, int64_t ldy);
  // Attention over float16 keys and values, for several query heads at once
  // (each key or value read once for them all): out[g * ld + j] = the dot
  // product of q[g * d, (g + 1) * d) with keys[j][0, d), for heads g and keys
  // j < n.
  void (*dot_f16)(const float* q, int64_t heads, int64_t d, const uint16_t* const* keys, int64_t n,
                  float* out, int64_t ld);
  // acc[g * d + i] += w[g * ld + j] * values[j][i], over keys j < n in order.
  void (*axpy_f16)(const float* w, int64_t ld, int64_t heads, const uint16_t* const* values,
                   int64_t n, int64_t d, float* acc);
  void (*to_f16)(const float* in, uint16_t* out, int64_t n);
  float (*dot)(const float* a, const float* b, int64_t n);
  // The integer path for runs of tokens; both null in the float sets.
  // Lays out rows [r0, r1), columns [c0, c1) (multiples of the group size).
  void (*tile_q)(const Matrix& m, int64_t r0, int64_t r1, int64_t c0, int64_t c1, QuantTile& tile);
  // Y[t * ldy + r - tile.r0] += sum over the tile's columns of W(r, k) * X(t, k)
  // for t in [t0, t1), X quantised with the tile's group size.
  void (*gemm_q)(const QuantTile& tile, const QuantRows& x, int64_t t0, int64_t t1, float* y,
                 int64_t ldy);
  // QuantiseRows, to the bit.
  void (*quantise)(const float* x, int64_t t0, int64_t t1, QuantRows& out);
  // Element-wise work of the forward passes.
  // The sum of x[i]^2 (norms).
  float (*sum_squares)(const float* x, int64_t n);
  // x[i] = exp(x[i] - shift), exactly 0 where x[i] is -inf; returns their sum.
  float (*exp_sum)(float* x, int64_t n, float shift);
  // g[i] = act(g[i]) * u[i] with the tanh form of GELU, or with SiLU.
  void (*gelu_mul)(float* g, const float* u, int64_t n);
  void (*silu_mul)(float* g, const float* u, int64_t n);
  // x[i] = cap * tanh(x[i] / cap): logits kept within (-cap, cap).
  void (*softcap)(float* x, int64_t n, float cap);
};

// Sizes prep for m and fills it with the table's prepare.
void PrepareVector(const KernelTable& k, const Matrix& m, const float* x, VectorPrep& prep);

// The table in use: of the integer sets this processor runs, the one that
// multiplies a block of prefill work fastest here, timed once on first use
// (the newest instructions are not always the fastest layout).
const KernelTable& Kernels();
// Of sets with integer products, the one that lays out and multiplies a small
// tile of 4-bit weights by a run of tokens in the least time on this machine.
const KernelTable* FasterIntegerSet(std::span<const KernelTable* const> sets);
const KernelTable& PortableKernels();
const KernelTable& PortableInt8Kernels();
// nullptr when this processor or build lacks AVX2, FMA or F16C.
const KernelTable* Avx2Kernels();
const KernelTable* Avx2FloatKernels();
// nullptr without AVX-512 F, BW, VL and VNNI (and AVX2, FMA, F16C).
const KernelTable* Avx512Kernels();
// Every set this processor can run, the portable ones first.
std::vector<const KernelTable*> RunnableKernels();
// Tests switch between the sets; not for use while work runs.
void ForceKernels(const KernelTable* table);

// Snapshot tensors may start at any byte offset, so their elements are read
// through memcpy, which still compiles to one plain load.
[[gnu::always_inline]] inline uint16_t LoadU16(const void* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
[[gnu::always_inline]] inline uint32_t LoadU32(const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
[[gnu::always_inline]] inline float LoadF32(const void* p) {
  float v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

float HalfToFloat(uint16_t h);
uint16_t FloatToHalf(float f);  // round to nearest even
inline float BF16ToFloat(uint16_t h) {
  uint32_t u = static_cast<uint32_t>(h) << 16;
  float f;
  __builtin_memcpy(&f, &u, 4);
  return f;
}
uint16_t FloatToBF16(float f);  // round to nearest even

}  // namespace pellinor::pnllm::engine
