#include "fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace pellinor::fswatch {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                           IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Folder moves whose arrival was not seen yet, matched by cookie; the ones that
// left the watched folders for good are forgotten after this many.
constexpr size_t kPendingMoves = 64;

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kWrite;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & IN_MOVE_SELF) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  return ops;
}

bool Under(const std::string& path, const std::string& dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

std::string OpsText(uint32_t ops) {
  static constexpr std::pair<Op, const char*> kNames[] = {{kCreate, "CREATE"},
                                                          {kWrite, "WRITE"},
                                                          {kRemove, "REMOVE"},
                                                          {kRename, "RENAME"},
                                                          {kChmod, "CHMOD"}};
  std::string out;
  for (auto [op, name] : kNames) {
    if (!(ops & op)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

struct Watcher::State {
  UniqueFd ifd;
  UniqueFd wake;  // eventfd that ends the reader's poll
  std::thread reader;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::variant<Event, Error>> items;
  bool closed = false;  // Close ran: both streams end at once
  bool ended = false;   // the reader stopped: the streams end once drained

  // Watch descriptors and their folders, both ways.
  std::unordered_map<int, std::string> paths;
  std::unordered_map<std::string, int> wds;
  std::deque<std::pair<uint32_t, std::string>> moved_out;  // cookie, old path
  std::unordered_set<int> relocated;                       // folders whose move was followed

  void Push(std::variant<Event, Error> item) {
    items.push_back(std::move(item));
    cv.notify_all();
  }

  void Forget(int wd) {
    auto it = paths.find(wd);
    if (it == paths.end()) return;
    auto back = wds.find(it->second);
    if (back != wds.end() && back->second == wd) wds.erase(back);
    paths.erase(it);
    relocated.erase(wd);
  }

  // A watched folder moved from old_dir to new_dir: it and every watched folder
  // below it now report under the new path.
  void Relocate(const std::string& old_dir, const std::string& new_dir) {
    std::vector<std::pair<int, std::string>> moved;
    for (const auto& [wd, p] : paths)
      if (Under(p, old_dir)) moved.emplace_back(wd, new_dir + p.substr(old_dir.size()));
    for (auto& [wd, p] : moved) {
      auto back = wds.find(paths[wd]);
      if (back != wds.end() && back->second == wd) wds.erase(back);
      if (paths[wd] == old_dir) relocated.insert(wd);
      paths[wd] = p;
      wds[p] = wd;
    }
  }

  // A watched folder left the watched tree: its path is no longer known, so it
  // and the folders below it stop reporting.
  void Drop(const std::string& dir) {
    std::vector<int> gone;
    for (const auto& [wd, p] : paths)
      if (Under(p, dir)) gone.push_back(wd);
    for (int wd : gone) {
      inotify_rm_watch(ifd.get(), wd);
      Forget(wd);
    }
    std::erase_if(moved_out, [&](const auto& m) { return m.second == dir; });
  }

  void Handle(const inotify_event* ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
      Push(Error("inotify event queue overflowed; changes were lost"));
      return;
    }
    auto it = paths.find(ev->wd);
    if (it == paths.end()) return;
    if (ev->mask & IN_IGNORED) {
      Forget(ev->wd);
      return;
    }
    const std::string dir = it->second;
    std::string path = dir;
    if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);

    if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) {
      moved_out.emplace_back(ev->cookie, path);
      if (moved_out.size() > kPendingMoves) moved_out.pop_front();
    }
    if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_TO)) {
      auto m = std::find_if(moved_out.begin(), moved_out.end(),
                            [&](const auto& p) { return p.first == ev->cookie; });
      if (m != moved_out.end()) {
        std::string old_dir = m->second;
        moved_out.erase(m);
        Relocate(old_dir, path);
      }
    }
    if (ev->mask & IN_MOVE_SELF) {
      // The parent's move events already told where it went.
      if (relocated.erase(ev->wd)) return;
      Push(Event{path, kRename});
      Drop(dir);
      return;
    }
    uint32_t ops = OpsOf(ev->mask);
    if (ops) Push(Event{std::move(path), ops});
  }

  void Read() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Stop(ErrnoError("poll", "inotify", errno));
        return;
      }
      if (fds[1].revents) return;  // Close
      ssize_t n = ::read(ifd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Stop(ErrnoError("read", "inotify", errno));
        return;
      }
      std::lock_guard lock(mu);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        Handle(ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void Stop(Error err) {
    std::lock_guard lock(mu);
    Push(std::move(err));
    ended = true;
    cv.notify_all();
  }
};

