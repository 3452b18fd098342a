// Deleting, renaming and moving notes and folders with the index, the open
// note, the marks and other notes' wikilinks kept in step; counting a note's
// images.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "services/vault/vault_service.h"
#include "services/vault/vault_service_detail.h"
#include "vault/links.h"
#include "vault/move.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace fs = std::filesystem;
using detail::Key;

namespace {

// The path MoveNote will write to, for checking it before the move.
std::string MoveTarget(std::string_view new_path) {
  std::string p(TrimSpace(new_path));
  // The extension is compared without regard to ASCII case, so "K2" is checked as "K2.md" while
  // "K2.MD" stays as it is.
  if (!EqualFoldAscii(ExtPath(p), ".md")) p += ".md";
  return p;
}

// White space goes first, then the slashes at both ends; slashes inside stay. " Clients/Acme/ "
// gives "Clients/Acme", and "/" gives an empty string, which RenameFolder has to expect.
std::string TrimFolder(std::string_view folder) {
  std::string_view f = TrimSpace(folder);
  while (f.starts_with('/')) f.remove_prefix(1);
  while (f.ends_with('/')) f.remove_suffix(1);
  return std::string(f);
}

}  // namespace

// The guards and the path check come before the first change. Once the file is unlinked, a failure
// further down no longer stops the rest, because the note is already gone.
Result<> VaultService::DeleteNote(std::string path) {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  if (guards_.CaptureInFlight(path)) return Fail(NoteGuards::ErrInFlight(path));
  if (auto busy = guards_.BusyNote(path)) return Fail(*busy);

  auto abs = detail::PageNote(*v, path);
  if (!abs) return Fail(abs.error());
  auto sidecar = v->SidecarAbs(path);
  std::string key = Key(path);

  auto watcher = core_.Watcher();
  auto idx = core_.Ix();
  if (watcher) watcher->Untrack(key);
  // The file goes first: if it cannot be removed, its images, cached parts, index row and marks
  // all stay in place.
  if (::unlink(abs->c_str()) != 0) {
    Error cause = ErrnoError("remove", abs->native(), errno);
    return Fail(ErrorfW(cause, "deleting %s: %w", path, cause));
  }
  if (sidecar) {
    // remove_all takes a symbolic link itself away, never what it points to.
    std::error_code ec;
    fs::remove_all(*sidecar, ec);
    // Leftover images are only logged: the note itself is gone, so the call still counts as a
    // success.
    if (ec)
      DiagLog("delete: %s is gone but its images could not be removed: %v", path,
              ErrnoError("remove", sidecar->native(), ec.value()));
  }
  vault::RemovePartCache(*v, key);
  if (idx) (void)idx->Remove(key);
  guards_.Removed(key);
  DiagLog("note deleted: %s", path);
  guards_.PublishSession();
  return {};
}

// Returns the path the note ended up at, which can differ from new_name by the added ".md". The
// file moves first, then links in other notes are rewritten, then index, marks and session follow.
Result<std::string> VaultService::RenameNote(std::string path, std::string new_name) {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  if (guards_.CaptureInFlight(path)) return Fail(NoteGuards::ErrInFlight(path));
  if (auto busy = guards_.BusyNote(path)) return Fail(*busy);
  if (auto abs = detail::PageNote(*v, path); !abs) return Fail(abs.error());
  // A blank name skips this check and is left for MoveNote to judge; otherwise a target that is no
  // page note is refused before anything moves.
  if (std::string target = MoveTarget(new_name); !TrimSpace(new_name).empty())
    if (auto abs = detail::PageNote(*v, target); !abs) return Fail(abs.error());

  std::string old_path = Key(path);
  if (auto watcher = core_.Watcher()) watcher->Untrack(old_path);

  auto moved = vault::MoveNote(*v, path, new_name);
  if (moved.error) return Fail(*moved.error);
  if (moved.path == path) return path;
  std::string new_path = Key(moved.path);

  auto note = v->Read(new_path);
  if (!note) return Fail(note.error());
  // The links are rewritten before the index is touched, because the bodies handed back here are
  // what the index is given below.
  auto rewritten = RetargetWikilinks(*v, old_path, new_path);

  if (auto idx = core_.Ix()) {
    (void)idx->Remove(old_path);
    (void)idx->Put({new_path, vault::TitleOf(new_path), note->body, "", {}});
    core_.PutSlides(*v, *idx, new_path);
    for (const auto& [p, body] : rewritten) (void)idx->Put({p, vault::TitleOf(p), body, "", {}});
    core_.ReindexTranscripts(new_path);
  }
  guards_.Moved(old_path, new_path);
  RememberNote(new_path);
  guards_.PublishSession();
  DiagLog("note moved: %s -> %s", path, new_path);
  return new_path;
}

