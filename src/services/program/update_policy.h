// The update policy: checks four seconds after start and then every six hours
// or on demand, installs in place when the program may replace its own install
// folder, notices at the next start whether a staged update took, and otherwise
// offers a manual download once per version. It shares only the settings file
// and the memory of the version last offered between concurrent checks.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "config/config.h"
#include "shell/shell.h"
#include "updater/component.h"
#include "updater/updater.h"

namespace pellinor::services {

// Reads the settings, fills the relay address when empty, applies change and
// saves. A read failure is returned as it is and nothing is written.
Result<> MutateSettings(const std::function<void(config::Settings&)>& change);

// What the policy needs of the update component.
class UpdatePort {
 public:
  virtual ~UpdatePort() = default;
  // The newer release's version, none, or an error.
  virtual Result<std::optional<std::string>> Check() = 0;
  // progress hears of the download as it goes.
  virtual Result<> CheckAndInstall(std::function<void(const updater::InstallProgress&)> progress) = 0;
};

// One step of a check as the software-update window shows it.
struct UpdateStep {
  enum class Kind { kChecking, kCurrent, kAvailable, kDownloading, kReady, kFailed, kOff };
  Kind kind = Kind::kChecking;
  std::string version;  // the release offered or being installed
  int64_t got = 0;      // bytes downloaded
  int64_t size = -1;    // the release's size, -1 when unknown
  std::string detail;   // the error, or why updates are off or cannot install here
};
shell::UpdateWindow UpdateWindowFor(const UpdateStep& step);

// Why this build never updates itself, "" when it may: no signing key or no feed.
std::string UpdatesOffReason(std::string_view feed_template, std::string_view public_key_pem);

inline constexpr std::string_view kNotInstalledReason =
    "Pellinor downloaded this update but could not install it.";

// The product's download page and the update signing key (build settings);
// the key is empty in a build that does not update itself.
std::string DownloadPageURL();
std::string UpdatePublicKeyPem();

class UpdatePolicy {
 public:
  UpdatePolicy(shell::Shell& shell, UpdatePort& updater,
               std::function<updater::SelfInstall()> can_self_install = updater::CanSelfInstall,
               std::string download_url = DownloadPageURL())
      : shell_(shell),
        updater_(updater),
        can_self_install_(std::move(can_self_install)),
        download_url_(std::move(download_url)) {}

  void ReconcileUpdateAttempt(const std::string& running);
  void CheckForUpdate(bool manual);
  void OfferManualUpdate(const std::string& version, std::string_view reason);
  // Checks after 4 s, then every 6 h, until ctx ends. `wait` returns false when
  // ctx ended during the wait.
  void WatchForUpdates(const Context& ctx,
                       const std::function<bool(const Context&, Duration)>& wait);

 private:
  shell::Shell& shell_;
  UpdatePort& updater_;
  std::function<updater::SelfInstall()> can_self_install_;
  const std::string download_url_;
  void Show(const UpdateStep& step) { shell_.ShowUpdateWindow(UpdateWindowFor(step)); }
  Result<> Install();
  std::mutex mu_;
  std::string offered_;  // guarded by mu_: the version whose dialog this process showed last
  std::string showing_;  // guarded by mu_: the version whose dialog is up now, if any
};

// What a run takes from the machine; tests put a temporary install and their
// own clock in its place.
struct UpdateRuntimeOptions {
  std::function<Result<std::filesystem::path>()> bundle = updater::BundlePath;
  std::function<updater::SelfInstall()> can_self_install = updater::CanSelfInstall;
  // Waits d unless ctx ends first; false when it ended.
  std::function<bool(const Context&, Duration)> wait = [](const Context& ctx, Duration d) {
    return !ctx.WaitFor(d);
  };
};

// The program's updates for one run: the channel and feed chosen at start, the
// update component set up for this install, the reconcile of a staged update,
// the watcher task and the checks the Help menu starts. A build without a key
// or a run outside an install folder logs why and only fails its checks.
class UpdateRuntime {
 public:
  UpdateRuntime(shell::Shell& shell, std::string feed_template, std::string public_key_pem,
                UpdateRuntimeOptions options = {});
  ~UpdateRuntime();
  // Reads the channel, sets up the component, reconciles and starts the watcher.
  void Start();
  // "Check for Updates…": a task of its own, shown in the software-update window.
  void CheckNow();
  // Ends the watcher and waits for every check task.
  void Shutdown();

 private:
  class Port;
  // The stored channel when this build knows it, else "beta" (logged when unknown).
  static std::string FollowedChannel();
  // Set-up, reconcile, then the watcher, on the task Start makes.
  void Run(const std::string& channel);
  void Off(std::string reason);
  std::filesystem::path config_install_;  // written and read by that task only
  shell::Shell& shell_;
  const std::string feed_template_;
  const std::string public_key_pem_;
  const UpdateRuntimeOptions options_;
  updater::Updater updater_;
  std::unique_ptr<Port> port_;
  UpdatePolicy policy_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<std::thread> tasks_;  // guarded by mu_
  std::string off_;                 // guarded by mu_: why this run does not update, once known
};

}  // namespace pellinor::services
