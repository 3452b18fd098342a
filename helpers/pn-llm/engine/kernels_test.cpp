#include "engine/kernels.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/attention.h"
#include "engine/linear.h"
#include "engine/model.h"
#include "engine/thread_pool.h"

namespace pellinor::pnllm::engine {
namespace {

// Restores the kernel set a test forced.
struct KernelScope {
  explicit KernelScope(const KernelTable* t) { ForceKernels(t); }
  ~KernelScope() { ForceKernels(nullptr); }
};

std::vector<const KernelTable*> AllKernelSets() { return RunnableKernels(); }

TEST(Dequantise, KnownPackedWords) {
  // 4 bits: element j of a word sits in bits [4j, 4j+4), so 0x76543210 holds
  // 0..7 in order. One group of 32, scale 0.5 and bias -1 (bfloat16).
  const uint32_t q4[4] = {0x76543210u, 0xFEDCBA98u, 0, 0};
  const uint16_t s4[1] = {0x3F00}, b4[1] = {0xBF80};
  Matrix m4{Matrix::Format::kQ4, 1, 32, q4, 32, false, s4, b4};
  // 8 bits: bytes low to high; two groups of 32 with their own float16 scale
  // and bias (2.0 = 0x4000, 0.25 = 0x3400; 1.0 = 0x3C00, -0.5 = 0xB800).
  uint32_t q8[16] = {};
  q8[0] = 0x04030201u;
  q8[8] = 0xFF800000u;
  const uint16_t s8[2] = {0x4000, 0x3400}, b8[2] = {0x3C00, 0xB800};
  Matrix m8{Matrix::Format::kQ8, 1, 64, q8, 32, true, s8, b8};
  for (const KernelTable* k : AllKernelSets()) {
    SCOPED_TRACE(k->name);
    std::vector<float> out(64);
    k->dequant(m4, 0, 1, 0, 32, out.data(), 32);
    for (int i = 0; i < 32; ++i)
      EXPECT_FLOAT_EQ(out[i], i < 16 ? 0.5f * static_cast<float>(i) - 1.0f : -1.0f) << i;
    k->dequant(m8, 0, 1, 0, 64, out.data(), 64);
    const float head0[4] = {3, 5, 7, 9}, head1[4] = {-0.5f, -0.5f, 31.5f, 63.25f};
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(out[i], i < 4 ? head0[i] : 1.0f) << i;
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(out[32 + i], i < 4 ? head1[i] : -0.5f) << i;
    // The product with x = 1 sums each row's values.
    std::vector<float> ones(64, 1.0f);
    VectorPrep prep;
    PrepareVector(*k, m8, ones.data(), prep);
    float y = 0;
    k->matvec(m8, prep, &y, 0, 1);
    EXPECT_FLOAT_EQ(y, (3 + 5 + 7 + 9 + 28) + (-0.5f - 0.5f + 31.5f + 63.25f - 0.5f * 28));
  }
}

TEST(HalfFloats, RoundTripAndRounding) {
  EXPECT_EQ(FloatToHalf(1.0f), 0x3C00);
  EXPECT_EQ(FloatToHalf(-2.0f), 0xC000);
  EXPECT_EQ(FloatToHalf(65504.0f), 0x7BFF);
  EXPECT_EQ(FloatToHalf(1e6f), 0x7C00);                // overflow to infinity
  EXPECT_EQ(FloatToHalf(1.0f + 1.0f / 2048), 0x3C00);  // tie rounds to even
  EXPECT_EQ(FloatToHalf(1.0f + 3.0f / 2048), 0x3C02);
  EXPECT_EQ(FloatToHalf(5.960464477539063e-08f), 0x0001);  // smallest subnormal
  EXPECT_FLOAT_EQ(HalfToFloat(0x0001), 5.960464477539063e-08f);
  EXPECT_FLOAT_EQ(HalfToFloat(0x3555), 0.333251953125f);
  EXPECT_EQ(FloatToBF16(1.0f), 0x3F80);
  EXPECT_EQ(FloatToBF16(1.00390625f), 0x3F80);  // tie rounds to even
  EXPECT_FLOAT_EQ(BF16ToFloat(0xC040), -3.0f);
  if (const KernelTable* avx = Avx2Kernels()) {
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0, 100);
    std::vector<float> v(1000);
    for (auto& x : v) x = d(rng);
    std::vector<uint16_t> a(v.size()), b(v.size());
    PortableKernels().to_f16(v.data(), a.data(), static_cast<int64_t>(v.size()));
    avx->to_f16(v.data(), b.data(), static_cast<int64_t>(v.size()));
    EXPECT_EQ(a, b);
  }
}

// A random matrix in each storage format, with the float values it stands for.
struct TestMatrix {
  Matrix m;
  std::vector<uint32_t> words;
  std::vector<uint16_t> scales, biases, dense16;
  std::vector<float> dense32, values;
};

TestMatrix MakeMatrix(Matrix::Format f, int64_t rows, int64_t cols, int gs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  TestMatrix t;
  t.m.format = f;
  t.m.rows = rows;
  t.m.cols = cols;
  t.values.resize(static_cast<size_t>(rows * cols));
  if (f == Matrix::Format::kQ4 || f == Matrix::Format::kQ8) {
    const int bits = f == Matrix::Format::kQ4 ? 4 : 8, per = 32 / bits;
    t.m.group_size = gs;
    t.m.scales_f16 = seed % 2 == 0;
    t.words.assign(static_cast<size_t>(rows * cols / per), 0);
    t.scales.resize(static_cast<size_t>(rows * cols / gs));
    t.biases.resize(t.scales.size());
    for (size_t g = 0; g < t.scales.size(); ++g) {
      t.scales[g] = t.m.scales_f16 ? FloatToHalf(0.01f + 0.1f * std::abs(u(rng)))
                                   : FloatToBF16(0.01f + 0.1f * std::abs(u(rng)));
      t.biases[g] = t.m.scales_f16 ? FloatToHalf(u(rng)) : FloatToBF16(u(rng));
    }
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t c = 0; c < cols; ++c) {
        uint32_t q = rng() & ((1u << bits) - 1);
        t.words[(r * cols + c) / per] |= q << (bits * (c % per));
        size_t g = static_cast<size_t>((r * cols + c) / gs);
        float s = t.m.scales_f16 ? HalfToFloat(t.scales[g]) : BF16ToFloat(t.scales[g]);
        float b = t.m.scales_f16 ? HalfToFloat(t.biases[g]) : BF16ToFloat(t.biases[g]);
        t.values[r * cols + c] = s * static_cast<float>(q) + b;
      }
    }
    t.m.data = t.words.data();
    t.m.scales = t.scales.data();
    t.m.biases = t.biases.data();
  } else if (f == Matrix::Format::kF32) {
    t.dense32.resize(t.values.size());
    for (size_t i = 0; i < t.values.size(); ++i) t.values[i] = t.dense32[i] = u(rng);
    t.m.data = t.dense32.data();
  } else {
    t.dense16.resize(t.values.size());
    for (size_t i = 0; i < t.values.size(); ++i) {
      float v = u(rng);
      t.dense16[i] = f == Matrix::Format::kF16 ? FloatToHalf(v) : FloatToBF16(v);
      t.values[i] =
          f == Matrix::Format::kF16 ? HalfToFloat(t.dense16[i]) : BF16ToFloat(t.dense16[i]);
    }
    t.m.data = t.dense16.data();
  }
  return t;
}

