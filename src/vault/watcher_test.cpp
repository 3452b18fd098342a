#include "vault/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/ids.h"
#include "base/testing/unprivileged.h"

namespace pellinor::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kUnprivilegedId;
using testing::WithoutPrivileges;

// Bound for conditions that hold within milliseconds; only a broken watcher
// ever waits this long.
constexpr auto kPatience = 20s;

// Timers that fire only when the test says so, in the order they were set.
class FakeTimers : public Timers {
 public:
  uint64_t After(Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    pending_.emplace(id, std::move(fn));
    delays_.insert(delay);
    cv_.notify_all();
    return id;
  }
  bool Cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    return pending_.erase(id) > 0;
  }
  // Waits until exactly n checks are pending.
  bool WaitPending(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pending_.size() == n; });
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  void FireAll() {
    std::map<uint64_t, std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      due.swap(pending_);
    }
    for (auto& [id, fn] : due) fn();
  }
  std::set<Duration> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::function<void()>> pending_;
  std::set<Duration> delays_;
  uint64_t next_ = 0;
};

void WriteBytes(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string ReadBytes(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : "<unreadable: " + r.error().text() + ">";
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("watcher-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));
    root_ = dir_->path() / "vault";
    fs::create_directories(root_ / "Plans");
    auto v = Open(root_.string());
    ASSERT_TRUE(v) << v.error().text();
    v_ = *v;
    timers_ = std::make_shared<FakeTimers>();
    // Conflict copies are named in local time: 9:15:00 in Berlin.
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    clock_ = std::make_shared<FakeClock>(UtcTime(2025, 3, 4, 8, 15, 0));
    stamp_ = "2025-03-04T091500";
  }

  void Start(WatcherOptions opts = {}) {
    if (!opts.timers) opts.timers = timers_;
    opts.clock = clock_;
    auto w = NewWatcher(
        v_, [this](std::string_view) { return dirty_.load(); }, opts);
    ASSERT_TRUE(w) << w.error().text();
    w_ = std::move(*w);
  }

  // Another program writes a note the way sync tools do: in place.
  void Foreign(std::string_view rel, std::string_view data) { WriteBytes(root_ / rel, data); }

  // Another program replaces a note in one step: a single notification.
  void Replace(std::string_view rel, std::string_view data) {
    fs::path tmp = root_ / ".replace-tmp";
    WriteBytes(tmp, data);
    fs::rename(tmp, root_ / rel);
  }

  // A note that appears in one step (renamed into place). Written after other
  // changes, its single event is known to be queued after all of theirs, so once
  // its check is pending every earlier burst has settled into its own timer.
  void Marker(std::string_view rel) {
    fs::path tmp = root_ / ".marker-tmp";
    WriteBytes(tmp, "m");
    fs::rename(tmp, root_ / rel);
  }

  // Waits until n checks are pending, fires them and returns what they emitted.
  std::vector<Change> Settle(size_t n) {
    EXPECT_TRUE(timers_->WaitPending(n)) << "pending: " << timers_->Pending() << ", want " << n;
    timers_->FireAll();
    std::vector<Change> out;
    while (auto c = w_->Changes()->TryReceive()) out.push_back(std::move(*c));
    return out;
  }

  std::optional<TempDir> dir_;
  fs::path root_;
  Vault v_;
  std::shared_ptr<FakeTimers> timers_;
  std::shared_ptr<FakeClock> clock_;
  std::string stamp_;
  std::atomic<bool> dirty_{false};
  std::unique_ptr<Watcher> w_;
};

Change Listing(std::string path) {
  return {std::move(path), ChangeKind::kListing, "", "", "The vault's notes changed on disk.", ""};
}

Change Reload(std::string path, std::string body) {
  std::string rev = Sha256Hex(body);
  return {std::move(path),
          ChangeKind::kReload,
          std::move(body),
          "",
          "Reloaded: the note changed on disk.",
          std::move(rev)};
}

TEST_F(WatcherTest, OwnWritesAreSilent) {
  Foreign("Plans/Q3.md", "first");
  Start();
  ASSERT_TRUE(w_->Track("Plans/Q3.md", "first"));
  // The program saves and announces it before the notification is handled.
  Note n = v_.NewNote("Plans/Q3.md");
  n.body = "saved by us";
  ASSERT_TRUE(v_.Write(n));
  w_->Wrote("Plans/Q3.md", n.Bytes());
  // Another program writes exactly the bytes we last wrote.
  Foreign("Plans/Q3.md", "saved by us");
  Marker("m.md");
  EXPECT_EQ(Settle(2), std::vector<Change>{Listing("m.md")});
  EXPECT_EQ(timers_->Delays(), std::set<Duration>{300ms});
}

TEST_F(WatcherTest, ForeignWritesOfATrackedNote) {
  const std::string crlf = "---\r\ntitle: x\r\n---\r\n\r\nBody kept\r\n";
  struct Case {
    const char* what;
    std::string initial, tracked;
    std::vector<std::string> writes;
    std::vector<Change> want;  // besides the marker's listing
  } cases[] = {
      {"three writes in a row: one reload with the last body",
       "v0",
       "v0",
       {"v1", "v2", "---\nk: v\n---\n\nfinal body\n"},
       {Reload("n.md", "final body\n")}},
      {"the bytes last known again", "v0", "v0", {"v1", "v0"}, {}},
      // The editor was handed the serialised form, which differs from the file.
      {"stored form differs from the serialised one",
       crlf,
       ParseNote("n.md", crlf).Bytes(),
       {crlf},
       {Reload("n.md", "Body kept\r\n")}},
      {"truncated while known to have content", "v0", "v0", {""}, {}},
      {"empty, rewritten empty", "", "", {"", ""}, {}},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    fs::create_directories(root_ / ("case" + std::to_string(i)));
    Foreign("case" + std::to_string(i) + "/n.md", cases[i].initial);
  }
  Start();
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::string path = "case" + std::to_string(i) + "/n.md";
    ASSERT_TRUE(w_->Track(path, c.tracked));
    for (const auto& w : c.writes) Foreign(path, w);
    std::string marker = "m" + std::to_string(i) + ".md";
    Marker(marker);
    std::vector<Change> want;
    for (auto ch : c.want) {
      ch.path = path;
      want.push_back(ch);
    }
    want.push_back(Listing(marker));
    EXPECT_EQ(Settle(2), want);
  }
  // The truncated note reports once a further change arrives.
  Foreign("case3/n.md", "v9");
  Marker("last.md");
  EXPECT_EQ(Settle(2), (std::vector<Change>{Reload("case3/n.md", "v9"), Listing("last.md")}));
}

