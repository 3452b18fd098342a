// SummaryModelService: what the summary-model dialog shows and does: the rated
// models pn-llm can run here, downloading one (through the model service's
// one-at-a-time download when there is one), checking and choosing an
// installed one (stored as the summaryModel setting, empty while the user
// follows the recommendation), and removing one that is not in use. Depends on
// base, config, llm, the summary model choice and the model service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "llm/llm.h"
#include "services/meeting/summary_gate.h"
#include "services/summaries/model_service.h"
#include "services/summaries/summary_model.h"

namespace pellinor::services {

// The one download or check under way, or the last one that failed.
struct SwitchProgress {
  std::string model;
  std::string phase;  // "", "downloading", "verifying", "failed"
  int64_t bytes = 0;
  int64_t total_bytes = 0;
  std::string error;  // left out of JSON when empty
};
void to_json(Json& j, const SwitchProgress& p);

struct SummaryModelState {
  std::vector<SummaryModelOption> options;
  std::string current;  // the effective model
  bool busy = false;    // a summary is being written
  SwitchProgress switching;
  bool unavailable = false;
  std::string error;  // left out of JSON when empty
};
void to_json(Json& j, const SummaryModelState& s);

class SummaryModelService {
 public:
  struct Deps {
    std::function<Result<llm::Helper>()> locate;  // empty: llm::Locate
    std::shared_ptr<SummaryGate> summary;         // null: never busy
    std::shared_ptr<ModelService> models;         // null: pn-llm's ensure directly
    // Free bytes of the file system holding a folder; empty: statvfs.
    std::function<Result<int64_t>(const std::string& folder)> free_space;
  };

  explicit SummaryModelService(Deps deps);
  SummaryModelService(const SummaryModelService&) = delete;
  SummaryModelService& operator=(const SummaryModelService&) = delete;

  // --- Bound ---
  // Never fails: a machine or build that cannot run a model says so in
  // "unavailable" and "error".
  SummaryModelState SummaryModelStateOf();
  SwitchProgress SwitchProgressOf();
  // Each returns the dialog's new state, or why nothing was changed (the page
  // then reads the state again). Download and Choose return only once the
  // download or the check has ended; the page polls SwitchProgressOf meanwhile.
  Result<SummaryModelState> DownloadSummaryModel(std::string id);
  // Stops waiting for the download at once; a download of the model that
  // writes the summaries goes on in the background.
  void CancelSummaryModelDownload();
  Result<SummaryModelState> ChooseSummaryModel(std::string id);
  Result<SummaryModelState> RemoveSummaryModel(std::string id);

 private:
  struct Candidate {
    llm::Helper helper;
    llm::Machine probe;
    llm::Candidate candidate;
  };
  Result<Candidate> CandidateOf(const std::string& id);
  // Claims the one download or check; refused while another runs.
  Result<> Begin(const std::string& id, const std::string& phase);
  // Refuses when the folder's file system has less than needed bytes free.
  Result<> RoomFor(const std::string& folder, int64_t needed);
  void SetProgress(const std::function<void(SwitchProgress&)>& fn);
  void MarkFailed(const std::string& id, const Error& err);
  Result<llm::Helper> Locate();
  bool SummaryBusy();

  const Deps deps_;

  // mu_ guards the two fields below; never held while calling pn-llm, the
  // model service, the settings or the log.
  std::mutex mu_;
  SwitchProgress progress_;
  std::optional<Context> download_;  // the running download's, to cancel it
};

}  // namespace pellinor::services
