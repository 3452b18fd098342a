#include "engine/cpu_engine.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "engine/test_support.h"

namespace pellinor::pnllm::engine {
namespace {

using testing::ExpectedFor;
using testing::FromHex;
using testing::Reference;
using testing::TestData;

std::unique_ptr<Engine> Open(const std::string& name) {
  EngineLoad load;
  load.snapshot = TestData() / name;
  load.config = *ParseJson(*ReadFile(load.snapshot / "config.json"));
  auto e = OpenCpuEngine(load);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text());
  return e ? std::move(*e) : nullptr;
}

struct Outcome {
  std::string text;
  std::vector<std::string> pieces;
  std::vector<std::pair<int64_t, int64_t>> prefill;
  std::optional<Completion> completion;
};

Outcome Generate(Engine& e, const std::vector<TokenId>& prompt, SamplingParams p,
                 std::function<bool()> should_stop = nullptr) {
  Outcome run;
  GenerateCallbacks cb;
  cb.on_prefill = [&](int64_t done, int64_t total) { run.prefill.emplace_back(done, total); };
  cb.on_text = [&](std::string_view piece) {
    run.pieces.emplace_back(piece);
    run.text += piece;
  };
  cb.should_stop = std::move(should_stop);
  auto r = e.Generate(prompt, p, cb);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  if (r) run.completion = *r;
  return run;
}

class EngineRun : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineRun, ChatPromptAndGreedyTextMatchTheReference) {
  const std::string name = GetParam();
  auto e = Open(name);
  ASSERT_TRUE(e);
  const auto& chat = Reference()[name]["chat"];
  const auto& expected = ExpectedFor(name)["chat"];
  ChatRequest req;
  req.user_text = chat["user"].get<std::string>();
  if (name == "qwen35") req.template_context = Json{{"enable_thinking", false}};
  auto ids = e->PrepareChat(req);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, chat["ids"].get<std::vector<TokenId>>());

  SamplingParams p;
  p.temperature = 0;
  p.max_tokens = 8;
  p.prefill_step_size = 16;
  Outcome run = Generate(*e, *ids, p);
  ASSERT_TRUE(run.completion.has_value());
  const auto want = expected["greedy"].get<std::vector<TokenId>>();
  EXPECT_EQ(run.text, SanitizeUtf8(FromHex(expected["bytes_hex"].get<std::string>())));
  for (const auto& piece : run.pieces) {
    EXPECT_FALSE(piece.empty());
    EXPECT_TRUE(ValidUtf8(piece));
  }
  EXPECT_EQ(run.completion->generated_tokens, static_cast<int64_t>(want.size()));
  EXPECT_EQ(run.completion->prompt_tokens, static_cast<int64_t>(ids->size()));
  EXPECT_EQ(run.completion->stop_reason,
            expected["stopped"].get<bool>() ? StopReason::kStop : StopReason::kLength);
  // Prefill progress per step of 16, ending at the total.
  ASSERT_FALSE(run.prefill.empty());
  EXPECT_EQ(run.prefill.size(), (ids->size() + 15) / 16);
  EXPECT_EQ(run.prefill.back(),
            std::make_pair(static_cast<int64_t>(ids->size()), static_cast<int64_t>(ids->size())));
  for (size_t i = 1; i < run.prefill.size(); ++i)
    EXPECT_GT(run.prefill[i].first, run.prefill[i - 1].first);

  // After the run: the weights stay in use, the work buffers are kept for the
  // next run, and the peak saw both together with the key-value cache.
  MemoryFigures m = e->Memory();
  EXPECT_GT(m.active, 0u);
  EXPECT_GT(m.cache, 0u);
  EXPECT_GT(m.peak, m.active + m.cache);
  // The report carries the same figures.
  EXPECT_EQ(run.completion->memory.active, m.active);
  EXPECT_EQ(run.completion->memory.cache, m.cache);
  EXPECT_EQ(run.completion->memory.peak, m.peak);
}

// The reference's greedy chat continuation: its tokens and the text of the
// first n of them.
struct ChatRef {
  std::vector<TokenId> ids, greedy;
  std::vector<std::string> hex;  // each greedy token's bytes
  std::string Text(size_t n) const {
    std::string raw;
    for (size_t i = 0; i < n; ++i) raw += FromHex(hex[i]);
    return SanitizeUtf8(raw);
  }
};

ChatRef ChatReference(const std::string& name) {
  const auto& chat = Reference()[name]["chat"];
  const auto& expected = ExpectedFor(name)["chat"];
  return {chat["ids"].get<std::vector<TokenId>>(), expected["greedy"].get<std::vector<TokenId>>(),
          expected["token_hex"].get<std::vector<std::string>>()};
}

// The reference's decoding has a clear winner at every step, so a tiny
// temperature samples the greedy tokens too, through the sampling path.
constexpr float kNearlyGreedy = 1e-3f;