TEST_F(WatcherTest, UnsavedEditsGiveConflictCopiesThatNeverOverwrite) {
  Foreign("Plans/Q3.md", "mine");
  Start();
  ASSERT_TRUE(w_->Track("Plans/Q3.md", "mine"));
  dirty_ = true;
  const std::string first = "---\r\nk: v\r\n---\r\nincoming one\r\n";
  const std::string second = "incoming two";
  Foreign("Plans/Q3.md", first);
  Marker("m1.md");
  auto got = Settle(2);
  const std::string copy1 = "Plans/Q3.conflict-" + stamp_ + ".md";
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            (Change{"Plans/Q3.md", ChangeKind::kConflict, "", copy1,
                    "This note changed on disk while you had unsaved edits. Your version is "
                    "still here; the incoming version was saved as Q3.conflict-" +
                        stamp_ + ".md.",
                    // The revision of what is now on disk, so the editor can save over it.
                    Sha256Hex(ParseNote("Plans/Q3.md", first).body)}));
  EXPECT_EQ(ReadBytes(root_ / copy1), first);
  EXPECT_EQ(ReadBytes(root_ / "Plans/Q3.md"), first);  // left as the other program wrote it
  struct stat st;
  ASSERT_EQ(::stat((root_ / copy1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second conflict in the same second gets a name of its own.
  Foreign("Plans/Q3.md", second);
  Marker("m2.md");
  got = Settle(3);  // the first copy's own listing, the note, the marker
  const std::string copy2 = "Plans/Q3.conflict-" + stamp_ + "-2.md";
  std::vector<Change> want = {
      Listing(copy1),
      {"Plans/Q3.md", ChangeKind::kConflict, "", copy2,
       "This note changed on disk while you had unsaved edits. Your version is still here; the "
       "incoming version was saved as Q3.conflict-" +
           stamp_ + "-2.md.",
       Sha256Hex(second)},
      Listing("m2.md")};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ReadBytes(root_ / copy1), first);
  EXPECT_EQ(ReadBytes(root_ / copy2), second);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(root_ / "Plans"))
    EXPECT_FALSE(e.path().filename().native().starts_with(".pellinor-tmp-")) << e.path();
}

