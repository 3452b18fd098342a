#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "pn-llm/commands.h"
#include "pn-llm/snapshot.h"
#include "pn-llm/testing/fixtures.h"
#include "pn-llm/testing/scripted_engine.h"

namespace pellinor::pnllm {
namespace {

namespace fs = std::filesystem;
using testing::LastScriptedCalls;
using testing::PlaceSnapshot;
using testing::ScopedEnv;

constexpr uint64_t k16GiB = uint64_t{16} << 30;

const Candidate& Row(int n) { return PinnedCandidates()[size_t(n - 1)]; }

// generate and verify in-process, on snapshots of the scripted engine.
class GenerateTest : public testing::ModelsFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ModelsFolderTest::SetUp());
    rt_.out = &out_;
    rt_.err = [this](std::string_view s) { err_ += s; };
    rt_.machine.installed_memory = [] { return k16GiB; };
    rt_.machine.footprint = [] { return uint64_t{123456}; };
    rt_.machine.pressure_critical = [this] { return critical_; };
    rt_.watchdog_period = std::chrono::milliseconds(0);
    // Loading never reaches a hub in these tests.
    endpoint_.emplace("HF_ENDPOINT", "http://127.0.0.1:1");
    testing::ResetScriptedCalls();
    critical_ = false;
    args_ = Args{};
    args_.subcommand = "generate";
    args_.model = std::string(Row(3).id);
    args_.models_dir = models_;
    SetPrompt("Summarise this meeting.");
  }

  void Script(const Json& script, int row = 3) {
    PlaceSnapshot(models_, Row(row), testing::ScriptedSnapshotFiles(script));
  }
  void SetPrompt(const std::string& text) {
    args_.prompt_path = (tmp_->path() / "prompt.md").string();
    std::ofstream(args_.prompt_path, std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<Json> Events() const {
    std::vector<Json> out;
    for (const std::string& line : Split(written_, "\n")) {
      if (line.empty()) continue;
      auto j = ParseJson(line);
      EXPECT_TRUE(j) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }

  std::string written_, err_;
  Output out_{[this](std::string_view b) { written_ += b; }, [](int) {}};
  Runtime rt_;
  Args args_;
  bool critical_ = false;
  std::optional<ScopedEnv> endpoint_;
  ScopedEnv no_ceiling_{"PN_LLM_FOOTPRINT_CEILING", std::nullopt};
};

TEST_F(GenerateTest, ResultAndEvents) {
  Script({{"chat_overhead", 4},
          {"pieces", {"The ", "meeting ", "agreed ", "on ", "a/b ", "\"plan\"", ".", "\n", "Next"}},
          {"memory", {{"active", 11}, {"cache", 22}, {"peak", 33}}}});
  args_.max_tokens = 4000;
  args_.temperature = -1;
  auto data = RunGenerate(args_, rt_);
  ASSERT_TRUE(data) << data.error().message;

  auto result = ParseJson(*data);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["text"], "The meeting agreed on a/b \"plan\".\nNext");
  EXPECT_EQ((*result)["promptTokens"], 23 + 4);
  EXPECT_EQ((*result)["outputTokens"], 9);
  EXPECT_EQ((*result)["stopReason"], "stop");
  EXPECT_EQ((*result)["peakBytes"], 33);
  EXPECT_EQ((*result)["cacheBytes"], 22);
  EXPECT_EQ((*result)["activeBytes"], 11);
  EXPECT_EQ((*result)["peakFootprintBytes"], 123456);
  // Keys in their fixed order, timings with three decimals.
  std::vector<std::string> keys;
  for (const auto& [k, v] : result->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "promptTokens", "outputTokens", "loadSeconds",
                                            "tokenizeSeconds", "prefillSeconds", "generateSeconds",
                                            "stopReason", "peakBytes", "cacheBytes", "activeBytes",
                                            "peakFootprintBytes"}));
  EXPECT_NE(data->find(R"("prefillSeconds":0.250,"generateSeconds":0.500,)"), std::string::npos)
      << *data;
  EXPECT_NE(data->find(R"("text":"The meeting agreed on a\/b \"plan\".\nNext")"),
            std::string::npos);

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(), R"({"event":"tokenized","promptTokens":27,"budgetTokens":127072})");
  EXPECT_EQ(events[1].dump(), R"({"event":"progress","phase":"prefill","done":27,"total":27})");
  EXPECT_EQ(events[2].dump(), R"({"event":"progress","phase":"generate","tokens":8})");

  // What the engine was asked for.
  auto calls = LastScriptedCalls();
  EXPECT_EQ(calls.user_text, "Summarise this meeting.");
  EXPECT_EQ(calls.template_context, Json::object());
  EXPECT_EQ(calls.options.cache_limit_bytes, uint64_t{2} << 30);
  EXPECT_EQ(calls.params.max_tokens, 4000);
  EXPECT_EQ(calls.params.temperature, 0.0f);  // -1 means greedy, never an inverted sampler
  EXPECT_EQ(calls.params.top_p, 1.0f);
  EXPECT_EQ(calls.params.prefill_step_size, 512);
}

