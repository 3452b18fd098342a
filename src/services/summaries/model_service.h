// ModelService: keeps the speech model (pn-audio) and the summary language
// model (pn-llm) on disk and tells the page how far each download has come.
// Every caller that needs a language model shares one pn-llm download at a
// time (single flight): joiners get the same progress and result, a caller
// that gives up stops waiting while the download of the summaries' model goes
// on, and the background prefetch retries a failed download after 60, 300 and
// 900 s. Depends on base, config, audio, llm, stats and the summary model choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "llm/llm.h"
#include "stats/stats.h"

namespace pellinor::services {

struct ModelStatus {
  std::string phase;  // "", "checking", "downloading", "ready", "failed", "unavailable"
  double fraction = 0;
  int64_t got_bytes = 0;
  int64_t total_bytes = 0;
  std::string error;
};
void to_json(Json& j, const ModelStatus& s);

struct ModelState {
  ModelStatus speech;
  ModelStatus language;
  bool Downloading() const;
};
void to_json(Json& j, const ModelState& s);

class ModelService {
 public:
  struct Fetched {
    std::optional<llm::Helper> helper;
    std::optional<Error> error;
    // Refused because another model was downloading (WhileOther::kRefuse).
    bool refused = false;
  };
  // What a caller does while another model's download is under way.
  enum class WhileOther { kWait, kRefuse };
  // One fetch of a model ("" for the effective one) under ctx, reporting
  // progress through report.
  using Fetch = std::function<Fetched(const Context& ctx, const std::string& model,
                                      const std::function<void(const llm::Progress&)>& report)>;

  struct Deps {
    std::function<Result<llm::Helper>()> locate_llm;      // empty: llm::Locate
    std::function<Result<audio::Helper>()> locate_audio;  // empty: audio::Locate
    std::function<std::string()> chosen_model;            // empty: the summaryModel setting
    std::function<void(const std::string& kind, const std::map<std::string, stats::Value>&)>
        record_stat;  // empty: RecordStat
    // Waits d or until ctx ends; false when it ended. Empty: ctx.WaitFor.
    std::function<bool(const Context& ctx, std::chrono::seconds d)> wait;
    std::shared_ptr<const Clock> clock;  // null: the real clock
    std::function<void()> on_state;
    Fetch fetch;  // empty: the pn-llm fetch below
  };

  explicit ModelService(Deps deps);
  ~ModelService();
  ModelService(const ModelService&) = delete;
  ModelService& operator=(const ModelService&) = delete;

  // --- Bound ---
  ModelState ModelStateOf();

  // --- For the entry point and other services ---
  // Returns once the model ("" for the effective one) is on disk or the fetch
  // ended. A caller joins the fetch in flight when it is for the same model
  // (a fetch of "" counts as the model it resolved to); a download of another
  // model is waited out first, or with kRefuse refused once it is moving
  // ("<label> is being downloaded right now; ..."). When ctx ends first, its
  // error comes back; the fetch goes on while it is for the model that writes
  // the summaries or someone else still waits for it, and is stopped otherwise.
  // Only a fetch of the summaries' model changes the language status.
  Fetched EnsureLanguage(const Context& ctx, const std::string& model,
                         std::function<void(const llm::Progress&)> progress,
                         WhileOther other = WhileOther::kWait);
  // Callers of EnsureLanguage waiting right now: joined to a fetch, or waiting
  // for another model's to end. Tests wait on it to order their threads.
  int WaitingCallers();
  // The background fetches of the speech and the language model, each with
  // its retries; returns at once.
  void StartPrefetch(const Context& ctx);
  // Cancels the shared download (so no pn-llm is left behind) and the
  // prefetch, and waits for them.
  void Shutdown();

  // The retry pauses of the prefetch.
  static constexpr std::chrono::seconds kPauses[] = {
      std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(900)};

 private:
  struct Flight;
  std::shared_ptr<Flight> StartFlight(const std::string& model);  // under mu_
  Fetched RunLanguageFetch(Flight& flight, const std::function<void(const llm::Progress&)>& report);
  void StopIfUnwanted(Flight& flight);  // under mu_
  void PrefetchLanguage(Context ctx);
  void PrefetchSpeech(Context ctx);
  Result<> EnsureSpeechOnce(const Context& ctx);
  // Waits pause i of the prefetch; false when ctx ended first.
  bool Pause(const Context& ctx, size_t i);
  void SetLanguage(const std::function<void(ModelStatus&)>& fn);
  void SetSpeech(const std::function<void(ModelStatus&)>& fn);
  void Record(const std::map<std::string, stats::Value>& fields);
  std::string Chosen();

  const Deps deps_;
  const std::shared_ptr<const Clock> clock_;
  const Context life_;  // cancelled at shutdown; the fetches run under it

  // mu_ guards the fields below; never held while calling pn-llm, the
  // settings, the log or a callback.
  std::mutex mu_;
  ModelState state_;
  std::shared_ptr<Flight> flight_;  // null when no fetch runs
  bool shut_down_ = false;
  int waiting_callers_ = 0;
  std::vector<Context> prefetches_;  // cancelled at shutdown

  TaskGroup tasks_;  // declared last: its tasks use the fields above
};

}  // namespace pellinor::services
