// llm: the client of pn-llm, the language-model helper: probe the machine,
// ensure (download), verify and remove pinned models, and generate text. Every
// operation is one streamed run bound to the caller's context. Depends on base,
// stderrtail and helper.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "helper/helper.h"

namespace pellinor::llm {

// The record inside an error of this client (a failure reported by pn-llm or
// made here); nullopt for other errors. Such an error reads
// "pn-llm: code: message" with " (stderr: ...)" when the tail is not empty.
// Codes callers tell apart: "cancelled", "unavailable", "download_failed",
// "model_missing", "generation_failed", "context_exceeded", "out_of_memory",
// "invalid_arguments", "internal_error".
std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e);

struct Model {
  std::string id;
  int64_t bytes = 0;
  std::string path;
};

struct Candidate {
  std::string id;
  bool offered = false;
  bool measured = false;
  bool fits = false;
  int64_t min_memory_bytes = 0;
  int64_t context_tokens = 0;
  int64_t approx_bytes = 0;
  int64_t installed_bytes = 0;
  int64_t expected_peak_bytes = 0;
  bool Installed() const { return installed_bytes > 0; }
};

// Data of "probe".
struct Machine {
  int64_t memory_bytes = 0;
  std::string recommended;
  bool recommended_is_measured = false;
  std::vector<Model> installed;
  std::vector<Candidate> candidates;
  std::string models_dir;
  int64_t ceiling_bytes = 0;
};

// Data of "remove".
struct Removal {
  std::string id;
  bool removed = false;
  int64_t freed_bytes = 0;
};

// Data of "generate" (other keys of the data are ignored).
struct Generation {
  std::string text;
  int64_t prompt_tokens = 0;
  int64_t output_tokens = 0;
  double load_seconds = 0;
  double tokenize_seconds = 0;
  double prefill_seconds = 0;
  double generate_seconds = 0;
  std::string stop_reason;
  int64_t peak_bytes = 0;
  int64_t peak_footprint_bytes = 0;
};

// One event line of "generate": "tokenized" (prompt_tokens, budget_tokens),
// "progress" with phase "prefill" (done, total) or "generate" (tokens).
struct Event {
  std::string type;
  int64_t prompt_tokens = 0;
  int64_t budget_tokens = 0;
  std::string phase;
  int64_t done = 0;
  int64_t total = 0;
  int64_t tokens = 0;
};

// One download progress event of "ensure".
struct Progress {
  int64_t bytes = 0;
  int64_t total_bytes = 0;
};

// One generation.
struct Request {
  std::string model;
  std::string prompt;
  int64_t max_tokens = 0;             // sent when above 0
  std::optional<double> temperature;  // sent when present
};

struct Helper {
  std::string path;
  // A models folder passed as "--models" to every run; the program leaves it empty.
  std::string models_dir;
  // After the context ends the helper gets SIGTERM, and is killed this long
  // later; the same bound applies to its pipes after it exits.
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(4);

  pellinor::Result<Machine> Probe(const Context& ctx) const;
  pellinor::Result<> Verify(const Context& ctx, const std::string& model) const;
  pellinor::Result<Removal> Remove(const Context& ctx, const std::string& model) const;
  // Progress reaches `progress` only for events whose totalBytes is above 1.
  pellinor::Result<Model> Ensure(const Context& ctx, const std::string& model,
                                 std::function<void(const Progress&)> progress) const;
  // The prompt travels in a 0600 file "pn-llm-prompt-*.md", removed afterwards.
  pellinor::Result<Generation> Generate(const Context& ctx, const Request& request,
                                        std::function<void(const Event&)> on_event) const;

  // The streamed run every operation uses: the raw `data` of a success.
  // `on_line` sees every event line; an error it returns ends the read.
  using LineFn = std::function<std::optional<pellinor::Error>(const std::string& line)>;
  pellinor::Result<Json> Stream(const Context& ctx, std::vector<std::string> args,
                                const LineFn& on_line) const;
};

// PELLINOR_PN_LLM, then beside the executable.
pellinor::Result<Helper> Locate();

}  // namespace pellinor::llm
