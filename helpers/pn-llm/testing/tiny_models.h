// Tiny models for tests that run the real pn-llm: the engine's generated test
// snapshots (engine/testdata/make_tiny.py) placed at a pinned model's id and
// revision in a models folder, so "ensure" finds them complete, "probe" lists
// them installed and "generate" runs them with the CPU engine in a moment.
// Link pnllm_tiny_models; it builds the snapshots and pn-llm first.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace pellinor::pnllm::testing {

struct TinyModel {
  std::string_view snapshot;  // folder under the engine's test data
  std::string_view id;        // the pinned row it stands in for
};

// The recommended row's family, the usual choice.
inline constexpr TinyModel kTinyGemma{"gemma4", "mlx-community/gemma-4-e4b-it-4bit"};
inline constexpr TinyModel kTinyGemmaLarge{"gemma4_unified", "mlx-community/gemma-4-12B-it-4bit"};
inline constexpr TinyModel kTinyQwen{"qwen35", "mlx-community/Qwen3.5-9B-4bit"};

// A PN_LLM_FOOTPRINT_CEILING under which every row's plan fits whatever this
// machine's memory (64 GiB), so a test's outcome does not depend on the host.
inline constexpr std::string_view kRoomyFootprintCeiling = "68719476736";

// pn-llm's default models folder under this XDG_DATA_HOME (the desktop
// program never passes --models).
std::filesystem::path ModelsDirUnder(const std::filesystem::path& xdg_data_home);

// Copies the snapshot to <models_dir>/models--<org>--<name>/snapshots/<pinned
// revision>; returns that folder.
Result<std::filesystem::path> PlaceTinyModel(const std::filesystem::path& models_dir,
                                             const TinyModel& model = kTinyGemma);

// The built pn-llm (with the CPU engine).
std::filesystem::path PnLlmProgram();

}  // namespace pellinor::pnllm::testing
