#include "pn-llm/testing/tiny_models.h"

#include <system_error>

#include "base/format.h"
#include "pn-llm/models.h"
#include "pn-llm/snapshot.h"

namespace pellinor::pnllm::testing {

namespace fs = std::filesystem;

fs::path ModelsDirUnder(const fs::path& xdg_data_home) {
  return xdg_data_home / "Pellinor" / "models";
}

Result<fs::path> PlaceTinyModel(const fs::path& models_dir, const TinyModel& model) {
  auto row = Pinned(PinnedCandidates(), model.id);
  if (!row) return Fail(Format("%s is not a pinned model", model.id));
  const fs::path from = fs::path(PNLLM_TINY_TESTDATA) / model.snapshot;
  const fs::path to = SnapshotFolder(models_dir, **row);
  std::error_code ec;
  fs::create_directories(to, ec);
  if (!ec)
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(Format("placing %s at %s: %s", from.string(), to.string(), ec.message()));
  return to;
}

fs::path PnLlmProgram() { return PNLLM_TINY_PROGRAM; }

}  // namespace pellinor::pnllm::testing
