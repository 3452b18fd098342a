// The built pn-llm with this engine, run as the desktop program runs it, on the
// tiny snapshots placed at the pinned ids and revisions of a temporary models
// folder: verify, generate with its events and result, and the budget's edge.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/cpu_engine.h"
#include "engine/test_support.h"

namespace pellinor::pnllm::engine {
namespace {

namespace fs = std::filesystem;
using testing::ExpectedFor;
using testing::FromHex;
using testing::Reference;
using testing::TestData;

// The name picks the directory under TestData() and the entries in Reference() and ExpectedFor();
// the id and revision say where SetUp places that small snapshot. The id is also what the tests
// pass as --model, so it has to match the folder built from it.
struct Row {
  const char* name;  // tiny snapshot
  const char* id;
  const char* revision;
};
const Row kGemmaLarge = {"gemma4_unified", "mlx-community/gemma-4-12B-it-4bit",
                         "73bcf09092aa277861d5a191b989b666f7f32e8f"};
const Row kGemma = {"gemma4", "mlx-community/gemma-4-e4b-it-4bit",
                    "475b9088d29754a3379866cf5aeb6b41acd313c2"};
const Row kQwen = {"qwen35", "mlx-community/Qwen3.5-9B-4bit",
                   "8b2b98c00a6b4d291155e4890773ca8f769aee53"};

// The text pieces of the engine's greedy run, in-process.
int64_t TextPieces(const Row& row, const std::vector<TokenId>& prompt, int64_t max_tokens) {
  // Opens the same small snapshot without the program. A failed load or a failed run gives -1,
  // which the caller's check for more than zero pieces turns into a test failure.
  EngineLoad load;
  load.snapshot = TestData() / row.name;
  load.config = *ParseJson(*ReadFile(load.snapshot / "config.json"));
  auto engine = OpenCpuEngine(load);
  if (!engine) return -1;
  SamplingParams p;
  // Temperature 0 and the caller's token limit must equal the flags given to the program, or the
  // two runs could differ in their number of pieces.
  p.temperature = 0;
  p.max_tokens = max_tokens;
  int64_t pieces = 0;
  GenerateCallbacks cb;
  cb.on_text = [&](std::string_view) { ++pieces; };
  return (*engine)->Generate(prompt, p, cb) ? pieces : -1;
}

// The status stays -1 when the program could not be run, which matches neither the 0 nor the 1 the
// tests expect.
struct Ran {
  int status = -1;
  std::vector<Json> lines;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::Create("pnllm-engine-");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
    models_ = tmp_->path() / "models";
    for (const Row* row : {&kGemmaLarge, &kGemma, &kQwen}) {
      // The slash of an id becomes two dashes: mlx-community/gemma-4-e4b-it-4bit lands in
      // models--mlx-community--gemma-4-e4b-it-4bit/snapshots/<revision>.
      std::string repo = "models--" + ReplaceAll(row->id, "/", "--");
      fs::path snap = models_ / repo / "snapshots" / row->revision;
      fs::create_directories(snap);
      fs::copy(TestData() / row->name, snap, fs::copy_options::recursive);
    }
    // Home and data folders point into the temporary directory, and the endpoint is a loopback
    // address, so a run does not depend on the user's own files or on the public hub. The ceiling
    // must stay the last entry, because tests replace it through env_.back().
    env_ = {{"HOME", tmp_->path().string()},
            {"XDG_DATA_HOME", (tmp_->path() / "data").string()},
            {"HF_ENDPOINT", "http://127.0.0.1:1"},
            {"PN_LLM_FOOTPRINT_CEILING", std::nullopt}};
  }

