// A note's finished summary parts following the note. The parts are named by
// their content, so a moved note finds them again only because its folder of
// parts moved with it.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "vault/move.h"
#include "vault/paths.h"

namespace pellinor::vault {
namespace fs = std::filesystem;
namespace {

// The parts of one note are the plain files directly in its folder: a folder
// there belongs to the notes of a vault folder that happens to share the name.
void MoveFiles(const fs::path& from, const fs::path& to, std::string_view what) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return;
  if (auto made = MakeDirs(to, 0755); !made) {
    DiagLog("vault: the summary parts of %s stay behind: %v", what, made.error());
    return;
  }
  fs::directory_iterator it(from, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // Same name, same content: replacing a leftover at the new place is fine.
    if (std::rename(it->path().c_str(), (to / it->path().filename()).c_str()) != 0)
      DiagLog("vault: a summary part of %s stays behind: %v", what,
              ErrnoError("rename", it->path().native(), errno));
  }
  fs::remove(from, ec);  // only when nothing is left in it
}

void RemoveFiles(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code rm_ec;
    if (!fs::remove(it->path(), rm_ec) && rm_ec)
      DiagLog("vault: a summary part of %s could not be removed: %v", what,
              ErrnoError("remove", it->path().native(), rm_ec.value()));
  }
  fs::remove(dir, ec);
}

}  // namespace

void MovePartCache(const Vault& vault, std::string_view old_note, std::string_view new_note) {
  auto from = vault.Abs(PartCachePath(old_note));
  auto to = vault.Abs(PartCachePath(new_note));
  if (!from || !to || *from == *to) return;
  MoveFiles(*from, *to, new_note);
}

void MovePartCacheFolder(const Vault& vault, std::string_view from, std::string_view to) {
  auto from_abs = vault.Abs(PartCacheFolder(from));
  auto to_abs = vault.Abs(PartCacheFolder(to));
  if (!from_abs || !to_abs || *from_abs == *to_abs) return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(*from_abs, ec))) return;
  if (auto made = MakeDirs(to_abs->parent_path(), 0755); !made) {
    DiagLog("vault: the summary parts of %s stay behind: %v", to, made.error());
    return;
  }
  if (auto moved = RenameNoReplace(*from_abs, *to_abs); !moved)
    DiagLog("vault: the summary parts of %s stay behind: %v", to, moved.error());
}

void RemovePartCache(const Vault& vault, std::string_view note) {
  auto dir = vault.Abs(PartCachePath(note));
  if (!dir) return;
  RemoveFiles(*dir, note);
}

}  // namespace pellinor::vault
