// Shared helpers of the engine's tests: the generated tiny snapshots and their
// reference outputs.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/kernels.h"

namespace pellinor::pnllm::engine::testing {

inline std::filesystem::path TestData() { return PNLLM_ENGINE_TESTDATA; }

// reference.json as written by testdata/make_tiny.py.
const nlohmann::json& Reference();

// The outputs reference.json expects of a model (prefill_logits, greedy, and
// chat with greedy, stopped, bytes_hex, token_hex) from kernel set k: the
// integer sets have their own, computed with their int8 activations.
const nlohmann::json& ExpectedFor(const std::string& model, const KernelTable& k = Kernels());

std::string FromHex(const std::string& hex);

}  // namespace pellinor::pnllm::engine::testing
