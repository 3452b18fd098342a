// Choosing and opening vaults: the terms gate, the remembered and the default
// vault, and how the parts follow an open.
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "config/config.h"
#include "config/prefs.h"
#include "services/vault/vault_service.h"

namespace pellinor::services {
namespace fs = std::filesystem;

// Shapes vault results as JSON, wires the service to its parts, and takes a folder from choice to
// open vault. Start-up, the folder dialog and vault creation all end in OpenVaultLocked, and each
// passes the terms check first. The opening_ lock lets one open run at a time, from the check for
// a current vault to the saved preference. Only OpenVaultLocked moves the guards and the
// remembered vault along with the core.
void to_json(Json& j, const VaultCreate& c) {
  j = Json{{"path", c.path}, {"ok", c.ok}, {"denied", c.denied}, {"message", c.message}};
}

void to_json(Json& j, const NoteView& v) {
  j = Json{{"path", v.path}, {"body", v.body}, {"provisional", v.provisional}, {"rev", v.rev}};
}

void to_json(Json& j, const NoteAssets& a) {
  j = Json{{"attachments", a.attachments}, {"frames", a.frames}};
}


// Members are initialised in the order the class declares them, not in the order of this list, so
// clock_ must be declared before the parts that take it, and core_ and guards_ before folders_.
// The callbacks capture this, so the service must stay at one address and outlive their use.
// Through them, folder operations come back to the service's own rename and delete methods.
VaultService::VaultService(shell::Shell* shell, Options options)
    : shell_(shell),
      clock_(options.clock ? options.clock : Clock::Real()),
      terms_accepted_(std::move(options.terms_accepted)),
      guards_(clock_),
      core_(shell, {clock_, std::move(options.watcher),
                    [this](std::string_view path) { return guards_.IsDirty(path); }}),
      folders_(core_, guards_,
               {[this](std::string path, std::string target) {
                  return RenameNote(std::move(path), std::move(target));
                },
                [this](std::string path) { return DeleteNote(std::move(path)); },
                [this](std::string folder, std::string new_folder) {
                  return RenameFolder(std::move(folder), std::move(new_folder));
                }},
               clock_) {}

// The returned pointer refers to the core but shares ownership of the whole service, so the core
// cannot disappear while a caller still holds it. A null service gives null, which callers can
// treat as no vault.
std::shared_ptr<VaultAccess> VaultAccessOf(const std::shared_ptr<VaultService>& service) {
  if (!service) return nullptr;
  return std::shared_ptr<VaultAccess>(service, &service->Core());
}

// Shares ownership in the same way: holding the guards keeps the service alive.
std::shared_ptr<NoteGuards> NoteGuardsOf(const std::shared_ptr<VaultService>& service) {
  if (!service) return nullptr;
  return std::shared_ptr<NoteGuards>(service, &service->Guards());
}

std::shared_ptr<ProjectFolders> ProjectFoldersOf(const std::shared_ptr<VaultService>& service) {
  if (!service) return nullptr;
  return std::shared_ptr<ProjectFolders>(service, &service->Folders());
}

// Reports success whatever StartVault meets; a vault that does not open at start-up is logged and
// does not stop the program.
Result<> VaultService::ServiceStartup() {
  StartVault();
  return {};
}

// The scratch note is dealt with before Close, while the vault is still open.
Result<> VaultService::ServiceShutdown() {
  DiscardScratchIfUnused("");
  return core_.Close();
}

// --- start-up and opening ---

namespace {
constexpr std::string_view kTermsFirst =
    "the terms of use have not been accepted yet, so no vault is opened";
}  // namespace

// A check passed in the options wins. Otherwise the settings are loaded on each call, so an
// acceptance made while the program runs counts at the next call.
bool VaultService::TermsAccepted() {
  if (terms_accepted_) return terms_accepted_();
  return config::TermsAccepted(config::Load().settings);
}

// May be called again: it does nothing once a vault is open, and after a refusal for the terms a
// later call can still open one. The lock covers the check for a current vault too, so two starts
// cannot both go on.
void VaultService::StartVault() {
  std::lock_guard opening(opening_);
  if (core_.Current()) return;
  std::string folder = config::LoadPrefs().last_vault;
  const bool remembered = !folder.empty();
  if (!remembered) {
    auto def = config::DefaultVaultFolder();
    if (!def) return;
    folder = *def;
  }
  // Checked once the folder is known, so the log can name it, but before anything is created on
  // disk.
  if (!TermsAccepted()) {
    DiagLog(remembered ? "vault: not opening %s yet — the terms have not been accepted"
                       : "vault: not creating %s yet — the terms have not been accepted",
            folder);
    return;
  }
  if (remembered) {
    // With an error code, exists returns false instead of throwing, so a folder that cannot be
    // examined is treated as gone.
    std::error_code ec;
    // A remembered vault that is gone is not replaced by the default folder.
    if (!fs::exists(folder, ec)) return;
  } else {
    if (auto made = MakeDirs(folder, 0755); !made) {
      DiagLog("vault: could not create %s: %v", folder, made.error());
      return;
    }
  }
  // opening_ is already held here, so this bypasses OpenVault, which would take it again.
  if (auto opened = OpenVaultLocked(folder); !opened)
    DiagLog("vault: could not open %s at startup: %v", folder, opened.error());
}

Result<> VaultService::OpenVault(const std::string& folder) {
  if (!TermsAccepted()) return Fail(std::string(kTermsFirst));
  std::lock_guard opening(opening_);
  return OpenVaultLocked(folder);
}

// The caller must hold opening_ and have checked the terms. A failed open returns before the
// preference is written, so the vault remembered earlier stays.
Result<> VaultService::OpenVaultLocked(const std::string& folder) {
  VaultCore::OpenSteps steps;
  steps.replaced = [this](const vault::Vault& v) { guards_.Attach(v.Root()); };
  steps.watching = [this] { guards_.PublishSession(); };
  if (auto opened = core_.Open(folder, steps); !opened) return opened;
  auto root = core_.Root();
  // Stores the root as the core reports it, not the folder as given. A failed write is ignored
  // because the vault is already open; the next start then goes by the older preference.
  if (root) (void)config::UpdatePrefs([&](config::Prefs& p) { p.last_vault = root->native(); });
  return {};
}

void VaultService::RememberNote(std::string_view note) {
  (void)config::UpdatePrefs([&](config::Prefs& p) { p.last_note = std::string(note); });
}

// --- bound: choosing a vault ---

std::string VaultService::CurrentVault() {
  auto root = core_.Root();
  return root ? root->native() : std::string();
}

// Empty when no default folder can be determined.
std::string VaultService::DefaultVaultPath() { return config::DefaultVaultFolder().value_or(""); }

// Opens nothing, so it needs no terms check. Without a shell the answer is an empty path.
Result<std::string> VaultService::ChooseVaultPath() {
  if (!shell_) return std::string();
  return shell_->PickFolder({"Choose a folder for your notes", true});
}

// The terms come first so that no dialog appears for a choice that would be refused. An empty path
// is a success meaning nothing was chosen.
Result<std::string> VaultService::ChooseVault() {
  if (!TermsAccepted()) return Fail(std::string(kTermsFirst));
  if (!shell_) return std::string();
  auto picked = shell_->PickFolder({"Choose a vault folder", true});
  if (!picked) return picked;
  if (picked->empty()) return std::string();
  if (auto opened = OpenVault(*picked); !opened) return Fail(opened.error());
  return *picked;
}

// Reports failures in the result's fields. denied can be set only when making the folder fails, so
// an open that fails leaves it unset and leaves the new folder in place.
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

}  // namespace pellinor::services