TEST_P(EngineRun, SamplingStopsAtTheLimitOrWhenAsked) {
  auto e = Open(GetParam());
  ASSERT_TRUE(e);
  auto ids =
      e->PrepareChat(ChatRequest{"tell me about the notes", Json{{"enable_thinking", false}}});
  ASSERT_TRUE(ids.has_value());
  SamplingParams p;
  p.temperature = 1.0f;
  p.max_tokens = 5;
  Outcome run = Generate(*e, *ids, p);
  ASSERT_TRUE(run.completion.has_value());
  EXPECT_LE(run.completion->generated_tokens, 5);
  EXPECT_EQ(run.completion->stop_reason,
            run.completion->generated_tokens == 5 ? StopReason::kLength : StopReason::kStop);

  // With the outcome known: exactly the limit, and the text of those tokens.
  const ChatRef ref = ChatReference(GetParam());
  ASSERT_GE(ref.greedy.size(), 5u);
  p.temperature = kNearlyGreedy;
  Outcome limited = Generate(*e, ref.ids, p);
  ASSERT_TRUE(limited.completion.has_value());
  EXPECT_EQ(limited.completion->stop_reason, StopReason::kLength);
  EXPECT_EQ(limited.completion->generated_tokens, 5);
  EXPECT_EQ(limited.text, ref.Text(5));

  // Asked to stop at the second poll: polls come after each token (the short
  // prompt is one prefill step, which is not followed by one), so two tokens.
  int polls = 0;
  p.max_tokens = 50;
  p.temperature = 0;
  Outcome stopped = Generate(*e, *ids, p, [&] { return ++polls > 1; });
  ASSERT_TRUE(stopped.completion.has_value());
  EXPECT_EQ(stopped.completion->stop_reason, StopReason::kCancelled);
  EXPECT_EQ(stopped.completion->generated_tokens, 2);
  EXPECT_EQ(polls, 2);

  // Asked to stop during prefill: no text at all.
  std::vector<TokenId> long_prompt;
  for (int i = 0; i < 40; ++i) long_prompt.insert(long_prompt.end(), ids->begin(), ids->end());
  p.prefill_step_size = 32;
  Outcome early = Generate(*e, long_prompt, p, [] { return true; });
  ASSERT_TRUE(early.completion.has_value());
  EXPECT_EQ(early.completion->stop_reason, StopReason::kCancelled);
  EXPECT_EQ(early.completion->generated_tokens, 0);
  EXPECT_EQ(early.prefill.size(), 1u);
  EXPECT_TRUE(early.text.empty());
}

TEST_P(EngineRun, NonPositiveTemperatureIsGreedy) {
  auto e = Open(GetParam());
  ASSERT_TRUE(e);
  const ChatRef ref = ChatReference(GetParam());
  for (float t : {-1e-6f, -1.0f, -50.0f}) {
    SCOPED_TRACE("temperature " + std::to_string(t));
    SamplingParams p;
    p.temperature = t;
    p.max_tokens = static_cast<int64_t>(ref.greedy.size());
    Outcome run = Generate(*e, ref.ids, p);
    ASSERT_TRUE(run.completion.has_value());
    EXPECT_EQ(run.completion->generated_tokens, static_cast<int64_t>(ref.greedy.size()));
    EXPECT_EQ(run.text, ref.Text(ref.greedy.size()));
  }
}

// A snapshot that also names the third greedy token as an end of sequence:
// generation stops where it first comes, without it, greedy or sampled.
TEST_P(EngineRun, EndOfSequenceStopsBeforeTheToken) {
  const std::string name = GetParam();
  const ChatRef ref = ChatReference(name);
  ASSERT_GE(ref.greedy.size(), 3u);
  const TokenId stop = ref.greedy[2];
  const size_t before = static_cast<size_t>(std::find(ref.greedy.begin(), ref.greedy.end(), stop) -
                                            ref.greedy.begin());
  auto tmp = TempDir::Create("pnllm-eos-");
  ASSERT_TRUE(tmp);
  const auto dir = tmp->path() / name;
  std::filesystem::copy(TestData() / name, dir);
  Json gc = *ParseJson(*ReadFile(dir / "generation_config.json"));
  auto eos = gc["eos_token_id"].get<std::vector<TokenId>>();
  eos.push_back(stop);
  gc["eos_token_id"] = eos;
  ASSERT_TRUE(WriteFileAtomic(dir / "generation_config.json", gc.dump()));
  EngineLoad load;
  load.snapshot = dir;
  load.config = *ParseJson(*ReadFile(dir / "config.json"));
  auto e = OpenCpuEngine(load);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  for (float t : {0.0f, kNearlyGreedy}) {
    SCOPED_TRACE("temperature " + std::to_string(t));
    SamplingParams p;
    p.temperature = t;
    p.max_tokens = 8;
    Outcome run = Generate(**e, ref.ids, p);
    ASSERT_TRUE(run.completion.has_value());
    EXPECT_EQ(run.completion->stop_reason, StopReason::kStop);
    EXPECT_EQ(run.completion->generated_tokens, static_cast<int64_t>(before));
    EXPECT_EQ(run.text, ref.Text(before));
  }
}

