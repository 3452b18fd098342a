#include "services/update_policy.h"

#include "base/format.h"
#include "base/log.h"
#include "services/stats_service.h"

namespace pellinor::services {

std::string DownloadPageURL() { return PELLINOR_DOWNLOAD_URL; }

std::string UpdatePublicKeyPem() {
  std::string_view body = PELLINOR_UPDATE_PUBLIC_KEY;
  if (body.empty()) return {};
  return "-----BEGIN PUBLIC KEY-----\n" + std::string(body) + "\n-----END PUBLIC KEY-----\n";
}

Result<> MutateSettings(const std::function<void(config::Settings&)>& change) {
  if (auto loaded = config::Load(); loaded.error) return Fail(*loaded.error);
  auto saved = config::Update([&](config::Settings& s) {
    if (s.relay_url.empty()) s.relay_url = config::DefaultRelayURL();
    change(s);
  });
  if (!saved) return Fail(saved.error());
  return {};
}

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
          s.update_blocked_version = staged;
        });
        !r)
      DiagLog("update reconcile: %v", r.error());
    OfferManualUpdate(staged, kNotInstalledReason);
    return;
  }
  if (auto r = MutateSettings([](config::Settings& s) {
        s.update_staged_version.clear();
        s.update_blocked_version.clear();
      });
      !r)
    DiagLog("update reconcile: %v", r.error());
  DiagLog("update %s installed", staged);
}

void UpdatePolicy::CheckForUpdate(bool manual) {
  auto found = updater_.Check();
  if (!found) {
    DiagLog("update check failed: %v", found.error());
    return;
  }
  if (!*found) {
    DiagLog("update check: already current");
    if (manual) {
      if (auto r = updater_.CheckAndInstall(); !r)
        DiagLog("manual update check failed: %v", r.error());
    }
    return;
  }
  const std::string version = **found;
  DiagLog("update available: %s", version);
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
  if (auto loaded = config::Load();
      !loaded.error && loaded.settings.update_blocked_version == version) {
    DiagLog("update %s: staged before and did not install — offering the download instead",
            version);
    OfferManualUpdate(version, kNotInstalledReason);
    return;
  }
  auto can = can_self_install_();
  if (can.ok) {
    if (auto r = updater_.CheckAndInstall(); !r) DiagLog("update install failed: %v", r.error());
    return;
  }
  DiagLog("update %s: cannot self-install — %s", version, can.reason);
  OfferManualUpdate(version, can.reason);
}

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
    offered_ = showing_ = version;
  }
  shell::MessageDialog d;
  d.kind = shell::MessageDialog::Kind::kInfo;
  d.title = Format("Pellinor %s is available", version);
  d.message = std::string(reason) +
              "\n\nDownload the new version and unpack it in place of this copy. Your notes and "
              "settings are untouched.";
  d.buttons = {"Download…", "Later", "Skip This Version"};
  d.default_button = "Download…";
  d.cancel_button = "Later";
  Result<std::string> answer = std::string("Later");
  shell_.RunOnUiThreadAndWait([&] { answer = shell_.ShowMessage(d); });
  {
    std::lock_guard lock(mu_);
    showing_.clear();
  }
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
    if (!wait(ctx, std::chrono::hours(6))) return;
  }
}

namespace {
#if defined(__aarch64__)
constexpr std::string_view kLoader = "/lib/ld-linux-aarch64.so.1";
#else
constexpr std::string_view kLoader = "/lib64/ld-linux-x86-64.so.2";
#endif
}  // namespace

class UpdateRuntime::Port : public UpdatePort {
 public:
  explicit Port(updater::Updater& u) : u_(u) {}
  Result<std::optional<std::string>> Check() override {
    auto found = u_.Check();
    if (!found) return Fail(found.error());
    if (!*found) return std::optional<std::string>();
    return std::optional<std::string>((*found)->version);
  }
  Result<> CheckAndInstall() override { return u_.CheckAndInstall(); }

 private:
  updater::Updater& u_;
};

UpdateRuntime::UpdateRuntime(shell::Shell& shell, std::string feed_template,
                             std::string public_key_pem, UpdateRuntimeOptions options)
    : feed_template_(std::move(feed_template)),
      public_key_pem_(std::move(public_key_pem)),
      options_(std::move(options)),
      port_(std::make_unique<Port>(updater_)),
      policy_(shell, *port_, options_.can_self_install) {}

UpdateRuntime::~UpdateRuntime() { Shutdown(); }

void UpdateRuntime::Start() {
  // The channel is known before anything else of this run can record a statistic.
  std::string channel = FollowedChannel();
  updater::SetRunChannel(channel);
  SetRunningChannel(channel);
  // Its own task: the reconcile may wait on a dialog, which needs the interface thread running.
  std::lock_guard lock(mu_);
  tasks_.emplace_back([this, channel] { Run(channel); });
}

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
  if (!bundle) {
    DiagLog("updates disabled: %v", bundle.error());
    return;
  }
  if (bundle->empty()) {
    DiagLog("updates disabled: not running from a bundle");
    return;
  }
  if (auto bak = updater::StaleBackup(*bundle); !bak.empty())
    DiagLog("startup: %s exists — left by an update that did not finish; not touched",
            bak.string());
  auto version = updater::VersionIn(*bundle);
  if (!version) {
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
    DiagLog("updates disabled: %v", init.error());
    return;
  }
  DiagLog("updates: v%s on the %s channel against %s", *version, channel, feed);
  policy_.ReconcileUpdateAttempt(*version);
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
  if (ctx_.Done()) return;
  tasks_.emplace_back([this] { policy_.CheckForUpdate(true); });
}

void UpdateRuntime::Shutdown() {
  ctx_.Cancel();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

}  // namespace pellinor::services