TEST(Products, EveryFormatAndKernelSetAgreesWithTheDequantisedMatrix) {
  struct Case {
    Matrix::Format f;
    int64_t rows, cols;
    int gs;
  };
  const Case cases[] = {
      {Matrix::Format::kQ4, 37, 256, 32}, {Matrix::Format::kQ4, 9, 640, 64},
      {Matrix::Format::kQ4, 5, 384, 128}, {Matrix::Format::kQ8, 13, 256, 64},
      {Matrix::Format::kQ8, 6, 1024, 32}, {Matrix::Format::kBF16, 11, 100, 0},
      {Matrix::Format::kF16, 7, 72, 0},   {Matrix::Format::kF32, 10, 33, 0},
  };
  ThreadPool pool(4);
  uint32_t seed = 1;
  for (const Case& c : cases) {
    TestMatrix t = MakeMatrix(c.f, c.rows, c.cols, c.gs, seed++);
    const int64_t T = 40;  // token rows for the blocked product: more than one run of tokens
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, 1);
    std::vector<float> x(static_cast<size_t>(T * c.cols));
    for (auto& v : x) v = d(rng);
    std::vector<double> want(static_cast<size_t>(T * c.rows));
    double scale = 0;
    for (int64_t tt = 0; tt < T; ++tt) {
      for (int64_t r = 0; r < c.rows; ++r) {
        double acc = 0;
        for (int64_t k = 0; k < c.cols; ++k)
          acc += static_cast<double>(t.values[r * c.cols + k]) * x[tt * c.cols + k];
        want[tt * c.rows + r] = acc;
        scale = std::max(scale, std::abs(acc));
      }
    }
    // What the integer sets compute: the matrix times its input as quantised
    // per group.
    std::vector<double> want_q(want.size());
    double quant_bound = 0;
    if (c.gs > 0) {
      QuantRows xq;
      SizeQuantRows(T, c.cols, c.gs, xq);
      QuantiseRows(x.data(), 0, T, xq);
      const int64_t groups = c.cols / c.gs;
      for (int64_t tt = 0; tt < T; ++tt) {
        for (int64_t r = 0; r < c.rows; ++r) {
          double acc = 0, bound = 0;
          for (int64_t k = 0; k < c.cols; ++k) {
            const double dx = xq.scale[tt * groups + k / c.gs];
            const double w = t.values[r * c.cols + k];
            acc += w * dx * xq.q[tt * c.cols + k];
            bound += std::abs(w) * dx / 2;  // rounding moves x by at most dx / 2
          }
          want_q[tt * c.rows + r] = acc;
          quant_bound = std::max(quant_bound, bound);
          ASSERT_LE(std::abs(acc - want[tt * c.rows + r]), bound + 1e-9);
        }
      }
    }
    for (const KernelTable* k : AllKernelSets()) {
      SCOPED_TRACE(std::string(k->name) + " format " + std::to_string(static_cast<int>(c.f)) +
                   " cols " + std::to_string(c.cols));
      KernelScope scope(k);
      const bool integer = k->gemm_q != nullptr && c.gs > 0;
      const std::vector<double>& ref = integer ? want_q : want;
      std::vector<float> y(static_cast<size_t>(T * c.rows));
      MatMul(pool, t.m, x.data(), T, y.data());
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-4 * (scale + 1)) << i;
      std::vector<float> y1(static_cast<size_t>(c.rows));
      MatVec(pool, t.m, x.data() + 2 * c.cols, y1.data());
      for (int64_t r = 0; r < c.rows; ++r)
        ASSERT_NEAR(y1[r], ref[2 * c.rows + r], 1e-4 * (scale + 1)) << r;
    }
    if (c.gs > 0) {
      EXPECT_GT(quant_bound, 1e-4 * (scale + 1));  // the two references differ
    }
  }
}

