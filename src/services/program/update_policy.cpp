/*
 * Carries the program's self-update from start to shutdown. UpdateRuntime::Start picks the channel
 * and starts a thread on which Run sets up the updater, reconciles the last staged update and then
 * stays in the watch loop; CheckNow adds threads that use the same UpdatePolicy. A found version
 * is weighed against the settings file and ends in an in-place install or a download dialog. The
 * staged version one run saves is judged by the next run, which is how a failed install becomes a
 * block. The mutexes guard short state changes and are released before a dialog or a join.
 */
#include "services/program/update_policy.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "services/diagnostics/stats_service.h"

namespace pellinor::services {

std::string DownloadPageURL() { return PELLINOR_DOWNLOAD_URL; }

// An empty key stays empty instead of becoming a pair of bare PEM markers, because
// UpdatesOffReason tells a build without updates by an empty PEM.
std::string UpdatePublicKeyPem() {
  std::string_view body = PELLINOR_UPDATE_PUBLIC_KEY;
  if (body.empty()) return {};
  return "-----BEGIN PUBLIC KEY-----\n" + std::string(body) + "\n-----END PUBLIC KEY-----\n";
}

// The Load in front is what keeps an unreadable file from being replaced: its error returns before
// Update gets a chance to write.
Result<> MutateSettings(const std::function<void(config::Settings&)>& change) {
  if (auto loaded = config::Load(); loaded.error) return Fail(*loaded.error);
  auto saved = config::Update([&](config::Settings& s) {
    // Filled before change runs, so a change that sets relay_url itself still has the last word.
    if (s.relay_url.empty()) s.relay_url = config::DefaultRelayURL();
    change(s);
  });
  if (!saved) return Fail(saved.error());
  return {};
}

namespace {

std::string Megabytes(int64_t bytes) {
  int64_t tenths = bytes / 100000;
  return Format("%d.%d MB", tenths / 10, tenths % 10);
}

}  // namespace

// Pure mapping from a step to window text, with no shell call, so both the policy and CheckNow can
// use it. Fields a case does not set keep the defaults of UpdateWindow.
shell::UpdateWindow UpdateWindowFor(const UpdateStep& step) {
  using K = UpdateStep::Kind;
  shell::UpdateWindow w;
  switch (step.kind) {
    case K::kChecking:
      w.state = "checking";
      w.title = "Checking for updates…";
      break;
    case K::kCurrent:
      w.state = "current";
      w.title = "Pellinor is up to date";
      w.message = "You have the newest version on your release channel.";
      break;
    case K::kAvailable:
      w.state = "available";
      w.title = Format("Pellinor %s is available", step.version);
      w.message = step.detail;
      break;
    case K::kDownloading:
      w.state = "downloading";
      w.title = Format("Downloading Pellinor %s…", step.version);
      // A size of -1 (unknown) or 0 takes the other branch, which avoids a division by zero and
      // leaves progress at its default, so no fraction is claimed.
      if (step.size > 0) {
        // The casts keep the division from truncating to 0: 1500000 of 3000000 gives 0.5. The cap
        // holds the bar at 1.0 should more bytes arrive than the release announced.
        w.progress = std::min(1.0, double(step.got) / double(step.size));
        w.message = Format("%s of %s", Megabytes(step.got), Megabytes(step.size));
      } else {
        w.message = Format("%s so far", Megabytes(step.got));
      }
      break;
    case K::kReady:
      w.state = "ready";
      w.title = Format("Pellinor %s is ready", step.version);
      w.message = "Restart Pellinor to finish: the new version takes this one's place when Pellinor quits.";
      // Set in this state alone, since quitting is what lets the staged version take over.
      w.can_quit = true;
      break;
    case K::kFailed:
      w.state = "failed";
      w.title = "The update did not work";
      w.message = step.detail;
      break;
    case K::kOff:
      w.state = "off";
      w.title = "Updates are off in this build";
      w.message = step.detail;
      break;
  }
  return w;
}

// Judges the build settings alone. CheckNow asks here first and falls back to off_, the reason
// found while the run was being set up.
std::string UpdatesOffReason(std::string_view feed_template, std::string_view public_key_pem) {
  // A feed template without the maker's address starts at its path.
  if (public_key_pem.empty() || feed_template.empty() || feed_template.starts_with("/"))
    return "This build was made without an update key and feed, so it never checks for a newer "
           "version. Get new versions where you got this one.";
  return {};
}

// Settles the attempt a former run recorded in update_staged_version. Both outcomes clear that
// field, so an attempt is judged once; they differ in whether the version ends up blocked.
void UpdatePolicy::ReconcileUpdateAttempt(const std::string& running) {
  auto loaded = config::Load();
  if (loaded.error) {
    DiagLog("update reconcile: %v", *loaded.error);
    return;
  }
  std::string staged = loaded.settings.update_staged_version;
  if (staged.empty()) return;
  if (!updater::VerifyAttempt(running, staged)) {
    DiagLog("update %s was staged but this build is %s — the install did not take", staged,
            running);
    if (auto r = MutateSettings([&](config::Settings& s) {
          s.update_staged_version.clear();
          // CheckForUpdate compares this with the version it finds and then offers the download,
          // so a timed check does not install the same failing release again and again.
          s.update_blocked_version = staged;
        });
        !r)
      DiagLog("update reconcile: %v", r.error());
    // Comes after the save because it waits for the user's answer; the block is on disk even if
    // the program ends while the dialog is open.
    OfferManualUpdate(staged, kNotInstalledReason);
    return;
  }
  if (auto r = MutateSettings([](config::Settings& s) {
        s.update_staged_version.clear();
        // A block from an older attempt goes too, as the install has now moved past it.
        s.update_blocked_version.clear();
      });
      !r)
    DiagLog("update reconcile: %v", r.error());
  DiagLog("update %s installed", staged);
}

// Downloads and stages the release in the software-update window.
Result<> UpdatePolicy::Install() {
  // Each progress report redraws the window, for timed checks as well, so an install in the
  // background is visible.
  auto r = updater_.CheckAndInstall([this](const updater::InstallProgress& p) {
    Show({.kind = UpdateStep::Kind::kDownloading, .version = p.version, .got = p.got, .size = p.size});
  });
  return r;
}

// Runs on the caller's thread and may block on a download or a dialog. A manual check reports each
// outcome; a timed one stays silent until it installs or has something to offer.
void UpdatePolicy::CheckForUpdate(bool manual) {
  using K = UpdateStep::Kind;
  if (manual) Show({.kind = K::kChecking});
  auto found = updater_.Check();
  if (!found) {
    DiagLog("update check failed: %v", found.error());
    if (manual) Show({.kind = K::kFailed, .detail = found.error().text()});
    return;
  }
  if (!*found) {
    DiagLog("update check: already current");
    if (manual) {
      if (auto r = Install(); !r) {
        DiagLog("manual update check failed: %v", r.error());
        Show({.kind = K::kFailed, .detail = r.error().text()});
      } else {
        Show({.kind = K::kCurrent});
      }
    }
    return;
  }
  const std::string version = **found;
  DiagLog("update available: %s", version);
  // Asking by hand overrides earlier decisions: block, skip and the memory of the last offer are
  // dropped before they are consulted below. showing_ is left alone, so a dialog already open is
  // not doubled.
  if (manual) {
    if (auto r = MutateSettings([](config::Settings& s) {
          s.update_blocked_version.clear();
          s.update_skipped_version.clear();
        });
        !r)
      DiagLog("clearing the update block: %v", r.error());
    std::lock_guard lock(mu_);
    offered_.clear();
  }
  // Read afresh so that the clearing above counts. Settings that cannot be read are taken as no
  // block.
  if (auto loaded = config::Load();
      !loaded.error && loaded.settings.update_blocked_version == version) {
    DiagLog("update %s: staged before and did not install — offering the download instead",
            version);
    OfferManualUpdate(version, kNotInstalledReason);
    return;
  }
  // Asked at each check rather than once, so a folder that becomes writable during the run is
  // noticed.
  auto can = can_self_install_();
  if (can.ok) {
    if (auto r = Install(); !r) {
      DiagLog("update install failed: %v", r.error());
      // Not limited to manual checks: the download has already opened the window, which would
      // otherwise stay at its last progress.
      Show({.kind = K::kFailed, .version = version, .detail = r.error().text()});
    } else {
      Show({.kind = K::kReady, .version = version});
    }
    return;
  }
  DiagLog("update %s: cannot self-install — %s", version, can.reason);
  if (manual) Show({.kind = K::kAvailable, .version = version, .detail = can.reason});
  OfferManualUpdate(version, can.reason);
}

// Blocks until the dialog is answered. The stored skip is tested first, then the dialog on screen,
// then the version last offered in this process.
void UpdatePolicy::OfferManualUpdate(const std::string& version, std::string_view reason) {
  if (auto loaded = config::Load();
      !loaded.error && loaded.settings.update_skipped_version == version)
    return;
  {
    // Compare and store in one step, so two racing checks show one dialog; a
    // manual check that clears offered_ still finds the dialog that is up.
    std::lock_guard lock(mu_);
    if (showing_ == version) {
      DiagLog("update %s: its offer is on screen already", version);
      return;
    }
    if (offered_ == version) return;
    // Claimed under the lock, but the lock ends before the dialog opens; otherwise a second check
    // would hang on mu_ until the user answers.
    offered_ = showing_ = version;
  }
  shell::MessageDialog d;
  d.kind = shell::MessageDialog::Kind::kInfo;
  d.title = Format("Pellinor %s is available", version);
  d.message = std::string(reason) +
              "\n\nDownload the new version and unpack it in place of this copy. Your notes and "
              "settings are untouched.";
  // The labels double as return values: the comparisons below must use the same text, and
  // default_button and cancel_button must name one of these.
  d.buttons = {"Download…", "Later", "Skip This Version"};
  d.default_button = "Download…";
  d.cancel_button = "Later";
  // Starts as "Later", so the offer counts as put off if the call returns without having run the
  // lambda. The captures by reference rely on the call waiting.
  Result<std::string> answer = std::string("Later");
  shell_.RunOnUiThreadAndWait([&] { answer = shell_.ShowMessage(d); });
  {
    std::lock_guard lock(mu_);
    showing_.clear();
  }
  // A failed dialog changes no setting, and neither does "Later". offered_ keeps the version, so
  // timed checks stay quiet about it until a restart or a manual check.
  if (!answer) return;
  if (*answer == "Download…") {
    if (auto r = shell_.Open(download_url_); !r)
      DiagLog("opening %s: %v", download_url_, r.error());
  } else if (*answer == "Skip This Version") {
    if (auto r = MutateSettings([&](config::Settings& s) { s.update_skipped_version = version; });
        !r)
      DiagLog("recording skipped update %s: %v", version, r.error());
  }
}

void UpdatePolicy::WatchForUpdates(const Context& ctx,
                                   const std::function<bool(const Context&, Duration)>& wait) {
  if (!wait(ctx, std::chrono::seconds(4))) return;
  for (;;) {
    CheckForUpdate(false);
    // Counted from the end of the check, so time spent on a download or an open dialog is added to
    // the six hours.
    if (!wait(ctx, std::chrono::hours(6))) return;
  }
}

namespace {
#if defined(__aarch64__)
// Run puts this loader at the head of the probe command, so the path has to fit the architecture
// of the installed program.
constexpr std::string_view kLoader = "/lib/ld-linux-aarch64.so.1";
#else
constexpr std::string_view kLoader = "/lib64/ld-linux-x86-64.so.2";
#endif
}  // namespace

// Narrows the updater to what the policy needs: of a found release it passes on the version and
// nothing else. It borrows the updater, which must outlive it.
class UpdateRuntime::Port : public UpdatePort {
 public:
  explicit Port(updater::Updater& u) : u_(u) {}
  Result<std::optional<std::string>> Check() override {
    auto found = u_.Check();
    if (!found) return Fail(found.error());
    if (!*found) return std::optional<std::string>();
    return std::optional<std::string>((*found)->version);
  }
  Result<> CheckAndInstall(std::function<void(const updater::InstallProgress&)> progress) override {
    return u_.CheckAndInstall(std::move(progress));
  }

