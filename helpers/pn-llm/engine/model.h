// What the generation loop needs of a model architecture: per-generation state
// and a forward pass over a run of tokens.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/attention.h"
#include "engine/linear.h"
#include "engine/memory.h"
#include "engine/safetensors.h"
#include "engine/thread_pool.h"
#include "engine/tokenizer.h"

namespace pellinor::pnllm::engine {

// Key-value caches and recurrent state of one generation.
class ModelState {
 public:
  virtual ~ModelState() = default;
  // Positions processed so far.
  int64_t length() const { return length_; }

 protected:
  int64_t length_ = 0;
  friend class Model;
};

class Model {
 public:
  virtual ~Model() = default;
  // A fresh state for runs of at most max_step tokens per Forward.
  virtual std::unique_ptr<ModelState> NewState(int64_t max_step) = 0;
  // Runs tokens at the next positions of state. When logits is not null, writes
  // the last token's logits (VocabSize() values).
  virtual Result<> Forward(std::span<const Token> tokens, ModelState& state, float* logits) = 0;
  virtual int64_t VocabSize() const = 0;
  // Bytes of weights read to produce one token while decoding.
  virtual uint64_t DecodeWeightBytes() const = 0;
  // Bytes of the work buffers the model keeps between runs.
  virtual uint64_t WorkBytes() const = 0;

 protected:
  static void Advance(ModelState& s, int64_t n) { s.length_ += n; }
};

// Bytes held by a set of float buffers.
uint64_t BufferBytes(std::initializer_list<const std::vector<float>*> buffers);
// Grows a work buffer to at least n values; it never shrinks.
inline void Grow(std::vector<float>& v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) v.resize(static_cast<size_t>(n));
}

// A decoded token's forward pass as one chain of steps, with the plans its
// steps run; the plans are kept from token to token so that their buffers are
// reused. Each call adds steps after those before.
class DecodeChain {
 public:
  void Clear();
  void One(std::function<void()> fn) { steps_.One(std::move(fn)); }
  void For(int64_t n, int64_t grain, Steps::Body body) { steps_.For(n, grain, std::move(body)); }
  // Project, MatVecMany and ProjectGated or ProjectActivated for one token.
  void Project(ThreadPool& pool, std::initializer_list<std::pair<const Matrix*, float*>> outs,
               const float* x);
  void Gated(ThreadPool& pool, const Matrix& gate, const Matrix* up, const float* x, Activation act,
             float* g, float* u, const float* mul);
  // Attend for one token at pos0.
  void Attend(ThreadPool& pool, const float* q, int64_t pos0, int64_t heads, float scale,
              const KvCache& cache, float* out);
  void Run(ThreadPool& pool) { pool.Run(steps_); }

 private:
  template <class P>
  struct Plans {
    std::deque<P> items;  // never moved: steps point into them
    size_t used = 0;
    P& Next() {
      if (used == items.size()) items.emplace_back();
      return items[used++];
    }
  };
  Steps steps_;
  Plans<MatVecPlan> products_;
  Plans<GatedPlan> gated_;
  Plans<AttendPlan> attention_;
};

// The model settings of config.json: its "text_config" when there is one,
// else the object itself.
const Json& TextConfig(const Json& config);

// Everything a model loader gets.
struct ModelLoad {
  const Json& config;  // the whole config.json
  const TensorStore& store;
  ThreadPool& pool;
  MemoryAccount& memory;
};

// The ends of a layer stack: the token embedding going in; the final norm and
// the output projection coming out, which is the embedding itself unless the
// config unties them or the snapshot has an lm_head.
struct EmbedAndHead {
  int64_t vocab = 0, hidden = 0;
  bool tied = true;
  Matrix embed, lm_head;
  std::vector<float> final_norm;

  Result<> Load(const TensorStore& store, const QuantTable& quant, int64_t vocab_size,
                int64_t hidden_size, bool tie);
  // The embedding rows of tokens into x ([T][hidden]).
  Result<> Embed(std::span<const Token> tokens, float* x) const;
  // The logits (vocab values) of one hidden row, normalised into scratch
  // ([hidden]) first.
  void Logits(ThreadPool& pool, const float* x, float eps, float* scratch, float* logits) const;
  // The same as steps of a decoded token.
  void AddLogits(DecodeChain& chain, ThreadPool& pool, const float* x, float eps, float* scratch,
                 float* logits) const;
  // Bytes read per decoded token: the output projection and one embedding row.
  uint64_t DecodeBytes() const;
};

// Makes an M of the pool and memory account and loads it.
template <class M>
Result<std::unique_ptr<Model>> LoadModel(const ModelLoad& load) {
  auto m = std::make_unique<M>(load.pool, load.memory);
  if (auto r = m->Load(load); !r) return Fail(r.error());
  return std::unique_ptr<Model>(std::move(m));
}

Result<std::unique_ptr<Model>> LoadGemma4(const ModelLoad& load);
Result<std::unique_ptr<Model>> LoadQwen35(const ModelLoad& load);

}  // namespace pellinor::pnllm::engine
