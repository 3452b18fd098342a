// The update checks of a whole run, from start-up: the channel read from the
// settings, a staged update's outcome, the watcher's schedule on a scripted
// clock and the offers it makes, against a loopback feed and a temporary
// install folder.
#include <httplib.h>
#include <sodium.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/private_home.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "services/diagnostics/stats_service.h"
#include "services/program/update_policy.h"
#include "shell/fake_shell.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A throw-away Ed25519 public key as PEM; the checks never reach a signature.
std::string PublicKeyPem() {
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const unsigned char prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                  0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::string der(reinterpret_cast<const char*>(prefix), sizeof prefix);
  der.append(reinterpret_cast<const char*>(pk), sizeof pk);
  std::string b64(sodium_base64_encoded_len(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(der.data()),
                    der.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  return "-----BEGIN PUBLIC KEY-----\n" + b64 + "\n-----END PUBLIC KEY-----\n";
}

// A loopback feed with one manifest per channel file; counts every request.
class Feed {
 public:
  Feed() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get(R"(/updates/([^/]+)/([^/]+)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard l(mu_);
                  const std::string file = req.matches[3];
                  hits_[file]++;
                  auto it = versions_.find(file);
                  if (it == versions_.end()) {
                    res.status = 204;
                    return;
                  }
                  res.set_content(Manifest(it->second), "application/json");
                });
    server_.Get("/a.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      hits_["a.tar.gz"]++;
      res.status = 404;
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the server runs is lost, and the join would hang.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Feed() {
    server_.stop();
    thread_.join();
  }
  std::string Template() const {
    return Format("http://127.0.0.1:%d/updates/{{platform}}/{{arch}}/stable.json", port_);
  }
  void Offer(const std::string& file, const std::string& version) {
    std::lock_guard l(mu_);
    versions_[file] = version;
  }
  int Hits(const std::string& file) {
    std::lock_guard l(mu_);
    return hits_[file];
  }

 private:
  std::string Manifest(const std::string& version) const {
    Json art = {{"url", Format("http://127.0.0.1:%d/a.tar.gz", port_)},
                {"filename", "a.tar.gz"},
                {"filetype", "tar.gz"},
                {"platform", "linux"},
                {"arch", std::string(updater::Arch())},
                {"digestAlgo", "sha256"},
                {"digest", "AAAA"},
                {"signatureAlgo", "ed25519"},
                {"signature", "AAAA"}};
    return DumpJson(
        Json{{"schemaVersion", 1}, {"version", version}, {"artifacts", Json::array({art})}});
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> versions_;  // guarded by mu_
  std::map<std::string, int> hits_;              // guarded by mu_
};

// The watcher's clock: lets `pass` waits go by at once, then holds the next
// one until the run ends. Records every wait asked for.
class Clock {
 public:
  explicit Clock(int pass) : pass_(pass) {}
  std::function<bool(const Context&, Duration)> Wait() {
    return [this](const Context& ctx, Duration d) {
      {
        std::lock_guard l(mu_);
        waits_.push_back(d);
        cv_.notify_all();
        if (int(waits_.size()) <= pass_) return true;
      }
      ctx.WaitFor(std::chrono::hours(24 * 365));
      return false;
    };
  }
  // Blocks until the watcher asked for its n-th wait (the checks before it are done).
  std::vector<Duration> AwaitWaits(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  const int pass_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> waits_;  // guarded by mu_
};

// Collects the diagnostic log's lines while it lives.
class LogLines {
 public:
  LogLines() {
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard l(mu_);
      lines_.push_back(FormatArgs(format, args));
      cv_.notify_all();
    });
  }
  ~LogLines() { SetDiagLog(nullptr); }
  bool Await(std::string_view part) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return HasLocked(part); });
  }
  bool Has(std::string_view part) {
    std::lock_guard l(mu_);
    return HasLocked(part);
  }

 private:
  bool HasLocked(std::string_view part) const {
    for (const auto& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A private home with an install of 1.0.0 in it.
struct Install {
  testing::PrivateHome home{"update-run-"};
  fs::path dir = home.path() / "apps" / "pellinor";
  Install() {
    fs::create_directories(dir / "bin");
    fs::create_directories(updater::VersionFile(dir).parent_path());
    EXPECT_TRUE(WriteFileAtomic(updater::VersionFile(dir), "1.0.0\n"));
  }
  UpdateRuntimeOptions Options(Clock& clock, bool can_write) const {
    return {.bundle = [d = dir]() -> Result<fs::path> { return d; },
            .can_self_install =
                [can_write] {
                  return can_write ? updater::SelfInstall{true, ""}
                                   : updater::SelfInstall{false, "The folder is not writable."};
                },
            .wait = clock.Wait()};
  }
};

void Store(const std::function<void(config::Settings&)>& f) {
  auto r = config::Update(f);
  ASSERT_TRUE(r) << r.error().text();
}
config::Settings Stored() { return config::Load().settings; }

TEST(UpdateRuntime, FollowsTheStoredChannelAndChecksAfterFourSecondsThenEverySixHours) {
  Install inst;
  Store([](config::Settings& s) {
    s.update_channel = "alpha";
    s.update_staged_version = "1.0.0";  // the last update took
  });
  Feed feed;
  feed.Offer("candidate.json", "2.0.0");
  feed.Offer("stable.json", "3.0.0");
  shell::FakeShell shell;
  shell.set_message_answer(std::string("Later"));
  Clock clock(2);
  UpdateRuntime run(shell, feed.Template(), PublicKeyPem(), inst.Options(clock, false));
  run.Start();
  EXPECT_EQ(clock.AwaitWaits(3), (std::vector<Duration>{4s, 6h, 6h}));
  EXPECT_EQ(updater::RunChannel(), "alpha");
  EXPECT_EQ(std::get<std::string>(StatsCommon("0123456789abcdef").at("channel")), "alpha");
  EXPECT_EQ(feed.Hits("candidate.json"), 2);
  EXPECT_EQ(feed.Hits("stable.json"), 0);
  EXPECT_EQ(Stored().update_staged_version, "");
  // Offered once: the second timed check finds the same version.
  ASSERT_EQ(shell.messages().size(), 1u);
  EXPECT_EQ(shell.messages()[0].title, "Pellinor 2.0.0 is available");
  EXPECT_TRUE(shell.messages()[0].message.starts_with("The folder is not writable."));
  run.Shutdown();
  EXPECT_EQ(feed.Hits("a.tar.gz"), 0);
}

TEST(UpdateRuntime, AStagedUpdateThatDidNotTakeIsOfferedOnceAndNotInstalledAgain) {
  Install inst;
  ASSERT_TRUE(fs::create_directory(inst.dir.string() + ".bak"));
  Store([](config::Settings& s) { s.update_staged_version = "2.0.0"; });
  Feed feed;
  feed.Offer("stable.json", "2.0.0");
  shell::FakeShell shell;
  shell.set_message_answer(std::string("Later"));
  LogLines log;
  Clock clock(1);
  // The folder is writable, so only the block keeps the check from installing.
  UpdateRuntime run(shell, feed.Template(), PublicKeyPem(), inst.Options(clock, true));
  run.Start();
  clock.AwaitWaits(2);
  EXPECT_EQ(feed.Hits("stable.json"), 1);
  EXPECT_EQ(feed.Hits("a.tar.gz"), 0);
  EXPECT_EQ(Stored().update_staged_version, "");
  EXPECT_EQ(Stored().update_blocked_version, "2.0.0");
  ASSERT_EQ(shell.messages().size(), 1u);
  EXPECT_EQ(shell.messages()[0].title, "Pellinor 2.0.0 is available");
  EXPECT_TRUE(shell.messages()[0].message.starts_with(kNotInstalledReason));
  EXPECT_TRUE(log.Has("update 2.0.0 was staged but this build is 1.0.0"));
  EXPECT_TRUE(log.Has("startup: " + inst.dir.string() +
                      ".bak exists — left by an update that did not finish; not touched"));
  run.Shutdown();
}

// Holds the first offer on screen until released.
class HoldingShell : public shell::FakeShell {
 public:
  Result<std::string> ShowMessage(const shell::MessageDialog& d) override {
    std::unique_lock l(mu_);
    if (shown_++ == 0) {
      up_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    l.unlock();
    return FakeShell::ShowMessage(d);
  }
  void AwaitUp() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return up_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int shown_ = 0;          // guarded by mu_
  bool up_ = false;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST(UpdateRuntime, AMenuCheckWhileTheTimedOfferIsUpShowsNoSecondDialog) {
  Install inst;
  Feed feed;
  feed.Offer("stable.json", "2.0.0");
  HoldingShell shell;
  shell.set_message_answer(std::string("Later"));
  LogLines log;
  Clock clock(1);
  UpdateRuntime run(shell, feed.Template(), PublicKeyPem(), inst.Options(clock, false));
  run.Start();
  shell.AwaitUp();
  run.CheckNow();
  ASSERT_TRUE(log.Await("update 2.0.0: its offer is on screen already"));
  shell.Release();
  clock.AwaitWaits(2);
  EXPECT_EQ(shell.messages().size(), 1u);
  // Once it is closed, asking from the menu offers the version again.
  run.CheckNow();
  run.Shutdown();
  EXPECT_EQ(shell.messages().size(), 2u);
  EXPECT_EQ(feed.Hits("stable.json"), 3);
}

TEST(UpdateRuntime, WithoutAnInstallOrAKeyNothingIsChecked) {
  struct Case {
    const char* name;
    std::function<Result<fs::path>()> bundle;
    bool key;
    const char* logged;
    const char* told;  // how the update window begins to say why
  } cases[] = {
      {"not in an install folder", [] { return Result<fs::path>(fs::path()); }, true,
       "updates disabled: not running from a bundle", "This copy of Pellinor does not run from an installed folder"},
      {"own executable unknown",
       [] { return Result<fs::path>(Fail(Errorf("locating own executable: gone"))); }, true,
       "updates disabled: locating own executable: gone", "This copy of Pellinor does not run from an installed folder"},
      {"no key in this build", nullptr, false, "updates disabled: ", "This build was made without an update key and feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install inst;
    Feed feed;
    feed.Offer("stable.json", "2.0.0");
    shell::FakeShell shell;
    LogLines log;
    Clock clock(1);
    auto options = inst.Options(clock, true);
    if (c.bundle) options.bundle = c.bundle;
    UpdateRuntime run(shell, feed.Template(), c.key ? PublicKeyPem() : "", options);
    run.Start();
    EXPECT_TRUE(log.Await(c.logged));
    run.CheckNow();
    run.Shutdown();
    EXPECT_TRUE(log.Has("update check failed: "));
    EXPECT_EQ(clock.AwaitWaits(0).size(), 0u);
    EXPECT_EQ(feed.Hits("stable.json"), 0);
    EXPECT_TRUE(shell.messages().empty());
    // The menu's check says so in the update window.
    auto windows = shell.update_windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].state, "off");
    EXPECT_EQ(windows[0].title, "Updates are off in this build");
    EXPECT_TRUE(windows[0].message.starts_with(c.told)) << windows[0].message;
  }
}

}  // namespace
}  // namespace pellinor::services
