// Which model writes the summaries, and the rated list of the models pn-llm
// can run on this machine for the summary-model dialog. Pure rules over the
// pn-llm probe. Depends on base and llm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "llm/llm.h"

namespace pellinor::services {

// The model the summaries use: the user's choice when the probe knows it, else
// the recommendation or the one installed candidate. Empty: none suits.
std::string EffectiveModel(const std::optional<llm::Machine>& probe, const std::string& chosen);

// The catalogue's label of a model, or its id when the catalogue lacks it.
std::string ModelLabel(const std::string& id);

struct ModelRating {
  std::string aspect;  // "quality", "speed", "memory"
  std::string level;   // "good", "fair", "poor"
  std::string label;
  int bars = 0;  // left out of JSON when 0
};
void to_json(Json& j, const ModelRating& r);

struct SummaryModelOption {
  std::string id, label, maker;
  std::vector<ModelRating> ratings;
  bool recommended = false;
  bool current = false;
  bool installed = false;
  bool fits = false;
  int64_t min_memory_gb = 0;
  bool measured = false;
  int64_t download_bytes = 0;
  int64_t installed_bytes = 0;
};
void to_json(Json& j, const SummaryModelOption& o);

// One option per candidate: recommended first, then by catalogue rank, models
// outside the catalogue last in the probe's order.
std::vector<SummaryModelOption> SummaryModelOptions(const llm::Machine& probe,
                                                    const std::string& current);

}  // namespace pellinor::services
