// What other services read of the open vault, built on Current.
#include "base/files.h"
#include "base/format.h"
#include "services/vault/vault_core.h"

namespace pellinor::services {
namespace fs = std::filesystem;

// nlohmann finds this by argument-dependent lookup, so it has to stay in CaptureTarget's
// namespace.
void to_json(Json& j, const CaptureTarget& t) {
  j = Json{{"absPath", t.abs_path},
           {"vaultPath", t.vault_path},
           {"markdown", t.markdown},
           {"notePath", t.note_path}};
}

Result<fs::path> VaultAccess::Root() {
  auto v = Current();
  if (!v) return Fail(v.error());
  return v->Root();
}

Result<fs::path> VaultAccess::AbsOf(std::string_view path) {
  auto v = Current();
  if (!v) return Fail(v.error());
  return v->Abs(path);
}

Result<fs::path> VaultAccess::ReelStagingDir() {
  auto root = Root();
  if (!root) return root;
  fs::path dir = *root / vault::kStateDir / "reel-incoming";
  // Made on demand, so a caller given a path can write there at once; a failure keeps its cause in
  // the wrapped error.
  if (auto made = MakeDirs(dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating the reel staging directory: %w", made.error()));
  return dir;
}

Result<fs::path> VaultAccess::NoteReelDir(std::string_view note) {
  // An empty name means that no note is open and is refused before the vault is asked for a
  // folder.
  if (note.empty()) return Fail("no note is open");
  auto v = Current();
  if (!v) return Fail(v.error());
  auto dir = v->ReelAbs(note);
  if (!dir) return dir;
  if (auto made = MakeDirs(*dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating the reel directory: %w", made.error()));
  return dir;
}

Result<CaptureTarget> VaultAccess::PrepareCaptureFor(std::string_view note, std::string_view ext,
                                                     SystemTime at) {
  auto v = Current();
  if (!v) return Fail(v.error());
  auto a = v->ReserveAttachment(note, at, ext);
  if (!a) return Fail(a.error());
  // The note's name travels with the reserved paths, so whoever finishes the capture need not ask
  // again which note it was for.
  return CaptureTarget{a->abs_path, a->vault_path, a->markdown, std::string(note)};
}

// The flag tells an empty note from one that could not be read: the first gives {"", true}, the
// second {"", false}, as does having no vault open. The reason for a failure is dropped.
std::pair<std::string, bool> VaultAccess::PeekBody(std::string_view path) {
  auto v = Current();
  if (!v) return {"", false};
  auto note = v->Read(path);
  if (!note) return {"", false};
  return {note->body, true};
}

}  // namespace pellinor::services
