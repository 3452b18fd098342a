// The open vault of the window program: the vault, its search index and its
// watcher, and their lifetimes (open, switch, close, the watcher's pump, the
// index rebuild). Services that only read the open vault take a VaultAccess;
// the vault service owns the one VaultCore.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "index/index.h"
#include "shell/shell.h"
#include "vault/vault.h"
#include "vault/watcher.h"

namespace pellinor::services {

// A reserved place for a captured image in a note's reel.
struct CaptureTarget {
  std::string abs_path;
  std::string vault_path;
  std::string markdown;  // the image link to put into the note
  std::string note_path;
};
void to_json(Json& j, const CaptureTarget& t);

// A note's slide text as the slide-text code gathers it.
struct NoteSlides {
  std::string text;  // every capture's text joined
  std::vector<index::Capture> captures;
};

// The failure of every call that needs the open vault while none is open; the
// page and the tests match this text, so it is spelled here only.
inline constexpr std::string_view kNoVaultOpen = "no vault is open";
inline std::unexpected<Error> NoVaultOpen() { return Fail(std::string(kNoVaultOpen)); }

// What other services read of the open vault. Every call answers for the vault
// open at that moment; a copy of vault::Vault stays valid after a switch.
class VaultAccess {
 public:
  virtual ~VaultAccess() = default;

  // Failure: NoVaultOpen().
  virtual Result<vault::Vault> Current() = 0;
  // Null while no index is open (none yet, or it could not be opened).
  virtual std::shared_ptr<index::Index> Ix() = 0;
  // Null while no watcher runs; a writer tells it of its own writes, so they
  // do not come back as outside changes.
  virtual std::shared_ptr<vault::Watcher> Watcher() { return nullptr; }

  Result<std::filesystem::path> Root();
  Result<std::filesystem::path> AbsOf(std::string_view path);
  // The folders images are received into, made when missing. NoteReelDir
  // refuses an empty note with "no note is open".
  Result<std::filesystem::path> ReelStagingDir();
  Result<std::filesystem::path> NoteReelDir(std::string_view note);
  Result<CaptureTarget> PrepareCaptureFor(std::string_view note, std::string_view ext,
                                          SystemTime at);
  // The note's body, and whether it could be read.
  std::pair<std::string, bool> PeekBody(std::string_view path);
};

class VaultCore final : public VaultAccess {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock;  // null: the real clock
    vault::WatcherOptions watcher;
    // Whether the editor holds unsaved edits of a note (the watcher's question).
    std::function<bool(std::string_view)> is_dirty;
  };

  // shell may be null: then "vault:changed" and "index:ready" go nowhere.
  VaultCore(shell::Shell* shell, Options options);
  // Closes the watcher and waits for the tasks (pump, rebuild, opened hook).
  ~VaultCore() override;
  VaultCore(const VaultCore&) = delete;
  VaultCore& operator=(const VaultCore&) = delete;

  // Hooks of later subsystems, installed before the first vault opens.
  // on_opened runs as a task of its own after each vault opens; the core waits
  // for its tasks when it goes, so it must not wait for the interface thread.
  void SetOnVaultOpened(std::function<void()> fn);
  // The rebuild calls the slide-text hook from worker threads, several notes at
  // once, for every listed note; it must only read. The transcript hook runs
  // on the rebuild's own task, one note after another, after the index's write.
  void SetSlideText(std::function<NoteSlides(const vault::Vault&, const std::string& note)> fn);
  void SetReindexTranscripts(std::function<void(const std::string& note)> fn);

  // What the opener does at two points of an open.
  struct OpenSteps {
    // The new vault has replaced the old one; its watcher is not running yet.
    std::function<void(const vault::Vault&)> replaced;
    // Its watcher runs; its index is not open yet.
    std::function<void()> watching;
  };
  // Opens folder as the vault (again, or in place of another): removes stale
  // temporary files, closes the old watcher and index, starts the new watcher's
  // pump, opens the index (a broken one is kept aside and built anew) and
  // refreshes it in a task, reading again only the notes that changed since.
  // Without a watcher or an index the vault still opens (logged). The caller
  // serialises opens.
  Result<> Open(const std::string& folder, const OpenSteps& steps);
  // Closes the index and the watcher (which ends the pump); the vault stays
  // current. Returns the watcher's close error.
  Result<> Close();

  Result<vault::Vault> Current() override;
  std::shared_ptr<index::Index> Ix() override;
  std::shared_ptr<vault::Watcher> Watcher() override;

  // Refreshes a note's slide text in the index (nothing without the hook).
  void PutSlides(const vault::Vault& v, index::Index& idx, const std::string& note);
  // Re-reads a note's transcript segments into the index (nothing without the
  // hook); a moved note's sidecar folder took its transcripts along.
  void ReindexTranscripts(const std::string& note);

 private:
  void Pump(std::shared_ptr<vault::ChangeQueue> queue, std::filesystem::path root);
  void SyncIndex(const vault::Change& change, const std::filesystem::path& root);
  void RebuildIndex(vault::Vault v, std::shared_ptr<index::Index> idx);
  Result<std::unique_ptr<index::Index>> OpenIndex(const vault::Vault& v);
  void Emit(std::string_view name, const Json& payload);
  // Puts a freshly opened watcher or index in place under mu_.
  template <typename T>
  void Install(std::shared_ptr<T>& field, const std::shared_ptr<T>& value) {
    std::lock_guard lock(mu_);
    field = value;
  }

  // What the watcher's checks ask through: cleared when the core goes, so a
  // check still running then finds nothing to ask.
  struct DirtyRef {
    std::mutex mu;  // guards fn
    std::function<bool(std::string_view)> fn;
  };
  const std::shared_ptr<DirtyRef> dirty_ref_ = std::make_shared<DirtyRef>();

  shell::Shell* const shell_;
  const std::shared_ptr<const Clock> clock_;
  const vault::WatcherOptions watcher_options_;

  // Lock order: the vault service's opening lock, when held, comes before mu_.
  // mu_ is held only to read or swap the fields below, never while calling a
  // hook, the watcher or the index, and no other lock is taken under it.
  std::mutex mu_;
  std::optional<vault::Vault> v_;            // guarded by mu_
  std::shared_ptr<vault::Watcher> watcher_;  // guarded by mu_
  std::shared_ptr<index::Index> idx_;        // guarded by mu_
  std::function<void()> on_vault_opened_;    // guarded by mu_
  std::function<void(const std::string&)> reindex_transcripts_;                 // guarded by mu_
  std::function<NoteSlides(const vault::Vault&, const std::string&)> slide_text_;  // guarded by mu_

  TaskGroup tasks_;
};

}  // namespace pellinor::services
