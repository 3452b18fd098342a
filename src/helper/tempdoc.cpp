#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fd.h"
#include "helper/helper.h"

namespace pellinor::helper {

std::expected<std::string, TempDocFailure> WriteTempDoc(std::string_view prefix,
                                                        std::string_view suffix,
                                                        std::string_view data) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  UniqueFd fd(mkostemps(pattern.data(), int(suffix.size()), O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(
        TempDocFailure{TempDocFailure::kCreate, ErrnoError("create", pattern, errno)});
  auto give_up = [&](TempDocFailure::Step step, pellinor::Error cause) {
    fd.reset();
    unlink(pattern.c_str());
    return std::unexpected(TempDocFailure{step, std::move(cause)});
  };
  if (fchmod(fd.get(), 0600) != 0)
    return give_up(TempDocFailure::kMode, ErrnoError("chmod", pattern, errno));
  while (!data.empty()) {
    ssize_t n = write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(TempDocFailure::kWrite, ErrnoError("write", pattern, errno));
    data.remove_prefix(size_t(n));
  }
  if (int err = fd.Close())
    return give_up(TempDocFailure::kClose, ErrnoError("close", pattern, err));
  return pattern;
}

RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace pellinor::helper
