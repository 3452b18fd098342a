// Moving and renaming notes and folders without losing images or links: a note
// moves together with its sidecar folder and its own relative links are re-based;
// a folder is renamed in place and the links other notes hold into it are
// repaired. Nothing here ever writes over an existing note, sidecar or folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/vault.h"

namespace pellinor::vault {

struct MoveResult {
  // The note's path after the call; empty when the move failed.
  std::string path;
  // Set when the move failed; also set, together with path, when the note was
  // written at its new place but the old file could not be removed.
  std::optional<Error> error;
};

// Moves a note with its sidecar folder to new_path (trimmed; ".md" appended
// unless it ends in ".md" in any letter case) and re-bases its relative links.
// Other notes' links to it are left to the caller (RewriteWikilinks). The note
// keeps its permission bits.
MoveResult MoveNote(const Vault& vault, std::string_view old_path, std::string_view new_path);

// Moves the old note's sidecar folder to the place of the new note's; nothing to
// do when the old note has none.
Result<> MoveSidecar(const Vault& vault, std::string_view old_note, std::string_view new_note);

// The body with its relative Markdown links re-based from the old note's place to
// the new one's; links into the old sidecar folder follow it to the new sidecar.
std::string RewriteNoteLinks(std::string_view body, std::string_view old_note,
                             std::string_view new_note);

// The body with wikilinks to old_title (trimmed, any letter case) pointed at
// new_title; "|shown text" and "#heading" suffixes are kept.
std::string RewriteWikilinks(std::string_view body, std::string_view old_title,
                             std::string_view new_title);

struct FolderRenameResult {
  // Vault path → new body of every note the rename rewrote.
  std::map<std::string, std::string> rewritten;
  // The first failure; after the folder itself was renamed, only listing and
  // note writes of the link repair can fail, and the rename stays.
  std::optional<Error> error;
};

// Renames a folder within its parent, renames an older-style project note
// (<folder>/<last element>.md) after the new name and repairs links into the
// folder.
FolderRenameResult RenameFolder(const Vault& vault, std::string_view folder,
                                std::string_view new_folder);

// A note's finished summary parts (PartCachePath) go where the note goes and
// with it. Derived state only: a failure is logged and never fails the move or
// the deletion that asked for it.
void MovePartCache(const Vault& vault, std::string_view old_note, std::string_view new_note);
void MovePartCacheFolder(const Vault& vault, std::string_view from, std::string_view to);
void RemovePartCache(const Vault& vault, std::string_view note);

// Where a path inside a renamed folder now lies; the older-style project note
// follows the folder's new name. Paths outside the folder come back unchanged.
std::string MovedPath(std::string_view old_folder, std::string_view new_folder,
                      std::string_view path);

}  // namespace pellinor::vault
