// Tests only: reading and writing files in one line, and a file size limit
// that makes a write fail on purpose.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/files.h"

namespace pellinor::testing {

// Writes data to p, making the folders above it.
inline void Put(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string Get(const std::filesystem::path& p) {
  auto r = ReadFile(p);
  return r ? *r : "<unreadable>";
}

inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in a folder.
inline std::set<std::string> Entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().native());
  return out;
}

// Every file and folder below dir by its path relative to dir: a file's bytes,
// a folder's "<dir>". Symbolic links are listed, not followed.
inline std::map<std::string, std::string> TreeOf(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).generic_string();
    if (e.is_symlink())
      out[rel] = "<link " + std::filesystem::read_symlink(e.path()).string() + ">";
    else
      out[rel] = e.is_directory() ? "<dir>" : Get(e.path());
  }
  return out;
}

// Caps the size of the files this process writes until Lift() or the end of
// the scope. SIGXFSZ is ignored meanwhile, so a write past the cap fails
// with EFBIG instead of killing the test.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    restore_ = true;
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    on_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~ScopedFileSizeLimit() { Lift(); }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  // False when the limit could not be set.
  bool on() const { return on_; }

  void Lift() {
    if (!restore_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
    restore_ = on_ = false;
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = SIG_DFL;
  bool restore_ = false;
  bool on_ = false;
};

}  // namespace pellinor::testing
