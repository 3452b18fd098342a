// Tests only: runs a check in a child process that lacks root's rights, since
// CI runs as root and root reads and writes every folder whatever its mode.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/testing/in_child.h"

namespace pellinor::testing {

// The user and group the child becomes (nobody), for files it must own.
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs f as nobody (when the tests run as root) and returns what f returned, or
// "<child failed>" when the child could not drop its rights or did not finish.
inline std::string WithoutPrivileges(const std::function<std::string()>& f) {
  return InChild(
      [] {
        return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 &&
                                    ::setgid(kUnprivilegedId) == 0 &&
                                    ::setuid(kUnprivilegedId) == 0);
      },
      f);
}

}  // namespace pellinor::testing
