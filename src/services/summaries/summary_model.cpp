/*
 * Turns one probe of the machine into two answers: the id of the model that writes the summaries,
 * and the rated options to pick from. Both rest on the probe's candidates; a fixed table adds
 * names, ratings and an order for the ids it knows. The caller works out the effective id first
 * and passes it in as current when it asks for the options, so both calls should get the same
 * probe. Nothing is stored between calls.
 */
#include "services/summaries/summary_model.h"

#include <algorithm>
#include <string_view>

namespace pellinor::services {
namespace {

struct Catalogued {
  std::string_view id, label, maker;
  std::string_view quality_level, quality_label, speed_level, speed_label;
  int rank;
};

// Ids are matched whole. Level and label are set separately, so a "fair" level can carry the label
// "Good"; a lower rank is listed earlier.
constexpr Catalogued kCatalogue[] = {
    {"mlx-community/gemma-4-e4b-it-4bit", "Gemma 4 E4B", "Google", "fair", "Good", "good", "~3 min",
     0},
    {"mlx-community/Qwen3.5-9B-4bit", "Qwen 3.5 9B", "Alibaba", "good", "Detailed", "fair",
     "~9 min", 1},
    {"mlx-community/gemma-4-12B-it-4bit", "Gemma 4 12B", "Google", "fair", "Good", "poor",
     "Slowest", 2},
};
// One above the highest rank in the table, which puts unknown ids last; a new entry with rank 3
// would need this raised.
constexpr int kUncataloguedRank = 3;

const Catalogued* Find(std::string_view id) {
  for (const auto& c : kCatalogue)
    if (c.id == id) return &c;
  return nullptr;
}

// An installed entry of zero bytes does not count.
bool InstalledWithBytes(const llm::Machine& m, const std::string& id) {
  return std::any_of(m.installed.begin(), m.installed.end(),
                     [&](const llm::Model& i) { return i.id == id && i.bytes > 0; });
}

bool IsCandidate(const llm::Machine& m, const std::string& id) {
  return std::any_of(m.candidates.begin(), m.candidates.end(),
                     [&](const llm::Candidate& c) { return c.id == id; });
}

}  // namespace

std::string EffectiveModel(const std::optional<llm::Machine>& probe, const std::string& chosen) {
  if (!probe) return "";
  const auto& m = *probe;
  if (!chosen.empty()) {
    // A chosen candidate is kept even when it is not downloaded.
    if (IsCandidate(m, chosen)) return chosen;
    // With no candidates to check against, bytes on disk are enough.
    if (m.candidates.empty() && InstalledWithBytes(m, chosen)) return chosen;
  }
  // The recommendation wins when it is on disk or when nothing is listed as installed.
  if (!m.recommended.empty() && (InstalledWithBytes(m, m.recommended) || m.installed.empty()))
    return m.recommended;
  // Repeated ids are kept once, or one model listed twice would look like two.
  std::vector<std::string> installed;
  for (const auto& i : m.installed)
    if (i.bytes > 0 && IsCandidate(m, i.id) &&
        std::find(installed.begin(), installed.end(), i.id) == installed.end())
      installed.push_back(i.id);
  // With E4B recommended but only Qwen on disk, Qwen is returned; with two others on disk the
  // choice is unclear and the recommendation stands.
  if (installed.size() == 1) return installed[0];
  return m.recommended;
}

std::string ModelLabel(const std::string& id) {
  const auto* cat = Find(id);
  return cat ? std::string(cat->label) : id;
}

void to_json(Json& j, const ModelRating& r) {
  j = Json{{"aspect", r.aspect}, {"level", r.level}, {"label", r.label}};
  if (r.bars != 0) j["bars"] = r.bars;
}

void to_json(Json& j, const SummaryModelOption& o) {
  j = Json{{"id", o.id},
           {"label", o.label},
           {"maker", o.maker},
           {"ratings", o.ratings},
           {"recommended", o.recommended},
           {"current", o.current},
           {"installed", o.installed},
           {"fits", o.fits},
           {"minMemoryGB", o.min_memory_gb},
           {"measured", o.measured},
           {"downloadBytes", o.download_bytes},
           {"installedBytes", o.installed_bytes}};
}

std::vector<SummaryModelOption> SummaryModelOptions(const llm::Machine& probe,
                                                    const std::string& current) {
  struct Ranked {
    SummaryModelOption option;
    int rank;
  };
  std::vector<Ranked> ranked;
  for (const auto& c : probe.candidates) {
    SummaryModelOption o;
    o.id = c.id;
    o.label = c.id;
    int rank = kUncataloguedRank;
    if (const auto* cat = Find(c.id)) {
      o.label = cat->label;
      o.maker = cat->maker;
      rank = cat->rank;
      if (!cat->quality_label.empty())
        o.ratings.push_back(
            {"quality", std::string(cat->quality_level), std::string(cat->quality_label)});
      if (!cat->speed_label.empty())
        o.ratings.push_back(
            {"speed", std::string(cat->speed_level), std::string(cat->speed_label)});
    }
    // A candidate that does not fit is rated by that alone; without both byte figures a fitting
    // one gets no memory rating.
    if (!c.fits) {
      o.ratings.push_back({"memory", "poor", "Not enough"});
    } else if (c.expected_peak_bytes > 0 && probe.ceiling_bytes > 0) {
      // Compared in integers, so exactly three quarters is "Tight".
      const auto peak4 = static_cast<__int128>(c.expected_peak_bytes) * 4;
      // The wide type keeps the products from overflowing. Under a 10 GiB ceiling, a 6 GiB peak
      // gives 24 < 30, "Comfortable"; 7.5 GiB gives 30 = 30, "Tight".
      const auto ceiling3 = static_cast<__int128>(probe.ceiling_bytes) * 3;
      if (peak4 < ceiling3)
        o.ratings.push_back({"memory", "good", "Comfortable"});
      else if (c.expected_peak_bytes <= probe.ceiling_bytes)
        o.ratings.push_back({"memory", "fair", "Tight"});
      else
        o.ratings.push_back({"memory", "poor", "Too little"});
    }
    o.recommended = c.id == probe.recommended;
    o.current = c.id == current;
    o.installed = c.installed_bytes > 0;
    o.fits = c.fits;
    // Rounds down: 8.5 GiB becomes 8.
    o.min_memory_gb = c.min_memory_bytes / (int64_t{1} << 30);
    o.measured = c.measured;
    o.download_bytes = c.approx_bytes;
    o.installed_bytes = c.installed_bytes;
    ranked.push_back({std::move(o), rank});
  }
  // The stable sort keeps the probe's order between equal ranks.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.option.recommended != b.option.recommended) return a.option.recommended;
    return a.rank < b.rank;
  });
  std::vector<SummaryModelOption> out;
  for (auto& r : ranked) out.push_back(std::move(r.option));
  return out;
}

}  // namespace pellinor::services
