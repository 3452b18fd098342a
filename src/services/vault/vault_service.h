// VaultService: the page's service over the open vault, a thin facade over
// its parts: the open vault (VaultCore: vault, index, watcher), the note guards
// (NoteGuards: marks, holds, busy checks, the session file), projects and
// folders (ProjectFolders) and prefs.json (config/prefs.h). The page calls its
// bound methods (notes, vault choice, links); the project and folder methods
// it knows under this service's name are bound to ProjectFolders itself. Other
// services take the part they use, or its note calls (NoteCatalog), not this
// class. It sends "vault:changed" and "index:ready"
// through the core.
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
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "index/index.h"
#include "services/diagnostics/vault_location.h"
#include "services/vault/note_catalog.h"
#include "services/vault/note_guards.h"
#include "services/vault/note_save.h"
#include "services/vault/project_folders.h"
#include "services/vault/vault_core.h"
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

class VaultService final : public NoteCatalog, public VaultLocation {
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
  VaultService(const VaultService&) = delete;
  VaultService& operator=(const VaultService&) = delete;

  // Start and stop hooks, run by the window shell.
  Result<> ServiceStartup();
  // Discards a blank scratchpad, closes the index and the watcher (which ends
  // the pump); returns the watcher's close error. The destructor waits for the
  // core's tasks.
  Result<> ServiceShutdown();

  // Once the terms of use are accepted, opens the remembered vault, or creates
  // and opens the default folder. Does nothing when a vault is open. Before
  // acceptance no vault opens, so every vault call answers NoVaultOpen()
  // and nothing is written into any vault.
  void StartVault();
  // Refused before the terms are accepted.
  Result<> OpenVault(const std::string& folder);

  // The parts, for wiring and for the services that take them.
  VaultCore& Core() { return core_; }
  NoteGuards& Guards() { return guards_; }
  ProjectFolders& Folders() { return folders_; }

  // --- Bound: the vault ---
  std::string CurrentVault() override;
  std::string DefaultVaultPath();
  Result<std::string> ChooseVaultPath();
  Result<std::string> ChooseVault();
  VaultCreate CreateVaultAt(std::string path);

  // --- Bound: notes ---
  Result<std::vector<vault::NoteInfo>> ListNotes() override;
  Result<NoteView> ReadNote(std::string path);
  Result<std::string> SaveNote(std::string path, std::string body, std::string rev);
  void SetDirty(std::string path, bool dirty);
  Result<std::string> CreateNote(std::string name);
  Result<NoteView> NewScratchpad();
  Result<NoteView> OpenInitialNote();
  Result<> DeleteNote(std::string path) override;
  Result<std::string> RenameNote(std::string path, std::string new_name);
  Result<services::NoteAssets> NoteAssets(std::string path) override;
  Result<std::vector<index::Hit>> Search(std::string query);
  Result<std::vector<index::Backlink>> Backlinks(std::string title);

  // --- Bound: files and links ---
  Result<> OpenCapture(std::string path);
  // The checked link for the page to open itself when no window can open it, else "".
  Result<std::string> OpenWebLink(std::string link);

  // --- Operations that need more than one part ---
  // Shows the file or folder selected in the file manager (context menus).
  Result<> RevealInFileManager(const std::string& path);
  // Returns the open note's path after the rename (empty when none is open).
  Result<std::string> RenameFolder(std::string folder, std::string new_folder);
  // A capture target in the open note's reel; "no note is open" without one.
  Result<CaptureTarget> PrepareCapture(std::string_view ext);
  // Nothing is opened or fetched for the user before they accept the terms.
  bool TermsAccepted();

 private:
  Result<> OpenVaultLocked(const std::string& folder);
  void RememberNote(std::string_view note);
  void DiscardScratchIfUnused(std::string_view keep);
  std::map<std::string, std::string> RetargetWikilinks(const vault::Vault& v,
                                                       std::string_view old_path,
                                                       std::string_view new_path);

  shell::Shell* const shell_;
  const std::shared_ptr<const Clock> clock_;
  const std::function<bool()> terms_accepted_;

  // Serialises opening vaults, so two opens never mix one vault's index into
  // the other. Lock order: opening_ first; under it the core's and the guards'
  // locks (never both at once), then the prefs lock.
  std::mutex opening_;
  // Declared before the core: the core's tasks and the watcher's checks ask
  // the guards until the core has gone.
  NoteGuards guards_;
  VaultCore core_;
  // Declared after the parts it uses.
  ProjectFolders folders_;
};

// The service's parts, sharing its lifetime; null for a null service.
std::shared_ptr<VaultAccess> VaultAccessOf(const std::shared_ptr<VaultService>& service);
std::shared_ptr<NoteGuards> NoteGuardsOf(const std::shared_ptr<VaultService>& service);
std::shared_ptr<ProjectFolders> ProjectFoldersOf(const std::shared_ptr<VaultService>& service);

// The resolved real location of an image of the open vault: refuses other
// extensions, escapes (also through symbolic links) and missing files.
Result<std::filesystem::path> ResolveCapture(VaultAccess& vault, std::string_view path);

// A HEIF picture's bytes to JPEG (picture::HeifToJpeg unless a test says).
using HeifConverter = std::function<Result<std::string>(std::string_view heif)>;

// The "/vault-file/" route: images of the open vault for the page, HEIF ones
// converted to JPEG since web views do not draw HEIF; concurrent requests for
// one picture share one conversion. now measures how long a request took (a
// steady clock by default).
shell::AssetMiddleware VaultFileMiddleware(
    std::function<std::shared_ptr<VaultAccess>()> vault,
    std::function<std::chrono::steady_clock::time_point()> now = {}, HeifConverter convert = {});

}  // namespace pellinor::services

// The note listing goes to the page in the vault's own JSON form.
template <>
struct nlohmann::adl_serializer<pellinor::vault::NoteInfo> {
  static void to_json(pellinor::Json& j, const pellinor::vault::NoteInfo& info) {
    j = pellinor::vault::ToJson(info);
  }
};
