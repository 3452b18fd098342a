// Opening, switching and closing the vault, the watcher's pump and keeping the
// index in step with the notes.
#include "services/vault/vault_core.h"

#include "base/log.h"
#include "contract/events.h"
#include "services/vault/vault_service_detail.h"

namespace pellinor::services {
namespace fs = std::filesystem;

VaultCore::VaultCore(shell::Shell* shell, Options options)
    : shell_(shell),
      clock_(options.clock ? options.clock : Clock::Real()),
      watcher_options_(std::move(options.watcher)) {
  dirty_ref_->fn = std::move(options.is_dirty);
}

VaultCore::~VaultCore() {
  {
    std::lock_guard lock(dirty_ref_->mu);
    dirty_ref_->fn = nullptr;
  }
  std::shared_ptr<vault::Watcher> w;
  {
    std::lock_guard lock(mu_);
    w = std::move(watcher_);
  }
  if (w) (void)w->Close();
  tasks_.JoinAll();
}

void VaultCore::SetOnVaultOpened(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_vault_opened_ = std::move(fn);
}
void VaultCore::SetSlideText(std::function<NoteSlides(const vault::Vault&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  slide_text_ = std::move(fn);
}
void VaultCore::SetReindexTranscripts(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  reindex_transcripts_ = std::move(fn);
}

void VaultCore::Emit(std::string_view name, const Json& payload) {
  if (shell_) shell_->Emit(name, payload);
}

Result<> VaultCore::Open(const std::string& folder, const OpenSteps& steps) {
  auto opened = vault::Open(folder);
  if (!opened) return Fail(opened.error());
  const vault::Vault v = *opened;
  // A write cut off by a crash leaves its temporary file, holding text the user
  // never saw saved; after a minute no write of ours is still using it.
  for (const auto& left : vault::RemoveStaleTemporaries(v, clock_->Now(), std::chrono::minutes(1)))
    DiagLog("vault: removed %s, left by a write that did not finish", left);

  std::shared_ptr<vault::Watcher> old_watcher;
  std::shared_ptr<index::Index> old_idx;
  {
    std::lock_guard lock(mu_);
    old_watcher = std::move(watcher_);
    // Taken out with the vault, so no search or save of the new vault reaches
    // the old vault's index while the new one is still being opened.
    old_idx = std::move(idx_);
    v_ = v;
  }
  if (steps.replaced) steps.replaced(v);
  if (old_watcher) (void)old_watcher->Close();

  auto is_dirty = [ref = dirty_ref_](std::string_view path) {
    std::lock_guard lock(ref->mu);
    return ref->fn && ref->fn(path);
  };
  auto watcher = vault::NewWatcher(v, is_dirty, watcher_options_);
  if (!watcher) {
    DiagLog("vault: watcher unavailable, external edits will go unnoticed: %v", watcher.error());
  } else {
    std::shared_ptr<vault::Watcher> w = std::move(*watcher);
    Install(watcher_, w);
    tasks_.Start([this, queue = w->Changes(), root = v.Root()] { Pump(queue, root); });
  }

  std::function<void()> on_opened;
  {
    std::lock_guard lock(mu_);
    on_opened = on_vault_opened_;
  }
  if (on_opened) tasks_.Start(on_opened);

  if (steps.watching) steps.watching();

  if (old_idx) (void)old_idx->Close();
  auto idx = OpenIndex(v);
  if (!idx) {
    DiagLog("vault: search index unavailable, search and backlinks are off: %v", idx.error());
  } else {
    std::shared_ptr<index::Index> shared = std::move(*idx);
    Install(idx_, shared);
    tasks_.Start([this, v, shared] { RebuildIndex(v, shared); });
  }
  return {};
}

Result<std::unique_ptr<index::Index>> VaultCore::OpenIndex(const vault::Vault& v) {
  const fs::path index_path = v.IndexFile();
  auto idx = index::Index::Open(index_path);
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
  return idx;
}

Result<> VaultCore::Close() {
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

Result<vault::Vault> VaultCore::Current() {
  std::lock_guard lock(mu_);
  if (!v_) return NoVaultOpen();
  return *v_;
}

std::shared_ptr<index::Index> VaultCore::Ix() {
  std::lock_guard lock(mu_);
  return idx_;
}

std::shared_ptr<vault::Watcher> VaultCore::Watcher() {
  std::lock_guard lock(mu_);
  return watcher_;
}

// --- keeping the index in step ---

void VaultCore::Pump(std::shared_ptr<vault::ChangeQueue> queue, fs::path root) {
  while (auto change = queue->Receive()) {
    {
      // Changes still queued for a vault that was left belong to no open view.
      std::lock_guard lock(mu_);
      if (!v_ || v_->Root() != root) continue;
    }
    SyncIndex(*change, root);
    Emit(contract::events::kVaultChanged, vault::ToJson(*change));
  }
}

void VaultCore::SyncIndex(const vault::Change& change, const fs::path& root) {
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

void VaultCore::RebuildIndex(vault::Vault v, std::shared_ptr<index::Index> idx) {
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
  std::vector<index::FileStamp> files;
  files.reserve(listed->size());
  for (const auto& info : *listed) {
    auto mtime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(info.modified.time_since_epoch());
    files.push_back({info.path, info.title, info.size, mtime.count()});
  }
  // Runs on the refresh's worker threads, several at once: reading a note and
  // gathering its slide text only read files.
  auto load = [&v, &slides](const index::FileStamp& file,
                            bool want_body) -> std::optional<index::Loaded> {
    index::Loaded out;
    if (want_body) {
      auto note = v.Read(file.path);
      if (!note) return std::nullopt;
      out.body = std::move(note->body);
    }
    if (slides) {
      NoteSlides s = slides(v, file.path);
      out.slides = std::move(s.text);
      out.captures = std::move(s.captures);
    }
    return out;
  };
  // The stamps are compared with file times the kernel gave, so the refresh
  // takes the real clock, not the injected one.
  auto refreshed = idx->Refresh(files, load);
  if (!refreshed) {
    DiagLog("vault: index rebuild failed, search will be stale: %v", refreshed.error());
    return;
  }
  if (reindex)
    for (const auto& info : *listed) reindex(info.path);
  Emit(contract::events::kIndexReady, Json(refreshed->indexed));
}

void VaultCore::ReindexTranscripts(const std::string& note) {
  std::function<void(const std::string&)> reindex;
  {
    std::lock_guard lock(mu_);
    reindex = reindex_transcripts_;
  }
  if (reindex) reindex(note);
}

void VaultCore::PutSlides(const vault::Vault& v, index::Index& idx, const std::string& note) {
  std::function<NoteSlides(const vault::Vault&, const std::string&)> slides;
  {
    std::lock_guard lock(mu_);
    slides = slide_text_;
  }
  if (!slides) return;
  NoteSlides s = slides(v, note);
  (void)idx.PutSlides(note, s.text, s.captures);
}

}  // namespace pellinor::services