INSTANTIATE_TEST_SUITE_P(Architectures, EngineRun,
                         ::testing::Values("gemma4", "gemma4_unified", "qwen35"));

TEST(CpuEngine, EndOfSequenceIdsComeFromTheSnapshot) {
  const auto& ref = Reference();
  auto g = Open("gemma4");
  ASSERT_TRUE(g);
  auto ge = g->EndOfSequenceIds();
  std::sort(ge.begin(), ge.end());
  EXPECT_EQ(ge, (std::vector<TokenId>{ref["gemma4"]["special_ids"]["<eos>"].get<TokenId>(),
                                      ref["gemma4"]["special_ids"]["<turn|>"].get<TokenId>()}));
  auto q = Open("qwen35");
  ASSERT_TRUE(q);
  auto qe = q->EndOfSequenceIds();
  std::sort(qe.begin(), qe.end());
  std::vector<TokenId> want = {ref["qwen35"]["special_ids"]["<|endoftext|>"].get<TokenId>(),
                               ref["qwen35"]["special_ids"]["<|im_end|>"].get<TokenId>()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(qe, want);
  EXPECT_EQ(g->ModelType(), "gemma4");
  EXPECT_EQ(q->ModelType(), "qwen3_5");
}

TEST(CpuEngine, ReasoningSwitchShapesTheQwenPrompt) {
  auto q = Open("qwen35");
  ASSERT_TRUE(q);
  auto off = q->PrepareChat(ChatRequest{"hi", Json{{"enable_thinking", false}}});
  auto on = q->PrepareChat(ChatRequest{"hi", Json::object()});
  ASSERT_TRUE(off && on);
  const auto& ids = Reference()["qwen35"]["special_ids"];
  const TokenId open = ids["<think>"].get<TokenId>(), close = ids["</think>"].get<TokenId>();
  EXPECT_NE(std::find(off->begin(), off->end(), close), off->end());
  EXPECT_EQ(std::find(on->begin(), on->end(), close), on->end());
  // Thinking on ends the prompt with "<think>" and a newline.
  ASSERT_GE(on->size(), 2u);
  EXPECT_EQ((*on)[on->size() - 2], open);
}

// An allocation that fails mid-run comes back as an error with the
// out-of-memory code, whatever its words.
TEST(CpuEngine, FailedAllocationCarriesTheOutOfMemoryCode) {
  auto e = Open("gemma4");
  ASSERT_TRUE(e);
  const ChatRef ref = ChatReference("gemma4");
  GenerateCallbacks cb;
  cb.on_prefill = [](int64_t, int64_t) { throw std::bad_alloc(); };
  auto r = e->Generate(ref.ids, SamplingParams{}, cb);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kOutOfMemory)) << r.error().text();
  // Any other failure carries no such code.
  auto empty = e->Generate({}, SamplingParams{}, GenerateCallbacks{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_FALSE(empty.error().Is(kOutOfMemory));
}

TEST(CpuEngine, UnknownModelTypeIsNamed) {
  EngineLoad load;
  load.snapshot = TestData() / "gemma4";
  load.config = *ParseJson(*ReadFile(load.snapshot / "config.json"));
  load.config["model_type"] = "llama9";
  load.config["text_config"]["model_type"] = "llama9_text";
  auto e = OpenCpuEngine(load);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().text().find("\"llama9_text\""), std::string::npos) << e.error().text();
  EXPECT_TRUE(e.error().Is(kUnsupportedModel));
}

TEST(CpuEngine, MissingOrDamagedFilesAreLoadErrors) {
  auto dir =
      std::filesystem::temp_directory_path() / ("pnllm-engine-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::copy(TestData() / "qwen35", dir);
  EngineLoad load;
  load.snapshot = dir;
  load.config = *ParseJson(*ReadFile(dir / "config.json"));
  // A shard cut short.
  std::filesystem::resize_file(dir / "model.safetensors",
                               std::filesystem::file_size(dir / "model.safetensors") - 64);
  auto cut = OpenCpuEngine(load);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().text().find("outside its file"), std::string::npos) << cut.error().text();
  // No tokenizer.
  std::filesystem::copy_file(TestData() / "qwen35" / "model.safetensors", dir / "model.safetensors",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(dir / "tokenizer.json");
  auto notok = OpenCpuEngine(load);
  ASSERT_FALSE(notok.has_value());
  EXPECT_NE(notok.error().text().find("tokenizer"), std::string::npos) << notok.error().text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellinor::pnllm::engine
