/*
 * Gives a caller exclusive hold of a note across threads and processes. LockNote takes a mutex
 * kept per note path, then flock on the note's parent folder, so notes in one folder can also wait
 * for each other. Release gives the two up in reverse order.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "vault/vault.h"

namespace pellinor::vault {
namespace {

// Where the file system emulates flock with process-wide record locks (NFS),
// it does not keep this process's own threads apart: they take this first.
std::shared_ptr<std::mutex> ProcessLockOf(const std::string& abs) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;  // guarded by registry_mu
  std::lock_guard lock(registry_mu);
  // A first request leaves an empty entry here, which the sweep below clears along with mutexes
  // nobody holds any more.
  if (auto held = registry[abs].lock()) return held;
  std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
  auto mu = std::make_shared<std::mutex>();
  registry[abs] = mu;
  return mu;
}

}  // namespace

void NoteLock::Release() {
  folder_.reset();
  // After an earlier Release nothing is owned, and unlock would throw.
  if (held_.owns_lock()) held_.unlock();
}

Result<NoteLock> Vault::LockNote(std::string_view path) const {
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  const std::filesystem::path folder = abs->parent_path();
  // flock needs an open descriptor, so the folder must exist even for a note not yet written.
  if (auto made = MakeDirs(folder, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating note directory: %w", made.error()));
  NoteLock held;
  held.mu_ = ProcessLockOf(abs->native());
  held.held_ = std::unique_lock(*held.mu_);
  held.folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.folder_.valid()) {
    Error cause = ErrnoError("open", folder.native(), errno);
    return Fail(ErrorfW(cause, "locking %s: %w", path, cause));
  }
  int rc;
  do rc = ::flock(held.folder_.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error cause = ErrnoError("flock", folder.native(), errno);
    return Fail(ErrorfW(cause, "locking %s: %w", path, cause));
  }
  return held;
}

}  // namespace pellinor::vault
