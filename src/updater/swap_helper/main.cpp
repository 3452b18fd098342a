// pn-update-swap: replaces the install folder with a staged one once the
// program that staged it has exited, and puts the old one back when the new
// version does not start. Usage:
//   pn-update-swap --wait PID --install DIR --staged DIR [--scratch DIR] -- PROBE...
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "updater/component.h"

namespace {

// Waits until pid has ended; a pidfd so a reused pid is never waited on.
void WaitForExit(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // already gone
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  pellinor::updater::SwapPlan plan;
  std::filesystem::path scratch;
  pid_t wait = 0;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "pn-update-swap: %s needs a value\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--wait")
      wait = pid_t(std::atol(v.c_str()));
    else if (a == "--install")
      plan.install = v;
    else if (a == "--staged")
      plan.staged = v;
    else if (a == "--scratch")
      scratch = v;
    else {
      std::fprintf(stderr, "pn-update-swap: unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  for (; i < argc; ++i) plan.probe.emplace_back(argv[i]);
  if (plan.install.empty() || plan.staged.empty()) {
    std::fprintf(stderr, "pn-update-swap: --install and --staged are required\n");
    return 2;
  }
  if (wait > 0) WaitForExit(wait);
  auto swapped = pellinor::updater::Swap(plan);
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  if (!swapped) {
    std::fprintf(stderr, "update swap failed: %s\n", swapped.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "update swap: %s replaced\n", plan.install.c_str());
  return 0;
}