// Every set quantises token rows as the plain code does, to the bit: random
// rows, a group of zeros, and halves that round to even.
TEST(Products, EverySetQuantisesRowsAsThePlainCode) {
  for (int gs : {32, 64, 128}) {
    const int64_t rows = 3, cols = 4 * gs;
    std::vector<float> x(static_cast<size_t>(rows * cols));
    std::mt19937 rng(static_cast<uint32_t>(gs));
    std::normal_distribution<float> d(0, 3);
    for (auto& v : x) v = d(rng);
    std::fill(x.begin() + gs, x.begin() + 2 * gs, 0.0f);
    // Largest 127, so the values themselves are the products to round.
    float* ties = x.data() + cols + 2 * gs;
    for (int i = 0; i < gs; ++i) ties[i] = static_cast<float>(i % 9) - 4.5f;
    ties[gs - 1] = -127.0f;
    QuantRows want;
    SizeQuantRows(rows, cols, gs, want);
    QuantiseRows(x.data(), 0, rows, want);
    EXPECT_EQ(want.q[cols + 2 * gs], -4);  // -4.5 to even
    EXPECT_EQ(want.q[cols + 2 * gs + 1], -4);
    EXPECT_EQ(want.q[cols + 2 * gs + 2], -2);
    for (const KernelTable* k : AllKernelSets()) {
      SCOPED_TRACE(std::string(k->name) + " group " + std::to_string(gs));
      QuantRows got;
      SizeQuantRows(rows, cols, gs, got);
      k->quantise(x.data(), 1, rows, got);
      k->quantise(x.data(), 0, 1, got);
      EXPECT_EQ(got.q, want.q);
      EXPECT_EQ(got.scale, want.scale);
      EXPECT_EQ(got.qsum, want.qsum);
    }
  }
}