TEST_F(GenerateTest, GenerationProgressEveryEighthPiece) {
  for (int n : {7, 8, 16, 17}) {
    Script({{"pieces", std::vector<std::string>(size_t(n), "x")}});
    written_.clear();
    ASSERT_TRUE(RunGenerate(args_, rt_));
    std::vector<int> ticks;
    for (const Json& e : Events()) {
      if (e.value("phase", "") == "generate") ticks.push_back(e["tokens"].get<int>());
    }
    std::vector<int> want;
    for (int k = 8; k <= n; k += 8) want.push_back(k);
    EXPECT_EQ(ticks, want) << n;
  }
}

TEST_F(GenerateTest, PrefillProgressInSteps) {
  Script({{"pieces", {"ok"}}});
  SetPrompt(std::string(1100, 'a'));
  ASSERT_TRUE(RunGenerate(args_, rt_));
  std::vector<std::pair<int, int>> prefill;
  for (const Json& e : Events()) {
    if (e.value("phase", "") == "prefill")
      prefill.emplace_back(e["done"].get<int>(), e["total"].get<int>());
  }
  EXPECT_EQ(prefill, (std::vector<std::pair<int, int>>{{512, 1100}, {1024, 1100}, {1100, 1100}}));
}

TEST_F(GenerateTest, BudgetBoundary) {
  // A ceiling that allows exactly 1000 tokens for row 3.
  const uint64_t ceiling =
      uint64_t(Row(3).footprint_base + Row(3).footprint_per_thousand_tokens * 2);
  ScopedEnv env("PN_LLM_FOOTPRINT_CEILING", std::to_string(ceiling));
  Script({{"pieces", {"fine"}}});

  SetPrompt(std::string(1000, 'p'));
  auto ok = RunGenerate(args_, rt_);
  ASSERT_TRUE(ok) << ok.error().message;

  written_.clear();
  SetPrompt(std::string(1001, 'p'));
  auto over = RunGenerate(args_, rt_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "context_exceeded");
  EXPECT_EQ(over.error().message,
            "the prompt is 1001 tokens; this computer and model take at most 1000");
  EXPECT_EQ(over.error().status, 1);
  EXPECT_EQ(written_, "{\"event\":\"tokenized\",\"promptTokens\":1001,\"budgetTokens\":1000}\n");
}

TEST_F(GenerateTest, ZeroCeilingAndOversizedMaxTokensLeaveNoBudget) {
  Script({{"chat_overhead", 5}, {"pieces", {"never"}}});
  {
    ScopedEnv env("PN_LLM_FOOTPRINT_CEILING", "0");
    auto r = RunGenerate(args_, rt_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "context_exceeded");
    EXPECT_EQ(r.error().message, "the prompt is 28 tokens; this computer and model take at most 0");
    EXPECT_EQ(written_, "{\"event\":\"tokenized\",\"promptTokens\":28,\"budgetTokens\":0}\n");
  }
  args_.max_tokens = 131073;
  written_.clear();
  auto r = RunGenerate(args_, rt_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "context_exceeded");
  EXPECT_EQ(written_, "{\"event\":\"tokenized\",\"promptTokens\":28,\"budgetTokens\":0}\n");
  EXPECT_EQ(LastScriptedCalls().generate_calls, 0);
}

