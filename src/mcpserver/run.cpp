#include "mcpserver/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/process.h"
#include "mcpserver/mcplog.h"
#include "mcpserver/prefs.h"
#include "mcpserver/server.h"

namespace pellinor::mcpserver {
namespace {

void PrintErr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::atomic<int> g_signal_fd{-1};

void OnSignal(int) {
  int fd = g_signal_fd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

// Cancels a context on SIGINT or SIGTERM until released. A handler rather than
// a blocked mask: libraries loaded with the program may already run threads of
// their own, and any of them can receive the signal.
class SignalCancel {
 public:
  explicit SignalCancel(Context ctx) : ctx_(std::move(ctx)) {
    got_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    g_signal_fd = got_.get();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    thread_ = std::thread([this] {
      pollfd fds[2] = {{got_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents) {
          ctx_.Cancel();
          return;
        }
      }
    });
  }
  ~SignalCancel() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_fd = -1;
    uint64_t one = 1;
    ssize_t n = ::write(stop_.get(), &one, sizeof one);
    (void)n;
    thread_.join();
  }

 private:
  Context ctx_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  UniqueFd got_;
  UniqueFd stop_;
  std::thread thread_;
};

}  // namespace

int RunMCP(const std::vector<std::string>& args) {
  std::string address;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--http") {
      if (i + 1 >= args.size()) {
        PrintErr("--http needs an address, e.g. --http 127.0.0.1:8787");
        return 2;
      }
      address = args[++i];
      continue;
    }
    PrintErr(Format("unknown argument %q", args[i]));
    return 2;
  }

  IgnoreSigpipe();
  auto server = Server::New(LastVault());
  if (!server) {
    PrintErr(Format("pellinor mcp: %v", server.error()));
    Logf("startup failed: %v", server.error());
    return 1;
  }

  Context ctx = Context::WithCancel(Context::Background());
  Result<> served;
  {
    SignalCancel signals(ctx);
    served = address.empty() ? server->Serve(ctx) : server->ServeHTTP(ctx, address);
  }
  if (served || served.error().Is(codes::kCanceled) || ctx.Done()) return 0;
  PrintErr(Format("pellinor mcp: %v", served.error()));
  return 1;
}

}  // namespace pellinor::mcpserver
