// NoteCatalog: the vault service's note calls that other services make. They
// check holds and busy notes and keep the index in step, as the page's own
// calls do. VaultService implements it. Depends on base and vault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vault/vault.h"

namespace pellinor::services {

// Images in a note's sidecar folder: those the note links to, and the rest.
struct NoteAssets {
  int64_t attachments = 0;
  int64_t frames = 0;
  int64_t Total() const { return attachments + frames; }
};
void to_json(Json& j, const NoteAssets& a);

class NoteCatalog {
 public:
  virtual ~NoteCatalog() = default;
  // The open vault's notes in the page's order.
  virtual Result<std::vector<vault::NoteInfo>> ListNotes() = 0;
  virtual Result<> DeleteNote(std::string path) = 0;
  virtual Result<services::NoteAssets> NoteAssets(std::string path) = 0;
};

}  // namespace pellinor::services
