#include "engine/model.h"

#include "base/format.h"
#include "engine/ops.h"

namespace pellinor::pnllm::engine {

uint64_t BufferBytes(std::initializer_list<const std::vector<float>*> buffers) {
  uint64_t n = 0;
  for (const auto* b : buffers) n += b->capacity() * sizeof(float);
  return n;
}

const Json& TextConfig(const Json& config) {
  if (config.contains("text_config") && config["text_config"].is_object())
    return config["text_config"];
  return config;
}

Result<> EmbedAndHead::Load(const TensorStore& store, const QuantTable& quant, int64_t vocab_size,
                            int64_t hidden_size, bool tie) {
  vocab = vocab_size;
  hidden = hidden_size;
  tied = tie;
  auto m = LoadMatrix(store, quant, "model.embed_tokens", vocab, hidden);
  if (!m) return Fail(m.error());
  embed = *m;
  if (!tied || HasTensor(store, "lm_head.weight")) {
    auto h = LoadMatrix(store, quant, "lm_head", vocab, hidden);
    if (!h) return Fail(h.error());
    lm_head = *h;
    tied = false;
  }
  auto fn = LoadVector(store, "model.norm.weight", hidden);
  if (!fn) return Fail(fn.error());
  final_norm = std::move(*fn);
  return {};
}

Result<> EmbedAndHead::Embed(std::span<const Token> tokens, float* x) const {
  for (size_t t = 0; t < tokens.size(); ++t) {
    if (tokens[t] < 0 || tokens[t] >= vocab)
      return Fail(Format("token %d is outside the vocabulary", tokens[t]));
    ReadRow(embed, tokens[t], x + static_cast<int64_t>(t) * hidden);
  }
  return {};
}

void EmbedAndHead::Logits(ThreadPool& pool, const float* x, float eps, float* scratch,
                          float* logits) const {
  RmsNorm(x, final_norm.data(), hidden, eps, scratch);
  MatVec(pool, tied ? embed : lm_head, scratch, logits);
}

void EmbedAndHead::AddLogits(DecodeChain& chain, ThreadPool& pool, const float* x, float eps,
                             float* scratch, float* logits) const {
  chain.One([this, x, eps, scratch] { RmsNorm(x, final_norm.data(), hidden, eps, scratch); });
  chain.Project(pool, {{tied ? &embed : &lm_head, logits}}, scratch);
}

void DecodeChain::Clear() {
  steps_.Clear();
  products_.used = 0;
  gated_.used = 0;
  attention_.used = 0;
}

void DecodeChain::Project(ThreadPool& pool,
                          std::initializer_list<std::pair<const Matrix*, float*>> outs,
                          const float* x) {
  std::vector<MatVecJob> jobs;
  for (const auto& [m, y] : outs) jobs.push_back({m, x, y});
  MatVecPlan& p = products_.Next();
  p.Set(pool, jobs);
  p.AddTo(steps_);
}

void DecodeChain::Gated(ThreadPool& pool, const Matrix& gate, const Matrix* up, const float* x,
                        Activation act, float* g, float* u, const float* mul) {
  GatedPlan& p = gated_.Next();
  p.Set(pool, gate, up, x, act, g, u, mul);
  p.AddTo(steps_);
}

void DecodeChain::Attend(ThreadPool& pool, const float* q, int64_t pos0, int64_t heads, float scale,
                         const KvCache& cache, float* out) {
  AttendPlan& p = attention_.Next();
  p.Set(pool, q, 1, pos0, heads, scale, cache, out);
  p.AddTo(steps_);
}

uint64_t EmbedAndHead::DecodeBytes() const {
  return (tied ? embed : lm_head).Bytes() + embed.Bytes() / static_cast<uint64_t>(vocab);
}

}  // namespace pellinor::pnllm::engine
