// llm: the client of pn-llm, the language-model helper: probe the machine,
// ensure (download), verify and remove pinned models, and generate text. Every
// operation is one streamed run bound to the caller's context. Depends on base
// and helper.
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
  std::string ID;
  int64_t Bytes = 0;
  std::string Path;
};

struct Candidate {
  std::string ID;
  bool Offered = false;
  bool Measured = false;
  bool Fits = false;
  int64_t MinMemoryBytes = 0;
  int64_t ContextTokens = 0;
  int64_t ApproxBytes = 0;
  int64_t InstalledBytes = 0;
  int64_t ExpectedPeakBytes = 0;
  bool Installed() const { return InstalledBytes > 0; }
};

// Data of "probe".
struct Machine {
  int64_t MemoryBytes = 0;
  std::string Recommended;
  bool RecommendedIsMeasured = false;
  std::vector<Model> Installed;
  std::vector<Candidate> Candidates;
  std::string ModelsDir;
  int64_t CeilingBytes = 0;
};

// Data of "remove".
struct Removal {
  std::string ID;
  bool Removed = false;
  int64_t FreedBytes = 0;
};

// Data of "generate" (other keys of the data are ignored).
struct Result {
  std::string Text;
  int64_t PromptTokens = 0;
  int64_t OutputTokens = 0;
  double LoadSeconds = 0;
  double TokenizeSeconds = 0;
  double PrefillSeconds = 0;
  double GenerateSeconds = 0;
  std::string StopReason;
  int64_t PeakBytes = 0;
  int64_t PeakFootprintBytes = 0;
};

// One event line of "generate": "tokenized" (PromptTokens, BudgetTokens),
// "progress" with Phase "prefill" (Done, Total) or "generate" (Tokens).
struct Event {
  std::string Type;
  int64_t PromptTokens = 0;
  int64_t BudgetTokens = 0;
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t Tokens = 0;
};

// One download progress event of "ensure".
struct Progress {
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;
};

// One generation.
struct Request {
  std::string Model;
  std::string Prompt;
  int64_t MaxTokens = 0;              // sent when above 0
  std::optional<double> Temperature;  // sent when present
};

struct Helper {
  std::string Path;
  // A models folder passed as "--models" to every run; the program leaves it empty.
  std::string ModelsDir;
  // After the context ends the helper gets SIGTERM, and is killed this long
  // later; the same bound applies to its pipes after it exits.
  std::chrono::nanoseconds KillGrace = std::chrono::seconds(4);

  pellinor::Result<Machine> Probe(const Context& ctx) const;
  pellinor::Result<> Verify(const Context& ctx, const std::string& model) const;
  pellinor::Result<Removal> Remove(const Context& ctx, const std::string& model) const;
  // Progress reaches `progress` only for events whose totalBytes is above 1.
  pellinor::Result<Model> Ensure(const Context& ctx, const std::string& model,
                                 std::function<void(const Progress&)> progress) const;
  // The prompt travels in a 0600 file "pn-llm-prompt-*.md", removed afterwards.
  pellinor::Result<Result> Generate(const Context& ctx, const Request& request,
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
