// Element-wise and small vector operations of the forward passes, in float32.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/thread_pool.h"

namespace pellinor::pnllm::engine {

// out = x / sqrt(mean(x^2) + eps) * weight (weight may be null: no scale).
void RmsNorm(const float* x, const float* weight, int64_t n, float eps, float* out);
// RmsNorm of each of rows rows of n values, x and out [rows][n].
void RmsNormRows(const float* x, const float* weight, int64_t rows, int64_t n, float eps,
                 float* out);

// RmsNormRows with the rows shared out over the pool.
void RmsNormRows(ThreadPool& pool, const float* x, const float* weight, int64_t rows, int64_t n,
                 float eps, float* out);

// The norms around a residual add; a null one is not applied.
struct ResidualNorms {
  const float* out = nullptr;   // on the block's output, before it is added
  const float* next = nullptr;  // on the sum, giving the next block's input
};

// Adds a block's output into the residual stream x, row by row ([rows][n]
// each): out is normalised in place by norms.out, added into x, and the sum
// normalised by norms.next into next.
void AddResidual(float* x, float* out, int64_t rows, int64_t n, float eps,
                 const ResidualNorms& norms, float* next = nullptr);
// The same with the rows shared out over the pool.
void AddResidual(ThreadPool& pool, float* x, float* out, int64_t rows, int64_t n, float eps,
                 const ResidualNorms& norms, float* next = nullptr);

// fn(begin, end) over [0, n) on the pool, in chunks of about `per` items.
void ForRows(ThreadPool& pool, int64_t n, int64_t per,
             const std::function<void(int64_t, int64_t)>& fn);

inline float GeluTanh(float x) {
  const float k = 0.7978845608028654f;  // sqrt(2 / pi)
  return 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x)));
}
inline float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
inline float Silu(float x) { return x * Sigmoid(x); }
inline float Softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

// Softmax in place over n values; returns nothing, leaves probabilities.
void SoftmaxInPlace(float* x, int64_t n);

// Rotary position embedding of one head: pairs (i, i + span / 2) for i below
// span / 2 turn by position * inv_freq[i]; a zero frequency leaves its pair as
// it is, and dimensions from span on are untouched.
struct Rope {
  int64_t span = 0;
  std::vector<float> inv_freq;  // span / 2 values
  void Apply(float* head, int64_t position) const;
  // The cosines and sines of positions [pos0, pos0 + T), each position's
  // span / 2 cosines then span / 2 sines, the values Apply uses.
  void Table(int64_t pos0, int64_t T, std::vector<float>& table) const;
  // Apply with the row of a position's cosines and sines from Table.
  void ApplyRow(float* head, const float* row) const;
};

// Frequencies base^(-2i/denominator) for the first angles pairs of a span,
// divided by factor; the remaining pairs of the span get zero.
Rope MakeRope(int64_t span, int64_t angles, double base, double denominator, double factor = 1.0);

}  // namespace pellinor::pnllm::engine