  // Runs the program to its end, for at most 120 seconds, and reads its output as one JSON value a
  // line. A line that does not parse fails the test but is left out of the result, so later
  // indexes count parsed lines.
  Ran Pn(std::vector<std::string> words) {
    RunOptions o;
    o.spawn.args = {PNLLM_PROGRAM};
    o.spawn.args.insert(o.spawn.args.end(), words.begin(), words.end());
    o.spawn.env = env_;
    auto r =
        pellinor::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(120)), o);
    Ran ran;
    EXPECT_TRUE(r) << r.error().text();
    // EXPECT_TRUE does not stop the function, so this return keeps the code below from reading a
    // result that is not there.
    if (!r) return ran;
    ran.status = r->status.Code();
    for (const std::string& line : Split(r->out, "\n")) {
      if (line.empty()) continue;
      auto j = ParseJson(line);
      EXPECT_TRUE(j) << line;
      if (j) ran.lines.push_back(*j);
    }
    return ran;
  }

  // Each call overwrites the same prompt.md, so a returned path is good for one run, until the
  // next call.
  fs::path Prompt(const std::string& text) {
    fs::path p = tmp_->path() / "prompt.md";
    EXPECT_TRUE(WriteFileAtomic(p, text));
    return p;
  }

  std::optional<TempDir> tmp_;
  fs::path models_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(Program, VerifyLoadsEveryRow) {
  for (const Row* row : {&kGemmaLarge, &kGemma, &kQwen}) {
    Ran r = Pn({"verify", "--model", row->id, "--models", models_.string()});
    EXPECT_EQ(r.status, 0) << row->id;
    // The assertion guards the indexing below; a row with another number of lines ends the test
    // here.
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0]["ok"], true);
    EXPECT_EQ(r.lines[0]["data"]["id"], row->id);
    EXPECT_EQ(r.lines[0]["data"]["loaded"], true);
  }
}

TEST_F(Program, GenerateStreamsEventsAndReportsTheGreedyText) {
  // Room for every row's planned footprint whatever this machine's memory.
  env_.back() = {"PN_LLM_FOOTPRINT_CEILING", "68719476736"};
  for (const Row* row : {&kGemmaLarge, &kGemma, &kQwen}) {
    SCOPED_TRACE(row->id);
    const auto& chat = Reference()[row->name]["chat"];
    // The program runs the kernel set this process would choose.
    const auto& expected = ExpectedFor(row->name)["chat"];
    fs::path prompt = Prompt(chat["user"].get<std::string>());
    Ran r = Pn({"generate", "--model", row->id, "--models", models_.string(), "--prompt",
                prompt.string(), "--max-tokens", "8", "--temperature", "0"});
    ASSERT_EQ(r.status, 0);
    // The three lines are the tokenized event, one prefill event and the result. Checking the
    // count first keeps the fixed indexes below within range.
    ASSERT_GE(r.lines.size(), 3u);
    const size_t prompt_tokens = chat["ids"].size();
    EXPECT_EQ(r.lines[0]["event"], "tokenized");
    EXPECT_EQ(r.lines[0]["promptTokens"], prompt_tokens);
    EXPECT_EQ(r.lines[1]["event"], "progress");
    EXPECT_EQ(r.lines[1]["phase"], "prefill");
    // The line count at the end allows for one prefill event, so this event must already report
    // the whole prompt as done.
    EXPECT_EQ(r.lines[1]["done"], prompt_tokens);
    EXPECT_EQ(r.lines[1]["total"], prompt_tokens);
    const Json& result = r.lines.back();
    ASSERT_EQ(result["ok"], true);
    const Json& d = result["data"];
    const auto want = expected["greedy"].get<std::vector<int>>();
    // Eight tokens can end in the middle of a character. The raw reference bytes are therefore
    // sanitized before they are compared with text that travelled through JSON.
    EXPECT_EQ(d["text"], SanitizeUtf8(FromHex(expected["bytes_hex"].get<std::string>())));
    EXPECT_EQ(d["promptTokens"], prompt_tokens);
    EXPECT_EQ(d["outputTokens"], want.size());
    EXPECT_EQ(d["stopReason"], expected["stopped"].get<bool>() ? "stop" : "length");
    EXPECT_GT(d["peakBytes"].get<int64_t>(), 0);
    EXPECT_GE(d["peakBytes"].get<int64_t>(), d["activeBytes"].get<int64_t>());
    EXPECT_GT(d["peakFootprintBytes"].get<int64_t>(), 0);
    // A generate progress event after the 8th text piece when eight came;
    // pieces can be fewer than tokens where a character spans tokens.
    const int64_t pieces = TextPieces(*row, chat["ids"].get<std::vector<TokenId>>(), 8);
    ASSERT_GT(pieces, 0);
    // With eight pieces four lines are expected, with seven pieces three.
    EXPECT_EQ(r.lines.size(), 3u + (pieces >= 8 ? 1u : 0u));
  }
}

