#include "services/summaries/model_service.h"

#include <condition_variable>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "helper/helper.h"
#include "services/diagnostics/stats_service.h"
#include "services/summaries/summary_model.h"

namespace pellinor::services {
namespace {

constexpr auto kSpeechLimit = std::chrono::minutes(30);
constexpr auto kLanguageLimit = std::chrono::minutes(90);
constexpr const char* kGaveUp = "Download failed. It will try again when it is next needed.";

// The code of a helper's error; the speech and the language client make the
// same record, so one reader serves both.
std::string HelperCode(const Error& err) {
  auto rec = helper::RecordOf(err);
  return rec ? rec->code : "";
}

std::string HumanModelError(const std::optional<Error>& err) {
  if (!err) return "";
  const std::string code = HelperCode(*err);
  if (code == "download_failed" || code == "model_download_failed")
    return "Download failed. Will retry.";
  if (code == "unavailable") return "Not available in this build.";
  return "Download failed: " + err->text();
}

std::map<std::string, stats::Value> DownloadFailed(const std::string& model, double seconds,
                                                   const Error& err) {
  std::map<std::string, stats::Value> fields = {
      {"model", std::string(CutUtf8(model, 80))},
      {"outcome", std::string("failed")},
      {"seconds", seconds},
      {"code", std::string(CutUtf8(HelperCode(err), 80))}};
  if (int status = stats::HttpStatusIn(err.text()); status != 0) fields["http"] = int64_t{status};
  return fields;
}

}  // namespace

// One fetch in flight: what it was asked for, what it turned out to fetch,
// its waiters and, once done, its result. Fields marked are guarded by mu_.
struct ModelService::Flight {
  std::string model;                    // as asked; "" for the model that writes the summaries
  Context ctx = Context::Background();  // the fetch's own: shutdown, or nobody waiting
  std::string resolved;                 // guarded: the model being fetched, once known
  bool decided = false;                 // guarded: resolved and shown are known
  bool shown = false;                   // guarded: it is the summaries' model, shown in the state
  bool moving = false;                  // guarded: download progress has arrived
  int waiting = 0;                      // guarded: callers still waiting for the result
  std::vector<std::function<void(const llm::Progress&)>> waiters;  // guarded
  bool done = false;                                               // guarded
  Fetched result;                                                  // guarded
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
  tasks_.JoinAll();
}

int ModelService::WaitingCallers() {
  std::lock_guard lock(mu_);
  return waiting_callers_;
}

ModelState ModelService::ModelStateOf() {
  std::lock_guard lock(mu_);
  return state_;
}

void ModelService::SetLanguage(const std::function<void(ModelStatus&)>& fn) {
  {
    std::lock_guard lock(mu_);
    fn(state_.language);
  }
  if (deps_.on_state) deps_.on_state();
}

void ModelService::SetSpeech(const std::function<void(ModelStatus&)>& fn) {
  {
    std::lock_guard lock(mu_);
    fn(state_.speech);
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

std::shared_ptr<ModelService::Flight> ModelService::StartFlight(const std::string& model) {
  auto f = std::make_shared<Flight>();
  f->model = model;
  f->ctx = Context::WithCancel(life_);
  if (deps_.fetch) {
    // A scripted fetch resolves nothing: it fetches what it was asked for.
    f->resolved = model;
    f->decided = true;
    f->shown = model.empty();
  }
  tasks_.Start([this, f] {
    auto report = [this, f](const llm::Progress& p) {
      std::vector<std::function<void(const llm::Progress&)>> waiters;
      bool shown;
      {
        std::lock_guard lock(mu_);
        f->moving = true;
        shown = f->shown;
        if (shown) {
          state_.language.phase = "downloading";
          state_.language.got_bytes = p.bytes;
          state_.language.total_bytes = p.total_bytes;
          if (p.total_bytes > 0) state_.language.fraction = double(p.bytes) / double(p.total_bytes);
        }
        waiters = f->waiters;
      }
      if (shown && deps_.on_state) deps_.on_state();
      for (auto& w : waiters) w(p);
    };
    Fetched r = deps_.fetch ? deps_.fetch(f->ctx, f->model, report) : RunLanguageFetch(*f, report);
    {
      std::lock_guard lock(mu_);
      f->result = std::move(r);
      f->done = true;
      f->waiters.clear();
      if (flight_ == f) flight_ = nullptr;
    }
    f->ctx.Cancel();
    f->cv.notify_all();
  });
  return f;
}

void ModelService::StopIfUnwanted(Flight& f) {
  // The summaries' model is kept coming for the prefetch and the next run;
  // any other download nobody waits for is stopped.
  if (f.waiting == 0 && f.decided && !f.shown && !f.done) f.ctx.Cancel();
}

ModelService::Fetched ModelService::EnsureLanguage(
    const Context& ctx, const std::string& model,
    std::function<void(const llm::Progress&)> progress, WhileOther other) {
  auto joins = [&](const Flight& f) {
    // A fetch being stopped (nobody wanted it) would hand over its
    // cancellation: it is waited out and a fresh one started.
    if (f.ctx.Done()) return false;
    if (f.model == model) return true;
    if (!f.decided) return false;
    return model.empty() ? f.shown : f.resolved == model;
  };
  std::unique_lock lock(mu_);
  // Counted from its first wait until it returns, still under the lock.
  struct Counted {
    int& n;
    bool on = false;
    void Wait() {
      if (!on) ++n;
      on = true;
    }
    ~Counted() {
      if (on) --n;
    }
  } counted{waiting_callers_};
  std::shared_ptr<Flight> flight;
  // The flight's signal does not know about ctx, so both are checked in
  // short steps.
  while (true) {
    if (shut_down_) return {std::nullopt, Error("the model service has stopped")};
    if (!flight_) {
      flight_ = StartFlight(model);
      flight = flight_;
      break;
    }
    if (joins(*flight_)) {
      flight = flight_;
      break;
    }
    // One download at a time: another model's is waited out or refused.
    if (other == WhileOther::kRefuse && flight_->decided && flight_->moving &&
        !flight_->ctx.Done()) {
      Fetched refused;
      refused.refused = true;
      refused.error =
          Error(Format("%s is being downloaded right now; try again when it has finished",
                       ModelLabel(flight_->resolved)));
      return refused;
    }
    if (ctx.Done()) return {std::nullopt, ctx.Err()};
    counted.Wait();
    flight_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  counted.Wait();
  ++flight->waiting;
  if (progress) flight->waiters.push_back(std::move(progress));
  while (!flight->done) {
    if (ctx.Done()) {
      // Its callback stays until the fetch ends, as the others' do.
      --flight->waiting;
      StopIfUnwanted(*flight);
      return {std::nullopt, ctx.Err()};
    }
    flight->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  --flight->waiting;
  return flight->result;
}

ModelService::Fetched ModelService::RunLanguageFetch(
    Flight& f, const std::function<void(const llm::Progress&)>& report) {
  const Context& ctx = f.ctx;
  const std::string& wanted = f.model;
  auto decide = [&](const std::string& model, bool shown) {
    std::lock_guard lock(mu_);
    f.resolved = model;
    f.shown = shown;
    f.decided = true;
    StopIfUnwanted(f);
  };
  auto helper = deps_.locate_llm ? deps_.locate_llm() : llm::Locate();
  if (!helper) {
    SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "unavailable"}; });
    decide(wanted, wanted.empty());
    return {std::nullopt, helper.error()};
  }
  if (wanted.empty()) SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "checking"}; });
  auto machine = helper->Probe(ctx);
  const std::string effective = machine ? EffectiveModel(*machine, Chosen()) : "";
  if (wanted.empty() && effective.empty()) {
    // The probe failed or nothing fits: the callers judge the machine.
    SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "unavailable"}; });
    decide("", true);
    return {*helper, std::nullopt};
  }
  // A named model is fetched even when the probe failed; it is shown only
  // when it is the one that writes the summaries.
  const std::string model = wanted.empty() ? effective : wanted;
  const bool shown = model == effective;
  decide(model, shown);
  if (!wanted.empty() && shown)
    SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "checking"}; });

  Context limited = Context::WithTimeout(ctx, kLanguageLimit);
  const auto start = clock_->Now();
  auto seconds = [&] { return std::chrono::duration<double>(clock_->Now() - start).count(); };
  int64_t moved = 0;  // the total of the last progress report
  auto got = helper->Ensure(limited, model, [&](const llm::Progress& p) {
    moved = p.total_bytes;
    report(p);
  });
  limited.Cancel();
  if (!got) {
    Error err = got.error();
    if (ctx.Done()) {
      // Stopped at shutdown or because nobody wanted it any more: no failure
      // to show or count.
      DiagLog("models: download of %s stopped: %v", model, err.text());
      return {*helper, err};
    }
    if (shown)
      SetLanguage([&](ModelStatus& s) {
        s = ModelStatus{.phase = "failed", .error = HumanModelError(err)};
      });
    DiagLog("models: language prefetch failed: %v", err.text());
    Record(DownloadFailed(model, seconds(), err));
    return {*helper, err};
  }
  if (shown) SetLanguage([](ModelStatus& s) { s = ModelStatus{.phase = "ready", .fraction = 1}; });
  DiagLog("models: language model %s ready in %.0fs (%s)", model, seconds(),
          moved < 1 ? "already on disk" : "downloaded");
  if (moved > 0)
    Record({{"model", std::string(CutUtf8(model, 80))},
            {"outcome", std::string("ok")},
            {"seconds", seconds()},
            {"bytes", moved}});
  return {*helper, std::nullopt};
}

