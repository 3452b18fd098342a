#include "llm/llm.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/files.h"
#include "helper/scripted_test_support.h"

namespace pellinor::llm {
namespace {

using namespace helper::testing;
using namespace std::chrono_literals;

const Json kProbe = {{"memoryBytes", 17179869184},
                     {"recommended", "m-small"},
                     {"recommendedIsMeasured", true},
                     {"installed", List({{{"id", "m-small"}, {"bytes", 900}}})},
                     {"candidates", List({{{"id", "m-small"},
                                           {"offered", true},
                                           {"fits", true},
                                           {"installedBytes", 900},
                                           {"contextTokens", 8192}},
                                          {{"id", "m-big"}, {"offered", true}}})},
                     {"modelsDir", "/models"},
                     {"ceilingBytes", 1000}};
const Json kGenerated = {{"text", "Summary."},  {"promptTokens", 10}, {"outputTokens", 3},
                         {"stopReason", "eos"}, {"peakBytes", 5},     {"extra", "ignored"}};

Helper For(const Scripted& s) {
  Helper h;
  h.path = s.path();
  h.kill_grace = 100ms;
  return h;
}

TEST(LlmTest, ProbeDecodesTheMachine) {
  Scripted s("pn-llm", Steps({Emit({{"event", "memory"}}), Emit(OkEnvelope(kProbe))}));
  auto m = For(s).Probe(Context::Background());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->recommended, "m-small");
  ASSERT_EQ(m->candidates.size(), 2u);
  EXPECT_TRUE(m->candidates[0].Installed());
  EXPECT_FALSE(m->candidates[1].Installed());
  EXPECT_EQ(m->installed[0].bytes, 900);
  EXPECT_EQ(s.Runs(), (std::vector<std::vector<std::string>>{{"probe"}}));
}

// The streamed runner's verdicts, each a scripted pn-llm "probe".
TEST(LlmTest, StreamContract) {
  std::string tail5000 = std::string(904, 'a') + std::string(4095, 'b') + "\n";
  struct Case {
    std::string name;
    Json scenario;
    std::string want;  // empty: success
  } cases[] = {
      {"events before the envelope", Steps({Emit({{"event", "x"}}), Emit(OkEnvelope(kProbe))}), ""},
      {"an event carrying contract 2 is still an event",
       Steps({Emit({{"event", "x"}, {"contract", 2}}), Emit(OkEnvelope(kProbe))}), ""},
      {"no envelope", Steps({Out(""), Exit(0)}),
       "pn-llm: internal_error: helper produced no envelope"},
      {"contract 2", Steps({Err("old\n"), Emit({{"contract", 2}, {"ok", true}, {"data", kProbe}})}),
       "pn-llm: internal_error: helper speaks contract 2, this build expects 1 (stderr: old)"},
      {"exit 3 after a success envelope", Steps({Emit(OkEnvelope(kProbe)), Exit(3)}),
       "pn-llm: internal_error: pn-llm probe exited with status 3"},
      {"a signal death", Steps({Err("fault\n"), Signal(SIGSEGV)}),
       "pn-llm: internal_error: helper produced no envelope (pn-llm probe exited with status -1) "
       "(stderr: fault)"},
      {"a non-JSON line", Steps({Out("loading..."), Emit(OkEnvelope(kProbe))}),
       "pn-llm: internal_error: unparseable line on stdout: \"loading...\""},
      {"neither event nor envelope", Steps({Emit({{"ok", true}})}),
       "pn-llm: internal_error: line is neither an event nor an envelope: \"{\\\"ok\\\":true}\""},
      {"output after the envelope", Steps({Emit(OkEnvelope(kProbe)), Emit({{"event", "late"}})}),
       "pn-llm: internal_error: output after the final envelope: \"{\\\"event\\\":\\\"late\\\"}\""},
      {"error envelope wins over the exit status",
       Steps({Err("oom\n"), Emit(FailEnvelope("out_of_memory", "too big")), Exit(1)}),
       "pn-llm: out_of_memory: too big (stderr: oom)"},
      {"error envelope without an error body",
       Steps({Emit({{"contract", 1}, {"ok", false}}), Exit(1)}),
       "pn-llm: internal_error: helper reported failure with no error"},
      {"success without data", Steps({Emit({{"contract", 1}, {"ok", true}})}),
       "pn-llm: internal_error: pn-llm probe reported success with no data"},
      {"data of the wrong shape", Steps({Emit(OkEnvelope({{"memoryBytes", "lots"}}))}),
       "pn-llm: internal_error: probe: decoding data: cannot decode a string into \"memoryBytes\": "
       "want an integer"},
      {"a tail of 5000 bytes", Steps({Err(tail5000), Exit(2)}),
       "pn-llm: internal_error: helper produced no envelope (pn-llm probe exited with status 2) "
       "(stderr: \u2026" +
           std::string(4095, 'b') + ")"},
  };
  for (const auto& c : cases) {
    Scripted s("pn-llm", c.scenario);
    auto m = For(s).Probe(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().text();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.want) << c.name;
    }
  }
}

