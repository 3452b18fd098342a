/*
 * Watches a vault for changes made on disk and turns them into messages for the editor. One thread
 * takes file system events, makes their paths relative and starts or restarts a timer for the
 * path; when the path has been quiet for the debounce time, a check compares the file's hash with
 * the content last known. A tracked note can give a reload, a conflict or a removal, another note
 * path a listing change, all through a bounded queue. The known hashes, the timer ids and the
 * closed flag share one mutex, which is not held while files are read or copies saved.
 */
#include "vault/watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/text.h"
#include "fswatch/fswatch.h"

namespace pellinor::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListingMessage = "The vault's notes changed on disk.";
constexpr std::string_view kRemovedMessage = "The note was removed or moved outside Pellinor.";
constexpr std::string_view kReloadMessage = "Reloaded: the note changed on disk.";
constexpr std::string_view kConflictSaved =
    "This note changed on disk while you had unsaved edits. Your version is still here; the "
    "incoming version was saved as ";
constexpr std::string_view kConflictUnsaved =
    "The note changed on disk while you had unsaved edits, and the incoming version could not be "
    "saved beside it: ";
// Copies of one note in one second get "-2", "-3" ... up to this many.
constexpr int kConflictNames = 1000;

// One scheduler thread; each due timer runs on a detached task of its own, so
// checks of different paths run side by side and a slow check delays no other.
class RealTimers : public Timers {
 public:
  RealTimers() : thread_([this] { Loop(); }) {}
  // Timers that are not yet due are dropped, while tasks already started run on. The flag is set
  // under the mutex so that Loop cannot miss the wake-up between testing it and starting to wait.
  ~RealTimers() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Ids start at 1. The notification makes Loop search again, because the new timer may be due
  // before the one it is waiting for.
  uint64_t After(Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    pending_.emplace(id, Entry{std::chrono::steady_clock::now() + delay, std::move(fn)});
    cv_.notify_all();
    return id;
  }

  // False means the timer is unknown or its task has already been started, so a caller must expect
  // a cancelled function to run when the cancel comes too late.
  bool Cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    return pending_.erase(id) > 0;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = pending_.begin();
      // A plain search for the earliest time. The comparison is strict, so of two timers due
      // together the one with the lower id goes first.
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->second.due < next->second.due) next = it;
      auto now = std::chrono::steady_clock::now();
      if (next->second.due > now) {
        // A copy: Cancel may erase the entry while this waits on it.
        auto due = next->second.due;
        // After waking, the search starts over: a sooner timer may have been added, or this one
        // cancelled.
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(next->second.fn);
      pending_.erase(next);
      std::thread(std::move(fn)).detach();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> pending_;
  uint64_t next_ = 0;
  bool stop_ = false;
  // Declared last because the thread starts in the constructor and uses the members above, which
  // must be built by then.
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Timers> NewRealTimers() { return std::make_shared<RealTimers>(); }

std::string_view ChangeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kReload:
      return "reload";
    case ChangeKind::kConflict:
      return "conflict";
    case ChangeKind::kRemoved:
      return "removed";
    case ChangeKind::kListing:
      return "listing";
  }
  // Reached only with a value outside the enumeration.
  return "listing";
}

Json ToJson(const Change& c) {
  Json j = Json::object();
  j["path"] = c.path;
  j["kind"] = std::string(ChangeKindName(c.kind));
  j["content"] = c.content;
  j["conflictPath"] = c.conflict_path;
  j["message"] = c.message;
  j["rev"] = c.rev;
  return j;
}

// Does not wait for room: a full or closed queue refuses the change and the caller learns it from
// the result.
bool ChangeQueue::TrySend(Change change) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(change));
  }
  cv_.notify_one();
  return true;
}

// Changes already queued can still be received; closing refuses new ones and wakes everyone who
// waits.
void ChangeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Gives nothing only when the queue is closed and drained, so a receiver can loop until then.
std::optional<Change> ChangeQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Change c = std::move(items_.front());
  items_.pop_front();
  return c;
}

// An empty answer means either that the time ran out or that the queue is closed and drained;
// Closed tells them apart.
std::optional<Change> ChangeQueue::ReceiveFor(Duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Change c = std::move(items_.front());
  items_.pop_front();
  return c;
}

