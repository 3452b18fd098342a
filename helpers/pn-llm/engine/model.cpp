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

uint64_t EmbedAndHead::DecodeBytes() const {
  return (tied ? embed : lm_head).Bytes() + embed.Bytes() / static_cast<uint64_t>(vocab);
}

}  // namespace pellinor::pnllm::engine
