// Tests only: runs a check in a child process that lacks root's rights, since
// CI runs as root and root reads and writes every folder whatever its mode.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/fd.h"

namespace pellinor::testing {

// The user and group the child becomes (nobody), for files it must own.
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs f as nobody (when the tests run as root) and returns what f returned, or
// "<child failed>" when the child could not drop its rights or did not finish.
inline std::string WithoutPrivileges(const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    read_end.reset();
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
                             ::setuid(kUnprivilegedId) != 0))
      ::_exit(2);
    std::string out = f();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(write_end.get(), out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(3);
      off += size_t(n);
    }
    ::_exit(0);
  }
  write_end.reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  read_end.reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace pellinor::testing