std::optional<Change> ChangeQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Change c = std::move(items_.front());
  items_.pop_front();
  return c;
}

bool ChangeQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

struct Watcher::Core : std::enable_shared_from_this<Watcher::Core> {
  struct Tracked {
    std::string hash;  // SHA-256 (raw) of the content last known
    // Lets Check tell a note that has just been emptied from one that was empty before.
    bool had_content = false;
  };
  struct Pending {
    uint64_t timer = 0;
  };

  Vault v;
  std::string root;  // v.Root() as text, for making event paths relative
  IsDirtyFunc is_dirty;
  WatcherOptions opts;
  std::unique_ptr<fswatch::Watcher> fsw;
  std::shared_ptr<ChangeQueue> out;
  std::thread events;

  // Guards tracked, timers and closed.
  std::mutex mu;
  std::unordered_map<std::string, Tracked> tracked;
  std::unordered_map<std::string, uint64_t> timers;
  bool closed = false;

  // The result is ignored: with the queue full or closed the change is dropped, so a slow receiver
  // holds up neither the event thread nor a check.
  void Emit(Change c) { out->TrySend(std::move(c)); }

  // Each event for a path replaces its waiting timer, so a burst of writes ends in one check, a
  // debounce time after the last event. A tracked path is accepted whatever its name; others must
  // look like notes.
  void Schedule(const std::string& path) {
    std::lock_guard lock(mu);
    if (closed) return;
    if (!tracked.contains(path) && !IsNotePath(path)) return;
    if (auto it = timers.find(path); it != timers.end()) opts.timers->Cancel(it->second);
    // Weak because the core owns the timers: a strong reference in a waiting timer would close a
    // circle and keep both alive.
    std::weak_ptr<Core> weak = weak_from_this();
    // The id is known only after After returns; the check looks it up by path
    // and timer, so it is handed over through a shared cell.
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    uint64_t timer = opts.timers->After(opts.debounce, [weak, path, id] {
      if (auto core = weak.lock()) core->Check(path, id->load());
    });
    id->store(timer);
    timers[path] = timer;
  }

  // The settled path's check.
  void Check(const std::string& path, uint64_t timer) {
    // A copy, so the file can be read without the lock. It stays empty for an untracked path,
    // whose creation, change and removal all count as a listing change.
    std::optional<Tracked> rec;
    {
      std::lock_guard lock(mu);
      if (auto it = tracked.find(path); it != tracked.end()) rec = it->second;
      // A newer timer of the same path keeps its place.
      if (auto it = timers.find(path); it != timers.end() && it->second == timer) timers.erase(it);
      if (closed) return;
    }
    if (!rec) {
      Emit({path, ChangeKind::kListing, "", "", std::string(kListingMessage), ""});
      return;
    }
    auto abs = v.Abs(path);
    if (!abs) return;
    auto data = ReadFile(*abs);
    // Only a missing file is reported as removed. Other read errors, such as a refused permission,
    // end the check without a message.
    if (!data) {
      if (data.error().Is(codes::kNotFound))
        Emit({path, ChangeKind::kRemoved, "", "", std::string(kRemovedMessage), ""});
      return;
    }
    // A truncation is usually the first half of another program's rewrite.
    if (data->empty() && rec->had_content) return;
    std::string hash = Sha256(*data);
    {
      std::lock_guard lock(mu);
      // Looked up again because Wrote may have recorded the program's own save while the file was
      // being read. If the note was untracked meanwhile, the earlier copy serves.
      auto it = tracked.find(path);
      const Tracked& known = it != tracked.end() ? it->second : *rec;
      if (known.hash == hash) return;  // our own write, or no change
    }
    // Asked with the lock released, so the callback may call back into the watcher. Without a
    // callback every change is treated as a reload.
    if (is_dirty && is_dirty(path)) {
      auto copy = SaveConflictCopy(path, *data);
      if (!copy) {
        // The new hash is not remembered here, so a later event for the same content tries to save
        // the copy again.
        Emit({path, ChangeKind::kConflict, "", "",
              std::string(kConflictUnsaved) + copy.error().text(), ""});
        return;
      }
      Remember(path, hash, !data->empty());
      // The file now holds the incoming version; its revision lets the editor
      // save the user's version over it (the incoming one is kept in the copy).
      std::string incoming_rev = Sha256Hex(ParseNote(path, *data).body);
      Emit({path, ChangeKind::kConflict, "", *copy,
            std::string(kConflictSaved) + BasePath(*copy) + ".", std::move(incoming_rev)});
      return;
    }
    // Recorded before the message goes out, so a receiver that saves at once and calls Wrote has
    // the last word.
    Remember(path, hash, !data->empty());
    Note note = ParseNote(path, *data);
    // The revision covers the body alone, while the hash above covers the whole file: a change in
    // the front matter is reported, with an unchanged revision.
    std::string rev = Sha256Hex(note.body);
    Emit({path, ChangeKind::kReload, std::move(note.body), "", std::string(kReloadMessage),
          std::move(rev)});
  }