// The tiled integer kernels against the portable one, which does the same
// arithmetic element by element: equal to the bit over row counts that leave
// partial blocks of eight, token runs of every remainder, a tile that starts
// past the first columns, and the extremes (every weight the largest code
// against inputs at +127 or -127, the sums a 16-bit partial must hold).
TEST(Products, IntegerTilesMatchThePortableTwinToTheBit) {
  struct Case {
    Matrix::Format f;
    int64_t rows, cols;
    int gs;
    bool extreme;
  };
  const Case cases[] = {
      {Matrix::Format::kQ4, 37, 256, 32, false},  {Matrix::Format::kQ4, 20, 640, 64, false},
      {Matrix::Format::kQ4, 9, 384, 128, false},  {Matrix::Format::kQ8, 13, 256, 32, false},
      {Matrix::Format::kQ8, 8, 512, 64, false},   {Matrix::Format::kQ8, 3, 256, 128, false},
      {Matrix::Format::kQ4, 16, 512, 64, true},   {Matrix::Format::kQ4, 11, 512, 128, true},
      {Matrix::Format::kQ8, 10, 256, 32, true},   {Matrix::Format::kQ4, 21, 1280, 128, false},
      {Matrix::Format::kQ4, 12, 1152, 64, false},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    TestMatrix t = MakeMatrix(c.f, c.rows, c.cols, c.gs, seed++);
    const int64_t T = 11;
    std::vector<float> x(static_cast<size_t>(T * c.cols));
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, 1);
    for (auto& v : x) v = d(rng);
    if (c.extreme) {
      std::fill(t.words.begin(), t.words.end(), 0xFFFFFFFFu);
      // Token 0 all +1, token 1 all -1 (quantised to +-127 throughout).
      std::fill(x.begin(), x.begin() + c.cols, 1.0f);
      std::fill(x.begin() + c.cols, x.begin() + 2 * c.cols, -1.0f);
    }
    QuantRows xq;
    SizeQuantRows(T, c.cols, c.gs, xq);
    QuantiseRows(x.data(), 0, T, xq);
    const int64_t c0 = c.cols / 2 / c.gs * c.gs, c1 = c.cols;
    auto run = [&](const KernelTable& k, int64_t t0, int64_t t1) {
      std::vector<float> y(static_cast<size_t>(T * c.rows), 0.5f);
      QuantTile tile;
      k.tile_q(t.m, 0, c.rows, 0, c0, tile);
      k.gemm_q(tile, xq, t0, t1, y.data(), c.rows);
      k.tile_q(t.m, 0, c.rows, c0, c1, tile);
      k.gemm_q(tile, xq, t0, t1, y.data(), c.rows);
      return y;
    };
    for (const KernelTable* k : AllKernelSets()) {
      if (k->gemm_q == nullptr || k == &PortableInt8Kernels()) continue;
      SCOPED_TRACE(std::string(k->name) + " case " + std::to_string(seed));
      for (int64_t t0 : {0, 1, 2, 3}) {
        const std::vector<float> want = run(PortableInt8Kernels(), t0, T);
        const std::vector<float> got = run(*k, t0, T);
        ASSERT_EQ(got, want) << "tokens from " << t0;
      }
      // One token's product, as decoding runs it, over all rows and over
      // rows from the middle of a block of eight.
      for (int64_t tok : {0, 1, 5}) {
        for (int64_t r0 : {int64_t{0}, int64_t{3}}) {
          const auto one = [&](const KernelTable& set) {
            VectorPrep prep;
            PrepareVector(set, t.m, x.data() + tok * c.cols, prep);
            std::vector<float> y(static_cast<size_t>(c.rows - r0));
            set.matvec(t.m, prep, y.data(), r0, c.rows);
            return y;
          };
          ASSERT_EQ(one(*k), one(PortableInt8Kernels())) << "token " << tok << " rows from " << r0;
        }
      }
    }
    if (c.extreme) {
      // Every code 15 (or 255) times 127: the integer sums are exact, so the
      // result is the dequantised row sum times the input scale.
      const std::vector<float> y = run(PortableInt8Kernels(), 0, 2);
      for (int64_t r = 0; r < c.rows; ++r) {
        const double top = c.f == Matrix::Format::kQ4 ? 15 : 255;
        double row = 0;
        for (int64_t g = r * c.cols / c.gs; g < (r + 1) * c.cols / c.gs; ++g) {
          const auto value = [&](uint16_t h) {
            return t.m.scales_f16 ? HalfToFloat(h) : BF16ToFloat(h);
          };
          row += c.gs * (value(t.scales[g]) * top + value(t.biases[g]));
        }
        EXPECT_NEAR(y[r] - 0.5f, row, 1e-3 * std::abs(row) + 1e-3) << r;
        EXPECT_NEAR(y[c.rows + r] - 0.5f, -row, 1e-3 * std::abs(row) + 1e-3) << r;
      }
    }
  }
}

