// SummaryService: the one summary run of the window program. It refuses or
// claims the run, makes the model present, generates over one prompt or the
// parts of a long meeting (reusing cached parts), cleans the model's output,
// writes it into the note's AI block, asks the model for a note name and
// project folders to offer, and reports every step through one run record
// that the page re-reads on "summary:state". The page knows its
// methods under the share's name. It reaches pn-llm through the Llm port, the
// open vault through VaultAccess, the editor's marks through NoteGuards, the
// projects to file into through ProjectFolders, what the meeting recorded
// through MeetingActivity and MeetingRecords, and model downloads through the
// ModelService.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "llm/llm.h"
#include "services/meeting/meeting_activity.h"
#include "services/meeting/meeting_records.h"
#include "services/meeting/summary_gate.h"
#include "services/summaries/model_service.h"
#include "services/summaries/summary_input.h"
#include "services/vault/note_guards.h"
#include "services/vault/project_folders.h"
#include "services/vault/vault_core.h"
#include "stats/stats.h"
#include "summary/summary.h"

namespace pellinor::services {

// Every generation of a run stops at this many tokens.
inline constexpr int64_t kSummaryWriteMax = 4000;

// A project folder offered for the note, copied from the project list.
struct SummarySuggestion {
  std::string folder;
  std::string name;
};
void to_json(Json& j, const SummarySuggestion& s);

struct SummaryRun {
  std::string phase;  // "" before the first run
  std::string note, note_title;
  int64_t prompt_tokens = 0, slides = 0, transcripts = 0;
  std::string model;
  int64_t part = 0, parts = 0;
  int64_t read_done = 0, read_total = 0, written = 0, write_max = 0;
  int64_t got_bytes = 0, total_bytes = 0;
  int64_t started_ms = 0;
  int64_t began_ms = 0;  // not sent to the page
  std::string text;
  bool inserted = false;
  std::string insert_error;
  bool replace_edited = false;  // not sent to the page
  bool truncated = false;
  std::vector<SummarySuggestion> suggestions;
  std::string suggested_name;
  bool classifying = false;
  std::string error;
  bool unavailable = false;

  // From "starting" to "filing", and while the filing suggestion is worked out.
  bool Busy() const;
};
void to_json(Json& j, const SummaryRun& r);

class SummaryService final : public SummaryGate {
 public:
  // What a run needs of pn-llm; Of() fills it from the client.
  struct Llm {
    std::function<Result<llm::Machine>(const Context&)> probe;
    std::function<Result<llm::Model>(const Context&, const std::string& model,
                                     std::function<void(const llm::Progress&)>)>
        ensure;
    std::function<Result<llm::Generation>(const Context&, const llm::Request&,
                                          std::function<void(const llm::Event&)>)>
        generate;
    static Llm Of(const llm::Helper& helper);
  };

  struct Deps {
    std::shared_ptr<VaultAccess> vault;
    std::shared_ptr<NoteGuards> guards;  // the summary is saved like the editor's saves
    std::shared_ptr<ProjectFolders> folders;  // the folders a new note is offered
    std::shared_ptr<SummaryInputs> inputs;
    std::function<Result<Llm>()> locate;          // empty: llm::Locate
    std::shared_ptr<const MeetingActivity> activity;  // null: never recording
    // The note's pending slide text and its links section; null: neither.
    std::shared_ptr<MeetingRecords> records;
    // The shared fetch of a model; null: the client's ensure.
    std::shared_ptr<ModelService> models;
    std::function<std::string()> chosen_model;  // empty: the summaryModel setting
    std::function<bool()> merge_parts;          // empty: the devMergeParts setting
    std::function<bool()> keep_prompts;         // empty: the devKeepPrompts setting
    std::function<void(const std::string& kind, const std::map<std::string, stats::Value>&)>
        record_stat;                     // empty: RecordStat
    std::shared_ptr<const Clock> clock;  // null: the real clock
    std::function<void()> on_summary;
    // Runs between reading the note and saving it with its summary (a seam
    // for tests of a write that lands in between).
    std::function<void(const std::string& note)> before_save;
  };

  explicit SummaryService(Deps deps);
  // Cancels a running summary and waits for its task.
  ~SummaryService();
  SummaryService(const SummaryService&) = delete;
  SummaryService& operator=(const SummaryService&) = delete;

  // --- Bound (under the share's name) ---
  Result<> Summarize(std::string note, bool replace_edited);
  void CancelSummary();
  Result<> InsertSummary(std::string note);
  SummaryRun SummaryState();
  void DismissSummary();
  bool SummaryIsRunning();

  // --- For the entry point and other services ---
  bool Busy() override;
  void SetOnSummary(std::function<void()> fn);
  // Cancels the run and waits for its task; later Summarize calls are refused.
  void Shutdown();

  // The model's output cleaned, and the last generation; also used headless.
  struct Generated {
    std::string text;
    llm::Generation last;
  };
  Result<Generated> GenerateSummary(const Context& ctx, const Llm& client, const std::string& model,
                                    const std::string& note, const summary::SummaryInput& input,
                                    bool merge, std::optional<double> temperature,
                                    const std::function<void(const llm::Event&)>& on_event);

 private:
  void RunSummary(Context ctx, Llm client, std::string model, std::string note,
                  summary::SummaryInput input);
  void FailSummary(const std::string& note, const Error& err);
  void RecordSummary(const std::string& outcome);
  Result<> WriteSummary(const std::string& note, const std::string& text, int64_t slides,
                        int64_t transcripts, const std::string& model, bool replace_edited);
  void KeepPrompt(const std::string& note, const std::string& kind, const std::string& prompt);
  // Asks the model for a note name and project folders for a note at the
  // vault root and stores what is usable in the run (summary_naming.cpp).
  void Classify(const Context& ctx, const Llm& client, const std::string& model,
                const std::string& note, const std::string& summary);
  // Applies fn under the lock when the run still belongs to note (any phase
  // when phases is empty); stamps StartedMs when the phase changed. Then
  // notifies. False when the run was not this note's.
  bool Set(const std::string& note, const std::vector<std::string>& phases,
           const std::function<void(SummaryRun&)>& fn);
  void Notify();
  int64_t NowMs() const;
  std::string ChosenModel(const llm::Machine& machine);

  const Deps deps_;
  const std::shared_ptr<const Clock> clock_;

  // mu_ guards every field below; never held while calling pn-llm, the vault,
  // the settings, the log or a callback.
  std::mutex mu_;
  SummaryRun run_;
  Context cancel_ = Context::Background();  // the running summary's context
  bool claimed_ = false;                    // a Summarize between its busy test and its claim
  bool shut_down_ = false;
  std::function<void()> on_summary_;

  TaskGroup tasks_;  // declared last: its tasks use the fields above
};

}  // namespace pellinor::services
