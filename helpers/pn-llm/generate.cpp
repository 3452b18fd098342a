#include <chrono>

#include "base/files.h"
#include "base/text.h"
#include "pn-llm/commands.h"

namespace pellinor::pnllm {
namespace {

using SteadyClock = std::chrono::steady_clock;

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

const char* StopReasonText(StopReason r) {
  switch (r) {
    case StopReason::kStop:
      return "stop";
    case StopReason::kLength:
      return "length";
    case StopReason::kCancelled:
      break;
  }
  return "cancelled";
}

}  // namespace

Outcome RunGenerate(const Args& args, Runtime& rt) {
  if (args.model.empty()) return Failed("invalid_arguments", "--model is required", 2);
  if (args.prompt_path.empty()) return Failed("invalid_arguments", "--prompt is required", 2);

  auto prompt = ReadFile(args.prompt_path);
  if (!prompt || !ValidUtf8(*prompt)) {
    return Failed("invalid_arguments", "cannot read --prompt " + args.prompt_path, 2);
  }
  auto candidate = Pinned(rt.table, args.model);
  if (!candidate) return std::unexpected(candidate.error());
  const Candidate& c = **candidate;

  if (rt.machine.pressure_critical()) {
    return Failed(
        "out_of_memory",
        "this computer is already critically short of memory; close some apps and try again");
  }
  if (rt.watchdog_period.count() > 0 && !rt.watchdog) {
    rt.watchdog = std::make_unique<FootprintWatchdog>(
        *rt.out, rt.machine.footprint, FootprintCeilingFromEnv(rt.machine.installed_memory()));
    rt.watchdog->Start(rt.watchdog_period);
  }

  const auto load_start = SteadyClock::now();
  auto engine =
      rt.load_model(args.models_dir, c, EngineOptions{.cache_limit_bytes = kEngineCacheLimit});
  if (!engine) return Failed("model_missing", engine.error().text());
  const double load_seconds = SecondsSince(load_start);

  auto context = ReasoningOffContext(c);
  if (!context) return Failed("invalid_arguments", context.error(), 1);

  const auto tokenize_start = SteadyClock::now();
  auto tokens =
      (*engine)->PrepareChat(ChatRequest{.user_text = *prompt, .template_context = *context});
  if (!tokens) return Failed("generation_failed", "preparing the prompt: " + tokens.error().text());
  const double tokenize_seconds = SecondsSince(tokenize_start);
  const int64_t prompt_tokens = int64_t(tokens->size());

  const uint64_t ceiling = FootprintCeilingFromEnv(rt.machine.installed_memory());
  const int64_t budget = TokenBudget(c, ceiling, args.max_tokens);
  rt.out->Line(JsonObject()
                   .Str("event", "tokenized")
                   .Int("promptTokens", prompt_tokens)
                   .Int("budgetTokens", budget)
                   .Text());
  if (budget < prompt_tokens) {
    return Failed("context_exceeded", "the prompt is " + std::to_string(prompt_tokens) +
                                          " tokens; this computer and model take at most " +
                                          std::to_string(budget));
  }

  std::string text;
  int64_t pieces = 0;
  GenerateCallbacks callbacks{
      .on_prefill =
          [&](int64_t done, int64_t total) {
            rt.out->Line(JsonObject()
                             .Str("event", "progress")
                             .Str("phase", "prefill")
                             .Int("done", done)
                             .Int("total", total)
                             .Text());
          },
      .on_text =
          [&](std::string_view piece) {
            text += piece;
            pieces++;
            if (pieces % 8 == 0) {
              rt.out->Line(JsonObject()
                               .Str("event", "progress")
                               .Str("phase", "generate")
                               .Int("tokens", pieces)
                               .Text());
            }
          },
      .should_stop = [] { return false; },
  };
  // Zero or below is greedy decoding; a negative value never reaches a sampler
  // that would divide by it.
  SamplingParams params{.max_tokens = args.max_tokens,
                        .temperature = args.temperature > 0 ? args.temperature : 0.0f,
                        .top_p = 1,
                        .prefill_step_size = kPrefillStepSize};

  auto report = (*engine)->Generate(*tokens, params, callbacks);
  if (!report) {
    return Failed(report.error().Is(kOutOfMemory) ? "out_of_memory" : "generation_failed",
                  report.error().text());
  }
  if (report->stop_reason == StopReason::kCancelled) {
    return Failed("cancelled", "generation was cancelled");
  }
  if (text.empty()) return Failed("generation_failed", "the model produced no text");

  const uint64_t peak = rt.watchdog ? rt.watchdog->Peak() : 0;
  return JsonObject()
      // An engine that left a UTF-8 sequence open gets it flushed as U+FFFD.
      .Str("text", SanitizeUtf8(text))
      .Int("promptTokens", report->prompt_tokens)
      .Int("outputTokens", report->generated_tokens)
      .Fixed3("loadSeconds", load_seconds)
      .Fixed3("tokenizeSeconds", tokenize_seconds)
      .Fixed3("prefillSeconds", report->prompt_seconds)
      .Fixed3("generateSeconds", report->generate_seconds)
      .Str("stopReason", StopReasonText(report->stop_reason))
      .Uint("peakBytes", report->memory.peak)
      .Uint("cacheBytes", report->memory.cache)
      .Uint("activeBytes", report->memory.active)
      .Uint("peakFootprintBytes", std::max(peak, rt.machine.footprint()))
      .Text();
}

}  // namespace pellinor::pnllm