TEST(LlmTest, GenerateForwardsEventsAndRemovesThePrompt) {
  Json scenario = {
      {"commands",
       {{"generate",
         List({Emit({{"event", "tokenized"}, {"promptTokens", 10}, {"budgetTokens", 4096}}),
               Emit({{"event", "progress"}, {"phase", "prefill"}, {"done", 5}, {"total", 10}}),
               Emit({{"event", "progress"}, {"phase", "generate"}, {"tokens", 3}}),
               Emit(OkEnvelope(kGenerated))})}}}};
  Scripted s("pn-llm", scenario);
  Helper h = For(s);
  h.models_dir = "/tmp/models";
  std::vector<Event> events;
  Request req{"m-small", "# Meeting\nnotes", 512, 0.0};
  auto r = h.Generate(Context::Background(), req, [&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "Summary.");
  EXPECT_EQ(r->stop_reason, "eos");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "tokenized");
  EXPECT_EQ(events[0].budget_tokens, 4096);
  EXPECT_EQ(events[1].phase, "prefill");
  EXPECT_EQ(events[1].done, 5);
  EXPECT_EQ(events[2].tokens, 3);

  auto runs = s.Runs();
  ASSERT_EQ(runs.size(), 1u);
  std::string prompt = runs[0].at(4);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"generate", "--model", "m-small", "--prompt", prompt,
                                               "--max-tokens", "512", "--temperature", "0",
                                               "--models", "/tmp/models"}));
  EXPECT_NE(prompt.find("/pn-llm-prompt-"), std::string::npos);
  auto files = s.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["mode"], 0600);
  EXPECT_EQ(files[0]["content"], "# Meeting\nnotes");
  EXPECT_FALSE(PathExists(prompt));
}

TEST(LlmTest, GenerateArgumentsAndRefusals) {
  Scripted s("pn-llm", Steps({Emit(OkEnvelope(kGenerated))}));
  Request req{"m", "p", 0, 0.7};
  ASSERT_TRUE(For(s).Generate(Context::Background(), req, nullptr));
  auto args = s.Runs()[0];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()),
            (std::vector<std::string>{"--temperature", "0.7"}));

  struct Case {
    Request req;
    std::string want;
  } cases[] = {
      {{"", "p"}, "pn-llm: invalid_arguments: Request.Model is required"},
      {{"m", ""}, "pn-llm: invalid_arguments: Request.Prompt is required"},
  };
  for (const auto& c : cases) {
    auto r = For(s).Generate(Context::Background(), c.req, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  s.SetScenario(Steps({Emit(OkEnvelope({{"text", ""}}))}));
  auto empty = For(s).Generate(Context::Background(), req, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "pn-llm: generation_failed: helper reported success with no text");
}

TEST(LlmTest, UndecodableEventIsDrainedAndWaitedFor) {
  Scripted s("pn-llm", Steps({Emit({{"event", "progress"}, {"done", "half"}}),
                              Emit({{"event", "more"}}), Err("bad build\n"), Exit(4)}));
  auto r = For(s).Generate(Context::Background(), {"m", "p"}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "pn-llm: internal_error: generate: undecodable event: "
            "\"{\\\"event\\\":\\\"progress\\\",\\\"done\\\":"
            "\\\"half\\\"}\" (pn-llm generate exited with status 4) (stderr: bad build)");
}

TEST(LlmTest, EnsurePassesProgressOnlyWithAKnownTotal) {
  Scripted s("pn-llm",
             Steps({Emit({{"event", "progress"}, {"bytes", 0}, {"totalBytes", 0}}),
                    Emit({{"event", "progress"}, {"bytes", 5}, {"totalBytes", 1}}),
                    Emit({{"event", "progress"}, {"bytes", 10}, {"totalBytes", 100}}),
                    Emit({{"event", "verifying"}, {"bytes", 100}, {"totalBytes", 100}}),
                    Emit({{"event", "progress"}, {"bytes", 100}, {"totalBytes", 100}}),
                    Emit(OkEnvelope(
                        {{"id", "m-small"}, {"path", "/models/m"}, {"alreadyComplete", false}}))}));
  std::vector<Progress> seen;
  auto m = For(s).Ensure(Context::Background(), "m-small",
                         [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, "m-small");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, 10);
  EXPECT_EQ(seen[1].bytes, 100);
  EXPECT_EQ(s.Runs()[0], (std::vector<std::string>{"ensure", "--model", "m-small"}));

  s.SetScenario(Steps({Emit(OkEnvelope({{"path", "/x"}}))}));
  auto nameless = For(s).Ensure(Context::Background(), "m-small", nullptr);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().text(),
            "pn-llm: download_failed: helper reported success without naming a model");
  auto empty = For(s).Ensure(Context::Background(), "", nullptr);
  EXPECT_EQ(empty.error().text(), "pn-llm: invalid_arguments: a model id is required");
}

