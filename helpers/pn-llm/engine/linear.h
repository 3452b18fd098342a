// Weight matrices and vectors of a model, found by name in the snapshot, and
// the threaded products over them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/kernels.h"
#include "engine/safetensors.h"
#include "engine/thread_pool.h"

namespace pellinor::pnllm::engine {

// The quantisation settings of config.json ("quantization" or
// "quantization_config"): defaults and per-module overrides, where an override
// is an object with "bits" and "group_size", or false for a module kept dense.
class QuantTable {
 public:
  static QuantTable FromConfig(const Json& config);
  struct Entry {
    bool quantised = false;
    int bits = 0;
    int group_size = 0;
  };
  // The explicit override for a module path (any stored prefix), if any.
  const Entry* Override(std::string_view module) const;

 private:
  std::vector<std::pair<std::string, Entry>> overrides_;  // canonical module names
};

// Reads <prefix>.weight as a [rows][cols] matrix: dense F32/F16/BF16, or packed
// U32 words with <prefix>.scales and <prefix>.biases (4 or 8 bits, groups of
// 32, 64 or 128). Bits and group size follow from the shapes and must agree
// with an explicit override of the table.
Result<Matrix> LoadMatrix(const TensorStore& store, const QuantTable& quant,
                          std::string_view prefix, int64_t rows, int64_t cols);
bool HasTensor(const TensorStore& store, std::string_view name);
// A vector of n values (norm weights, biases, scalars) as float32.
Result<std::vector<float>> LoadVector(const TensorStore& store, std::string_view name, int64_t n);

// The weights of one module, each read as <prefix><name> into its slot, in
// order; a slot that is not needed is skipped and stays empty.
struct MatrixSlot {
  Matrix* m;
  const char* name;
  int64_t rows, cols;
  bool needed = true;
};
struct VectorSlot {
  std::vector<float>* v;
  const char* name;
  int64_t n;
  bool needed = true;
};
Result<> LoadMatrices(const TensorStore& store, const QuantTable& quant, std::string_view prefix,
                      std::span<const MatrixSlot> slots);
Result<> LoadVectors(const TensorStore& store, std::string_view prefix,
                     std::span<const VectorSlot> slots);

// Row r of a matrix as float32 (embedding lookups).
void ReadRow(const Matrix& m, int64_t r, float* out);

struct MatVecJob {
  const Matrix* m;
  const float* x;  // [m->cols]
  float* y;        // [m->rows]
};

// Single-token products split for a chain of steps: one thread prepares the
// inputs, then every thread takes ranges of rows. The plan keeps the jobs and
// the prepared inputs, so it must outlive the steps it was added to.
class MatVecPlan {
 public:
  // The inputs need not hold their values until Prepare.
  void Set(ThreadPool& pool, std::span<const MatVecJob> jobs);
  void Prepare();
  int64_t Ranges() const { return static_cast<int64_t>(chunks_.size()); }
  void Range(int64_t i) const;
  // Prepare as a serial step, then the ranges as a loop.
  void AddTo(Steps& steps);

  struct Chunk {
    int job;
    int64_t r0, r1;
  };

 private:
  const KernelTable* k_ = nullptr;
  std::vector<MatVecJob> jobs_;
  std::vector<VectorPrep> preps_;
  std::vector<int> prep_of_;  // the job whose prepared input each job reads
  std::vector<Chunk> chunks_;
};

// Runs every product of jobs in one parallel loop over their rows.
void MatVecMany(ThreadPool& pool, std::span<const MatVecJob> jobs);
void MatVec(ThreadPool& pool, const Matrix& m, const float* x, float* y);
// Y[t][r] = row r . X[t] for T token rows; T == 1 is MatVec. Larger T
// dequantises blocks of weight rows once and multiplies them by blocks of
// token rows.
void MatMul(ThreadPool& pool, const Matrix& m, const float* x, int64_t T, float* y);
// Products of one input x ([T][cols]) with several matrices into their
// outputs: one parallel loop over them all for a single token, else a MatMul
// each.
void Project(ThreadPool& pool, std::initializer_list<std::pair<const Matrix*, float*>> outs,
             const float* x, int64_t T);

enum class Activation { kGeluTanh, kSilu };
// g = act(gate . x) * (up . x) for T token rows of x ([T][cols]), g and u
// [T][rows]; u receives up . x. For a single token it is one parallel loop in
// which each thread takes rows of both products and applies the activation to
// them, with no wait in between.
void ProjectGated(ThreadPool& pool, const Matrix& gate, const Matrix& up, const float* x, int64_t T,
                  Activation act, float* g, float* u);
// g = act(gate . x) * mul, mul[t * ld_mul + r] for token t and row r.
void ProjectActivated(ThreadPool& pool, const Matrix& gate, const float* x, int64_t T,
                      Activation act, const float* mul, int64_t ld_mul, float* g);

// The single-token ProjectGated (up given, u written) or ProjectActivated (up
// null, mul read) for a chain of steps, as MatVecPlan.
class GatedPlan {
 public:
  void Set(ThreadPool& pool, const Matrix& gate, const Matrix* up, const float* x, Activation act,
           float* g, float* u, const float* mul);
  void Prepare();
  int64_t Ranges() const { return static_cast<int64_t>(ranges_.size()); }
  void Range(int64_t i) const;
  void AddTo(Steps& steps);

 private:
  const KernelTable* k_ = nullptr;
  const Matrix *gate_ = nullptr, *up_ = nullptr;
  const float* x_ = nullptr;
  Activation act_ = Activation::kSilu;
  float *g_ = nullptr, *u_ = nullptr;
  const float* mul_ = nullptr;
  bool share_ = true;  // up reads the gate's prepared input
  VectorPrep pg_, pu_;
  std::vector<std::pair<int64_t, int64_t>> ranges_;
};

}  // namespace pellinor::pnllm::engine
