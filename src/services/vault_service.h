// VaultService: the window program's service over the open vault. The page
// calls its bound methods (notes, vault choice, links); the other services reach
// the open vault, its index and its bookkeeping (open note, unsaved marks,
// scratchpad, photo holds, the session file) through it. It keeps the search
// index in step with the vault and sends "vault:changed" and "index:ready".
// Depends on base, vault, index, config and the Shell interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
#include "index/index.h"
#include "services/task_group.h"
#include "shell/shell.h"
#include "shell/transport.h"
#include "vault/vault.h"
#include "vault/watcher.h"

namespace pellinor::services {

// The answer of CreateVaultAt.
struct VaultCreate {
  std::string path;
  bool ok = false;
  bool denied = false;  // the system refused permission
  std::string message;
};
void to_json(Json& j, const VaultCreate& c);

// A note as the editor gets it; rev is the lower-case hex SHA-256 of the body.
struct NoteView {
  std::string path;
  std::string body;
  bool provisional = false;  // the note is the scratchpad
  std::string rev;
};
void to_json(Json& j, const NoteView& v);

// A reserved place for a captured image in a note's reel.
struct CaptureTarget {
  std::string absPath;
  std::string vaultPath;
  std::string markdown;  // the image link to put into the note
  std::string notePath;
};
void to_json(Json& j, const CaptureTarget& t);

// Images in a note's sidecar folder: those the note links to, and the rest.
struct NoteAssets {
  int64_t attachments = 0;
  int64_t frames = 0;
  int64_t Total() const { return attachments + frames; }
};
void to_json(Json& j, const NoteAssets& a);

// A note's slide text as the slide-text code gathers it.
struct NoteSlides {
  std::string text;  // every capture's text joined
  std::vector<index::Capture> captures;
};

// The lower-case hex SHA-256 of a note body: the revision the editor saves against.
std::string Revision(std::string_view body);

class VaultService {
 public:
  struct Options {
    std::shared_ptr<const Clock> clock;  // null: the real clock
    vault::WatcherOptions watcher;
    // Whether the terms of use are accepted, asked before any vault opens.
    // Null: the settings file says so (read afresh each time; an unreadable
    // file means not accepted).
    std::function<bool()> terms_accepted;
  };

  // shell may be null (no window): then no events are sent and no dialogs shown.
  explicit VaultService(shell::Shell* shell, Options options = {});
  ~VaultService();
  VaultService(const VaultService&) = delete;
  VaultService& operator=(const VaultService&) = delete;

  // Start and stop hooks, run by the window shell.
  Result<> ServiceStartup();
  // Discards a blank scratchpad, closes the index and the watcher (which ends
  // the pump); returns the watcher's close error. The destructor waits for the
  // service's tasks.
  Result<> ServiceShutdown();

  // Once the terms of use are accepted, opens the remembered vault, or creates
  // and opens the default folder. Does nothing when a vault is open. Before
  // acceptance no vault opens, so every vault call answers "no vault is open"
  // and nothing is written into any vault.
  void StartVault();
  // Refused before the terms are accepted.
  Result<> OpenVault(const std::string& folder);

  // Callbacks of later subsystems, installed before the first vault opens.
  void SetRecordingInto(std::function<std::string()> fn);
  void SetTranscribingInto(std::function<std::vector<std::string>()> fn);
  void SetReindexTranscripts(std::function<void(const std::string& note)> fn);
  // Runs as a task of its own after each vault opens. The service waits for
  // its tasks when it goes, so this must not wait for the interface thread.
  void SetOnVaultOpened(std::function<void()> fn);
  void SetSlideText(std::function<NoteSlides(const vault::Vault&, const std::string& note)> fn);

  // --- Bound: the vault ---
  std::string CurrentVault();
  std::string DefaultVaultPath();
  Result<std::string> ChooseVaultPath();
  Result<std::string> ChooseVault();
  VaultCreate CreateVaultAt(std::string path);

  // --- Bound: notes ---
  Result<std::vector<vault::NoteInfo>> ListNotes();
  Result<NoteView> ReadNote(std::string path);
  Result<std::string> SaveNote(std::string path, std::string body, std::string rev);
  void SetDirty(std::string path, bool dirty);
  Result<std::string> CreateNote(std::string name);
  Result<NoteView> NewScratchpad();
  Result<NoteView> OpenInitialNote();
  Result<> DeleteNote(std::string path);
  Result<std::string> RenameNote(std::string path, std::string new_name);
  Result<services::NoteAssets> NoteAssets(std::string path);
  Result<std::vector<index::Hit>> Search(std::string query);
  Result<std::vector<index::Backlink>> Backlinks(std::string title);

  // --- Bound: files and links ---
  Result<> OpenCapture(std::string path);
  // The checked link for the page to open itself when no window can open it, else "".
  Result<std::string> OpenWebLink(std::string link);

