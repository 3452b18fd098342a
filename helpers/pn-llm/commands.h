// pn-llm: the subcommands and what they run with. Each returns its data
// object's JSON text or its failure; the caller prints the envelope. Events go
// out through the runtime's Output as they happen. Depends on every other
// pn-llm header.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "pn-llm/args.h"
#include "pn-llm/engine.h"
#include "pn-llm/machine.h"
#include "pn-llm/models.h"
#include "pn-llm/output.h"

namespace pellinor::pnllm {

using ModelLoader = std::function<Result<std::unique_ptr<Engine>>(
    const std::filesystem::path& models_dir, const Candidate& candidate,
    const EngineOptions& options)>;

// Loads a pinned model: fetches the snapshot from the hub first when it is not
// complete on disk (no progress, no retries), then opens the engine for it.
Result<std::unique_ptr<Engine>> LoadPinnedModel(const std::filesystem::path& models_dir,
                                                const Candidate& candidate,
                                                const EngineOptions& options);

// The chat-template values that switch the row's reasoning off ({} for a model
// that does not reason), or the refusal for one that cannot stop reasoning.
std::expected<Json, std::string> ReasoningOffContext(const Candidate& candidate);

struct Runtime {
  Output* out = nullptr;
  // Standard error, one write per call.
  std::function<void(std::string_view)> err;
  Machine machine;
  std::span<const Candidate> table = PinnedCandidates();
  ModelLoader load_model = LoadPinnedModel;
  // The wait between download attempts; ends early when interrupted.
  std::function<void(std::chrono::seconds)> sleep;
  std::chrono::milliseconds poll_interval{500};
  // 0 leaves the footprint watchdog unstarted.
  std::chrono::milliseconds watchdog_period{250};
  // Started by generate; kept until the process ends so it watches until the
  // result line is out.
  std::unique_ptr<FootprintWatchdog> watchdog;

  // Standard output and error, Linux memory figures, real waits.
  static Runtime Process();
};

Outcome RunProbe(const Args& args, Runtime& rt);
Outcome RunEnsure(const Args& args, Runtime& rt);
Outcome RunVerify(const Args& args, Runtime& rt);
Outcome RunRemove(const Args& args, Runtime& rt);
Outcome RunGenerate(const Args& args, Runtime& rt);

// The whole program: start-up, SIGTERM, dispatch, exit. Never returns.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace pellinor::pnllm
