#include "services/vault/note_save.h"

#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "services/vault/vault_service_detail.h"
#include "vault/watcher.h"

namespace pellinor::services {

std::string Revision(std::string_view body) { return Sha256Hex(body); }

Result<std::string> SaveNoteAgainst(VaultAccess& vault, NoteGuards& guards, std::string_view path,
                                    std::string body, std::string_view rev) {
  auto v = vault.Current();
  if (!v) return Fail(v.error());
  if (auto abs = detail::PageNote(*v, path); !abs) return Fail(abs.error());

  // Compared and written under the note's lock: of two saves against one
  // revision exactly one writes, and a write of another process between the
  // check and the write cannot be lost.
  auto locked = v->LockNote(path);
  if (!locked) return Fail(locked.error());
  auto note = v->Read(path);
  if (!note) {
    if (!note.error().Is(codes::kNotFound)) return Fail(note.error());
    note = v->NewNote(path);
  } else if (rev.empty() || Revision(note->body) != rev) {
    return Fail(
        Format("NOT SAVED: %s changed on disk after the editor loaded it (or the editor is "
               "trying to save a buffer it loaded from somewhere else); refusing to overwrite",
               path));
  }
  note->body = std::move(body);
  if (auto written = v->Write(*note); !written) return Fail(written.error());
  locked->Release();

  guards.Saved(note->path, TrimSpace(note->body).empty());
  if (auto watcher = vault.Watcher()) watcher->Wrote(note->path, note->Bytes());
  if (auto idx = vault.Ix())
    (void)idx->Put({note->path, detail::IndexTitleOf(note->path), note->body, "", {}});
  guards.PublishSession();
  return Revision(note->body);
}

}  // namespace pellinor::services
