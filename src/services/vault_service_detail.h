// Small rules the vault service and its parts (core, guards) share; not for other modules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"
#include "vault/vault.h"

namespace pellinor::services::detail {

inline std::unexpected<Error> NoVault() { return Fail("no vault is open"); }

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

}  // namespace pellinor::services::detail