// The float panel kernels of the vector sets do one chain of fused
// multiply-adds per output over k in order, so each agrees to the bit with the
// AVX2 one whatever its vector width: row counts that leave partial panels and
// odd panel counts, token runs of every remainder, outputs added to.
TEST(Products, FloatPanelKernelsMatchTheAvx2OnesToTheBit) {
  const KernelTable* avx2 = Avx2FloatKernels();
  if (avx2 == nullptr) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0, 1);
  for (const int64_t rows : {5, 16, 37, 48, 64, 256}) {
    for (const int64_t K : {1, 7, 64}) {
      const int64_t panels = (rows + kPanel - 1) / kPanel, T = 19, ldx = K + 3, ldy = rows + 2;
      std::vector<float> w(static_cast<size_t>(panels * K * kPanel)),
          x(static_cast<size_t>(T * ldx));
      for (auto& v : w) v = d(rng);
      for (auto& v : x) v = d(rng);
      std::vector<float> want(static_cast<size_t>(T * ldy), 0.25f);
      avx2->gemm_panels(w.data(), rows, x.data(), ldx, T, K, want.data(), ldy);
      for (const KernelTable* k : AllKernelSets()) {
        if (k->gemm_panels == PortableKernels().gemm_panels) continue;
        SCOPED_TRACE(std::string(k->name) + " rows " + std::to_string(rows) + " K " +
                     std::to_string(K));
        std::vector<float> got(static_cast<size_t>(T * ldy), 0.25f);
        k->gemm_panels(w.data(), rows, x.data(), ldx, T, K, got.data(), ldy);
        ASSERT_EQ(got, want);
      }
    }
  }
}

// The set in use is timed against the others, not taken by the newest
// instructions: it is one this machine runs with integer products, and the
// timing picks among exactly the sets it is given.
TEST(Products, TheSetInUseIsATimedChoiceAmongTheIntegerSetsHere) {
  std::vector<const KernelTable*> integer;
  for (const KernelTable* k : AllKernelSets()) {
    if (k->gemm_q != nullptr && k != &PortableInt8Kernels()) integer.push_back(k);
  }
  if (integer.empty()) {
    EXPECT_EQ(&Kernels(), &PortableKernels());
    return;
  }
  EXPECT_NE(std::find(integer.begin(), integer.end(), &Kernels()), integer.end()) << Kernels().name;
  for (const KernelTable* k : integer) {
    const KernelTable* one[] = {k};
    EXPECT_EQ(FasterIntegerSet(one), k) << k->name;
  }
}

TEST(Products, ManyProductsInOneLoopMatchSeparateOnes) {
  ThreadPool pool(3);
  // c reads a's input with a's layout (they share its preparation), d the
  // same input with another group size.
  TestMatrix a = MakeMatrix(Matrix::Format::kQ4, 300, 128, 64, 11),
             b = MakeMatrix(Matrix::Format::kQ8, 17, 64, 32, 12),
             c = MakeMatrix(Matrix::Format::kQ4, 40, 128, 64, 13),
             d = MakeMatrix(Matrix::Format::kQ4, 24, 128, 32, 14);
  std::vector<float> xa(128), xb(64, -0.25f);
  for (size_t i = 0; i < xa.size(); ++i) xa[i] = std::sin(static_cast<float>(i));
  std::vector<float> ya(300), yb(17), yc(40), yd(24), ya1(300), yb1(17), yc1(40), yd1(24);
  for (const KernelTable* k : AllKernelSets()) {
    SCOPED_TRACE(k->name);
    KernelScope scope(k);
    const MatVecJob jobs[] = {{&a.m, xa.data(), ya.data()},
                              {&b.m, xb.data(), yb.data()},
                              {&c.m, xa.data(), yc.data()},
                              {&d.m, xa.data(), yd.data()}};
    MatVecMany(pool, jobs);
    MatVec(pool, a.m, xa.data(), ya1.data());
    MatVec(pool, b.m, xb.data(), yb1.data());
    MatVec(pool, c.m, xa.data(), yc1.data());
    MatVec(pool, d.m, xa.data(), yd1.data());
    EXPECT_EQ(ya, ya1);
    EXPECT_EQ(yb, yb1);
    EXPECT_EQ(yc, yc1);
    EXPECT_EQ(yd, yd1);
  }
}

