// A test engine that plays a script from the snapshot's config.json instead of
// running a model, registered for the model type "pnllm_scripted".
//
// config.json: {"model_type": "pnllm_scripted", "script": {...}} with
//   "chat_overhead"  tokens added to the prompt's byte count (default 0)
//   "pieces"         text pieces to generate; "pieces_hex" the same as hex bytes
//   "stop_reason"    "stop" (default), "length" or "cancelled"
//   "load_error", "prepare_error", "generate_error"   fail that step
//   "generate_error_code"   the code the generate error carries
//   "memory"         {"active", "cache", "peak"}, in Memory() and the report
//   "resident_bytes" after the pieces, the process's resident size is made to
//                    reach this many bytes (using only a few megabytes) and
//                    held for 30 s before generation ends
// Generation stops after max_tokens pieces with "length".
#pragma once

#include <string>

#include "pn-llm/engine.h"

namespace pellinor::pnllm::testing {

inline constexpr std::string_view kScriptedModelType = "pnllm_scripted";

// What the last engine was asked, for assertions.
struct ScriptedCalls {
  int loads = 0;
  EngineOptions options;
  Json template_context;
  std::string user_text;
  SamplingParams params;
  int generate_calls = 0;
};
ScriptedCalls LastScriptedCalls();
void ResetScriptedCalls();

}  // namespace pellinor::pnllm::testing