// Root writes into every folder, so the watcher runs as an unprivileged user
// who may rewrite the note but not add a file beside it.
TEST_F(WatcherTest, AConflictCopyThatCannotBeSavedIsReportedAndCheckedAgain) {
  Foreign("Plans/Q3.md", "mine");
  for (const fs::path& dir : {dir_->path(), root_}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ / "Plans").c_str(), 0555), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root_ / "Plans/Q3.md").c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }

  std::string got = WithoutPrivileges([&] {
    Start();
    if (!w_ || !w_->Track("Plans/Q3.md", "mine")) return std::string("<no watcher>");
    dirty_ = true;
    std::string out;
    // The same incoming bytes twice: the failed copy left the known version
    // alone, so the second write is a conflict again rather than our own.
    for (int round = 0; round < 2; round++) {
      Foreign("Plans/Q3.md", "incoming");
      // An in-place write comes as several notifications, each replacing the
      // pending check: fire until one has run.
      std::vector<Change> got;
      while (got.empty()) {
        if (!timers_->WaitPending(1)) return out + "<no check pending>";
        timers_->FireAll();
        while (auto c = w_->Changes()->TryReceive()) got.push_back(std::move(*c));
      }
      for (const auto& c : got)
        out += std::string(ChangeKindName(c.kind)) + "|" + c.conflict_path + "|" + c.rev + "|" +
               c.content + "|" + c.message + "\n";
    }
    return out;
  });
  ::chmod((root_ / "Plans").c_str(), 0755);

  const std::string prefix =
      "conflict||||The note changed on disk while you had unsaved edits, and the incoming "
      "version could not be saved beside it: creating temp file: ";
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(got.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 2u) << got;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    EXPECT_TRUE(line.ends_with(": Permission denied")) << line;
  }
  EXPECT_EQ(ReadBytes(root_ / "Plans/Q3.md"), "incoming");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_ / "Plans"))
    left.push_back(e.path().filename().native());
  EXPECT_EQ(left, std::vector<std::string>{"Q3.md"});
}

TEST_F(WatcherTest, DeletedNoteIsRemovedThenComparedAsUsual) {
  Foreign("Plans/Q3.md", "body");
  Start();
  ASSERT_TRUE(w_->Track("Plans/Q3.md", "body"));
  fs::remove(root_ / "Plans/Q3.md");
  Marker("m1.md");
  EXPECT_EQ(Settle(2), (std::vector<Change>{{"Plans/Q3.md", ChangeKind::kRemoved, "", "",
                                             "The note was removed or moved outside Pellinor.", ""},
                                            Listing("m1.md")}));
  // Written back with the known bytes: nothing; with others: a reload.
  Foreign("Plans/Q3.md", "body");
  Marker("m2.md");
  EXPECT_EQ(Settle(2), std::vector<Change>{Listing("m2.md")});
  Foreign("Plans/Q3.md", "other");
  Marker("m3.md");
  EXPECT_EQ(Settle(2), (std::vector<Change>{Reload("Plans/Q3.md", "other"), Listing("m3.md")}));
}

TEST_F(WatcherTest, FolderMovedInOrRenamedIsWatchedAndListed) {
  struct Case {
    const char* what;
    fs::path from;
    std::string to;
  } cases[] = {
      {"moved in from outside", dir_->path() / "Imported", "Imported"},
      // Watched before the rename: its watches must follow it to the new name.
      {"renamed inside the vault", root_ / "Old", "Renamed"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.from / "attachments");
    fs::create_directories(c.from / ".hidden");
    fs::create_directories(c.from / "inner");
    for (std::string name : {"a.md", "b.MD", "c.md"}) WriteBytes(c.from / name, name);
    WriteBytes(c.from / "picture.png", "png");
    WriteBytes(c.from / "attachments" / "skipped.md", "x");
    WriteBytes(c.from / ".hidden" / "skipped.md", "x");
  }
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::rename(c.from, root_ / c.to);
    auto got = Settle(3);
    std::set<std::string> paths;
    for (const auto& ch : got) {
      EXPECT_EQ(ch.kind, ChangeKind::kListing);
      paths.insert(ch.path);
    }
    EXPECT_EQ(paths, (std::set<std::string>{c.to + "/a.md", c.to + "/b.MD", c.to + "/c.md"}));
    // Its notes, and those of the folders below it, are watched under the new name.
    Marker(c.to + "/d.md");
    EXPECT_EQ(Settle(1), std::vector<Change>{Listing(c.to + "/d.md")});
    Marker(c.to + "/inner/e.md");
    EXPECT_EQ(Settle(1), std::vector<Change>{Listing(c.to + "/inner/e.md")});
  }
}

