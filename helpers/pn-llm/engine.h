// pn-llm engine interface: what generation and verify need from an inference
// engine, and the registry through which engines make themselves known.
// Depends on base only.
//
// Contract for engine implementations (helpers/pn-llm/engine/):
// - The engine's CMakeLists.txt defines a static library named `pnllm_engine`
//   (or `pellinor_pnllm_engine`) that links `pellinor_pnllm_api`. The pn-llm
//   executable links it whole-archive, so a namespace-scope EngineRegistrar in
//   any of its files is enough to register a factory; nothing in pn-llm changes.
// - A factory is registered per config.json "model_type". OpenEngine looks up
//   the top-level "model_type" first, then "text_config"."model_type".
// - An Engine works on a snapshot folder already on disk; it never downloads.
// - Engines return errors as values and throw nothing across this interface.
//   A generation error carrying the code kOutOfMemory is reported to the user
//   as out_of_memory, every other one as generation_failed.
// - Callbacks run on the thread that called Generate, between tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pellinor::pnllm {

using TokenId = int32_t;

// The error code of an engine step that failed for want of memory.
inline constexpr std::string_view kOutOfMemory = "out_of_memory";

// Set when the engine is opened. cache_limit_bytes bounds memory the engine keeps
// cached for reuse (buffers freed by earlier steps), not the model or KV cache.
struct EngineOptions {
  uint64_t cache_limit_bytes = uint64_t{2} << 30;
};

// One user message rendered with the model family's chat format, ending with
// the generation prompt. template_context holds extra chat-template values, e.g.
// {"enable_thinking": false} to switch reasoning off; unknown keys are ignored.
struct ChatRequest {
  std::string user_text;
  Json template_context = Json::object();
};

// Sampling as generate asks for it: temperature <= 0 is greedy decoding; top-p
// 1 means no nucleus cut; no top-k, min-p or penalties; no fixed seed.
struct SamplingParams {
  int64_t max_tokens = 700;
  float temperature = 0.3f;
  float top_p = 1.0f;
  // Prompt tokens processed per step; on_prefill is called after each step.
  int64_t prefill_step_size = 512;
};

enum class StopReason {
  kStop,       // an end-of-sequence token was produced
  kLength,     // max_tokens were generated
  kCancelled,  // should_stop said so, or the engine gave up for another reason
};

// Memory figures of the engine's own accounting, in bytes.
struct MemoryFigures {
  uint64_t active = 0;  // in use now: weights mapped in, KV cache, work buffers
  uint64_t cache = 0;   // freed buffers kept for reuse
  uint64_t peak = 0;    // highest `active` since the engine was opened
};

// The engine's final report of one generation.
struct Completion {
  int64_t prompt_tokens = 0;
  int64_t generated_tokens = 0;
  double prompt_seconds = 0;    // prompt processing (prefill)
  double generate_seconds = 0;  // token generation after prefill
  StopReason stop_reason = StopReason::kStop;
  MemoryFigures memory;  // as the generation left them
};

struct GenerateCallbacks {
  // Prompt tokens processed so far, of total; at least once per prefill step.
  std::function<void(int64_t done, int64_t total)> on_prefill;
  // A piece of generated text, valid UTF-8, never empty. Bytes of an incomplete
  // UTF-8 sequence are held back until it completes; at the end of generation
  // what is still held is flushed with U+FFFD replacement characters.
  std::function<void(std::string_view piece)> on_text;
  // Polled between prefill steps and between tokens; true stops generation
  // with StopReason::kCancelled.
  std::function<bool()> should_stop;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The model_type the engine was opened for.
  virtual std::string ModelType() const = 0;

  // Applies the chat format and tokenizes: the prompt's token ids, special
  // tokens included.
  virtual Result<std::vector<TokenId>> PrepareChat(const ChatRequest& request) = 0;

  // Runs prefill then generation from a fresh cache. Returns the completion
  // report; an error when generation cannot start or fails part-way (text
  // already delivered stays delivered), with the code kOutOfMemory when an
  // allocation failed.
  virtual Result<Completion> Generate(std::span<const TokenId> prompt, const SamplingParams& params,
                                      const GenerateCallbacks& callbacks) = 0;

  virtual MemoryFigures Memory() const = 0;

  // Token ids that end generation, from the snapshot's configuration.
  virtual std::vector<TokenId> EndOfSequenceIds() const = 0;
};

// What a factory gets: the snapshot folder, its parsed config.json, options.
struct EngineLoad {
  std::filesystem::path snapshot;
  Json config;
  EngineOptions options;
};

using EngineFactory = std::function<Result<std::unique_ptr<Engine>>(const EngineLoad&)>;

// Registers factory for model_type; a later registration for the same type
// replaces the earlier one. Safe during static initialisation and from threads.
void RegisterEngine(std::string model_type, EngineFactory factory);

// Registers at static-initialisation time:
//   const EngineRegistrar kGemma4Text("gemma4_text", &Open);
struct EngineRegistrar {
  EngineRegistrar(std::string model_type, EngineFactory factory);
};

// The model_type of a config: "model_type", else "text_config"."model_type";
// empty when neither is a string.
std::string ModelTypeOf(const Json& config);

// Reads <snapshot>/config.json and opens the engine registered for its model
// type. Errors: config.json unreadable or not a JSON object; no model_type; no
// engine registered for the type (code kUnsupportedModel, the text names the
// type); or the factory's own error.
inline constexpr std::string_view kUnsupportedModel = "unsupported_model";
Result<std::unique_ptr<Engine>> OpenEngine(const std::filesystem::path& snapshot,
                                           const EngineOptions& options = {});

}  // namespace pellinor::pnllm
