// Golden tests: the engine's forward passes against the numpy reference of the
// same architectures on the generated tiny snapshots.
#include "engine/model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/files.h"
#include "engine/kernels.h"
#include "engine/sampler.h"
#include "engine/test_support.h"

namespace pellinor::pnllm::engine {
namespace {

using testing::ExpectedFor;
using testing::Reference;
using testing::TestData;

struct Loaded {
  Json config;
  TensorStore store;
  std::unique_ptr<ThreadPool> pool;
  MemoryAccount memory;
  std::unique_ptr<Model> model;
};

std::unique_ptr<Loaded> Load(const std::string& name) {
  auto l = std::make_unique<Loaded>();
  auto text = ReadFile(TestData() / name / "config.json");
  EXPECT_TRUE(text.has_value());
  l->config = *ParseJson(*text);
  auto store = TensorStore::OpenSnapshot(TestData() / name);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
  l->store = std::move(*store);
  l->pool = std::make_unique<ThreadPool>(3);
  ModelLoad load{l->config, l->store, *l->pool, l->memory};
  auto m = name.starts_with("gemma4") ? LoadGemma4(load) : LoadQwen35(load);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  if (m) l->model = std::move(*m);
  return l;
}

// Prefill in steps of `step`, then greedy decoding one token at a time.
void RunGreedy(Model& model, const std::vector<Token>& prompt, int64_t step, int steps,
               std::vector<float>& prefill_logits, std::vector<Token>& out) {
  auto state = model.NewState(step);
  std::vector<float> logits(static_cast<size_t>(model.VocabSize()));
  for (size_t at = 0; at < prompt.size(); at += step) {
    size_t len = std::min<size_t>(step, prompt.size() - at);
    bool last = at + len == prompt.size();
    ASSERT_TRUE(model.Forward(std::span<const Token>(prompt).subspan(at, len), *state,
                              last ? logits.data() : nullptr));
  }
  prefill_logits = logits;
  out.clear();
  for (int i = 0; i < steps; ++i) {
    Token t = Argmax(logits.data(), model.VocabSize());
    out.push_back(t);
    const Token one[1] = {t};
    ASSERT_TRUE(model.Forward(one, *state, logits.data()));
  }
  EXPECT_EQ(state->length(), static_cast<int64_t>(prompt.size()) + steps);
}

class Golden : public ::testing::TestWithParam<std::string> {};

// Restores the kernel set a test forced.
struct KernelScope {
  explicit KernelScope(const KernelTable* t) { ForceKernels(t); }
  ~KernelScope() { ForceKernels(nullptr); }
};

// Every kernel set this processor runs against the reference of its
// arithmetic: the float sets against the exact one, the integer sets against
// the one with their int8 activations. A value next to a rounding boundary of
// the int8 grid lands on either side depending on the order of float sums,
// and these tiny models amplify such a step far beyond the tolerance; so the
// integer sets' logits are held to the tolerance where the reference found
// them stable under such nudges, and their greedy tokens always.
TEST_P(Golden, LogitsAndGreedyTokensMatchTheReferenceWithEveryKernelSet) {
  const std::string name = GetParam();
  auto l = Load(name);
  ASSERT_TRUE(l->model);
  const auto prompt = Reference()[name]["prompt"].get<std::vector<Token>>();
  for (const KernelTable* k : RunnableKernels()) {
    KernelScope scope(k);
    const auto& ref = ExpectedFor(name, *k);
    const auto want_logits = ref["prefill_logits"].get<std::vector<double>>();
    const auto want_tokens = ref["greedy"].get<std::vector<Token>>();
    const bool hold_logits = k->gemm_q == nullptr || ref["logits_robust"].get<bool>();
    ASSERT_EQ(static_cast<int64_t>(want_logits.size()), l->model->VocabSize());
    // Steps of 8 cross the sliding window (8) and leave a partial last step; 5
    // and 512 check that the chunking changes nothing.
    for (int64_t step : {8, 5, 512}) {
      SCOPED_TRACE(std::string(k->name) + ", prefill step " + std::to_string(step));
      std::vector<float> logits;
      std::vector<Token> tokens;
      RunGreedy(*l->model, prompt, step, static_cast<int>(want_tokens.size()), logits, tokens);
      double worst = 0;
      for (size_t i = 0; i < want_logits.size(); ++i)
        worst = std::max(worst, std::abs(logits[i] - want_logits[i]));
      if (hold_logits) {
        EXPECT_LT(worst, 2e-3);
      }
      EXPECT_EQ(tokens, want_tokens);
    }
  }
}

// The integer sets do the same integer sums and the same float steps in the
// same order as their portable twin, so whole runs agree to the bit: the
// twin, which runs anywhere, stands for the sets a processor lacks.
TEST_P(Golden, IntegerSetsMatchTheirPortableTwinToTheBit) {
  const std::string name = GetParam();
  auto l = Load(name);
  ASSERT_TRUE(l->model);
  const auto prompt = Reference()[name]["prompt"].get<std::vector<Token>>();
  auto run = [&](const KernelTable* k, std::vector<float>& logits, std::vector<Token>& tokens) {
    KernelScope scope(k);
    RunGreedy(*l->model, prompt, 8, 6, logits, tokens);
  };
  std::vector<float> twin_logits, logits;
  std::vector<Token> twin_tokens, tokens;
  run(&PortableInt8Kernels(), twin_logits, twin_tokens);
  int compared = 0;
  for (const KernelTable* k : RunnableKernels()) {
    if (k->gemm_q == nullptr || k == &PortableInt8Kernels()) continue;
    SCOPED_TRACE(k->name);
    run(k, logits, tokens);
    EXPECT_EQ(logits, twin_logits);
    EXPECT_EQ(tokens, twin_tokens);
    ++compared;
  }
  if (Avx2Kernels() != nullptr) {
    EXPECT_GE(compared, 1);
  }
}

TEST_P(Golden, PortableKernelsGiveTheSameTokens) {
  const std::string name = GetParam();
  auto l = Load(name);
  ASSERT_TRUE(l->model);
  const auto& ref = Reference()[name];
  ForceKernels(&PortableKernels());
  std::vector<float> logits;
  std::vector<Token> tokens;
  RunGreedy(*l->model, ref["prompt"].get<std::vector<Token>>(), 8, 4, logits, tokens);
  ForceKernels(nullptr);
  auto want = ref["greedy"].get<std::vector<Token>>();
  want.resize(4);
  EXPECT_EQ(tokens, want);
}

TEST_P(Golden, RefusesTokensOutsideTheVocabularyAndOverlongRuns) {
  auto l = Load(GetParam());
  ASSERT_TRUE(l->model);
  auto state = l->model->NewState(2);
  const Token past = static_cast<Token>(l->model->VocabSize());
  for (const std::vector<Token>& bad : {std::vector<Token>{1, past}, std::vector<Token>{-1}}) {
    auto r = l->model->Forward(bad, *state, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("outside the vocabulary"), std::string::npos)
        << r.error().text();
  }
  const std::vector<Token> three = {1, 2, 3};
  auto r = l->model->Forward(three, *state, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("too many tokens"), std::string::npos) << r.error().text();
  EXPECT_EQ(state->length(), 0);
  ASSERT_TRUE(l->model->Forward(std::vector<Token>{1, 2}, *state, nullptr));
  EXPECT_EQ(state->length(), 2);
}

// gemma4 has per-layer inputs and shared caches; gemma4_unified has neither,
// and full layers whose values are their keys.
INSTANTIATE_TEST_SUITE_P(Architectures, Golden,
                         ::testing::Values("gemma4", "gemma4_unified", "qwen35"));

TEST(Gemma4, SkipsOtherModalitiesAndKeepsOnlyTheWindow) {
  auto l = Load("gemma4");
  ASSERT_TRUE(l->model);
  for (const auto& [name, t] : l->store.tensors()) {
    EXPECT_EQ(name.find("vision"), std::string::npos) << name;
    EXPECT_EQ(name.find("language_model."), std::string::npos) << name;
  }
  // A long run: the sliding layer's cache stops growing, the full layer's
  // does not.
  auto state = l->model->NewState(4);
  std::vector<Token> four = {10, 11, 12, 13};
  uint64_t after_warmup = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(l->model->Forward(four, *state, nullptr));
    if (i == 10) after_warmup = l->memory.active();
  }
  const uint64_t grown = l->memory.active() - after_warmup;
  // 756 more positions in the one full layer with its own cache: 2 heads x 32
  // dims x 2 bytes, keys and values, in blocks of 256 positions.
  EXPECT_GT(grown, 0u);
  EXPECT_LE(grown, 4u * 256 * 2 * 32 * 2 * 2);
}

TEST(Gemma4, UnifiedSnapshotKeepsOnlyItsTextWeights) {
  auto l = Load("gemma4_unified");
  ASSERT_TRUE(l->model);
  EXPECT_TRUE(l->store.tensors().contains("model.layers.2.self_attn.k_proj.weight"));
  EXPECT_FALSE(l->store.tensors().contains("model.layers.2.self_attn.v_proj.weight"));
  for (const auto& [name, t] : l->store.tensors()) {
    EXPECT_TRUE(name.starts_with("model.layers.") || name.starts_with("model.embed_tokens.") ||
                name == "model.norm.weight")
        << name;
  }
}

TEST(Qwen35, UnknownLayerTypesAndMissingWeightsAreErrors) {
  auto l = Load("qwen35");
  ASSERT_TRUE(l->model);
  Json config = l->config;
  config["text_config"]["layer_types"][0] = "mamba";
  ModelLoad bad{config, l->store, *l->pool, l->memory};
  auto m = LoadQwen35(bad);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().text().find("\"mamba\""), std::string::npos);
  config = l->config;
  config["text_config"]["hidden_size"] = 96;
  ModelLoad wrong{config, l->store, *l->pool, l->memory};
  auto w = LoadQwen35(wrong);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().text().find("embed_tokens"), std::string::npos) << w.error().text();
}

}  // namespace
}  // namespace pellinor::pnllm::engine