TEST_F(WatcherTest, FilesThatAreNotNotesAndPermissionChangesAreIgnored) {
  Foreign("Plans/Q3.md", "body");
  fs::create_directories(root_ / "Plans/Q3.assets/reel");
  Start();
  ASSERT_TRUE(w_->Track("Plans/Q3.md", "body"));
  Foreign("Plans/notes.txt", "x");
  Foreign("Plans/Q3.assets/reel/shot.png", "png");
  Foreign("picture.png", "png");
  fs::permissions(root_ / "Plans/Q3.md", fs::perms::owner_read | fs::perms::owner_write);
  Marker("m.md");
  EXPECT_EQ(Settle(1), std::vector<Change>{Listing("m.md")});
}

TEST_F(WatcherTest, SeventeenthChangeOfAFullQueueIsDropped) {
  Start();
  for (int i = 0; i < 17; i++) Marker("n" + std::to_string(100 + i) + ".md");
  ASSERT_TRUE(timers_->WaitPending(17));
  timers_->FireAll();
  std::vector<std::string> got;
  while (auto c = w_->Changes()->TryReceive()) got.push_back(c->path);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "n100.md");
  EXPECT_EQ(got.back(), "n115.md");
}

TEST_F(WatcherTest, QueueSizeIsInjectable) {
  WatcherOptions opts;
  opts.queue_size = 2;
  Start(opts);
  for (int i = 0; i < 3; i++) Marker("n" + std::to_string(i) + ".md");
  EXPECT_EQ(Settle(3), (std::vector<Change>{Listing("n0.md"), Listing("n1.md")}));
}

TEST_F(WatcherTest, UntrackAndCloseStopPendingChecks) {
  Foreign("Plans/Q3.md", "body");
  Start();
  ASSERT_TRUE(w_->Track("Plans/Q3.md", "body"));
  Replace("Plans/Q3.md", "changed");
  ASSERT_TRUE(timers_->WaitPending(1));
  w_->Untrack("Plans/Q3.md");
  EXPECT_EQ(timers_->Pending(), 0u);

  Marker("m.md");
  ASSERT_TRUE(timers_->WaitPending(1));
  EXPECT_TRUE(w_->Close());
  EXPECT_EQ(timers_->Pending(), 0u);
  EXPECT_TRUE(w_->Close());  // the second close does nothing
  // The queue ends once the event task has stopped.
  EXPECT_FALSE(w_->Changes()->ReceiveFor(kPatience).has_value());
  EXPECT_TRUE(w_->Changes()->Closed());
  EXPECT_FALSE(w_->Changes()->TrySend(Listing("late.md")));
}

TEST_F(WatcherTest, TrackRefusesPathsOutsideTheVault) {
  Start();
  for (std::string bad : {"", "../x.md", "/etc/x.md", "a/../../x.md"}) {
    EXPECT_FALSE(w_->Track(bad, "x")) << bad;
  }
  ASSERT_TRUE(w_->Track("./Plans//Q3.md", ""));  // recorded under the cleaned path
  Foreign("Plans/Q3.md", "now with text");
  Marker("m.md");
  EXPECT_EQ(Settle(2),
            (std::vector<Change>{Reload("Plans/Q3.md", "now with text"), Listing("m.md")}));
}

// With the real 300 ms timers: a foreign write arrives as a reload.
TEST_F(WatcherTest, RealTimersDeliverAReload) {
  Foreign("Plans/Q3.md", "before");
  WatcherOptions opts;
  opts.timers = NewRealTimers();
  Start(opts);
  ASSERT_TRUE(w_->Track("Plans/Q3.md", "before"));
  Foreign("Plans/Q3.md", "after");
  auto c = w_->Changes()->ReceiveFor(kPatience);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Reload("Plans/Q3.md", "after"));
}

// The real timers: a cancelled timer never runs, and cancelling the one the
// timer task is waiting for (a use after free once, under ASan) leaves the
// next one running.
TEST(WatcherRealTimers, CancelledTimersNeverRun) {
  auto timers = NewRealTimers();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto mark = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  auto ran_count = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return ran.size() >= n; });
  };
  uint64_t far = timers->After(1h, mark(1));
  timers->After(0ms, mark(2));
  // Once 2 has run, the timer task has moved on to wait for 1.
  ASSERT_TRUE(ran_count(1));
  EXPECT_TRUE(timers->Cancel(far));
  EXPECT_FALSE(timers->Cancel(far));
  timers->After(0ms, mark(3));
  ASSERT_TRUE(ran_count(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

TEST(WatcherChange, JsonHasEveryKey) {
  Change c{"a.md", ChangeKind::kRemoved, "", "", "gone", ""};
  EXPECT_EQ(
      DumpJson(ToJson(c)),
      R"({"path":"a.md","kind":"removed","content":"","conflictPath":"","message":"gone","rev":""})");
}

}  // namespace
}  // namespace pellinor::vault