 private:
  updater::Updater& u_;
};

// Members are built in the order the header declares them, and this depends on it: updater_ before
// port_, which refers to it, and port_ and options_ before policy_. The moved-from options
// parameter must not be used for policy_.
UpdateRuntime::UpdateRuntime(shell::Shell& shell, std::string feed_template,
                             std::string public_key_pem, UpdateRuntimeOptions options)
    : shell_(shell),
      feed_template_(std::move(feed_template)),
      public_key_pem_(std::move(public_key_pem)),
      options_(std::move(options)),
      port_(std::make_unique<Port>(updater_)),
      policy_(shell, *port_, options_.can_self_install) {}

// The body joins the threads before member destruction begins, so no task is left using policy_ or
// updater_.
UpdateRuntime::~UpdateRuntime() { Shutdown(); }

void UpdateRuntime::Start() {
  // The channel is known before anything else of this run can record a statistic.
  std::string channel = FollowedChannel();
  updater::SetRunChannel(channel);
  SetRunningChannel(channel);
  // Its own task: the reconcile may wait on a dialog, which needs the interface thread running.
  std::lock_guard lock(mu_);
  // channel is captured by value because Start returns while the thread is still running.
  tasks_.emplace_back([this, channel] { Run(channel); });
}

// An empty setting silently means the default; an unknown one, such as "gamma", is logged and
// treated the same. The stored value is not rewritten.
std::string UpdateRuntime::FollowedChannel() {
  std::string channel(updater::kDefaultChannel);
  if (auto loaded = config::Load(); !loaded.error) {
    const std::string& stored = loaded.settings.update_channel;
    if (!stored.empty() && updater::KnownChannel(stored))
      channel = stored;
    else if (!stored.empty())
      DiagLog(
          "updates: settings.json asks for channel %q, which this build does not know — following "
          "%s",
          stored, updater::kDefaultChannel);
  }
  return channel;
}

void UpdateRuntime::Run(const std::string& channel) {
  const std::string feed =
      updater::ManifestURLFor(updater::FillFeedTemplate(feed_template_), channel);
  auto bundle = options_.bundle();
  constexpr std::string_view kNotInstalled =
      "This copy of Pellinor does not run from an installed folder, so it does not replace "
      "itself. Get new versions where you got this one.";
  // Each way out records why before it logs, so a check asked for once the log
  // line is out finds the run off rather than checking.
  if (!bundle) {
    Off(std::string(kNotInstalled));
    DiagLog("updates disabled: %v", bundle.error());
    return;
  }
  if (bundle->empty()) {
    Off(std::string(kNotInstalled));
    DiagLog("updates disabled: not running from a bundle");
    return;
  }
  if (auto bak = updater::StaleBackup(*bundle); !bak.empty())
    DiagLog("startup: %s exists — left by an update that did not finish; not touched",
            bak.string());
  // Read from the installed folder, and used both as the version to compare releases with and as
  // the one the reconcile judges.
  auto version = updater::VersionIn(*bundle);
  if (!version) {
    Off(Format("The version of this copy cannot be read (%v), so it does not update itself.",
               version.error()));
    DiagLog("updates disabled: %v", version.error());
    return;
  }
  updater::UpdaterConfig config{
      .running_version = *version,
      .manifest_url = feed,
      .channel = channel,
      .public_key_pem = public_key_pem_,
      .install = *bundle,
      .swap_helper = *bundle / "bin" / "pn-update-swap",
      // The new program must at least load: every library it needs resolves.
      .probe = {std::string(kLoader), "--list", (*bundle / "bin" / "pellinor").string()},
  };
  if (auto init = updater_.Init(std::move(config)); !init) {
    Off(Format("The update key of this build cannot be read (%v), so it does not update itself.",
               init.error()));
    DiagLog("updates disabled: %v", init.error());
    return;
  }
  DiagLog("updates: v%s on the %s channel against %s", *version, channel, feed);
  // Has to come before the watcher: a new install would overwrite the staged version that is still
  // waiting to be judged.
  policy_.ReconcileUpdateAttempt(*version);
  // Registered before the watch loop starts, so its installs leave the record that
  // ReconcileUpdateAttempt reads at the next start.
  updater_.OnReady([](const updater::Release& r) {
    if (auto saved =
            MutateSettings([&](config::Settings& s) { s.update_staged_version = r.version; });
        !saved)
      DiagLog("recording staged update %s: %v", r.version, saved.error());
  });
  policy_.WatchForUpdates(ctx_, options_.wait);
}

void UpdateRuntime::CheckNow() {
  std::lock_guard lock(mu_);
  // Tested under mu_: Shutdown cancels before it takes the lock, so a thread is either in the list
  // Shutdown collects or not started.
  if (ctx_.Done()) return;
  std::string off = UpdatesOffReason(feed_template_, public_key_pem_);
  if (off.empty()) off = off_;
  if (!off.empty()) {
    tasks_.emplace_back([this, off] {
      DiagLog("update check failed: updates are off in this build");
      shell_.ShowUpdateWindow(UpdateWindowFor({.kind = UpdateStep::Kind::kOff, .detail = off}));
    });
    return;
  }
  tasks_.emplace_back([this] { policy_.CheckForUpdate(true); });
}

void UpdateRuntime::Off(std::string reason) {
  std::lock_guard lock(mu_);
  off_ = std::move(reason);
}

// Cancelling ends the watcher's wait, while a check in progress runs to its end. A second call
// finds an empty list, so the destructor may follow an explicit Shutdown.
void UpdateRuntime::Shutdown() {
  ctx_.Cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins run without mu_; a task on its way through Off needs that lock
    // and could not finish otherwise.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

}  // namespace pellinor::services