  // Shows the file or folder selected in the file manager (context menus).
  Result<> RevealInFileManager(const std::string& path);

  // --- For other services ---
  Result<vault::Vault> Current();
  Result<std::filesystem::path> Root();
  Result<std::filesystem::path> AbsOf(std::string_view path);
  std::shared_ptr<index::Index> Ix();
  std::string OpenNote();
  bool IsDirty(std::string_view path);
  // The note being recorded into (may be empty) and the notes being transcribed.
  std::pair<std::string, std::vector<std::string>> WritingInto();
  Result<std::filesystem::path> ReelStagingDir();
  Result<std::filesystem::path> NoteReelDir(std::string_view note);
  void PublishSession();
  void ClearSession();

  // Returns the open note's path after the rename (empty when none is open).
  Result<std::string> RenameFolder(std::string folder, std::string new_folder);
  void ClaimNote(std::string_view path);
  Result<CaptureTarget> PrepareCapture(std::string_view ext);
  Result<CaptureTarget> PrepareCaptureFor(std::string_view note, std::string_view ext,
                                          SystemTime at);
  void HoldCapture(std::string_view path);
  void ReleaseCapture(std::string_view path);
  bool CaptureInFlight(std::string_view path);
  Error ErrInFlight(std::string_view path);
  // Refusals while a recording or a transcription writes into the note, or
  // into any note under the folder.
  std::optional<Error> BusyNote(std::string_view path);
  std::optional<Error> BusyUnder(std::string_view folder);
  // The note's body, and whether it could be read.
  std::pair<std::string, bool> PeekBody(std::string_view path);


  // The resolved real location of an image of the open vault: refuses other
  // extensions, escapes (also through symbolic links) and missing files.
  Result<std::filesystem::path> ResolveCapture(std::string_view path);

 private:
  Result<> OpenVaultLocked(const std::string& folder);
  bool TermsAccepted();
  void Pump(std::shared_ptr<vault::ChangeQueue> queue, std::filesystem::path root);
  void SyncIndex(const vault::Change& change, const std::filesystem::path& root);
  void RebuildIndex(vault::Vault v, std::shared_ptr<index::Index> idx);
  void Emit(std::string_view name, const Json& payload);
  void DiscardScratchIfUnused(std::string_view keep);
  bool SidecarHoldsAnything(const vault::Vault& v, std::string_view note);
  std::optional<Error> Busy(std::string_view path, bool folder);
  std::map<std::string, std::string> RetargetWikilinks(const vault::Vault& v,
                                                       std::string_view old_path,
                                                       std::string_view new_path);
  void PutSlides(const vault::Vault& v, index::Index& idx, const std::string& note);
  void RememberNote(std::string_view note);

  // What the watcher's checks reach the service through: cleared when the
  // service goes, so a check still running then finds nothing to ask.
  struct SelfRef {
    std::mutex mu;
    VaultService* service = nullptr;
  };
  const std::shared_ptr<SelfRef> self_ = std::make_shared<SelfRef>();

  shell::Shell* const shell_;
  const std::shared_ptr<const Clock> clock_;
  const vault::WatcherOptions watcher_options_;
  const std::function<bool()> terms_accepted_;

  std::mutex mu_;
  std::optional<vault::Vault> v_;
  std::shared_ptr<vault::Watcher> watcher_;
  std::shared_ptr<index::Index> idx_;
  std::map<std::string, bool> dirty_;
  std::string open_;
  std::map<std::string, int> holds_;
  std::string scratch_;
  std::function<void()> on_vault_opened_;
  std::function<void(const std::string&)> reindex_transcripts_;
  std::function<std::string()> recording_into_;
  std::function<std::vector<std::string>()> transcribing_into_;
  std::function<NoteSlides(const vault::Vault&, const std::string&)> slide_text_;

  // Serialises opening vaults, so two opens never mix one vault's index into
  // the other.
  std::mutex opening_;
  TaskGroup tasks_;
};

// The open vault of the service, or none when either is absent.
std::optional<vault::Vault> VaultOf(const std::shared_ptr<VaultService>& service);

// The "/vault-file/" route: images of the open vault for the page. now measures
// how long a request took (a steady clock by default).
shell::AssetMiddleware VaultFileMiddleware(
    std::function<std::shared_ptr<VaultService>()> service,
    std::function<std::chrono::steady_clock::time_point()> now = {});

// The image extensions the route serves and the note operations count, with
// their content types; empty for any other extension (compared in lower case).
std::string_view ImageContentType(std::string_view path);

}  // namespace pellinor::services

// The note listing goes to the page in the vault's own JSON form.
template <>
struct nlohmann::adl_serializer<pellinor::vault::NoteInfo> {
  static void to_json(pellinor::Json& j, const pellinor::vault::NoteInfo& info) {
    j = pellinor::vault::ToJson(info);
  }
};
