/*
 * Carries out the user's answers to requests kept as files in the vault's state folder, and tells
 * of those still pending. Two paths run side by side: a thread started by Watch turns file events
 * into Announce calls, while Approve and Deny read a request, check that it is still pending, act,
 * and write the outcome back through Resolve. No request is cached, so each call sees what the
 * file says at that moment. An approval deletes before it records.
 */
#include "services/vault/request_service.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "contract/events.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

fs::path RequestDir(const fs::path& root) { return root / vault::kStateDir / "requests"; }

// Only a note of the user's may go: a ".md" file resolved inside the vault
// (symbolic links included), outside the program's folders and every folder
// whose name starts with "_" or ".". Returns whether it still exists.
Result<bool> CheckNote(const vault::Vault& v, const std::string& path) {
  auto abs = v.AbsChecked(path);
  if (!abs) return Fail(abs.error());
  if (auto note = vault::RefuseNonNote(path); !note) return Fail(note.error());
  // Only the folders are looked at: the loop stops before the last part. For
  // "_ai-prompts/PROMPT.md" it tests "_ai-prompts" and refuses, while a file "_x.md" at the top of
  // the vault passes it. Writing the bound as i + 1 also keeps an empty list from wrapping around.
  std::vector<std::string> parts = Split(CleanPath(path), "/");
  for (size_t i = 0; i + 1 < parts.size(); i++)
    if (parts[i].starts_with('_'))
      return Fail(
          Format("%s is in one of Pellinor's own folders; it cannot be deleted from here", path),
          std::string(codes::kPermission));
  // lstat reports a link at the end of the path as a link, not as its target, so the regular-file
  // test below refuses it along with folders.
  struct stat st;
  if (::lstat(abs->c_str(), &st) != 0) {
    // ENOENT alone counts as gone. Any other failure, such as EACCES, is an error, so a note that
    // merely cannot be reached is not recorded as deleted.
    if (errno == ENOENT) return false;
    return Fail(ErrnoError("stat", abs->native(), errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Format("%s is not a note", path));
  return true;
}

}  // namespace

// clock_ reads deps_ because the parameter has been moved from by then; this relies on deps_ being
// declared before clock_.
RequestService::RequestService(shell::Shell* shell, Deps deps)
    : shell_(shell), deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : Clock::Real()) {}

RequestService::~RequestService() { Watch(""); }

void RequestService::Watch(const std::string& root) {
  std::lock_guard watching(watching_);
  // The old watcher and thread are taken out under mu_ but closed and joined after it is released:
  // the old task locks mu_ in Announce, so joining while holding it could wait forever.
  std::shared_ptr<fswatch::Watcher> old;
  std::thread old_task;
  {
    std::lock_guard lock(mu_);
    old = std::move(watcher_);
    old_task = std::move(task_);
    // This changes before the old task ends, so an event it still handles looks in the new root,
    // or tells nothing when root is "".
    root_ = root;
  }
  // Run leaves its loop only on an empty item from Next, so the watcher is closed before the join
  // waits for it.
  if (old) (void)old->Close();
  if (old_task.joinable()) old_task.join();
  if (root.empty()) return;

  fs::path dir = RequestDir(root);
  if (!MakeDirs(dir)) return;
  auto created = fswatch::Watcher::Create();
  if (!created) return;
  std::shared_ptr<fswatch::Watcher> watcher = std::move(*created);
  if (!watcher->Add(dir)) {
    (void)watcher->Close();
    return;
  }
  {
    std::lock_guard lock(mu_);
    watcher_ = watcher;
    // The task holds its own reference, so the watcher outlives a Next call in progress even after
    // watcher_ is moved out. The folder is already watched when Announce lists it below, so a
    // request filed in between is not missed.
    task_ = std::thread([this, watcher] { Run(watcher); });
  }
  // Requests filed while no vault was watched are told once, now.
  Announce();
}