  void Remember(const std::string& path, std::string hash, bool had_content) {
    std::lock_guard lock(mu);
    auto it = tracked.find(path);
    if (it == tracked.end()) return;  // untracked meanwhile
    it->second = {std::move(hash), had_content};
  }

  // The incoming bytes, exactly, beside the note under a name no other copy
  // has: written to a temporary file, flushed, then placed without replacing.
  Result<std::string> SaveConflictCopy(const std::string& path, std::string_view data) {
    // For "a/b.md" at 09:15:00 on 4 March 2025 the copy is "a/b.conflict-2025-03-04T091500.md",
    // and the next one in that second ends in "-2.md".
    std::string ext = ExtPath(path);
    std::string stem = path.substr(0, path.size() - ext.size());
    SystemTime now = opts.clock ? opts.clock->Now() : Clock::Real()->Now();
    std::string base = stem + ".conflict-" + FormatLocal(now, "%Y-%m-%dT%H%M%S");
    auto first = v.Abs(base + ext);
    if (!first) return Fail(first.error());
    // The temporary file goes into the note's own folder, because a rename cannot cross file
    // systems.
    fs::path dir = first->parent_path();
    fs::path tmp = dir / (".pellinor-tmp-" + RandomHex(8));
    // Mode 0644 whatever the umask, like any new note; removed again on failure.
    if (auto made = CreateFileExclusive(tmp, data, 0644); !made)
      return Fail(ErrorfW(made.error(), "creating temp file: %w", made.error()));
    for (int n = 1; n <= kConflictNames; n++) {
      std::string rel = n == 1 ? base + ext : Format("%s-%d%s", base, n, ext);
      auto abs = v.Abs(rel);
      if (!abs) {
        ::unlink(tmp.c_str());
        return Fail(abs.error());
      }
      // Testing for a free name and taking it are one step here, so another writer cannot slip in
      // between. A taken name leads to the next number; any other error ends the attempt.
      auto placed = RenameNoReplace(tmp, *abs);
      if (placed) return rel;
      if (!placed.error().Is(codes::kExists)) {
        ::unlink(tmp.c_str());
        return Fail(ErrorfW(placed.error(), "placing conflict copy: %w", placed.error()));
      }
    }
    ::unlink(tmp.c_str());
    return Fail(Format("no free name for a conflict copy of %s", path));
  }

  // Watches a folder that appeared and every folder below it that walks enter,
  // and checks every note found there.
  void Enter(const fs::path& abs) {
    // The watch is added before the folder is read, so a note created in between is caught by an
    // event or by the reading. A note seen twice costs nothing, as Schedule merges the two.
    for (const auto& dir : v.WalkedFolders(abs)) {
      (void)fsw->Add(dir);
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Real subfolders have their own turn in the walk.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
        std::string name = it->path().filename().native();
        if (!IsNotePath(name)) continue;
        Schedule(Relative(it->path().native()));
      }
    }
  }

  // Empty for the root itself and for paths outside it. With root "/v", "/v/a.md" gives "a.md",
  // while "/vault/a.md" shares the prefix but has no slash after it and gives nothing.
  std::string Relative(const std::string& abs) const {
    if (abs.size() <= root.size() + 1 || !abs.starts_with(root) || abs[root.size()] != '/')
      return {};
    return abs.substr(root.size() + 1);
  }

  void Run() {
    for (;;) {
      auto item = fsw->Next();
      if (std::holds_alternative<std::monostate>(item)) break;
      auto* ev = std::get_if<fswatch::Event>(&item);
      if (!ev) continue;  // error reports are dropped
      if (!(ev->ops & (fswatch::kCreate | fswatch::kWrite | fswatch::kRemove | fswatch::kRename)))
        continue;
      std::string rel = Relative(ev->path);
      if (rel.empty()) continue;
      struct stat st;
      fs::path abs(ev->path);
      // lstat keeps a link to a folder from being entered. For a path that is gone the call fails
      // and the path goes on to Schedule, which is how a removal reaches its check.
      if (::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (v.SkipsFolder(abs)) continue;
        Enter(abs);
        continue;
      }
      Schedule(rel);
    }
    // Lets receivers take what is still queued and then see the end.
    out->Close();
  }
};