TEST(LlmTest, VerifyAndRemove) {
  Scripted s(
      "pn-llm",
      {{"commands",
        {{"verify", List({Emit(OkEnvelope({{"id", "m"}, {"loaded", true}}))})},
         {"remove",
          List({Emit(OkEnvelope({{"id", "m"}, {"removed", true}, {"freedBytes", 42}}))})}}}});
  EXPECT_TRUE(For(s).Verify(Context::Background(), "m"));
  auto r = For(s).Remove(Context::Background(), "m");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->removed);
  EXPECT_EQ(r->freed_bytes, 42);
  EXPECT_EQ(For(s).Verify(Context::Background(), "").error().text(),
            "pn-llm: invalid_arguments: verify: no model");
  EXPECT_EQ(For(s).Remove(Context::Background(), "").error().text(),
            "pn-llm: invalid_arguments: remove: no model");
}

// Cancelling sends SIGTERM; a helper that ignores it is killed after the grace.
TEST(LlmTest, CancelDuringAStream) {
  struct Case {
    std::string name;
    Json on_term;
  } cases[] = {
      {"exits 143 on SIGTERM", {{"term_exit", 143}}},
      {"ignores SIGTERM", {{"ignore_term", true}}},
  };
  for (const auto& c : cases) {
    Scripted s("pn-llm", Json());
    s.SetScenario(
        Steps({c.on_term, Err("prefilling\n"), Emit({{"event", "tokenized"}, {"promptTokens", 1}}),
               Emit(OkEnvelope(kGenerated)), WaitForever()}));
    auto ctx = Context::WithCancel(Context::Background());
    auto r = For(s).Generate(ctx, {"m", "p"}, [&](const Event& e) {
      if (e.type == "tokenized") ctx.Cancel();
    });
    ASSERT_FALSE(r) << c.name;
    // Even the success envelope already read does not count once cancelled.
    EXPECT_EQ(
        r.error().text(),
        "pn-llm: cancelled: pn-llm generate was cancelled: context canceled (stderr: prefilling)")
        << c.name;
    EXPECT_EQ(AsError(r.error())->code, "cancelled");
  }
}

TEST(LlmTest, UnavailableHelper) {
  Helper none;
  EXPECT_EQ(none.Probe(Context::Background()).error().text(),
            "pn-llm: unavailable: pn-llm was never located");
  Helper missing;
  missing.path = "/nonexistent/pn-llm";
  EXPECT_EQ(missing.Probe(Context::Background()).error().text(),
            "pn-llm: unavailable: /nonexistent/pn-llm: exec /nonexistent/pn-llm: No such file or "
            "directory");
  setenv("PELLINOR_PN_LLM", "/nonexistent/pn-llm", 1);
  auto located = Locate();
  unsetenv("PELLINOR_PN_LLM");
  ASSERT_FALSE(located);
  EXPECT_EQ(AsError(located.error())->code, "unavailable");
}

}  // namespace
}  // namespace pellinor::llm
