/*
 * Takes a non-blocking exclusive flock on a file and hands the open descriptor to the
 * InstanceLock, so the lock lasts as long as that descriptor stays open.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/log.h"

namespace pellinor::app {

std::filesystem::path InstanceLock::DefaultPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "pellinor.lock";
  return LogDir() / "pellinor.lock";
}

Result<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& path) {
  if (auto made = MakeDirs(path.parent_path()); !made) return std::unexpected(made.error());
  // Close-on-exec keeps programs started later from inheriting the descriptor, which would hold
  // the lock after this process has ended.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(ErrnoError("open", path.native(), errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return Fail("Pellinor is already running for this user", std::string(codes::kExists));
    return Fail(ErrnoError("lock", path.native(), err));
  }
  return InstanceLock(std::move(fd));
}

}  // namespace pellinor::app
