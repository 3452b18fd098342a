// RequestService: the window program's side of the agent server's requests
// (".pellinor/requests/"). It watches the open vault's request folder, brings
// the window forward and tells the page ("requests:changed") when requests are
// pending, lists them, and carries out the user's answer: an approval deletes
// the note through the vault service's guarded deletion and records the
// outcome in the request file; a denial records the refusal. The agent server
// reads the outcome from the same file. Depends on base, vault, fswatch, the
// open vault (VaultAccess), the vault service's notes (NoteCatalog) and the
// Shell interface.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "fswatch/fswatch.h"
#include "services/vault/vault_core.h"
#include "services/vault/note_catalog.h"
#include "shell/shell.h"
#include "vault/request.h"

namespace pellinor::services {

class RequestService {
 public:
  struct Deps {
    std::shared_ptr<VaultAccess> vault;
    // The guarded deletion a user's own delete goes through (note, sidecar,
    // index, marks); its refusals keep a request pending. Held like vault:
    // the wiring may pass one that does not own the vault service.
    std::shared_ptr<NoteCatalog> notes;
    // Shows and focuses the main window; may be empty.
    std::function<void()> raise;
    std::shared_ptr<const Clock> clock;  // null: the real clock
  };

  // shell may be null: then no event is sent.
  RequestService(shell::Shell* shell, Deps deps);
  // Stops the watch and waits for its task.
  ~RequestService();
  RequestService(const RequestService&) = delete;
  RequestService& operator=(const RequestService&) = delete;

  // Watches root's request folder in place of any earlier watch; "" only stops
  // it. Requests already pending are announced once when the watch starts; then
  // every file created in (or renamed into) the folder or written there
  // announces. Failures are silent: the window then learns of no new requests.
  void Watch(const std::string& root);

  // --- Bound ---
  // The open vault's pending requests by id; an empty list when none.
  Result<std::vector<vault::Request>> Pending();
  // Deletes the note the user was shown (path) and records "approved". Refused
  // when the request now names another path, is no longer pending, is not a
  // delete, or names anything but a note of the user's. A note already gone is
  // recorded as approved. A refusal of the deletion (busy, a photo on its way)
  // leaves the request pending.
  Result<> Approve(std::string id, std::string path);
  Result<> Deny(std::string id);
  // What deleting the note would take with it.
  Result<services::NoteAssets> Assets(std::string path);

 private:
  void Announce();
  void Run(std::shared_ptr<fswatch::Watcher> watcher);
  void Emit();
  Result<vault::Request> PendingRequest(const std::filesystem::path& root, const std::string& id);
  Result<> Resolve(const std::filesystem::path& root, vault::Request request, std::string status,
                   std::string detail);

  shell::Shell* const shell_;
  const Deps deps_;
  const std::shared_ptr<const Clock> clock_;

  // Lock order: watching_ before mu_. watching_ serialises Watch (it is held
  // while the old task is joined, which never takes it); mu_ is held only to
  // read or swap the fields below, never while listing, deleting, writing,
  // emitting or joining.
  std::mutex watching_;
  std::mutex mu_;
  std::shared_ptr<fswatch::Watcher> watcher_;  // guarded by mu_
  std::thread task_;                           // guarded by mu_
  std::filesystem::path root_;                 // guarded by mu_

  // Serialises answers, so the pending check of one answer sees the outcome
  // written by any answer before it. Taken before the vault service's locks.
  std::mutex answering_;
};

}  // namespace pellinor::services

// Requests go to the page in the request file's own JSON form.
template <>
struct nlohmann::adl_serializer<pellinor::vault::Request> {
  static void to_json(pellinor::Json& j, const pellinor::vault::Request& request) {
    j = pellinor::vault::ToJson(request);
  }
};