TEST(ElementWise, EveryKernelSetMatchesTheDoubleReference) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-12.0f, 12.0f);
  const float inf = std::numeric_limits<float>::infinity();
  for (const KernelTable* k : AllKernelSets()) {
    SCOPED_TRACE(k->name);
    // Lengths around the vector width, and the far ends of each function.
    for (int64_t n : {1, 7, 8, 13, 64, 1001}) {
      std::vector<float> x(static_cast<size_t>(n)), m(x.size());
      for (auto& v : x) v = u(rng);
      for (auto& v : m) v = u(rng);
      const float ends[] = {0.0f, -40.0f, 40.0f, -100.0f, 1e-3f, -90.0f, 87.5f};
      for (size_t i = 0; i < std::size(ends) && i < x.size(); ++i) x[i * 5 % x.size()] = ends[i];

      double ss = 0;
      for (float v : x) ss += static_cast<double>(v) * v;
      EXPECT_NEAR(k->sum_squares(x.data(), n), ss, 1e-5 * ss) << n;

      for (const bool gelu : {true, false}) {
        std::vector<float> g = x;
        (gelu ? k->gelu_mul : k->silu_mul)(g.data(), m.data(), n);
        for (int64_t i = 0; i < n; ++i) {
          const double v = x[i];
          const double act =
              gelu ? 0.5 * v * (1 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)))
                   : v / (1 + std::exp(-v));
          const double want = act * m[i];
          // Relative, but for the tanh form's cancellation where GELU nears 0.
          ASSERT_NEAR(g[i], want, 2e-6 * std::fabs(want) + 1e-6 * std::fabs(m[i]))
              << (gelu ? "gelu " : "silu ") << v;
        }
      }

      // Logits far past the cap, at it, and near 0 where the vector form
      // changes from the series to the exponential.
      const auto spread = [](size_t i) { return i % 3 == 0 ? 40.0f : i % 3 == 1 ? 0.07f : 1.0f; };
      for (const float cap : {30.0f, 1.0f}) {
        std::vector<float> c = x;
        for (size_t i = 0; i < c.size(); ++i) c[i] *= spread(i);
        k->softcap(c.data(), n, cap);
        for (size_t i = 0; i < c.size(); ++i) {
          const double v = x[i] * spread(i);
          const double want = std::tanh(v / cap) * cap;
          ASSERT_NEAR(c[i], want, 2e-6 * std::fabs(want) + 1e-7 * cap) << "softcap " << v;
        }
      }

      // Scores with a masked (-inf) one, in the tail past the last full
      // vector where there is one, shifted by their largest.
      std::vector<float> e = x;
      const size_t masked = static_cast<size_t>(n) - 1;
      if (n > 1) e[masked] = -inf;
      const float top = *std::max_element(e.begin(), e.end());
      std::vector<float> want(e.size());
      double want_sum = 0;
      for (size_t i = 0; i < e.size(); ++i)
        want_sum += want[i] = std::exp(static_cast<double>(e[i]) - top);
      const float sum = k->exp_sum(e.data(), n, top);
      EXPECT_NEAR(sum, want_sum, 2e-6 * want_sum) << n;
      for (size_t i = 0; i < e.size(); ++i) ASSERT_NEAR(e[i], want[i], 2e-6 * want[i] + 1e-37) << i;
      if (n > 1) {
        EXPECT_EQ(e[masked], 0.0f);
      }
    }
  }
}

