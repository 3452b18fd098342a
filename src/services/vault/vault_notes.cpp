// Note operations of the editor: listing, opening, saving against a revision,
// unsaved marks, new notes and the provisional scratchpad, search and capture
// targets.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/prefs.h"
#include "services/vault/vault_service.h"
#include "services/vault/vault_service_detail.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

// Characters that would put a new note's name outside the vault root or that
// other systems refuse in file names.
constexpr std::string_view kForbiddenNameChars{"/\\:*?\"<>|\0", 10};

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8):
// invisible in a file name and mangled by other programs.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// A name left after the forbidden characters are gone that would make no
// usable note: blank ones, "." and ".." (a hidden "..md" or "...md") and
// control characters.
Result<> CheckNoteName(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty())
    return Fail("a note name cannot be only white space", std::string(codes::kInvalid));
  if (trimmed == "." || trimmed == "..")
    return Fail(Format("%q cannot name a note", name), std::string(codes::kInvalid));
  if (HasControl(name))
    return Fail(Format("a note name cannot hold control characters: %q", name),
                std::string(codes::kInvalid));
  return {};
}

}  // namespace

Result<std::vector<vault::NoteInfo>> VaultService::ListNotes() {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  auto notes = v->List();
  if (!notes) return notes;
  std::string scratch = guards_.Scratchpad();
  for (auto& n : *notes)
    if (!scratch.empty() && n.path == scratch) {
      n.provisional = true;
      break;
    }
  return notes;
}

Result<NoteView> VaultService::ReadNote(std::string path) {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  if (auto abs = detail::PageNote(*v, path); !abs) return Fail(abs.error());
  auto note = v->Read(path);
  // A note renamed or deleted since the page listed it is no fault: said in the
  // user's words, without the system's text and the absolute path.
  if (!note && note.error().Is(codes::kNotFound))
    return Fail(Format("%s is not in the vault any more: it was renamed, moved or deleted", path),
                std::string(codes::kNotFound));
  if (!note) return Fail(note.error());

  DiscardScratchIfUnused(note->path);

  NoteView view{note->path, note->body, false, Revision(note->body)};
  view.provisional = guards_.Opened(note->path);
  if (auto watcher = core_.Watcher()) (void)watcher->Track(note->path, note->Bytes());
  RememberNote(note->path);
  guards_.PublishSession();
  return view;
}

Result<std::string> VaultService::SaveNote(std::string path, std::string body, std::string rev) {
  return SaveNoteAgainst(core_, guards_, path, std::move(body), rev);
}

void VaultService::SetDirty(std::string path, bool dirty) {
  guards_.SetDirty(path, dirty);
  guards_.PublishSession();
}

Result<std::string> VaultService::CreateNote(std::string name) {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  if (name.empty()) name = LocalFileStamp(clock_->Now());
  std::erase_if(name, [](char c) { return kForbiddenNameChars.find(c) != std::string_view::npos; });
  if (name.empty()) name = "Untitled";
  if (auto usable = CheckNoteName(name); !usable) return Fail(usable.error());

  // Each candidate is placed with an exclusive create, so a note that appears
  // meanwhile is never written over.
  for (int n = 1; n <= 999; n++) {
    std::string candidate = n == 1 ? name + ".md" : Format("%s-%d.md", name, n);
    auto abs = v->AbsChecked(candidate);
    if (!abs) return Fail(abs.error());
    auto created = CreateFileExclusive(*abs, "", 0644);
    if (created) return CleanPath(candidate);
    if (!created.error().Is(codes::kExists))
      return Fail(ErrorfW(created.error(), "checking %s: %w", candidate, created.error()));
  }
  return Fail(Format("could not find a free name for %q", name));
}

Result<NoteView> VaultService::NewScratchpad() {
  auto path = CreateNote("");
  if (!path) return Fail(path.error());
  auto view = ReadNote(*path);
  if (!view) return view;
  guards_.SetScratchpad(view->path);
  view->provisional = true;
  return view;
}

Result<NoteView> VaultService::OpenInitialNote() {
  std::string last = config::LoadPrefs().last_note;
  if (!last.empty())
    if (auto view = ReadNote(last)) return view;
  return NewScratchpad();
}

void VaultService::DiscardScratchIfUnused(std::string_view keep) {
  std::string scratch = guards_.Scratchpad();
  if (scratch.empty() || scratch == keep) return;
  auto v = core_.Current();
  if (!v) return;
  auto idx = core_.Ix();
  auto watcher = core_.Watcher();
  auto clear_mark = [&] { guards_.ClaimNote(scratch); };
  auto note = v->Read(scratch);
  if (!note || !TrimSpace(note->body).empty() || detail::SidecarHoldsAnything(*v, scratch)) {
    clear_mark();
    return;
  }
  // The program removes the file itself: the watcher need not report it.
  if (watcher) watcher->Untrack(scratch);
  if (auto abs = v->Abs(scratch)) ::unlink(abs->c_str());
  if (auto reel = v->ReelAbs(scratch)) ::rmdir(reel->c_str());
  if (auto sidecar = v->SidecarAbs(scratch)) ::rmdir(sidecar->c_str());
  if (idx) (void)idx->Remove(scratch);
  clear_mark();
}

Result<std::vector<index::Hit>> VaultService::Search(std::string query) {
  if (auto v = core_.Current(); !v) return Fail(v.error());
  auto idx = core_.Ix();
  if (!idx) return std::vector<index::Hit>{};
  return idx->Search(query, 50);
}

Result<std::vector<index::Backlink>> VaultService::Backlinks(std::string title) {
  if (auto v = core_.Current(); !v) return Fail(v.error());
  auto idx = core_.Ix();
  if (!idx) return std::vector<index::Backlink>{};
  return idx->Backlinks(title);
}

Result<CaptureTarget> VaultService::PrepareCapture(std::string_view ext) {
  std::string note = guards_.OpenNote();
  if (note.empty()) return Fail("no note is open");
  return core_.PrepareCaptureFor(note, ext, clock_->Now());
}

}  // namespace pellinor::services
