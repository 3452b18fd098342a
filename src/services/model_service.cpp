/*
 * Fetches the language model on background tasks, so that callers asking for the same model share
 * one download and its result. EnsureLanguage starts or joins a flight, whose task runs
 * RunLanguageFetch and sends progress to the shared state and the callers. StartPrefetch uses the
 * same path and adds retries with pauses. One mutex guards the state, the current flight and the
 * stop flag, and the caller's hooks run outside it. Shutdown refuses new tasks, cancels the
 * running ones, then joins them.
 */
#include "services/model_service.h"

#include <condition_variable>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "services/stats_service.h"
#include "services/summary_model.h"

namespace pellinor::services {
namespace {

std::string HumanModelError(const std::optional<Error>& err) {
  if (!err) return "";
  auto rec = llm::AsError(*err);
  const std::string code = rec ? rec->code : "";
  if (code == "download_failed") return "Download failed. Will retry.";
  if (code == "unavailable") return "Not available in this build.";
  return "Download failed: " + err->text();
}

}  // namespace

// One fetch in flight: its model, its waiters and, once done, its result.
struct ModelService::Flight {
  // The name as asked for, possibly empty, not the one RunLanguageFetch settles on. Joining
  // compares this string, so calls for "" and "m" don't share a flight even if both would fetch
  // "m".
  std::string model;
  std::vector<std::function<void(const llm::Progress&)>> waiters;  // guarded by mu_
  bool done = false;                                               // guarded by mu_
  Fetched result;                                                  // guarded by mu_
  std::condition_variable_any cv;
};

void to_json(Json& j, const ModelStatus& s) {
  j = Json{{"phase", s.phase},
           {"fraction", s.fraction},
           {"gotBytes", s.got_bytes},
           {"totalBytes", s.total_bytes},
           {"error", s.error}};
}

bool ModelState::Downloading() const {
  auto busy = [](const ModelStatus& s) {
    return s.phase == "downloading" || s.phase == "checking";
  };
  return busy(speech) || busy(language);
}

void to_json(Json& j, const ModelState& s) {
  j = Json{{"speech", s.speech}, {"language", s.language}};
}

ModelService::ModelService(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : Clock::Real()),
      life_(Context::WithCancel(Context::Background())) {}

ModelService::~ModelService() { Shutdown(); }

void ModelService::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    for (const auto& p : prefetches_) p.Cancel();
  }
  life_.Cancel();
  // Joined without the lock, because tasks that are ending still take mu_ to store their result.
  tasks_.JoinAll();
}

ModelState ModelService::ModelStateOf() {
  std::lock_guard lock(mu_);
  return state_;
}

// fn runs under mu_ and must not call anything that locks it; on_state runs after the release and
// can read ModelStateOf.
void ModelService::SetLanguage(const std::function<void(ModelStatus&)>& fn) {
  {
    std::lock_guard lock(mu_);
    fn(state_.language);
  }
  if (deps_.on_state) deps_.on_state();
}

void ModelService::Record(const std::map<std::string, stats::Value>& fields) {
  if (deps_.record_stat)
    deps_.record_stat("model.download", fields);
  else
    RecordStat("model.download", fields);
}

std::string ModelService::Chosen() {
  if (deps_.chosen_model) return deps_.chosen_model();
  auto loaded = config::Load();
  return loaded.error ? "" : loaded.settings.summary_model;
}

ModelService::Fetched ModelService::EnsureLanguage(
    const Context& ctx, const std::string& model,
    std::function<void(const llm::Progress&)> progress) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    // A fetch of another model is waited out: one download at a time.
    while (flight_ && flight_->model != model) {
      if (ctx.Done()) return {std::nullopt, ctx.Err()};
      flight_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Shutdown sets the flag under this same lock, so no fetch task can start once JoinAll is
    // under way. A caller that would have joined a running flight gets this error too.
    if (shut_down_) return {std::nullopt, Error("the model service has stopped")};
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      flight_->model = model;
      auto f = flight_;
      tasks_.Start([this, f] {
        auto report = [this, f](const llm::Progress& p) {
          std::vector<std::function<void(const llm::Progress&)>> waiters;
          {
            std::lock_guard lock(mu_);
            state_.language.phase = "downloading";
            state_.language.got_bytes = p.bytes;
            state_.language.total_bytes = p.total_bytes;
            // An unknown total leaves the fraction as it was and avoids dividing by zero; 5 of 10
            // bytes gives 0.5.
            if (p.total_bytes > 0)
              state_.language.fraction = double(p.bytes) / double(p.total_bytes);
            // Copied so that the callbacks run unlocked and new callers can still join. A caller
            // that gave up stays in the list, so whatever its callback captures has to live until
            // the fetch ends.
            waiters = f->waiters;
          }
          if (deps_.on_state) deps_.on_state();
          for (auto& w : waiters) w(p);
        };
        Fetched r = deps_.fetch ? deps_.fetch(life_, f->model, report)
                                : RunLanguageFetch(life_, f->model, report);
        {
          std::lock_guard lock(mu_);
          f->result = std::move(r);
          f->done = true;
          f->waiters.clear();
          // Cleared in the same locked step as done, so a later call starts a new fetch instead of
          // picking up an old result.
          if (flight_ == f) flight_ = nullptr;
        }
        f->cv.notify_all();
      });
    }
    flight = flight_;
    if (progress) flight->waiters.push_back(std::move(progress));
  }
  // The caller's context is checked in short steps: the flight's signal does
  // not know about it.
  std::unique_lock lock(mu_);
  // done is looked at before the context, so a finished result wins over a cancelled caller.
  // Giving up here leaves the fetch running for the others.
  while (!flight->done) {
    if (ctx.Done()) return {std::nullopt, ctx.Err()};
    flight->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return flight->result;
}