// Several query heads against float16 keys and values at once: head counts
// around the vector sets' four at a time, and head sizes with a tail past
// the last run of sixteen, eight, or any.
TEST(ElementWise, AttentionOverSeveralHeadsMatchesTheDoubleReference) {
  std::mt19937 rng(23);
  std::normal_distribution<float> u(0.0f, 1.0f);
  constexpr int64_t kKeys = 21;
  for (const KernelTable* k : AllKernelSets()) {
    for (int64_t heads : {1, 3, 4, 6}) {
      for (int64_t d : {36, 40, 48, 512}) {
        SCOPED_TRACE(std::string(k->name) + " heads " + std::to_string(heads) + " d " +
                     std::to_string(d));
        std::vector<float> q(static_cast<size_t>(heads * d)), w(static_cast<size_t>(heads * kKeys));
        std::vector<uint16_t> keys(static_cast<size_t>(kKeys * d)), values(keys.size());
        for (auto& v : q) v = u(rng);
        for (auto& v : w) v = u(rng);
        for (auto& v : keys) v = FloatToHalf(u(rng));
        for (auto& v : values) v = FloatToHalf(u(rng));
        std::vector<const uint16_t*> krows, vrows;
        for (int64_t j = 0; j < kKeys; ++j) {
          krows.push_back(keys.data() + j * d);
          vrows.push_back(values.data() + j * d);
        }
        std::vector<float> out(static_cast<size_t>(heads * kKeys));
        k->dot_f16(q.data(), heads, d, krows.data(), kKeys, out.data(), kKeys);
        std::vector<float> acc(static_cast<size_t>(heads * d), 0.5f);
        k->axpy_f16(w.data(), kKeys, heads, vrows.data(), kKeys, d, acc.data());
        for (int64_t g = 0; g < heads; ++g) {
          for (int64_t j = 0; j < kKeys; ++j) {
            double want = 0, size = 0;
            for (int64_t i = 0; i < d; ++i) {
              const double p = static_cast<double>(q[g * d + i]) * HalfToFloat(keys[j * d + i]);
              want += p;
              size += std::fabs(p);
            }
            ASSERT_NEAR(out[g * kKeys + j], want, 1e-6 * size) << g << " " << j;
          }
          for (int64_t i = 0; i < d; ++i) {
            double want = 0.5, size = 0.5;
            for (int64_t j = 0; j < kKeys; ++j) {
              const double p =
                  static_cast<double>(w[g * kKeys + j]) * HalfToFloat(values[j * d + i]);
              want += p;
              size += std::fabs(p);
            }
            ASSERT_NEAR(acc[g * d + i], want, 1e-6 * size) << g << " " << i;
          }
        }
      }
    }
  }
}

TEST(Products, GatedProductsMatchTheProductsThenTheActivation) {
  ThreadPool pool(3);
  TestMatrix gate = MakeMatrix(Matrix::Format::kQ4, 300, 128, 64, 31),
             up = MakeMatrix(Matrix::Format::kQ4, 300, 128, 64, 32);
  std::mt19937 rng(33);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const KernelTable* k : AllKernelSets()) {
    SCOPED_TRACE(k->name);
    KernelScope scope(k);
    for (int64_t T : {1, 3}) {
      std::vector<float> x(static_cast<size_t>(T * 128)), mul(static_cast<size_t>(T * 400));
      for (auto& v : x) v = dist(rng);
      for (auto& v : mul) v = dist(rng);
      std::vector<float> g(static_cast<size_t>(T * 300)), u(g.size()), wg(g.size()), wu(g.size());
      MatMul(pool, gate.m, x.data(), T, wg.data());
      MatMul(pool, up.m, x.data(), T, wu.data());

      ProjectGated(pool, gate.m, up.m, x.data(), T, Activation::kGeluTanh, g.data(), u.data());
      std::vector<float> want = wg;
      k->gelu_mul(want.data(), wu.data(), T * 300);
      EXPECT_EQ(u, wu) << T;
      EXPECT_EQ(g, want) << T;

      // A given multiplier, read at its own stride (here 400, from column 50).
      ProjectActivated(pool, gate.m, x.data(), T, Activation::kSilu, mul.data() + 50, 400,
                       g.data());
      want = wg;
      for (int64_t t = 0; t < T; ++t)
        k->silu_mul(want.data() + t * 300, mul.data() + t * 400 + 50, 300);
      EXPECT_EQ(g, want) << T;
    }
  }
}

