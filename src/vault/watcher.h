// The vault watcher: turns file-system notifications for an open vault into a
// short stream of changes for the editor (the open note was changed on disk,
// was changed while it had unsaved edits, was removed, or the set of notes
// changed), staying silent about the program's own writes. Depends on base,
// fswatch and the rest of vault.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "vault/vault.h"

namespace pellinor::vault {

enum class ChangeKind { kReload, kConflict, kRemoved, kListing };
// "reload", "conflict", "removed", "listing".
std::string_view ChangeKindName(ChangeKind kind);

// One change for the editor. content is filled only for a reload; rev for a
// reload and for a conflict whose copy was saved (so the editor's version can
// be saved over the file); conflict_path only for such a conflict.
struct Change {
  std::string path;  // vault-relative
  ChangeKind kind = ChangeKind::kListing;
  std::string content;        // reload: the new body, front matter left out
  std::string conflict_path;  // vault path of the saved incoming version
  std::string message;        // a sentence for the user
  std::string rev;            // SHA-256 (lower-case hex) of the body now on disk
  bool operator==(const Change&) const = default;
};
// Every key always present: {"path", "kind", "content", "conflictPath", "message", "rev"}.
Json ToJson(const Change& change);

// A bounded queue of changes. Sending never waits: a change that finds the
// queue full or closed is dropped. Changes already queued are still received
// after Close.
class ChangeQueue {
 public:
  explicit ChangeQueue(size_t capacity) : capacity_(capacity) {}
  // False when the change was dropped.
  bool TrySend(Change change);
  // Idempotent.
  void Close();
  // Blocks for the next change; nullopt once closed and drained.
  std::optional<Change> Receive();
  // Like Receive, but also nullopt when nothing came within timeout.
  std::optional<Change> ReceiveFor(Duration timeout);
  std::optional<Change> TryReceive();
  bool Closed() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Change> items_;
  bool closed_ = false;
};

// The debounce's timers: real ones by default, a fake in tests.
class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn once after delay, on a task of its own, unless cancelled first.
  virtual uint64_t After(Duration delay, std::function<void()> fn) = 0;
  // Stops a timer that has not fired; false when it fired already or is unknown.
  virtual bool Cancel(uint64_t id) = 0;
};
std::shared_ptr<Timers> NewRealTimers();

struct WatcherOptions {
  // Quiet time after the last event on a path before it is checked.
  Duration debounce = std::chrono::milliseconds(300);
  // Room in the change queue.
  size_t queue_size = 16;
  std::shared_ptr<Timers> timers;      // null: real timers
  std::shared_ptr<const Clock> clock;  // names of conflict copies; null: real clock
};

// Given a vault path, whether the editor holds unsaved edits of that note.
using IsDirtyFunc = std::function<bool(std::string_view path)>;

class Watcher {
 public:
  ~Watcher();  // closes the watcher and waits for its event task
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Records the note the editor shows, with the serialised note it was given,
  // replacing any earlier record, and watches the note's folder.
  Result<> Track(std::string_view path, std::string_view content);
  // The program itself has just written these bytes to a tracked note.
  void Wrote(std::string_view path, std::string_view content);
  // Forgets the note and stops its pending check.
  void Untrack(std::string_view path);
  // The receiving side; closed once the watcher has stopped.
  std::shared_ptr<ChangeQueue> Changes() const;
  // Stops the watcher; a second call does nothing and returns no error. A
  // check already running may still emit until the queue is closed.
  Result<> Close();

  struct Core;

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher(const Vault&, IsDirtyFunc, WatcherOptions);
  explicit Watcher(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// Watches the vault root and every folder the vault's walks enter, and starts
// the event task.
Result<std::unique_ptr<Watcher>> NewWatcher(const Vault& v, IsDirtyFunc is_dirty,
                                            WatcherOptions options = {});

}  // namespace pellinor::vault
