// Choosing and opening vaults, the watcher pump, the index rebuild and sync,
// the session file, and the accessors other services use.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "config/config.h"
#include "config/prefs.h"
#include "services/vault_service.h"
#include "services/vault_service_detail.h"
#include "vault/session.h"

namespace pellinor::services {
namespace fs = std::filesystem;
using detail::Key;
using detail::NoVault;

// The JSON library finds these functions by argument-dependent lookup, so they must stay in the
// namespace of their types. The key names are what readers of the JSON see; renaming one changes
// that contract.
void to_json(Json& j, const VaultCreate& c) {
  j = Json{{"path", c.path}, {"ok", c.ok}, {"denied", c.denied}, {"message", c.message}};
}

void to_json(Json& j, const NoteView& v) {
  j = Json{{"path", v.path}, {"body", v.body}, {"provisional", v.provisional}, {"rev", v.rev}};
}

void to_json(Json& j, const CaptureTarget& t) {
  j = Json{{"absPath", t.absPath},
           {"vaultPath", t.vaultPath},
           {"markdown", t.markdown},
           {"notePath", t.notePath}};
}

void to_json(Json& j, const NoteAssets& a) {
  j = Json{{"attachments", a.attachments}, {"frames", a.frames}};
}

std::string Revision(std::string_view body) { return Sha256Hex(body); }

VaultService::VaultService(shell::Shell* shell, Options options)
    : shell_(shell),
      clock_(options.clock ? options.clock : Clock::Real()),
      watcher_options_(std::move(options.watcher)),
      terms_accepted_(std::move(options.terms_accepted)) {
  self_->service = this;
}

// The order matters. Clearing the back reference under its own mutex waits for a dirty check in
// progress and makes later ones answer false. Closing the watcher then ends the pump, without
// which JoinAll would wait for a task still blocked on its queue. The close runs without mu_,
// because the pump takes that mutex for each change.
VaultService::~VaultService() {
  {
    std::lock_guard lock(self_->mu);
    self_->service = nullptr;
  }
  std::shared_ptr<vault::Watcher> w;
  {
    std::lock_guard lock(mu_);
    w = std::move(watcher_);
  }
  if (w) (void)w->Close();
  tasks_.JoinAll();
}

// Succeeds even when no vault could be opened: StartVault logs its failures, so the program still
// starts and the user can choose a vault.
Result<> VaultService::ServiceStartup() {
  StartVault();
  return {};
}

// The scratchpad goes first, while the index and watcher are still in place. Both are moved out
// under the lock and closed outside it, so a second call, or the destructor, finds null and closes
// nothing twice.
Result<> VaultService::ServiceShutdown() {
  DiscardScratchIfUnused("");
  std::shared_ptr<vault::Watcher> w;
  std::shared_ptr<index::Index> idx;
  {
    std::lock_guard lock(mu_);
    w = std::move(watcher_);
    idx = std::move(idx_);
  }
  if (idx) (void)idx->Close();
  if (!w) return {};
  return w->Close();
}

// The callbacks set here and below are copied out under mu_ at each use and called without it, so
// a replacement takes effect from the next use on.
void VaultService::SetRecordingInto(std::function<std::string()> fn) {
  std::lock_guard lock(mu_);
  recording_into_ = std::move(fn);
}
void VaultService::SetTranscribingInto(std::function<std::vector<std::string>()> fn) {
  std::lock_guard lock(mu_);
  transcribing_into_ = std::move(fn);
}
void VaultService::SetReindexTranscripts(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  reindex_transcripts_ = std::move(fn);
}
void VaultService::SetOnVaultOpened(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_vault_opened_ = std::move(fn);
}
void VaultService::SetSlideText(
    std::function<NoteSlides(const vault::Vault&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  slide_text_ = std::move(fn);
}

void VaultService::Emit(std::string_view name, const Json& payload) {
  if (shell_) shell_->Emit(name, payload);
}

// --- start-up and opening ---

namespace {
constexpr std::string_view kTermsFirst =
    "the terms of use have not been accepted yet, so no vault is opened";
}  // namespace

bool VaultService::TermsAccepted() {
  if (terms_accepted_) return terms_accepted_();
  return config::TermsAccepted(config::Load().settings);
}

void VaultService::StartVault() {
  // Held from the check for an open vault to the end of the opening, so a vault opened by another
  // thread meanwhile is not replaced. The mutex is not recursive, which is why OpenVaultLocked is
  // called below and not OpenVault.
  std::lock_guard opening(opening_);
  {
    std::lock_guard lock(mu_);
    if (v_) return;
  }
  std::string folder = config::LoadPrefs().lastVault;
  const bool remembered = !folder.empty();
  if (!remembered) {
    auto def = config::DefaultVaultFolder();
    if (!def) return;
    folder = *def;
  }
  // Asked before any folder is made or opened, so a refusal leaves the disk as it was.
  if (!TermsAccepted()) {
    DiagLog(remembered ? "vault: not opening %s yet — the terms have not been accepted"
                       : "vault: not creating %s yet — the terms have not been accepted",
            folder);
    return;
  }
  if (remembered) {
    std::error_code ec;
    // A remembered vault that is gone is not replaced by the default folder.
    if (!fs::exists(folder, ec)) return;
  } else {
    if (auto made = MakeDirs(folder, 0755); !made) {
      DiagLog("vault: could not create %s: %v", folder, made.error());
      return;
    }
  }
  if (auto opened = OpenVaultLocked(folder); !opened)
    DiagLog("vault: could not open %s at startup: %v", folder, opened.error());
}

Result<> VaultService::OpenVault(const std::string& folder) {
  if (!TermsAccepted()) return Fail(std::string(kTermsFirst));
  std::lock_guard opening(opening_);
  return OpenVaultLocked(folder);
}

// The caller holds opening_. Only a failing vault::Open makes this fail, and then the earlier
// vault stays open, as no state has been touched yet. Trouble with the watcher, the index or the
// preferences still leaves the vault open and the result a success.
Result<> VaultService::OpenVaultLocked(const std::string& folder) {
  auto opened = vault::Open(folder);
  if (!opened) return Fail(opened.error());
  const vault::Vault v = *opened;
  // A write cut off by a crash leaves its temporary file, holding text the user
  // never saw saved; after a minute no write of ours is still using it.
  for (const auto& left : vault::RemoveStaleTemporaries(v, clock_->Now(), std::chrono::minutes(1)))
    DiagLog("vault: removed %s, left by a write that did not finish", left);

  std::shared_ptr<vault::Watcher> old_watcher;
  std::shared_ptr<index::Index> old_idx;
  std::optional<fs::path> left_root;
  {
    std::lock_guard lock(mu_);
    old_watcher = std::move(watcher_);
    // Taken out with the vault, so no search or save of the new vault reaches
    // the old vault's index while the new one is still being opened.
    old_idx = std::move(idx_);
    // The marks of one vault mean nothing in another.
    if (v_ && v_->Root() != v.Root()) {
      // Set only when the root differs. Opening the same folder again keeps the open note, the
      // scratchpad and the photo holds.
      left_root = v_->Root();
      open_.clear();
      scratch_.clear();
      holds_.clear();
    }
    v_ = v;
    // Unsaved marks are dropped on every opening, also when the same folder is opened again.
    dirty_.clear();
  }
  if (left_root) vault::ClearSession(*left_root);
  if (old_watcher) (void)old_watcher->Close();

  // Holds the shared back reference instead of this, so a check made after the service has gone
  // finds null. The lock order is the reference's mutex first, then mu_ inside IsDirty; code
  // holding mu_ must not take them the other way round.
  auto is_dirty = [self = self_](std::string_view path) {
    std::lock_guard lock(self->mu);
    return self->service && self->service->IsDirty(path);
  };
  auto watcher = vault::NewWatcher(v, is_dirty, watcher_options_);
  if (!watcher) {
    DiagLog("vault: watcher unavailable, external edits will go unnoticed: %v", watcher.error());
  } else {
    std::shared_ptr<vault::Watcher> w = std::move(*watcher);
    {
      std::lock_guard lock(mu_);
      watcher_ = w;
    }
    // The task may use this because the destructor joins it. Queue and root are its own copies, so
    // it stays tied to this vault after watcher_ is replaced.
    tasks_.Start([this, queue = w->Changes(), root = v.Root()] { Pump(queue, root); });
  }

  std::function<void()> on_opened;
  {
    std::lock_guard lock(mu_);
    on_opened = on_vault_opened_;
  }
  // Started before the new index is opened, so Ix() may still give the hook null.
  if (on_opened) tasks_.Start(on_opened);

  PublishSession();

  // Closed before the next open because reopening the same folder uses the same index file, which
  // may also have to be moved aside below.
  if (old_idx) (void)old_idx->Close();

  const fs::path index_path = v.IndexFile();
  auto idx = index::Index::Open(index_path);
  // Only an index reported as broken is moved aside; after other errors the file stays where it
  // is. If the move fails, idx keeps the first error and there is no second try. If the second
  // open fails, its error is the one logged below.
  if (!idx && idx.error().Is(index::kBroken)) {
    // Everything in the index comes from the notes: a new one loses nothing,
    // and the old file stays for whoever wants to look at it.
    if (auto kept = index::KeepBroken(index_path, clock_->Now()); !kept) {
      DiagLog("vault: search index %s cannot be used (%v) nor moved aside (%v)",
              index_path.native(), idx.error(), kept.error());
    } else {
      DiagLog(
          "vault: search index %s cannot be used (%v); kept it as %s, rebuilding from the notes",
          index_path.native(), idx.error(), kept->native());
      idx = index::Index::Open(index_path);
    }
  }
  // idx_ stays null here, and SyncIndex then returns early, so notes can still be used without
  // search.
  if (!idx) {
    DiagLog("vault: search index unavailable, search and backlinks are off: %v", idx.error());
  } else {
    std::shared_ptr<index::Index> shared = std::move(*idx);
    {
      std::lock_guard lock(mu_);
      idx_ = shared;
    }
    // The vault and index are passed as copies, so the rebuild reads and fills the pair it was
    // started for even if another vault is opened meanwhile.
    tasks_.Start([this, v, shared] { RebuildIndex(v, shared); });
  }

  (void)config::UpdatePrefs([&](config::Prefs& p) { p.lastVault = v.Root().native(); });
  return {};
}

// --- keeping the index in step ---

void VaultService::Pump(std::shared_ptr<vault::ChangeQueue> queue, fs::path root) {
  // The loop, and with it the task, ends when Receive gives nothing.
  while (auto change = queue->Receive()) {
    {
      // Changes still queued for a vault that was left belong to no open view.
      std::lock_guard lock(mu_);
      if (!v_ || v_->Root() != root) continue;
    }
    // The index is brought up to date before the event goes out, so a page that searches on
    // "vault:changed" can find the new text.
    SyncIndex(*change, root);
    Emit("vault:changed", vault::ToJson(*change));
  }
}

// Checks the root again, since another vault may have been opened after the pump looked. Vault and
// index are copied under one lock: an opening swaps the vault and takes the index out in one step,
// so a new vault is never paired with the old index.
void VaultService::SyncIndex(const vault::Change& change, const fs::path& root) {
  std::optional<vault::Vault> v;
  std::shared_ptr<index::Index> idx;
  {
    std::lock_guard lock(mu_);
    if (!v_ || v_->Root() != root || !idx_) return;
    v = v_;
    idx = idx_;
  }
  switch (change.kind) {
    case vault::ChangeKind::kReload:
    case vault::ChangeKind::kConflict:
    case vault::ChangeKind::kListing: {
      // The note is read afresh, so several queued changes to one note all store its present text.
      // If it cannot be read, only a listing change drops its entry; a reload or conflict keeps
      // the earlier one.
      auto note = v->Read(change.path);
      if (note) {
        (void)idx->Put({note->path, detail::IndexTitleOf(note->path), note->body, "", {}});
      } else if (change.kind == vault::ChangeKind::kListing) {
        (void)idx->Remove(change.path);
      }
      break;
    }
    case vault::ChangeKind::kRemoved:
      (void)idx->Remove(change.path);
      break;
  }
}

// Runs as a task. A failed listing or rebuild is logged and ends it without "index:ready", so
// waiting for that event alone could wait forever.
void VaultService::RebuildIndex(vault::Vault v, std::shared_ptr<index::Index> idx) {
  auto listed = v.List();
  if (!listed) {
    DiagLog("vault: index rebuild could not list the vault: %v", listed.error());
    return;
  }
  std::function<NoteSlides(const vault::Vault&, const std::string&)> slides;
  std::function<void(const std::string&)> reindex;
  {
    std::lock_guard lock(mu_);
    slides = slide_text_;
    reindex = reindex_transcripts_;
  }
  std::vector<index::Note> notes;
  for (const auto& info : *listed) {
    // An unreadable note is left out and the others go on. With ten notes listed and one
    // unreadable, "index:ready" carries 9.
    auto note = v.Read(info.path);
    if (!note) continue;
    NoteSlides s = slides ? slides(v, info.path) : NoteSlides{};
    notes.push_back({info.path, info.title, note->body, std::move(s.text), std::move(s.captures)});
  }
  if (auto built = idx->Rebuild(notes); !built) {
    DiagLog("vault: index rebuild failed, search will be stale: %v", built.error());
    return;
  }
  // Runs after Rebuild, which is given no transcripts, and covers all listed notes, also those
  // that could not be read. The event follows once each has been handed over.
  if (reindex)
    for (const auto& info : *listed) reindex(info.path);
  Emit("index:ready", Json(notes.size()));
}

// --- the session file ---

std::pair<std::string, std::vector<std::string>> VaultService::WritingInto() {
  // Copied under the lock and called outside it: a callback that asks this service for something
  // would otherwise block on mu_. A callback that is not installed leaves its half empty.
  std::function<std::string()> recording;
  std::function<std::vector<std::string>()> transcribing;
  {
    std::lock_guard lock(mu_);
    recording = recording_into_;
    transcribing = transcribing_into_;
  }
  std::pair<std::string, std::vector<std::string>> out;
  if (recording) out.first = recording();
  if (transcribing) out.second = transcribing();
  return out;
}

// Must be called without mu_, which it takes itself and again through WritingInto. With no vault
// open there is nowhere to write, so it does nothing.
void VaultService::PublishSession() {
  std::optional<vault::Vault> v;
  vault::Session s;
  {
    std::lock_guard lock(mu_);
    if (!v_) return;
    v = v_;
    s.openNote = open_;
    for (const auto& [path, flag] : dirty_)
      if (flag) s.dirty.push_back(path);
  }
  std::sort(s.dirty.begin(), s.dirty.end());
  auto [recording, transcribing] = WritingInto();
  // One note can be recorded into and transcribed at once. Transcribing b, a while recording a
  // gives b, a, a; sorting makes it a, a, b, and unique, which drops only neighbouring repeats,
  // leaves a, b.
  s.recording = std::move(transcribing);
  if (!recording.empty()) s.recording.push_back(recording);
  std::sort(s.recording.begin(), s.recording.end());
  s.recording.erase(std::unique(s.recording.begin(), s.recording.end()), s.recording.end());
  vault::WriteSession(v->Root(), std::move(s), *clock_);
}

// Clears the file only; the vault stays open and the next PublishSession writes it again.
void VaultService::ClearSession() {
  std::optional<vault::Vault> v;
  {
    std::lock_guard lock(mu_);
    v = v_;
  }
  if (v) vault::ClearSession(v->Root());
}

// --- bound: choosing a vault ---

std::string VaultService::CurrentVault() {
  std::lock_guard lock(mu_);
  return v_ ? v_->Root().native() : std::string();
}

std::string VaultService::DefaultVaultPath() { return config::DefaultVaultFolder().value_or(""); }

// Only asks for a folder and opens nothing. Without a window the answer is an empty string, not an
// error.
Result<std::string> VaultService::ChooseVaultPath() {
  if (!shell_) return std::string();
  return shell_->PickFolder({"Choose a folder for your notes", true});
}

// The terms are asked before the dialog, so nobody picks a folder just to be refused. An empty
// pick leaves the present vault open and is no error.
Result<std::string> VaultService::ChooseVault() {
  if (!TermsAccepted()) return Fail(std::string(kTermsFirst));
  if (!shell_) return std::string();
  auto picked = shell_->PickFolder({"Choose a vault folder", true});
  if (!picked) return picked;
  if (picked->empty()) return std::string();
  if (auto opened = OpenVault(*picked); !opened) return Fail(opened.error());
  return *picked;
}

// Failures come back in the answer, with ok false and a message. The path is filled in before the
// later checks, so their failures name the folder too.
VaultCreate VaultService::CreateVaultAt(std::string path) {
  VaultCreate out;
  if (path.empty()) {
    out.message = "no location was given";
    return out;
  }
  out.path = path;
  if (!TermsAccepted()) {
    out.message = kTermsFirst;
    return out;
  }
  // Only this step can set denied; a failed opening reports its message alone. Folders made here
  // stay when the opening then fails.
  if (auto made = MakeDirs(path, 0755); !made) {
    out.denied = made.error().Is(codes::kPermission);
    out.message = made.error().text();
    return out;
  }
  if (auto opened = OpenVault(path); !opened) {
    out.message = opened.error().text();
    return out;
  }
  out.ok = true;
  return out;
}

// --- for other services ---

Result<vault::Vault> VaultService::Current() {
  // The caller gets a copy, which goes on naming the same vault after another is opened.
  std::lock_guard lock(mu_);
  if (!v_) return NoVault();
  return *v_;
}

Result<fs::path> VaultService::Root() {
  auto v = Current();
  if (!v) return Fail(v.error());
  return v->Root();
}

Result<fs::path> VaultService::AbsOf(std::string_view path) {
  auto v = Current();
  if (!v) return Fail(v.error());
  return v->Abs(path);
}

// Null while a vault is being opened, after shutdown and when the index could not be opened, so
// callers must check. The shared pointer keeps the object alive, but an opening or shutdown may
// close it meanwhile.
std::shared_ptr<index::Index> VaultService::Ix() {
  std::lock_guard lock(mu_);
  return idx_;
}

std::string VaultService::OpenNote() {
  std::lock_guard lock(mu_);
  return open_;
}

// Takes mu_, so it must not be called with that mutex held. A path without an entry and one marked
// false both count as saved.
bool VaultService::IsDirty(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = dirty_.find(Key(path));
  return it != dirty_.end() && it->second;
}

Result<fs::path> VaultService::ReelStagingDir() {
  auto root = Root();
  if (!root) return root;
  fs::path dir = *root / vault::kStateDir / "reel-incoming";
  if (auto made = MakeDirs(dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating the reel staging directory: %w", made.error()));
  return dir;
}

Result<fs::path> VaultService::NoteReelDir(std::string_view note) {
  // OpenNote() is empty when no note is open, so its result can be passed straight in and gives
  // this message.
  if (note.empty()) return Fail("no note is open");
  auto v = Current();
  if (!v) return Fail(v.error());
  auto dir = v->ReelAbs(note);
  if (!dir) return dir;
  if (auto made = MakeDirs(*dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating the reel directory: %w", made.error()));
  return dir;
}

void VaultService::RememberNote(std::string_view note) {
  (void)config::UpdatePrefs([&](config::Prefs& p) { p.lastNote = std::string(note); });
}

}  // namespace pellinor::services
