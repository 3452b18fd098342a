#include "engine/ops.h"

#include <algorithm>

#include "engine/kernels.h"

namespace pellinor::pnllm::engine {

void RmsNorm(const float* x, const float* weight, int64_t n, float eps, float* out) {
  const float ss = Kernels().sum_squares(x, n);
  const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
  if (weight != nullptr) {
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * inv * weight[i];
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = x[i] * inv;
  }
}

void RmsNormRows(const float* x, const float* weight, int64_t rows, int64_t n, float eps,
                 float* out) {
  for (int64_t r = 0; r < rows; ++r) RmsNorm(x + r * n, weight, n, eps, out + r * n);
}

void ForRows(ThreadPool& pool, int64_t n, int64_t per,
             const std::function<void(int64_t, int64_t)>& fn) {
  pool.ParallelFor(n, std::max<int64_t>(1, per), fn);
}

void RmsNormRows(ThreadPool& pool, const float* x, const float* weight, int64_t rows, int64_t n,
                 float eps, float* out) {
  ForRows(pool, rows, 4, [&](int64_t b, int64_t e) {
    RmsNormRows(x + b * n, weight, e - b, n, eps, out + b * n);
  });
}

void AddResidual(ThreadPool& pool, float* x, float* out, int64_t rows, int64_t n, float eps,
                 const ResidualNorms& norms, float* next) {
  ForRows(pool, rows, 4, [&](int64_t b, int64_t e) {
    AddResidual(x + b * n, out + b * n, e - b, n, eps, norms,
                next != nullptr ? next + b * n : nullptr);
  });
}

void AddResidual(float* x, float* out, int64_t rows, int64_t n, float eps,
                 const ResidualNorms& norms, float* next) {
  for (int64_t r = 0; r < rows; ++r) {
    float* o = out + r * n;
    float* row = x + r * n;
    if (norms.out != nullptr) RmsNorm(o, norms.out, n, eps, o);
    for (int64_t i = 0; i < n; ++i) row[i] += o[i];
    if (norms.next != nullptr) RmsNorm(row, norms.next, n, eps, next + r * n);
  }
}

void SoftmaxInPlace(float* x, int64_t n) {
  if (n <= 0) return;
  const float m = *std::max_element(x, x + n);
  const float inv = 1.0f / Kernels().exp_sum(x, n, m);
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

Rope MakeRope(int64_t span, int64_t angles, double base, double denominator, double factor) {
  Rope r;
  r.span = span;
  r.inv_freq.assign(static_cast<size_t>(span / 2), 0.0f);
  for (int64_t i = 0; i < std::min(angles, span / 2); ++i) {
    // Frequencies are float32 values, as the models were trained with.
    r.inv_freq[i] = static_cast<float>(
        1.0 / std::pow(base, 2.0 * static_cast<double>(i) / denominator) / factor);
  }
  return r;
}

void Rope::Table(int64_t pos0, int64_t T, std::vector<float>& table) const {
  const int64_t half = span / 2;
  table.resize(static_cast<size_t>(T * span));
  for (int64_t t = 0; t < T; ++t) {
    float* row = table.data() + t * span;
    for (int64_t i = 0; i < half; ++i) {
      const double angle = static_cast<double>(pos0 + t) * static_cast<double>(inv_freq[i]);
      row[i] = static_cast<float>(std::cos(angle));
      row[half + i] = static_cast<float>(std::sin(angle));
    }
  }
}

void Rope::ApplyRow(float* head, const float* row) const {
  const int64_t half = span / 2;
  for (int64_t i = 0; i < half; ++i) {
    if (inv_freq[i] == 0.0f) continue;
    const float c = row[i], s = row[half + i];
    const float a = head[i], b = head[i + half];
    head[i] = a * c - b * s;
    head[i + half] = b * c + a * s;
  }
}

void Rope::Apply(float* head, int64_t position) const {
  const int64_t half = span / 2;
  for (int64_t i = 0; i < half; ++i) {
    if (inv_freq[i] == 0.0f) continue;
    const double angle = static_cast<double>(position) * static_cast<double>(inv_freq[i]);
    const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
    const float a = head[i], b = head[i + half];
    head[i] = a * c - b * s;
    head[i + half] = b * c + a * s;
  }
}

}  // namespace pellinor::pnllm::engine
