#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "vault/vault.h"

namespace pellinor::vault {
namespace fs = std::filesystem;

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kHex = 12;
  if (name.size() < 1 + 1 + kMark.size() + kHex || !name.starts_with('.')) return false;
  std::string_view hex = name.substr(name.size() - kHex);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(0, name.size() - kHex).ends_with(kMark);
}

std::vector<std::string> RemoveStaleTemporaries(const Vault& v, SystemTime now,
                                                std::chrono::nanoseconds min_age) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::recursive_directory_iterator it(v.Root(), fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!IsTemporaryName(it->path().filename().native())) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A young one may belong to a write still under way, here or in another process.
    if (now - modified <= min_age) continue;
    if (::unlink(it->path().c_str()) == 0)
      removed.push_back(it->path().lexically_relative(v.Root()).native());
  }
  return removed;
}

}  // namespace pellinor::vault
