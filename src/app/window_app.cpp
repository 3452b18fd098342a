#include "app/window_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "app/app_log.h"
#include "app/emit.h"
#include "app/instance_lock.h"
#include "app/services.h"
#include "audio/audio.h"
#include "base/clock.h"
#include "base/log.h"
#include "bindings_gen.h"
#include "config/config.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/glib_log.h"
#include "shell/headless_shell.h"
#include "shell/transport.h"
#include "screen/screen.h"
#include "vision/vision.h"
#include "webassets/webassets.h"
#ifdef PELLINOR_HAVE_GTK
#include "shell/gtk_shell.h"
#endif

namespace pellinor::app {
namespace {

void PrintStartupFailure(std::string_view what) {
  std::string stamp = FormatLocal(Clock::Real()->Now(), "%Y/%m/%d %H:%M:%S");
  std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), int(what.size()), what.data());
}

// Creates every service that exists in this build, in start-up order, and wires
// their callbacks with plain function values.
Services MakeServices(shell::Shell& shell) {
  Services s;
  s.vault_service = std::make_shared<services::VaultService>(&shell);
  s.credits_service = std::make_shared<services::CreditsService>();
  s.terms_service = std::make_shared<services::TermsService>();
  s.onboarding_service = std::make_shared<services::OnboardingService>(shell, services::VaultAccessOf(s.vault_service));
  s.text_service = std::make_shared<services::TextService>();
  s.diag_service = std::make_shared<services::DiagService>();

  s.terms_service->SetOnDecline([&shell] { shell.RunOnUiThread([&shell] { shell.Quit(); }); });
  s.terms_service->SetOnAccept([vault = s.vault_service] { ResumeStartup(*vault); });
  return s;
}

// The shutdown hook and the vault service's own stop hook, in that order.
void StopVault(services::VaultService& vault) {
  vault.Guards().ClearSession();
  if (auto stopped = vault.ServiceShutdown(); !stopped)
    DiagLog("vault: closing the watcher: %v", stopped.error());
}

// SIGINT and SIGTERM end a headless run cleanly. Libraries may start threads
// before main (WebKit's JavaScript engine does), so blocking the signals cannot
// cover every thread; a handler that writes to a pipe works whichever thread
// takes the signal.
int g_signal_pipe[2] = {-1, -1};

void OnQuitSignal(int) {
  char byte = 1;
  ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  (void)n;
}

class SignalWatch {
 public:
  explicit SignalWatch(std::thread t) : thread_(std::move(t)) {}
  ~SignalWatch() {
    char byte = 0;  // wakes the watcher when the run ended another way
    ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    (void)n;
    thread_.join();
  }

 private:
  std::thread thread_;
};

Result<std::unique_ptr<SignalWatch>> QuitOnSignals(shell::HeadlessShell& headless) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0)
    return Fail(ErrnoError("sigaction", errno));
  return std::make_unique<SignalWatch>(std::thread([&headless] {
    char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    headless.Quit();
  }));
}

}  // namespace

void ResumeStartup(services::VaultService& vault) {
  vault.StartVault();
  // Prefetching the models joins here as its service lands.
}

int RunWindowApp(int /*argc*/, char** /*argv*/) {
  bool windowed = false;
#ifdef PELLINOR_HAVE_GTK
  windowed = shell::HaveDisplay();
#endif
  InstallAppLog();
  DiagLog("%s", StartupLine(PELLINOR_VERSION_STRING));
  shell::RouteGlibLogToDiagLog();

  screen::SetLog(DiagLogArgs);
  // The program cannot capture or read slides without these two helpers.
  auto screen_helper = screen::Locate();
  if (!screen_helper) {
    PrintStartupFailure(Format("pn-screen helper: %v", screen_helper.error()));
    return 1;
  }
  auto vision_helper = vision::Locate();
  if (!vision_helper) {
    PrintStartupFailure(Format("pn-vision helper: %v", vision_helper.error()));
    return 1;
  }
  auto audio_helper = audio::Locate();
  if (!audio_helper)
    DiagLog("pn-audio helper unavailable: %v (transcription will record but not transcribe)", audio_helper.error());

  auto lock = InstanceLock::Acquire(InstanceLock::DefaultPath());
  if (!lock) {
#ifdef PELLINOR_HAVE_GTK
    // A second start with a window brings the first one forward instead.
    if (windowed && lock.error().Is(codes::kExists) && shell::RaiseRunningWindow()) {
      DiagLog("startup: already running; raised its window");
      return 0;
    }
#endif
    PrintStartupFailure(lock.error().text());
    return 1;
  }


  shell::EventHub hub;
  RegisterEventTypes(hub);
  // The shell outlives everything that holds a service (the bridge, the route,
  // the service table): a service's tasks may still emit while its last
  // reference goes.
  std::unique_ptr<shell::Shell> shell;
  shell::Bridge bridge;
  // The vault-file route reads the vault service through this on every request.
  std::atomic<std::shared_ptr<services::VaultAccess>> vault_route;
  shell::Transport transport(bridge, hub, webassets::Page(), {});
  transport.SetMiddleware(
      services::VaultFileMiddleware([&vault_route] { return vault_route.load(); }));
  if (auto started = transport.Start(); !started) {
    PrintStartupFailure("serving the page: " + started.error().text());
    return 1;
  }

  Services services;
#ifdef PELLINOR_HAVE_GTK
  shell::GtkShell* gtk = nullptr;
  if (windowed) {
    shell::GtkShell::Options options;
    options.url = transport.LaunchUrl();
    options.origin = transport.Origin();
    options.on_started = [&services] { (void)services.vault_service->ServiceStartup(); };
    options.on_shutdown = [&services] { StopVault(*services.vault_service); };
    if (const char* snap = std::getenv("PELLINOR_SNAPSHOT"); snap && *snap) options.snapshot = snap;
    auto g = std::make_unique<shell::GtkShell>(hub, std::move(options));
    gtk = g.get();
    shell = std::move(g);
  }
#endif
  if (!shell) shell = std::make_unique<shell::HeadlessShell>(hub);

  services = MakeServices(*shell);
  vault_route.store(services::VaultAccessOf(services.vault_service));
  if (auto bound = RegisterBindings(bridge, services); !bound) {
    PrintStartupFailure("binding services: " + bound.error().text());
    return 1;
  }
  DiagLog("helpers: pn-screen=%s pn-vision=%s", screen_helper->path, vision_helper->path);

  auto first = config::Load();
  if (first.error) DiagLog("settings: %v (using defaults)", *first.error);

  if (config::TermsAccepted(config::Load().settings)) ResumeStartup(*services.vault_service);

  int status = 0;
#ifdef PELLINOR_HAVE_GTK
  if (gtk) {
    status = gtk->Run();
    transport.Stop();
    return status;
  }
#endif
  auto* headless = static_cast<shell::HeadlessShell*>(shell.get());
  auto stop_signals = QuitOnSignals(*headless);
  if (!stop_signals) {
    PrintStartupFailure("watching for signals: " + stop_signals.error().text());
    return 1;
  }
  if (auto started = services.vault_service->ServiceStartup(); !started)
    DiagLog("vault: start-up: %v", started.error());
  std::printf("Pellinor is serving its window at %s\n", transport.LaunchUrl().c_str());
  std::fflush(stdout);
  headless->WaitForQuit();
  StopVault(*services.vault_service);
  transport.Stop();
  return status;
}

}  // namespace pellinor::app
