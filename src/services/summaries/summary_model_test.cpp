// Which model writes the summaries, and the rated options of the dialog.
#include "services/summaries/summary_model.h"

#include <gtest/gtest.h>

namespace pellinor::services {
namespace {

// The shift is done in 64 bits, so products such as 10 * kGiB, which would overflow a 32-bit int,
// come out exact.
constexpr int64_t kGiB = int64_t{1} << 30;
const std::string kE4B = "mlx-community/gemma-4-e4b-it-4bit";
const std::string kQwen = "mlx-community/Qwen3.5-9B-4bit";
const std::string k12B = "mlx-community/gemma-4-12B-it-4bit";

// Builds the machine for one table row. Each candidate is marked as fitting and its other fields
// keep their defaults. The installed list is passed separately because some rows need a model that
// is installed without being a candidate.
llm::Machine Probe(std::string recommended, std::vector<std::string> candidates,
                   std::vector<llm::Model> installed) {
  llm::Machine m;
  m.recommended = std::move(recommended);
  for (auto& id : candidates) m.candidates.push_back({.id = id, .fits = true});
  m.installed = std::move(installed);
  return m;
}

// The rows fix an order of precedence. A chosen model wins when it is a candidate, installed or
// not; with no candidates at all it must be installed with more than 0 bytes. Without a usable
// choice, a single installed candidate beats the recommendation, but two leave it in force.
// Without a probe the answer is empty.
TEST(SummaryModel, EffectiveModel) {
  struct Case {
    const char* name;
    std::optional<llm::Machine> probe;
    std::string chosen;
    std::string want;
  } cases[] = {
      {"no probe", std::nullopt, kQwen, ""},
      {"recommended, nothing installed", Probe(kE4B, {kE4B, kQwen}, {}), "", kE4B},
      {"chosen candidate, installed", Probe(kE4B, {kE4B, kQwen}, {{kQwen, 5}}), kQwen, kQwen},
      {"chosen candidate, not installed", Probe(kE4B, {kE4B, kQwen}, {}), kQwen, kQwen},
      {"chosen but not a candidate", Probe(kE4B, {kE4B}, {}), kQwen, kE4B},
      {"no candidates: chosen when installed", Probe("", {}, {{kQwen, 5}}), kQwen, kQwen},
      {"no candidates: chosen with 0 bytes", Probe("", {}, {{kQwen, 0}}), kQwen, ""},
      {"recommended installed", Probe(kE4B, {kE4B, kQwen}, {{kE4B, 5}, {kQwen, 5}}), "", kE4B},
      {"the one installed candidate over the recommendation",
       Probe(kE4B, {kE4B, kQwen}, {{kQwen, 5}}), "", kQwen},
      {"two installed candidates give the recommendation",
       Probe(kE4B, {kE4B, kQwen, k12B}, {{kQwen, 5}, {k12B, 5}}), "", kE4B},
      {"installed but not a candidate", Probe(kE4B, {kE4B}, {{kQwen, 5}}), "", kE4B},
      {"nothing recommended, one installed", Probe("", {kQwen}, {{kQwen, 5}}), "", kQwen},
      {"nothing at all", Probe("", {}, {}), "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EffectiveModel(c.probe, c.chosen), c.want) << c.name;
}

// The rows fix both borders of the rating. 6 of 10 is 0.6 and good, 3 of 4 is exactly 0.75 and
// already fair, 4 of 4 is still fair, and 6 of 5 is poor. A model that does not fit is poor even
// with a peak of 1 byte, and a peak or ceiling of 0 means unknown and gives no rating.
TEST(SummaryModel, MemoryRating) {
  struct Case {
    const char* name;
    bool fits;
    int64_t peak, ceiling;
    std::string level, label;  // empty: no memory rating
  } cases[] = {
      {"6 of 10", true, 6 * kGiB, 10 * kGiB, "good", "Comfortable"},
      {"6 of 7", true, 6 * kGiB, 7 * kGiB, "fair", "Tight"},
      {"6 of 5", true, 6 * kGiB, 5 * kGiB, "poor", "Too little"},
      {"exactly three quarters", true, 3 * kGiB, 4 * kGiB, "fair", "Tight"},
      {"exactly the ceiling", true, 4 * kGiB, 4 * kGiB, "fair", "Tight"},
      {"does not fit", false, 1, 10 * kGiB, "poor", "Not enough"},
      {"unknown peak", true, 0, 10 * kGiB, "", ""},
      {"unknown ceiling", true, 6 * kGiB, 0, "", ""},
  };
  for (const auto& c : cases) {
    llm::Machine m;
    m.ceiling_bytes = c.ceiling;
    // This id brings no quality or speed rating with it, so the memory rating is the only entry
    // and can be read at index 0.
    m.candidates.push_back({.id = "other", .fits = c.fits, .expected_peak_bytes = c.peak});
    auto options = SummaryModelOptions(m, "");
    ASSERT_EQ(options.size(), 1u);
    const auto& ratings = options[0].ratings;
    if (c.level.empty()) {
      EXPECT_TRUE(ratings.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(ratings.size(), 1u) << c.name;
    EXPECT_EQ(ratings[0].aspect, "memory");
    EXPECT_EQ(ratings[0].level, c.level) << c.name;
    EXPECT_EQ(ratings[0].label, c.label) << c.name;
  }
}

// The recommended model moves from last to first, and the models that fit come before those that
// do not. "zeta" stays ahead of "alpha", so the ones that do not fit keep their input order and
// are not sorted by name.
TEST(SummaryModel, OptionsOrderAndFields) {
  llm::Machine m;
  m.recommended = kQwen;
  m.candidates = {{.id = "zeta"},
                  {.id = k12B, .fits = true},
                  {.id = "alpha", .installed_bytes = 7},
                  {.id = kE4B, .fits = true, .min_memory_bytes = 8 * kGiB - 1, .approx_bytes = 3},
                  {.id = kQwen, .measured = true, .fits = true}};
  auto options = SummaryModelOptions(m, kE4B);
  std::vector<std::string> ids;
  for (const auto& o : options) ids.push_back(o.id);
  EXPECT_EQ(ids, (std::vector<std::string>{kQwen, kE4B, k12B, "zeta", "alpha"}));
  EXPECT_TRUE(options[0].recommended);
  EXPECT_TRUE(options[0].measured);
  EXPECT_EQ(options[0].label, "Qwen 3.5 9B");
  EXPECT_EQ(options[0].maker, "Alibaba");
  EXPECT_TRUE(options[1].current);
  // The size is rounded down to whole GiB: one byte less than 8 GiB gives 7.
  EXPECT_EQ(options[1].min_memory_gb, 7);
  EXPECT_EQ(options[1].download_bytes, 3);
  // Comparing the whole string fixes the key names and their order as well as the values. The
  // machine has no ceiling here, so no memory rating appears among the ratings.
  EXPECT_EQ(Json(options[1]).dump(),
            R"({"id":"mlx-community/gemma-4-e4b-it-4bit","label":"Gemma 4 E4B","maker":"Google",)"
            R"("ratings":[{"aspect":"quality","level":"fair","label":"Good"},)"
            R"({"aspect":"speed","level":"good","label":"~3 min"}],"recommended":false,)"
            R"("current":true,"installed":false,"fits":true,"minMemoryGB":7,"measured":false,)"
            R"("downloadBytes":3,"installedBytes":0})");
  // For an id outside the catalogue the label falls back to the id and the maker stays empty.
  EXPECT_EQ(options[4].label, "alpha");
  EXPECT_EQ(options[4].maker, "");
  // Installed is derived from the 7 installed bytes; the candidate sets no flag for it.
  EXPECT_TRUE(options[4].installed);
  // An uncatalogued model that does not fit has only the memory rating.
  ASSERT_EQ(options[4].ratings.size(), 1u);
  EXPECT_EQ(options[4].ratings[0].label, "Not enough");
}

}  // namespace
}  // namespace pellinor::services