void ModelService::StartPrefetch(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  // Its own child, so that shutdown also ends a pause between attempts.
  Context child = Context::WithCancel(ctx);
  prefetches_.push_back(child);
  tasks_.Start([this, child] { PrefetchSpeech(child); });
  tasks_.Start([this, child] { PrefetchLanguage(child); });
}

bool ModelService::Pause(const Context& ctx, size_t i) {
  return deps_.wait ? deps_.wait(ctx, kPauses[i]) : !ctx.WaitFor(kPauses[i]);
}

void ModelService::PrefetchLanguage(Context ctx) {
  for (size_t i = 0;; ++i) {
    auto r = EnsureLanguage(ctx, "", nullptr);
    if (!r.error || ctx.Done() || life_.Done()) return;
    if (HelperCode(*r.error) == "unavailable") return;
    if (i == std::size(kPauses)) {
      DiagLog("models: language prefetch gave up after %d attempts: %v", i + 1, r.error->text());
      SetLanguage([](ModelStatus& s) {
        if (s.phase == "failed") s.error = kGaveUp;
      });
      return;
    }
    if (!Pause(ctx, i)) return;
  }
}

void ModelService::PrefetchSpeech(Context ctx) {
  for (size_t i = 0;; ++i) {
    auto r = EnsureSpeechOnce(ctx);
    if (r || ctx.Done() || life_.Done()) return;
    if (HelperCode(r.error()) == "unavailable") {
      SetSpeech([](ModelStatus& s) { s = ModelStatus{.phase = "unavailable"}; });
      return;
    }
    if (i == std::size(kPauses)) {
      DiagLog("models: speech prefetch gave up after %d attempts: %v", i + 1, r.error().text());
      SetSpeech([](ModelStatus& s) {
        if (s.phase == "failed") s.error = kGaveUp;
      });
      return;
    }
    if (!Pause(ctx, i)) return;
  }
}