// The budget of the recommended row under a ceiling of footprintBase +
// 1.5 x footprintPerThousandTokens is 1000 tokens: a prompt of exactly 1000
// passes, one token more is refused after the tokenized event.
TEST_F(Program, PromptAtTheBudgetPassesAndOneMoreTokenIsRefused) {
  // This ceiling holds for the next two runs, until the zero ceiling replaces it further down.
  env_.back() = {"PN_LLM_FOOTPRINT_CEILING", "7885501235"};
  EngineLoad load;
  load.snapshot = TestData() / kGemma.name;
  load.config = *ParseJson(*ReadFile(load.snapshot / "config.json"));
  auto engine = OpenCpuEngine(load);
  ASSERT_TRUE(engine);
  // Grow a prompt one character at a time until the chat input is 1000 tokens.
  std::string text;
  const std::string words = "the fox and the dog meet on monday ";
  size_t count = 0;
  // The count covers the whole prepared chat input and not just this text. A character can join
  // the token before it, so the count need not rise at each step; should it jump past 1000, the
  // assertion after the loop reports it.
  for (size_t i = 0; count < 1000; ++i) {
    text.push_back(words[i % words.size()]);
    count = (*engine)->PrepareChat(ChatRequest{text, Json::object()})->size();
  }
  ASSERT_EQ(count, 1000u) << "no prompt of exactly 1000 tokens";
  Ran ok = Pn({"generate", "--model", kGemma.id, "--models", models_.string(), "--prompt",
               Prompt(text).string(), "--max-tokens", "2", "--temperature", "0"});
  EXPECT_EQ(ok.status, 0);
  ASSERT_FALSE(ok.lines.empty());
  EXPECT_EQ(ok.lines[0]["promptTokens"], 1000);
  // Prompt and budget are both 1000 here, which shows that the limit itself is still accepted.
  EXPECT_EQ(ok.lines[0]["budgetTokens"], 1000);
  EXPECT_EQ(ok.lines.back()["ok"], true);

  // One added x may merge into the last token and leave the count at 1000, so letters are added
  // until it changes. The new count is measured into over and not assumed to be 1001.
  std::string longer = text;
  while ((*engine)->PrepareChat(ChatRequest{longer, Json::object()})->size() == 1000) longer += "x";
  const size_t over = (*engine)->PrepareChat(ChatRequest{longer, Json::object()})->size();
  Ran refused = Pn({"generate", "--model", kGemma.id, "--models", models_.string(), "--prompt",
                    Prompt(longer).string(), "--max-tokens", "2"});
  EXPECT_EQ(refused.status, 1);
  // Two lines mean that no progress event came between the token count and the refusal.
  ASSERT_EQ(refused.lines.size(), 2u);
  EXPECT_EQ(refused.lines[0]["event"], "tokenized");
  EXPECT_EQ(refused.lines[0]["promptTokens"], over);
  EXPECT_EQ(refused.lines[1]["error"]["code"], "context_exceeded");
  const std::string message = refused.lines[1]["error"]["message"];
  EXPECT_NE(message.find("the prompt is " + std::to_string(over) + " tokens"), std::string::npos)
      << message;
  EXPECT_NE(message.find("at most 1000"), std::string::npos) << message;

  // A ceiling of zero leaves no budget at all.
  env_.back() = {"PN_LLM_FOOTPRINT_CEILING", "0"};
  // Even a two-letter prompt is refused, and the budget is reported as 0.
  Ran none = Pn({"generate", "--model", kGemma.id, "--models", models_.string(), "--prompt",
                 Prompt("hi").string()});
  EXPECT_EQ(none.status, 1);
  ASSERT_EQ(none.lines.size(), 2u);
  EXPECT_EQ(none.lines[0]["budgetTokens"], 0);
  EXPECT_EQ(none.lines[1]["error"]["code"], "context_exceeded");
}

}  // namespace
}  // namespace pellinor::pnllm::engine
