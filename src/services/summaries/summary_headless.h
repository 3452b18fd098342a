// Headless summaries: a vault's notes summarised without the window program,
// each result written into an output folder and never into the vault. Each
// call opens the vault by itself and builds short-lived parts of its own (the
// summary input, the reel's links, a summary service for the generation), with
// no watcher, index, share or model prefetch. Nothing is written into the
// vault: the prompt templates are read as they stand and finished parts are
// cached in a temporary folder. Depends on base, config, vault, llm, summary
// and the summary services.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "services/summaries/summary_service.h"

namespace pellinor::services {

// One note's headless summary. JSON keys (the file beside the summary): note,
// slides, transcripts, parts, words, model, promptTokens, outputTokens,
// seconds, truncated, merged; the texts are not written.
struct HeadlessResult {
  std::string note;
  std::string text;   // the summary followed directly by the links section
  std::string links;  // the links section alone ("" without links)
  int64_t slides = 0;
  int64_t transcripts = 0;
  int64_t parts = 0;  // 0: one pass
  int64_t words = 0;  // of the summary before the links section
  std::string model;
  int64_t prompt_tokens = 0;  // of the last generation; 0 when merged as text
  int64_t output_tokens = 0;
  double seconds = 0;      // from the start of generation to the links section
  bool truncated = false;  // the last generation stopped at its token limit
  bool merged = false;     // the parts were joined as text
};
void to_json(Json& j, const HeadlessResult& r);

struct HeadlessOptions {
  bool merge = false;
  std::optional<double> temperature;  // none: the helper's default
  int64_t split_above = 0;            // minutes; both above 0 override the policy
  int64_t part_minutes = 0;
};

// What a headless run needs from outside; tests replace them.
struct HeadlessDeps {
  std::function<Result<SummaryService::Llm>()> locate;            // empty: llm::Locate
  std::function<std::string()> chosen_model;                      // empty: the summaryModel setting
  std::function<std::optional<std::string>(const char*)> getenv;  // empty: the environment
  std::shared_ptr<const Clock> clock;                             // null: the real clock
};

// Errors: "opening the vault: %w" (an empty folder is refused, never taken
// for the working folder), "%s has no slides and no transcript to summarise",
// "locating pn-llm: %w", "probing the machine: %w", "this computer does not
// have enough memory to run a summary locally", "the model is not ready: %w";
// the summary input's and the generation's errors unchanged. A non-empty
// PELLINOR_LLM_MODEL is the model, whatever the machine.
Result<HeadlessResult> SummariseHeadless(const Context& ctx, const std::string& vault_folder,
                                         const std::string& note, const HeadlessOptions& options,
                                         const HeadlessDeps& deps = {});

// The notes that have a readable transcript or a reel frame, in the vault's
// listing order; the vault's and the listing's errors unchanged.
Result<std::vector<std::string>> NotesWithMaterial(const std::string& vault_folder);

// The file name of a note's results without extension: the note's path
// without a final ".md", every "/" written "__" ("Team/Weekly sync.md" is
// "Team__Weekly sync").
std::string HeadlessName(std::string_view note);

// Writes <out>/<name>.md (the text) and then <out>/<name>.json (two-space
// indent, one newline at the end), both 0644, making out and its parents;
// the first error is returned and no JSON is written after a failed text.
Result<> WriteHeadlessResult(const std::filesystem::path& out, const HeadlessResult& result);

}  // namespace pellinor::services
