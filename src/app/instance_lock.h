// One window program per user: the first start holds a lock file for its whole
// run, so two processes never fight over one vault's session file, index and
// watcher. (With a display, GtkApplication also forwards a second start to the
// first window.)
#pragma once

#include <filesystem>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace pellinor::app {

class InstanceLock {
 public:
  // Takes the lock at path; code "exists" when another process holds it.
  static Result<InstanceLock> Acquire(const std::filesystem::path& path);
  // $XDG_RUNTIME_DIR/pellinor.lock, else the log folder.
  static std::filesystem::path DefaultPath();

  // Moves hand the lock on; it is released when its last holder goes.
  InstanceLock(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pellinor::app
