/*
 * Lists, downloads, switches and removes summary models by driving the pn-llm helper. Each action
 * works from a fresh probe and makes its checks first. A download or a choice then claims the
 * single progress slot with Begin, runs the slow helper call without the lock, and clears the slot
 * or marks it failed before it returns. Removal only looks at the slot and never claims it. The
 * lock is held for short steps, so another thread can poll the progress or cancel while a download
 * runs.
 */
#include "services/summaries/summary_model_service.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "config/config.h"

namespace pellinor::services {
namespace {

constexpr double kGiB = double(int64_t{1} << 30);
// Room beyond the download itself: the partial files and the unpacking.
constexpr int64_t kSpareBytes = int64_t{2} << 30;
constexpr const char* kBusyText =
    "a summary is being written right now; try again when it has finished";

// The stored choice; a settings file that does not load counts as none.
std::string StoredChoice() {
  auto loaded = config::Load();
  return loaded.error ? "" : loaded.settings.summary_model;
}

// A models folder that does not exist yet is measured where it will be made.
Result<int64_t> FreeSpaceOf(const std::string& folder) {
  if (folder.empty()) return Fail("no folder to measure");
  std::filesystem::path p(folder);
  std::error_code ec;
  // With only /a present, /a/b/models is measured at /a. The root is its own parent, so the last
  // test ends the loop there; a bare relative name ends it by having no parent.
  while (!std::filesystem::exists(p, ec) && p.has_parent_path() && p != p.parent_path())
    p = p.parent_path();
  struct statvfs st;
  if (statvfs(p.c_str(), &st) != 0) return Fail(ErrnoError("statvfs", p.string(), errno));
  // Blocks open to ordinary users times the fragment size, widened before multiplying: 1,000,000
  // blocks of 4096 give 4,096,000,000 bytes.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace

void to_json(Json& j, const SwitchProgress& p) {
  j = Json{
      {"model", p.model}, {"phase", p.phase}, {"bytes", p.bytes}, {"totalBytes", p.total_bytes}};
  if (!p.error.empty()) j["error"] = p.error;
}

void to_json(Json& j, const SummaryModelState& s) {
  j = Json{{"options", s.options},
           {"current", s.current},
           {"busy", s.busy},
           {"switching", s.switching},
           {"unavailable", s.unavailable}};
  if (!s.error.empty()) j["error"] = s.error;
}

SummaryModelService::SummaryModelService(Deps deps) : deps_(std::move(deps)) {}

Result<llm::Helper> SummaryModelService::Locate() {
  return deps_.locate ? deps_.locate() : llm::Locate();
}

bool SummaryModelService::SummaryBusy() { return deps_.summary && deps_.summary->Busy(); }

SwitchProgress SummaryModelService::SwitchProgressOf() {
  std::lock_guard lock(mu_);
  return progress_;
}

// fn runs with mu_ held, and the mutex is not recursive, so fn must not call back into a method
// that locks it.
void SummaryModelService::SetProgress(const std::function<void(SwitchProgress&)>& fn) {
  std::lock_guard lock(mu_);
  fn(progress_);
}

SummaryModelState SummaryModelService::SummaryModelStateOf() {
  SummaryModelState st;
  // Read before the early returns, so a running or failed download is still reported when the
  // helper cannot be used.
  st.switching = SwitchProgressOf();
  auto pn = Locate();
  if (!pn) {
    st.unavailable = true;
    st.error = "This build cannot run a summary model.";
    return st;
  }
  auto probe = pn->Probe(Context::Background());
  if (!probe) {
    st.unavailable = true;
    st.error = "Could not ask this computer what it can run.";
    return st;
  }
  // Candidates that do not fit still count here: they are listed with a poor memory rating instead
  // of making the dialog unavailable.
  if (probe->recommended.empty() && probe->candidates.empty()) {
    st.unavailable = true;
    st.error = "This computer does not have enough memory to run a summary locally.";
    return st;
  }
  // The effective model comes first because the options mark it as current, and both use the same
  // probe.
  st.current = EffectiveModel(*probe, StoredChoice());
  st.busy = SummaryBusy();
  st.options = SummaryModelOptions(*probe, st.current);
  return st;
}

// Hands back the helper, the probe and the candidate together, so the caller's later checks rest
// on one reading. Whether the model fits or is installed is left to the caller.
Result<SummaryModelService::Candidate> SummaryModelService::CandidateOf(const std::string& id) {
  auto pn = Locate();
  if (!pn) return Fail("this build cannot run a summary model");
  auto probe = pn->Probe(Context::Background());
  if (!probe)
    return Fail(ErrorfW(probe.error(), "asking this computer what it can run: %w", probe.error()));
  for (const auto& c : probe->candidates)
    if (c.id == id) return Candidate{*pn, *probe, c};
  return Fail(Format("%q is not a model this version can run", id));
}

// The test and the claim share one lock, so two callers cannot both get the slot. A "failed" phase
// does not block: the new claim replaces it and clears its error and byte counts.
Result<> SummaryModelService::Begin(const std::string& id, const std::string& phase) {
  std::lock_guard lock(mu_);
  if (progress_.phase == "downloading" || progress_.phase == "verifying")
    return Fail(Format("%s is being %s right now", ModelLabel(progress_.model),
                       progress_.phase == "downloading" ? "downloaded" : "checked"));
  progress_ = SwitchProgress{.model = id, .phase = phase};
  return {};
}

Result<> SummaryModelService::RoomFor(const std::string& folder, int64_t needed) {
  auto free = deps_.free_space ? deps_.free_space(folder) : FreeSpaceOf(folder);
  if (!free) {
    DiagLog("summary model: could not measure free space in %s: %v", folder, free.error());
    // Free space that cannot be measured is logged and does not stop the download.
    return {};
  }
  if (*free < needed)
    return Fail(Format("not enough room: this needs about %.1f GB free and there is %.1f GB",
                       double(needed) / kGiB, double(*free) / kGiB));
  return {};
}

void SummaryModelService::MarkFailed(const std::string& id, const Error& err) {
  // The byte counts stay: they say how far it came.
  SetProgress([&](SwitchProgress& p) {
    p.model = id;
    p.phase = "failed";
    p.error = err.text();
  });
}

// The refusals before Begin leave the shown progress as it was. A model already installed returns
// the state at once, before the room is measured.
Result<SummaryModelState> SummaryModelService::DownloadSummaryModel(std::string id) {
  auto c = CandidateOf(id);
  if (!c) return Fail(c.error());
  const std::string label = ModelLabel(id);
  if (!c->candidate.fits)
    return Fail(Format("this computer does not have enough memory for %s", label));
  if (c->candidate.Installed()) return SummaryModelStateOf();
  // A 3 GiB model asks for 5 GiB free.
  if (auto room = RoomFor(c->probe.models_dir, c->candidate.approx_bytes + kSpareBytes); !room)
    return Fail(room.error());
  if (auto begun = Begin(id, "downloading"); !begun) return Fail(begun.error());

  // Cancelled by CancelSummaryModelDownload only.
  const Context ctx = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(mu_);
    // Gives the page a total before the first report arrives; later reports replace it.
    progress_.total_bytes = c->candidate.approx_bytes;
    // CancelSummaryModelDownload cancels through this copy, and ctx.Done() below sees it.
    download_ = ctx;
  }
  DiagLog("summary model: downloading %s", id);
  // A shared download keeps reporting after a cancel; only this download's
  // progress is shown.
  auto on_progress = [this, id](const llm::Progress& p) {
    SetProgress([&](SwitchProgress& s) {
      if (s.model != id || s.phase != "downloading") return;
      s.bytes = p.bytes;
      s.total_bytes = p.total_bytes;
    });
  };
  std::optional<Error> failed;
  bool refused = false;
  if (deps_.models) {
    // One language download at a time, whoever asks.
    auto got =
        deps_.models->EnsureLanguage(ctx, id, on_progress, ModelService::WhileOther::kRefuse);
    failed = got.error;
    refused = got.refused;
  } else if (auto got = c->helper.Ensure(ctx, id, on_progress); !got) {
    failed = got.error();
  }
  // Must be read before ctx.Cancel() below, which would make a finished download look cancelled.
  const bool cancelled = ctx.Done();
  {
    std::lock_guard lock(mu_);
    download_.reset();
  }
  ctx.Cancel();

  // Tested before the errors, since a cancelled download may also come back with one; the user
  // asked for the stop, so it counts as success.
  if (cancelled) {
    SetProgress([](SwitchProgress& p) { p = {}; });
    DiagLog("summary model: download of %s cancelled", id);
    return SummaryModelStateOf();
  }
  // Another download holds the model service. This one never started, so the slot is cleared, not
  // marked failed, and the error is passed on unchanged.
  if (refused) {
    SetProgress([](SwitchProgress& p) { p = {}; });
    return Fail(*failed);
  }
  if (failed) {
    Error err = ErrorfW(*failed, "downloading %s: %w", label, *failed);
    MarkFailed(id, err);
    DiagLog("summary model: %v", err);
    return Fail(err);
  }
  // Cleared before the state is read, so the returned state shows no switch under way.
  SetProgress([](SwitchProgress& p) { p = {}; });
  DiagLog("summary model: downloaded %s", id);
  return SummaryModelStateOf();
}

void SummaryModelService::CancelSummaryModelDownload() {
  std::optional<Context> download;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and cancelled outside it; without a running download nothing happens.
    download = download_;
  }
  if (download) download->Cancel();
}

Result<SummaryModelState> SummaryModelService::ChooseSummaryModel(std::string id) {
  // Checked first, so a busy machine is not probed.
  if (SummaryBusy()) return Fail(kBusyText);
  auto c = CandidateOf(id);
  if (!c) return Fail(c.error());
  const std::string label = ModelLabel(id);
  if (!c->candidate.fits)
    return Fail(Format("this computer does not have enough memory for %s", label));
  if (!c->candidate.Installed()) return Fail(Format("%s is not downloaded yet", label));
  // Uses the same slot as a download, so a choice is refused while one runs.
  if (auto begun = Begin(id, "verifying"); !begun) return Fail(begun.error());

  // Gathers the failures of three steps into one result. The order matters: nothing is saved until
  // the model has passed its check and the settings have loaded.
  auto chosen = [&]() -> Result<> {
    if (auto ok = c->helper.Verify(Context::Background(), id); !ok)
      return Fail(ErrorfW(ok.error(), "%s is downloaded but would not run: %w", label, ok.error()));
    // An unreadable settings file is not replaced by defaults for this.
    if (auto loaded = config::Load(); loaded.error)
      return Fail(ErrorfW(*loaded.error, "reading the settings: %w", *loaded.error));
    auto saved = config::Update([&](config::Settings& s) {
      if (s.relay_url.empty()) s.relay_url = config::DefaultRelayURL();
      // Following the recommendation is stored as no choice.
      s.summary_model = id == c->probe.recommended ? "" : id;
    });
    if (!saved) return Fail(ErrorfW(saved.error(), "saving the choice: %w", saved.error()));
    return {};
  }();
  if (!chosen) {
    MarkFailed(id, chosen.error());
    DiagLog("summary model: switching to %s failed: %v", id, chosen.error());
    return Fail(chosen.error());
  }
  SetProgress([](SwitchProgress& p) { p = {}; });
  DiagLog("summary model: now %s", id);
  return SummaryModelStateOf();
}

Result<SummaryModelState> SummaryModelService::RemoveSummaryModel(std::string id) {
  if (SummaryBusy()) return Fail(kBusyText);
  const std::string label = ModelLabel(id);
  {
    std::lock_guard lock(mu_);
    // Blocks only the model the slot names; another one may be removed during a download.
    if (progress_.model == id &&
        (progress_.phase == "downloading" || progress_.phase == "verifying"))
      return Fail(Format("%s is in use by a download or a switch", label));
  }
  auto pn = Locate();
  if (!pn) return Fail("this build cannot run a summary model");
  auto probe = pn->Probe(Context::Background());
  if (!probe)
    return Fail(ErrorfW(probe.error(), "asking this computer what it can run: %w", probe.error()));
  // Compares with the effective model, not the stored choice: with nothing stored, a lone
  // installed candidate is still in use.
  if (id == EffectiveModel(*probe, StoredChoice()))
    return Fail(
        Format("%s writes your summaries; switch to another model before removing it", label));
  // A failed removal is logged and returned, but the progress slot stays untouched.
  auto removed = pn->Remove(Context::Background(), id);
  if (!removed) {
    DiagLog("summary model: could not remove %s: %v", id, removed.error());
    return Fail(ErrorfW(removed.error(), "removing %s: %w", label, removed.error()));
  }
  DiagLog("summary model: removed %s, freed %.1f GB", id, double(removed->freed_bytes) / kGiB);
  return SummaryModelStateOf();
}

}  // namespace pellinor::services