void RequestService::Run(std::shared_ptr<fswatch::Watcher> watcher) {
  for (;;) {
    fswatch::Watcher::Item item = watcher->Next();
    if (std::holds_alternative<std::monostate>(item)) return;
    auto* event = std::get_if<fswatch::Event>(&item);
    // A rename into the folder reports a create (how the agent server places
    // its files); removals, renames of the folder and errors tell nothing new.
    if (event && (event->Has(fswatch::kCreate) || event->Has(fswatch::kWrite))) Announce();
  }
}

// Runs on the watch's task as well as on Watch's caller. It lists the folder anew for each event,
// so the write made by an answer raises the window only if another request is still pending.
void RequestService::Announce() {
  fs::path root;
  {
    std::lock_guard lock(mu_);
    root = root_;
  }
  if (root.empty() || vault::PendingRequests(root).empty()) return;
  if (deps_.raise) deps_.raise();
  Emit();
}

void RequestService::Emit() {
  if (shell_) shell_->Emit(contract::events::kRequestsChanged, Json::object(),
                         contract::events::kRequestsChangedType);
}

Result<std::vector<vault::Request>> RequestService::Pending() {
  auto root = deps_.vault->Root();
  if (!root) return Fail(root.error());
  return vault::PendingRequests(*root);
}

// Callers hold answering_ from this read until Resolve has written, so two answers cannot both
// find the same request pending.
Result<vault::Request> RequestService::PendingRequest(const fs::path& root, const std::string& id) {
  auto request = vault::ReadRequest(root, id);
  if (!request) return Fail(request.error());
  if (request->status != "pending")
    return Fail(Format("this request was already %s", request->status));
  return request;
}

Result<> RequestService::Resolve(const fs::path& root, vault::Request request, std::string status,
                                 std::string detail) {
  // The other fields go back to the file as they were read. The event follows a successful write,
  // so a page that lists again on hearing it finds the outcome.
  request.status = std::move(status);
  request.detail = std::move(detail);
  request.resolved_at = FormatRFC3339(clock_->Now());
  if (auto written = vault::WriteRequest(root, request); !written) return written;
  Emit();
  return {};
}

Result<> RequestService::Approve(std::string id, std::string path) {
  std::lock_guard answering(answering_);
  auto v = deps_.vault->Current();
  if (!v) return Fail(v.error());
  auto request = PendingRequest(v->Root(), id);
  if (!request) return Fail(request.error());
  if (request->kind != "delete")
    return Fail(Format("this build does not know how to grant a %q request", request->kind));
  // The user answers what they were shown; a file changed since then names
  // something they never saw.
  if (request->path != path)
    return Fail(Format("This request now names %s, not %s. Look at it again before you answer.",
                       request->path, path));

  auto exists = CheckNote(*v, path);
  if (!exists) return Fail(exists.error());
  bool gone = !*exists;
  if (!gone) {
    auto deleted = deps_.notes->DeleteNote(path);
    // The note can vanish between CheckNote and here, and "not found" then counts as gone. Any
    // other refusal returns before Resolve, which leaves the request pending.
    if (!deleted && !deleted.error().Is(codes::kNotFound)) return Fail(deleted.error());
    gone = !deleted;
  }
  // Gone already: what the user approved holds, nothing was declined.
  std::string detail = gone ? Format("%s was already gone when the user approved deleting it", path)
                            : "Deleted " + path;
  DiagLog("requests: %s approved: %s", id, detail);
  return Resolve(v->Root(), std::move(*request), "approved", std::move(detail));
}

// Neither kind nor path is checked, since a denial changes only the request file; a request that
// Approve cannot grant can still be denied.
Result<> RequestService::Deny(std::string id) {
  std::lock_guard answering(answering_);
  auto root = deps_.vault->Root();
  if (!root) return Fail(root.error());
  auto request = PendingRequest(*root, id);
  if (!request) return Fail(request.error());
  return Resolve(*root, std::move(*request), "denied", "The user declined.");
}

Result<services::NoteAssets> RequestService::Assets(std::string path) {
  return deps_.notes->NoteAssets(path);
}

}  // namespace pellinor::services