// Gives back the path and new body of each note it rewrote, for the caller to index. A note that
// cannot be read or written is logged and skipped, so one locked file does not fail the rename.
std::map<std::string, std::string> VaultService::RetargetWikilinks(const vault::Vault& v,
                                                                   std::string_view old_path,
                                                                   std::string_view new_path) {
  std::map<std::string, std::string> out;
  std::string old_title = vault::TitleOf(old_path), new_title = vault::TitleOf(new_path);
  // Wikilinks match titles ignoring case: a case-only rename breaks none.
  if (ToLowerUnicode(old_title) == ToLowerUnicode(new_title)) return out;
  auto notes = v.List();
  if (!notes) {
    DiagLog("vault: could not list notes to retarget links to %s: %v", new_path, notes.error());
    return out;
  }
  for (const auto& info : *notes) {
    if (info.path == old_path || info.path == new_path) continue;
    auto note = v.Read(info.path);
    if (!note) {
      DiagLog("vault: could not retarget links in %s: %v", info.path, note.error());
      continue;
    }
    std::string body = vault::RewriteWikilinks(note->body, old_title, new_title);
    if (body == note->body) continue;
    note->body = body;
    if (auto written = v.Write(*note); !written) {
      DiagLog("vault: could not retarget links in %s: %v", info.path, written.error());
      continue;
    }
    // Recorded after a successful write, so the index is not given a body the disk does not have.
    out[note->path] = std::move(body);
  }
  return out;
}

// Moves a folder and returns what MovedFolder gives for the open note. A failed link repair is
// still returned as an error, but only after the index and the marks have followed the folder.
Result<std::string> VaultService::RenameFolder(std::string folder, std::string new_folder) {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  std::string from = TrimFolder(folder), to = TrimFolder(new_folder);
  auto notes = v->List();
  if (!notes) return Fail(notes.error());
  // Collected before the move, while the old paths still exist. The added slash keeps
  // "Talks/Panel.md" out when the folder is "Talk".
  std::vector<std::string> under;
  for (const auto& n : *notes)
    if (n.path.starts_with(from + "/")) under.push_back(n.path);

  for (const auto& n : under)
    if (guards_.CaptureInFlight(n)) return Fail(NoteGuards::ErrInFlight(n));
  if (auto busy = guards_.BusyUnder(from)) return Fail(*busy);
  if (!from.empty() && !to.empty()) {
    if (auto abs = v->AbsChecked(from); !abs) return Fail(abs.error());
    if (auto abs = v->AbsChecked(to); !abs) return Fail(abs.error());
  }

  if (auto watcher = core_.Watcher())
    for (const auto& n : under) watcher->Untrack(n);

  auto renamed = vault::RenameFolder(*v, from, to);
  // A failure of the link repair comes after the folder itself moved: the
  // index and the open note must still follow it.
  struct stat st;
  // The disk decides: the old folder must be gone and the new one there. lstat looks at the entry
  // itself, so a symbolic link counts as present even if its target is missing.
  bool moved = from != to && !from.empty() && !to.empty() &&
               ::lstat((v->Root() / from).c_str(), &st) != 0 &&
               ::lstat((v->Root() / to).c_str(), &st) == 0;
  if (renamed.error && !moved) return Fail(*renamed.error);

  if (auto idx = core_.Ix()) {
    for (const auto& n : under) {
      (void)idx->Remove(n);
      std::string p = vault::MovedPath(from, to, n);
      if (auto note = v->Read(p)) {
        (void)idx->Put({p, detail::IndexTitleOf(p), note->body, "", {}});
        core_.PutSlides(*v, *idx, p);
        core_.ReindexTranscripts(p);
      }
    }
    // Rewritten notes may lie outside the moved folder, such as an index.md that links into it;
    // the loop above does not reach those.
    for (const auto& [p, body] : renamed.rewritten)
      (void)idx->Put({p, detail::IndexTitleOf(p), body, "", {}});
  }
  std::string open = guards_.MovedFolder(from, to);
  guards_.PublishSession();
  if (renamed.error) return Fail(*renamed.error);
  return open;
}

Result<services::NoteAssets> VaultService::NoteAssets(std::string path) {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  if (auto note = detail::PageNote(*v, path); !note) return Fail(note.error());
  auto sidecar = v->SidecarAbs(path);
  if (!sidecar) return Fail(sidecar.error());
  if (auto checked = v->AbsChecked(vault::SidecarPath(path)); !checked)
    return Fail(checked.error());

  std::set<std::string> linked;
  if (auto note = v->Read(path)) linked = vault::LinkedPaths(note->path, note->body);

  services::NoteAssets out;
  std::string sidecar_rel = vault::SidecarPath(path);
  std::error_code ec;
  // A sidecar that is a symbolic link is not walked: it may point anywhere.
  if (!fs::is_directory(fs::symlink_status(*sidecar, ec))) return out;
  fs::recursive_directory_iterator it(*sidecar, fs::directory_options::skip_permission_denied, ec);
  // An error in stepping ends the walk, and the counts so far are returned. Links to folders are
  // not entered, as the iterator does not follow them by default.
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec || fs::is_directory(status)) continue;
    std::string name = it->path().filename().native();
    if (name.starts_with('.') || vault::PictureType(name).empty()) continue;
    // For n/Talk.md a picture at reel/a.png in the sidecar becomes "n/Talk.assets/reel/a.png", the
    // form in which it is looked up among the linked paths.
    std::string rel = it->path().lexically_relative(*sidecar).native();
    std::string vault_path = rel.empty() || rel.starts_with("..") ? "" : sidecar_rel + "/" + rel;
    if (!vault_path.empty() && linked.contains(vault_path)) {
      out.attachments++;
    } else {
      out.frames++;
    }
  }
  return out;
}

}  // namespace pellinor::services
