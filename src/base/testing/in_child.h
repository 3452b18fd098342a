// Tests only: runs a check in a forked child and brings back the text it returns,
// so a check can change what the child may do (its rights, its memory) without
// changing the test process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/fd.h"

namespace pellinor::testing {

// Runs prepare, then f, in a child; returns what f returned, or "<child failed>"
// when prepare returned false or the child did not finish.
inline std::string InChild(const std::function<bool()>& prepare,
                           const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    read_end.reset();
    if (!prepare()) ::_exit(2);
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