Watcher::Watcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Watcher::~Watcher() {
  (void)Close();
  // Joined even when Close was called earlier, since Close does not wait for this thread.
  if (core_->events.joinable()) core_->events.join();
}

Result<std::unique_ptr<Watcher>> NewWatcher(const Vault& v, IsDirtyFunc is_dirty,
                                            WatcherOptions options) {
  auto core = std::make_shared<Watcher::Core>();
  core->v = v;
  core->root = v.Root().native();
  core->is_dirty = std::move(is_dirty);
  if (!options.timers) options.timers = NewRealTimers();
  // Has to read the queue size before the options are moved into the core.
  core->out = std::make_shared<ChangeQueue>(options.queue_size);
  core->opts = std::move(options);
  auto fsw = fswatch::Watcher::Create();
  if (!fsw) return Fail(ErrorfW(fsw.error(), "creating watcher: %w", fsw.error()));
  core->fsw = std::move(*fsw);
  if (auto r = core->fsw->Add(v.Root()); !r) {
    (void)core->fsw->Close();
    return Fail(ErrorfW(r.error(), "watching vault root: %w", r.error()));
  }
  for (const auto& dir : v.WalkedFolders(v.Root())) {
    if (dir != v.Root()) (void)core->fsw->Add(dir);  // a folder that cannot be watched is skipped
  }
  // Started last, as Run reads the fields set above without a lock. It gets a plain pointer, which
  // stays valid because the destructor joins the thread before letting go of the core.
  core->events = std::thread([c = core.get()] { c->Run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(core)));
}

// The content is what the caller now holds and becomes the version later checks compare with. Keys
// are cleaned paths, so "a/./b.md" and "a/b.md" are one note.
Result<> Watcher::Track(std::string_view path, std::string_view content) {
  auto abs = core_->v.Abs(path);
  if (!abs) return Fail(abs.error());
  {
    std::lock_guard lock(core_->mu);
    core_->tracked[CleanPath(path)] = {Sha256(content), !content.empty()};
  }
  // The record is stored first, so a change seen right after the watch starts finds it. If the
  // watch fails, the error is returned and the note stays tracked.
  return core_->fsw->Add(abs->parent_path());
}

// Records the program's own save, so the event it causes finds an equal hash and gives no message.
// An untracked path is ignored.
void Watcher::Wrote(std::string_view path, std::string_view content) {
  std::lock_guard lock(core_->mu);
  auto it = core_->tracked.find(CleanPath(path));
  if (it == core_->tracked.end()) return;
  it->second = {Sha256(content), !content.empty()};
}

// A check that is already running may still finish, but Remember will not bring the record back.
void Watcher::Untrack(std::string_view path) {
  std::string key = CleanPath(path);
  std::lock_guard lock(core_->mu);
  core_->tracked.erase(key);
  if (auto it = core_->timers.find(key); it != core_->timers.end()) {
    core_->opts.timers->Cancel(it->second);
    core_->timers.erase(it);
  }
}

std::shared_ptr<ChangeQueue> Watcher::Changes() const { return core_->out; }

// A second call succeeds without doing anything. Once the flag is set, Schedule starts no more
// timers.
Result<> Watcher::Close() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return {};
    core_->closed = true;
    for (const auto& [path, timer] : core_->timers) core_->opts.timers->Cancel(timer);
    core_->timers.clear();
  }
  // Called with the lock released, because the event thread may need it in Schedule before it
  // returns to Next.
  return core_->fsw->Close();
}

}  // namespace pellinor::vault