ModelService::Fetched ModelService::RunLanguageFetch(
    const Context& ctx, const std::string& wanted,
    const std::function<void(const llm::Progress&)>& report) {
  auto helper = deps_.locate_llm ? deps_.locate_llm() : llm::Locate();
  if (!helper) {
    SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "unavailable"}; });
    return {std::nullopt, helper.error()};
  }
  SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "checking"}; });
  auto machine = helper->Probe(ctx);
  std::string model = wanted;
  if (model.empty() && machine) model = EffectiveModel(*machine, Chosen());
  if (!machine || model.empty()) {
    SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "unavailable"}; });
    // No error goes back here, so PrefetchLanguage stops instead of retrying.
    return {*helper, std::nullopt};
  }
  Context limited = Context::WithTimeout(ctx, std::chrono::minutes(90));
  const auto start = clock_->Now();
  auto seconds = [&] { return std::chrono::duration<double>(clock_->Now() - start).count(); };
  auto got = helper->Ensure(limited, model, report);
  limited.Cancel();
  if (!got) {
    Error err = got.error();
    SetLanguage(
        [&](ModelStatus& s) { s = ModelStatus{.phase = "failed", .error = HumanModelError(err)}; });
    DiagLog("models: language prefetch failed: %v", err.text());
    auto rec = llm::AsError(err);
    Record({{"model", std::string(CutUtf8(model, 80))},
            {"outcome", std::string("failed")},
            {"seconds", seconds()},
            {"code", std::string(CutUtf8(rec ? rec->code : "", 80))}});
    return {*helper, err};
  }
  // Read before the ready status replaces the whole struct. The total comes from progress reports;
  // unless it is above zero, the log says already on disk and no stat is recorded.
  int64_t bytes;
  {
    std::lock_guard lock(mu_);
    bytes = state_.language.total_bytes;
  }
  SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "ready", .fraction = 1}; });
  DiagLog("models: language model %s ready in %.0fs (%s)", model, seconds(),
          bytes < 1 ? "already on disk" : "downloaded");
  if (bytes > 0)
    Record({{"model", std::string(CutUtf8(model, 80))},
            {"outcome", std::string("ok")},
            {"seconds", seconds()},
            {"bytes", bytes}});
  return {*helper, std::nullopt};
}

void ModelService::StartPrefetch(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  // Its own child, so that shutdown also ends a pause between attempts.
  Context child = Context::WithCancel(ctx);
  prefetches_.push_back(child);
  // The prefetch task blocks in EnsureLanguage while a second task does the fetch, so tasks_ has
  // to run both at once.
  tasks_.Start([this, child] { PrefetchLanguage(child); });
}

void ModelService::PrefetchLanguage(Context ctx) {
  for (size_t i = 0;; ++i) {
    auto r = EnsureLanguage(ctx, "", nullptr);
    // ctx is not a child of life_, so either one can end the retries.
    if (!r.error || ctx.Done() || life_.Done()) return;
    if (auto rec = llm::AsError(*r.error); rec && rec->code == "unavailable") return;
    // With pauses of 60, 300 and 900 s, i reaches 3 on the fourth failure, so no pause follows the
    // last attempt.
    if (i == std::size(kPauses)) {
      DiagLog("models: language prefetch gave up after %d attempts: %v", i + 1, r.error->text());
      SetLanguage([](ModelStatus& s) {
        // Another caller's fetch may have moved the state on since, so only a failed phase gets
        // the new text.
        if (s.phase == "failed")
          s.error = "Download failed. It will try again when it is next needed.";
      });
      return;
    }
    // A wait hook returns true to go on; WaitFor is negated to match, so true from it ends the
    // loop.
    const bool waited = deps_.wait ? deps_.wait(ctx, kPauses[i]) : !ctx.WaitFor(kPauses[i]);
    if (!waited) return;
  }
}

}  // namespace pellinor::services
