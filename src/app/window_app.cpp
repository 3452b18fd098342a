#include "app/window_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "app/app_log.h"
#include "app/emit.h"
#include "app/instance_lock.h"
#include "app/menus.h"
#include "app/services.h"
#include "audio/audio.h"
#include "base/clock.h"
#include "base/log.h"
#include "bindings_gen.h"
#include "config/config.h"
#include "screen/screen.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/glib_log.h"
#include "shell/headless_shell.h"
#include "shell/transport.h"
#include "updater/updater.h"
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

// The helpers this run found. The program cannot capture or read slides
// without pn-screen and pn-vision; without pn-audio it records but does not
// transcribe.
struct Helpers {
  screen::Helper screen;
  vision::Helper vision;
  std::optional<audio::Helper> audio;
};

Result<Helpers> LocateHelpers() {
  screen::SetLog(DiagLogArgs);
  auto screen_helper = screen::Locate();
  if (!screen_helper) return Fail(Format("pn-screen helper: %v", screen_helper.error()));
  auto vision_helper = vision::Locate();
  if (!vision_helper) return Fail(Format("pn-vision helper: %v", vision_helper.error()));
  auto audio_helper = audio::Locate();
  if (!audio_helper)
    DiagLog("pn-audio helper unavailable: %v (transcription will record but not transcribe)",
            audio_helper.error());
  std::optional<audio::Helper> audio;
  if (audio_helper) audio = std::move(*audio_helper);
  return Helpers{std::move(*screen_helper), std::move(*vision_helper), std::move(audio)};
}

// The answer when another instance holds the lock: a second start with a
// window brings the first one forward instead.
int SecondStart(const Error& refused, bool windowed) {
#ifdef PELLINOR_HAVE_GTK
  if (windowed && refused.Is(codes::kExists) && shell::RaiseRunningWindow()) {
    DiagLog("startup: already running; raised its window");
    return 0;
  }
#else
  (void)windowed;
#endif
  PrintStartupFailure(refused.text());
  return 1;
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

// The window on the page, or without a display the headless shell. The window
// stops the services as it quits.
std::unique_ptr<shell::Shell> MakeShell(bool windowed, shell::EventHub& hub,
                                        const shell::Transport& transport, Services& services) {
#ifdef PELLINOR_HAVE_GTK
  if (windowed) {
    shell::GtkShell::Options options;
    options.url = transport.LaunchUrl();
    options.origin = transport.Origin();
    options.on_shutdown = [&services] { StopServices(services); };
    if (const char* snap = std::getenv("PELLINOR_SNAPSHOT"); snap && *snap) options.snapshot = snap;
    return std::make_unique<shell::GtkShell>(hub, std::move(options));
  }
#else
  (void)windowed;
  (void)transport;
  (void)services;
#endif
  return std::make_unique<shell::HeadlessShell>(hub);
}

// Runs until the window closes, or headless until SIGINT or SIGTERM; returns
// the exit status.
int RunShell(shell::Shell& shell, bool windowed, const shell::Transport& transport,
             Services& services) {
#ifdef PELLINOR_HAVE_GTK
  if (windowed) return static_cast<shell::GtkShell&>(shell).Run();
#else
  (void)windowed;
#endif
  auto& headless = static_cast<shell::HeadlessShell&>(shell);
  auto stop_signals = QuitOnSignals(headless);
  if (!stop_signals) {
    PrintStartupFailure("watching for signals: " + stop_signals.error().text());
    return 1;
  }
  std::printf("Pellinor is serving its window at %s\n", transport.LaunchUrl().c_str());
  std::fflush(stdout);
  headless.WaitForQuit();
  StopServices(services);
  return 0;
}

}  // namespace

int RunWindowApp(int /*argc*/, char** /*argv*/) {
  bool windowed = false;
#ifdef PELLINOR_HAVE_GTK
  windowed = shell::HaveDisplay();
#endif
  InstallAppLog();
  auto bundle = updater::BundlePath();
  StartLogging(bundle ? *bundle : std::filesystem::path(), PELLINOR_VERSION_STRING);
  shell::RouteGlibLogToDiagLog();
  if (auto first = config::Load(); first.error)
    DiagLog("settings: %v (using defaults)", *first.error);

  // 1. The helpers.
  auto helpers = LocateHelpers();
  if (!helpers) {
    PrintStartupFailure(helpers.error().text());
    return 1;
  }
  DiagLog("helpers: pn-screen=%s pn-vision=%s", helpers->screen.path, helpers->vision.path);

  // 2. One instance per user.
  auto lock = InstanceLock::Acquire(InstanceLock::DefaultPath());
  if (!lock) return SecondStart(lock.error(), windowed);

  // 3. The page's transport. It listens before the services exist because the
  // window is opened on its address; nothing can call it before the window or
  // the printed address shows that address. The shell outlives everything
  // that holds a service (the bridge, the route, the service table): a
  // service's tasks may still emit while its last reference goes.
  shell::EventHub hub;
  RegisterEventTypes(hub);
  std::unique_ptr<shell::Shell> shell;
  shell::Bridge bridge;
  // The vault-file route reads the open vault through this on every request.
  std::atomic<std::shared_ptr<services::VaultAccess>> vault_route;
  shell::Transport transport(bridge, hub, webassets::Page(), {});
  transport.SetMiddleware(
      services::VaultFileMiddleware([&vault_route] { return vault_route.load(); }));
  if (auto started = transport.Start(); !started) {
    PrintStartupFailure("serving the page: " + started.error().text());
    return 1;
  }

  // 4. The shell and the services in start-up order, wired and bound.
  Services services;
  shell = MakeShell(windowed, hub, transport, services);
  services = MakeServices(
      *shell, {.screen = helpers->screen, .audio = helpers->audio, .vision = helpers->vision});
  vault_route.store(services::VaultAccessOf(services.vault_service));
  if (auto bound = RegisterBindings(bridge, services); !bound) {
    PrintStartupFailure("binding services: " + bound.error().text());
    return 1;
  }

  // Menus: the application and context menus, then the status-bar item.
  InstallNativeMenus(*shell, services.menu_service->table());
  services.tray_refresh->Set(RegisterSystemTray(*shell, TrayShareOf(services.share_service)));

  // 5. The vault, started once: it opens now when the terms are accepted,
  // else when the user accepts them.
  ResumeStartup(*services.vault_service, services.model_service.get());

  int status = RunShell(*shell, windowed, transport, services);
  transport.Stop();
  return status;
}

}  // namespace pellinor::app