Watcher::Watcher(std::unique_ptr<State> state) : s_(std::move(state)) {}

Result<std::unique_ptr<Watcher>> Watcher::Create() {
  auto s = std::make_unique<State>();
  s->ifd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!s->ifd.valid()) return Fail(ErrnoError("inotify_init1", errno));
  s->wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s->wake.valid()) return Fail(ErrnoError("eventfd", errno));
  State* raw = s.get();
  s->reader = std::thread([raw] { raw->Read(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(s)));
}

Watcher::~Watcher() { (void)Close(); }

Result<> Watcher::Add(const std::filesystem::path& dir) {
  std::string path = dir.string();
  // Held across the system call so no event of the new watch is read before
  // its folder is known.
  std::lock_guard lock(s_->mu);
  if (s_->closed) return Fail(Error("watcher is closed"));
  int wd = inotify_add_watch(s_->ifd.get(), path.c_str(), kMask);
  if (wd < 0) return Fail(ErrnoError("inotify_add_watch", path, errno));
  auto old = s_->paths.find(wd);
  if (old != s_->paths.end() && old->second != path) {
    auto back = s_->wds.find(old->second);
    if (back != s_->wds.end() && back->second == wd) s_->wds.erase(back);
  }
  s_->paths[wd] = path;
  s_->wds[path] = wd;
  return {};
}

Result<> Watcher::Remove(const std::filesystem::path& dir) {
  std::string path = dir.string();
  std::lock_guard lock(s_->mu);
  if (s_->closed) return Fail(Error("watcher is closed"));
  auto it = s_->wds.find(path);
  if (it == s_->wds.end())
    return Fail(Error("can't remove non-existent watch: " + path, std::string(codes::kNotFound)));
  int wd = it->second;
  s_->Forget(wd);
  if (inotify_rm_watch(s_->ifd.get(), wd) != 0)
    return Fail(ErrnoError("inotify_rm_watch", path, errno));
  return {};
}

Watcher::Item Watcher::Next() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed || s_->ended || !s_->items.empty(); });
  if (s_->closed || s_->items.empty()) return std::monostate{};
  auto item = std::move(s_->items.front());
  s_->items.pop_front();
  if (auto* ev = std::get_if<Event>(&item)) return std::move(*ev);
  return std::move(std::get<Error>(item));
}

std::optional<Event> Watcher::NextEvent() {
  std::unique_lock lock(s_->mu);
  auto find = [&] {
    return std::find_if(s_->items.begin(), s_->items.end(),
                        [](const auto& i) { return std::holds_alternative<Event>(i); });
  };
  s_->cv.wait(lock, [&] { return s_->closed || s_->ended || find() != s_->items.end(); });
  auto it = find();
  if (s_->closed || it == s_->items.end()) return std::nullopt;
  Event ev = std::move(std::get<Event>(*it));
  s_->items.erase(it);
  return ev;
}

std::optional<Error> Watcher::NextError() {
  std::unique_lock lock(s_->mu);
  auto find = [&] {
    return std::find_if(s_->items.begin(), s_->items.end(),
                        [](const auto& i) { return std::holds_alternative<Error>(i); });
  };
  s_->cv.wait(lock, [&] { return s_->closed || s_->ended || find() != s_->items.end(); });
  auto it = find();
  if (s_->closed || it == s_->items.end()) return std::nullopt;
  Error err = std::move(std::get<Error>(*it));
  s_->items.erase(it);
  return err;
}

Result<> Watcher::Close() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    s_->items.clear();
    s_->cv.notify_all();
  }
  uint64_t one = 1;
  Result<> result;
  if (::write(s_->wake.get(), &one, sizeof one) != sizeof one)
    result = Fail(ErrnoError("write", "eventfd", errno));
  if (s_->reader.joinable()) s_->reader.join();
  if (int err = s_->ifd.Close(); err != 0 && result)
    result = Fail(ErrnoError("close", "inotify", err));
  s_->wake.reset();
  return result;
}

}  // namespace pellinor::fswatch