TEST_F(GenerateTest, EmptyPromptIsAPrompt) {
  Script({{"chat_overhead", 3}, {"pieces", {"hi"}}});
  SetPrompt("");
  auto r = RunGenerate(args_, rt_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(LastScriptedCalls().user_text, "");
  EXPECT_FLOAT_EQ(LastScriptedCalls().params.temperature, 0.3f);  // the default, passed on
}

TEST_F(GenerateTest, StopReasonsAndReports) {
  Script({{"pieces", {"a", "b", "c"}}});
  args_.max_tokens = 2;
  auto length = RunGenerate(args_, rt_);
  ASSERT_TRUE(length);
  EXPECT_NE(length->find(R"("text":"ab")"), std::string::npos);
  EXPECT_NE(length->find(R"("stopReason":"length")"), std::string::npos);

  args_.max_tokens = 700;
  Script({{"pieces", {"text came"}}, {"stop_reason", "cancelled"}});
  auto cancelled = RunGenerate(args_, rt_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "cancelled");
  EXPECT_EQ(cancelled.error().message, "generation was cancelled");

  Script({{"pieces", Json::array()}});
  auto empty = RunGenerate(args_, rt_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "generation_failed");
  EXPECT_EQ(empty.error().message, "the model produced no text");

  // Counts, timings and memory are the engine's report of the run.
  Script({{"chat_overhead", 2},
          {"pieces", {"x", "y", "z"}},
          {"memory", {{"active", 4}, {"cache", 5}, {"peak", 6}}}});
  auto reported = RunGenerate(args_, rt_);
  ASSERT_TRUE(reported) << reported.error().message;
  auto j = ParseJson(*reported);
  EXPECT_EQ((*j)["promptTokens"], 23 + 2);
  EXPECT_EQ((*j)["outputTokens"], 3);
  EXPECT_NE(reported->find(R"("prefillSeconds":0.250,"generateSeconds":0.500,)"),
            std::string::npos);
  EXPECT_EQ((*j)["stopReason"], "stop");
  EXPECT_EQ((*j)["peakBytes"], 6);
  EXPECT_EQ((*j)["cacheBytes"], 5);
  EXPECT_EQ((*j)["activeBytes"], 4);
}

TEST_F(GenerateTest, TextEndingInsideAUtf8SequenceIsFlushed) {
  // "€" is E2 82 AC; the engine stopped after two of its bytes.
  Script({{"pieces_hex", {"4f6b20", "e282"}}});
  auto r = RunGenerate(args_, rt_);
  ASSERT_TRUE(r);
  auto j = ParseJson(*r);
  ASSERT_TRUE(j) << *r;
  const std::string text = (*j)["text"];
  EXPECT_TRUE(ValidUtf8(text));
  EXPECT_EQ(text, "Ok \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(GenerateTest, FailuresBeforeGeneration) {
  Script({{"pieces", {"x"}}});
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string code, message;
    int status;
  } cases[] = {
      {"no model", [&] { args_.model = ""; }, "invalid_arguments", "--model is required", 2},
      {"no prompt", [&] { args_.prompt_path = ""; }, "invalid_arguments", "--prompt is required",
       2},
      {"unreadable prompt", [&] { args_.prompt_path = "missing.md"; }, "invalid_arguments",
       "cannot read --prompt missing.md", 2},
      {"prompt not UTF-8", [&] { SetPrompt("bad \xff"); }, "invalid_arguments", "", 2},
      {"unknown model", [&] { args_.model = "x/y"; }, "invalid_arguments", "", 2},
      {"critical pressure", [&] { critical_ = true; }, "out_of_memory",
       "this computer is already critically short of memory; close some apps and try again", 1},
      {"load error",
       [&] {
         Script({{"load_error", "weights are corrupt"}});
       },
       "model_missing", "weights are corrupt", 1},
      {"not on disk", [&] { fs::remove_all(models_); }, "model_missing", "", 1},
      {"prepare error",
       [&] {
         Script({{"prepare_error", "template broke"}});
       },
       "generation_failed", "preparing the prompt: template broke", 1},
      {"memory error",
       [&] {
         Script({{"generate_error", "cannot grow the cache"},
                 {"generate_error_code", "out_of_memory"}});
       },
       "out_of_memory", "cannot grow the cache", 1},
      // The code decides, not the words of the message.
      {"error mentioning memory",
       [&] {
         Script({{"generate_error", "cannot allocate Memory for the cache"}});
       },
       "generation_failed", "cannot allocate Memory for the cache", 1},
      {"other error",
       [&] {
         Script({{"generate_error", "kernel failed"}});
       },
       "generation_failed", "kernel failed", 1},
  };
  for (const Case& c : cases) {
    SetUp();
    Script({{"pieces", {"x"}}});
    c.set_up();
    auto r = RunGenerate(args_, rt_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    EXPECT_EQ(r.error().status, c.status) << c.name;
  }
}

TEST_F(GenerateTest, ReasoningSwitch) {
  args_.model = std::string(Row(2).id);
  Script({{"pieces", {"x"}}}, 2);
  ASSERT_TRUE(RunGenerate(args_, rt_));
  EXPECT_EQ(LastScriptedCalls().template_context, Json({{"enable_thinking", false}}));

  args_.model = std::string(Row(1).id);
  Script({{"pieces", {"x"}}}, 1);
  ASSERT_TRUE(RunGenerate(args_, rt_));
  EXPECT_EQ(LastScriptedCalls().template_context, Json::object());

  // A model that cannot stop reasoning is refused with status 1.
  std::vector<Candidate> table(PinnedCandidates().begin(), PinnedCandidates().end());
  table[2].reasoning = Reasoning{ReasoningKind::kAlways, "", true};
  rt_.table = table;
  args_.model = std::string(Row(3).id);
  Script({{"pieces", {"x"}}});
  auto r = RunGenerate(args_, rt_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_arguments");
  EXPECT_EQ(r.error().status, 1);
  EXPECT_EQ(r.error().message,
            "mlx-community/gemma-4-e4b-it-4bit cannot be asked to stop reasoning, and a summary is "
            "not the place "
            "for a model's working out");
}

TEST_F(GenerateTest, UnknownModelTypeNamesTheType) {
  PlaceSnapshot(models_, Row(3), testing::ScriptedSnapshotFiles());
  PlaceSnapshot(
      models_, Row(3),
      {{"config.json", R"({"model_type":"gemma4","text_config":{"model_type":"nosuch"}})"}});
  auto r = RunGenerate(args_, rt_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "model_missing");
  EXPECT_EQ(r.error().message,
            "unsupported model_type \"gemma4\": no engine in this pn-llm supports it");
}

TEST_F(GenerateTest, VerifyLoadsAndTakesOneItem) {
  args_.subcommand = "verify";
  Script({{"pieces", {"one", "two", "three"}}});
  auto r = RunVerify(args_, rt_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"id":"mlx-community\/gemma-4-e4b-it-4bit","loaded":true})");
  auto calls = LastScriptedCalls();
  EXPECT_EQ(calls.user_text, "hello");
  EXPECT_EQ(calls.params.max_tokens, 1);
  EXPECT_EQ(calls.params.temperature, 0.0f);
  EXPECT_EQ(written_, "");  // verify prints no events

  args_.model = std::string(Row(2).id);
  Script({{"pieces", Json::array()}}, 2);  // success depends on no particular token
  ASSERT_TRUE(RunVerify(args_, rt_));
  EXPECT_EQ(LastScriptedCalls().template_context, Json({{"enable_thinking", false}}));
}

TEST_F(GenerateTest, VerifyFailures) {
  args_.subcommand = "verify";
  const std::string id(Row(3).id);
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string code, message;
  } cases[] = {
      {"incomplete", [&] { fs::remove(SnapshotFolder(models_, Row(3)) / "tokenizer.json"); },
       "model_missing", id + " is not on disk; run ensure first"},
      {"load",
       [&] {
         Script({{"load_error", "bad weights"}});
       },
       "model_missing", id + " did not load: bad weights"},
      {"unknown type",
       [&] {
         PlaceSnapshot(models_, Row(3), {{"config.json", R"({"model_type":"llama"})"}});
       },
       "model_missing",
       id +
           " did not load: unsupported model_type \"llama\": no engine in this pn-llm supports it"},
      {"prepare",
       [&] {
         Script({{"prepare_error", "no template"}});
       },
       "generation_failed", id + " loaded but could not generate: no template"},
      {"generate",
       [&] {
         Script({{"generate_error", "boom"}});
       },
       "generation_failed", id + " loaded but could not generate: boom"},
  };
  for (const Case& c : cases) {
    testing::ResetScriptedCalls();
    Script({{"pieces", {"x"}}});
    c.set_up();
    auto r = RunVerify(args_, rt_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().status, 1) << c.name;
  }
  // The incomplete snapshot was refused before anything was loaded.
  testing::ResetScriptedCalls();
  fs::remove(SnapshotFolder(models_, Row(3)) / "tokenizer.json");
  ASSERT_FALSE(RunVerify(args_, rt_));
  EXPECT_EQ(LastScriptedCalls().loads, 0);

  args_.model = "";
  testing::ExpectUnknownModel(RunVerify(args_, rt_), "");
}

}  // namespace
}  // namespace pellinor::pnllm
