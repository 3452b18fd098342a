#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"

namespace pellinor {
namespace {

Result<> WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path.native(), errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path.native(), errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path.native(), errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Result<std::string> ReadFileAtMost(const std::filesystem::path& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path.native(), errno));
  auto too_large = [&](uint64_t size) {
    return Fail(
        Error(Format("%s is %d bytes, more than %d", path.native(), size, uint64_t(max_bytes)),
              std::string(codes::kTooLarge)));
  };
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > max_bytes)
    return too_large(uint64_t(st.st_size));
  std::string out;
  char buf[65536];
  while (true) {
    size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path.native(), errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > max_bytes) return too_large(out.size());
  }
  return out;
}

std::filesystem::path TemporaryNameBeside(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  constexpr size_t kNameMax = 255;  // NAME_MAX on every Linux file system we write to
  std::string suffix = ".tmp-" + RandomHex(6);
  const std::string own = path.filename().native();
  return dir / ("." + std::string(CutUtf8(own, kNameMax - 1 - suffix.size())) + suffix);
}

Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  mode_t mode = options.new_mode;
  struct stat st;
  if (options.fixed_mode) {
    mode = *options.fixed_mode;
  } else if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }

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
  if (auto w = WriteAll(fd.get(), data, tmp); !w) return fail(w.error());
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError("chmod", tmp.native(), errno));
  if (options.sync && ::fsync(fd.get()) != 0) return fail(ErrnoError("sync", tmp.native(), errno));
  if (int err = fd.Close()) return fail(ErrnoError("close", tmp.native(), err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(ErrnoError("rename", path.native(), errno));
  return {};
}

Result<> CreateFileExclusive(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(ErrnoError("create", path.native(), errno));
  // The umask may have cleared bits the caller asked for.
  (void)::fchmod(fd.get(), mode);
  auto w = WriteAll(fd.get(), data, path);
  if (w && ::fsync(fd.get()) != 0) w = Fail(ErrnoError("sync", path.native(), errno));
  fd.reset();
  if (!w) {
    ::unlink(path.c_str());
    return w;
  }
  return {};
}

Result<> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Fail(ErrnoError("rename", to.native(), errno));
  return {};
}

Result<> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(ErrnoError("mkdir", cur.native(), errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError("mkdir", dir.native(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir", dir.native(), ENOTDIR));
  return {};
}

bool PathExists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<TempDir> TempDir::Create(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(templ.data())) return Fail(ErrnoError("mkdtemp", templ, errno));
  return TempDir(std::filesystem::path(templ));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace pellinor
