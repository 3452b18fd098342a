// Small rules the vault service and its parts (core, guards) share; not for other modules.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"
#include "vault/vault.h"

namespace pellinor::services::detail {

// The index's title of a note: the last path element without its extension.
// Unlike vault::TitleOf, a backslash is an ordinary character here.
inline std::string IndexTitleOf(std::string_view path) {
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  return std::string(dot == std::string_view::npos ? last : last.substr(0, dot));
}

// Marks, holds and the open note are kept under cleaned paths, the form the
// watcher and the session file compare.
inline std::string Key(std::string_view path) {
  return path.empty() ? std::string() : CleanPath(path);
}

// A note path the page names: resolved inside the vault (symbolic links
// included) and a note of the user's, never the program's own files, a hidden
// folder's or a file that is not Markdown.
inline Result<std::filesystem::path> PageNote(const vault::Vault& v, std::string_view path) {
  auto abs = v.AbsChecked(path);
  if (!abs) return abs;
  if (auto note = vault::RefuseNonNote(path); !note) return Fail(note.error());
  return abs;
}

// Whether a walk of the note's sidecar folder meets anything that is not a
// folder, at any depth. A missing sidecar holds nothing; one that fails the
// path checks or cannot be walked counts as holding something.
inline bool SidecarHoldsAnything(const vault::Vault& v, std::string_view note) {
  auto sidecar = v.SidecarAbs(note);
  if (!sidecar) return true;
  struct stat st;
  if (::lstat(sidecar->c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  // Symbolic links are entries like files: never followed into another folder.
  for (std::filesystem::recursive_directory_iterator it(*sidecar, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) return true;
    if (ec) return true;
  }
  return bool(ec);
}

}  // namespace pellinor::services::detail