Result<> ModelService::EnsureSpeechOnce(const Context& ctx) {
  auto pn_audio = deps_.locate_audio ? deps_.locate_audio() : audio::Locate();
  if (!pn_audio)
    return Fail(helper::MakeError("pn-audio", helper::ErrorText::kCodeOnly,
                                  {"unavailable", pn_audio.error().text(), ""}));
  SetSpeech([](ModelStatus& s) { s = ModelStatus{.phase = "checking"}; });
  const auto start = clock_->Now();
  auto seconds = [&] { return std::chrono::duration<double>(clock_->Now() - start).count(); };
  Context limited = Context::WithTimeout(ctx, kSpeechLimit);
  auto got = pn_audio->Ensure(limited, [this](const audio::ModelProgress& p) {
    // The recogniser is most of the bytes; the models after it share the rest.
    const double fraction = p.model == "asr" ? 0.95 * p.fraction : 0.95 + 0.05 * p.fraction;
    SetSpeech([&](ModelStatus& s) {
      s.phase = "downloading";
      s.fraction = fraction;
    });
  });
  limited.Cancel();
  if (!got) {
    if (ctx.Done()) return Fail(got.error());
    const Error& err = got.error();
    SetSpeech(
        [&](ModelStatus& s) { s = ModelStatus{.phase = "failed", .error = HumanModelError(err)}; });
    DiagLog("models: speech prefetch failed: %v", err.text());
    Record(DownloadFailed("speech", seconds(), err));
    return Fail(err);
  }
  SetSpeech([](ModelStatus& s) { s = ModelStatus{.phase = "ready", .fraction = 1}; });
  const double mb = double(got->bytes) / 1e6;
  if (got->already_complete) {
    DiagLog("models: speech already on disk, %.0f MB", mb);
  } else {
    DiagLog("models: speech ready, %.0f MB in %.0fs", mb, seconds());
    Record({{"model", std::string("speech")},
            {"outcome", std::string("ok")},
            {"seconds", seconds()},
            {"bytes", got->bytes}});
  }
  return {};
}

}  // namespace pellinor::services
