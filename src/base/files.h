// Reading files, atomic replacement and exclusive placement of new files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellinor {

Result<std::string> ReadFile(const std::filesystem::path& path);
// ReadFile for a file that outside hands may have made huge: one of more than
// max_bytes is refused unread (code too_large: "<path> is N bytes, more than M"),
// and one that grows while it is read stops at max_bytes + 1 and is refused too.
Result<std::string> ReadFileAtMost(const std::filesystem::path& path, size_t max_bytes);

struct AtomicWriteOptions {
  // fsync the data before the rename (notes, settings, services' own files).
  bool sync = true;
  // When set, the file always ends with these permission bits.
  std::optional<mode_t> fixed_mode;
  // Otherwise: a replaced file keeps its bits, a new file gets new_mode.
  mode_t new_mode = 0644;
};

// A hidden name beside path for a file that will be renamed onto it. The
// target's own name is shortened (at a character boundary) so that the
// temporary name stays within the file system's limit even when the target's
// name is already near it.
std::filesystem::path TemporaryNameBeside(const std::filesystem::path& path);

// Writes data to a temporary file created exclusively (0600) in the target's
// folder, flushes it, sets the permission bits, and renames it over the target.
// The temporary file is removed on every failure path.
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& options = {});

// Creates path with O_EXCL and writes data (fsync'd). Fails with code "exists"
// when something is already there.
Result<> CreateFileExclusive(const std::filesystem::path& path, std::string_view data,
                             mode_t mode = 0644);

// renameat2(RENAME_NOREPLACE): never replaces an existing target (code "exists").
Result<> RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// mkdir -p with the given mode for new folders.
Result<> MakeDirs(const std::filesystem::path& dir, mode_t mode = 0755);

// lstat-based existence (a dangling link exists).
bool PathExists(const std::filesystem::path& path);

// A temporary folder removed when the object goes away (tests, helper inputs).
class TempDir {
 public:
  static Result<TempDir> Create(std::string_view prefix = "pellinor-");
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace pellinor
