// Saving a note against the revision it was read at. The page's saves and the
// services that write into notes (the summary) take the same path, so of two
// writers that read one revision exactly one wins.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "services/vault/note_guards.h"
#include "services/vault/vault_core.h"

namespace pellinor::services {

// The lower-case hex SHA-256 of a note body: the revision the editor saves against.
std::string Revision(std::string_view body);

// Writes body over the page-visible note path when the note on disk still has
// revision rev (a missing note is created); then tells the watcher, the index
// and the guards. Returns the new revision. A changed note is refused with a
// message starting "NOT SAVED".
Result<std::string> SaveNoteAgainst(VaultAccess& vault, NoteGuards& guards, std::string_view path,
                                    std::string body, std::string_view rev);

}  // namespace pellinor::services
