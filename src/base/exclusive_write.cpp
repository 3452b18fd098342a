#include "base/exclusive_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/files.h"

namespace pellinor {

Result<> WriteFileNoReplace(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); attempt++) {
    tmp = TemporaryNameBeside(path);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST)
      return Fail(ErrnoError("create temporary file", tmp.native(), errno));
  }
  if (!fd.valid()) return Fail(ErrnoError("create temporary file", tmp.native(), EEXIST));

  auto fail = [&](Error e) -> Result<> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("write", tmp.native(), errno));
    }
    data.remove_prefix(size_t(n));
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("chmod", tmp.native(), errno));
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("sync", tmp.native(), errno));
  if (int err = fd.Close()) return fail(ErrnoError("close", tmp.native(), err));

  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot rename without replacing; a hard link cannot either.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return {};
    }
    err = errno;
  }
  return fail(ErrnoError("rename", path.native(), err));
}

}  // namespace pellinor