// A decoded token runs its products, gated products and attention as one
// chain of steps, each reading what the step before wrote (and overwriting
// what the one before read); the results must be those of the loop-by-loop
// functions, to the bit, with every set and with plans reused.
TEST(Products, ChainedSingleTokenStepsMatchTheDirectFunctions) {
  // As on the engine's generating thread: the workers flush denormals, and a
  // range that lands on this thread must round as they do.
  const unsigned saved_csr = _mm_getcsr();
  SetFastFloatMode();
  ThreadPool pool(4);
  TestMatrix q = MakeMatrix(Matrix::Format::kQ4, 256, 128, 64, 41),
             k = MakeMatrix(Matrix::Format::kQ8, 64, 128, 32, 42),
             gate = MakeMatrix(Matrix::Format::kQ4, 300, 128, 64, 43),
             up = MakeMatrix(Matrix::Format::kQ4, 300, 128, 32, 44),
             dense = MakeMatrix(Matrix::Format::kBF16, 72, 128, 0, 45);
  constexpr int64_t kHeads = 8, kKvHeads = 2, kDim = 32, kLength = 699;
  std::mt19937 rng(46);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(128), mul(300), kv(kKvHeads * kDim);
  for (auto& v : mul) v = dist(rng);
  for (const KernelTable* set : AllKernelSets()) {
    KernelScope forced(set);
    for (const int64_t window : {0, 512}) {
      SCOPED_TRACE(std::string(set->name) + ", window " + std::to_string(window));
      KvCache cache(kKvHeads, kDim, window, 1, nullptr);
      KvCache direct_cache(kKvHeads, kDim, window, 1, nullptr);
      for (int64_t p = 0; p < kLength; ++p) {
        for (auto& v : kv) v = dist(rng);
        cache.Append(kv.data(), kv.data(), 1);
        direct_cache.Append(kv.data(), kv.data(), 1);
      }
      DecodeChain chain;
      for (int64_t pos = kLength; pos < kLength + 3; ++pos) {
        SCOPED_TRACE(pos);
        for (auto& v : x) v = dist(rng);
        std::vector<float> in(128), yq(256), yk(64), yd(72), g(300), u(300), g2(300), att(256);
        chain.Clear();
        chain.One([&] {
          for (int64_t i = 0; i < 128; ++i) in[i] = 2 * x[i];
        });
        chain.Project(pool, {{&q.m, yq.data()}, {&k.m, yk.data()}, {&dense.m, yd.data()}},
                      in.data());
        chain.One([&] {
          for (int64_t i = 0; i < 128; ++i) in[i] = yq[i] - yq[128 + i] + yd[i % 72];
          cache.Append(yk.data(), yk.data(), 1);
        });
        chain.Gated(pool, gate.m, &up.m, in.data(), Activation::kGeluTanh, g.data(), u.data(),
                    nullptr);
        chain.Gated(pool, gate.m, nullptr, in.data(), Activation::kSilu, g2.data(), nullptr,
                    mul.data());
        chain.Attend(pool, yq.data(), pos, kHeads, 0.2f, cache, att.data());
        chain.Run(pool);

        std::vector<float> din(128), dq(256), dk(64), dd(72), dg(300), du(300), dg2(300), datt(256);
        for (int64_t i = 0; i < 128; ++i) din[i] = 2 * x[i];
        const MatVecJob jobs[] = {{&q.m, din.data(), dq.data()},
                                  {&k.m, din.data(), dk.data()},
                                  {&dense.m, din.data(), dd.data()}};
        MatVecMany(pool, jobs);
        for (int64_t i = 0; i < 128; ++i) din[i] = dq[i] - dq[128 + i] + dd[i % 72];
        direct_cache.Append(dk.data(), dk.data(), 1);
        ProjectGated(pool, gate.m, up.m, din.data(), 1, Activation::kGeluTanh, dg.data(),
                     du.data());
        ProjectActivated(pool, gate.m, din.data(), 1, Activation::kSilu, mul.data(), 0, dg2.data());
        Attend(pool, dq.data(), 1, pos, kHeads, 0.2f, direct_cache, datt.data());

        EXPECT_EQ(yq, dq);
        EXPECT_EQ(yk, dk);
        EXPECT_EQ(yd, dd);
        EXPECT_EQ(g, dg);
        EXPECT_EQ(u, du);
        EXPECT_EQ(g2, dg2);
        EXPECT_EQ(att, datt);
      }
    }
  }
  _mm_setcsr(saved_csr);
}

TEST(ThreadPool, EveryIndexRunsOnceAcrossManyLoops) {
  ThreadPool pool(4);
  for (int round = 0; round < 200; ++round) {
    const int64_t n = 1 + round * 7;
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    pool.ParallelFor(n, 1 + round % 5, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (int64_t i = 0; i < n; ++i)
      ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
  }
}

}  // namespace
}  // namespace pellinor::pnllm::engine
