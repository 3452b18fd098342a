/*
 * Tests the channel setting and the update policy against real settings files in private homes,
 * with a fake shell and a scripted updater in place of windows and network. Most cases seed the
 * settings, run one policy call and then compare the stored fields, the dialogs and the windows
 * the shell recorded. Tables carry the variants, with SCOPED_TRACE naming the failing row. The run
 * channel is set outside the private home, so tests that depend on it set it themselves. Threads
 * appear in the racing test alone, where a latch and a shell that holds its dialog force the
 * overlap.
 */
#include "services/program/update_policy.h"

#include <sys/stat.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/files.h"
#include "base/testing/private_home.h"
#include "config/config.h"
#include "gtest/gtest.h"
#include "services/program/channel_service.h"
#include "shell/fake_shell.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;

const std::string kTemplate = "https://u.example/updates/{{platform}}/{{arch}}/stable.json";

config::Settings Stored() { return config::Load().settings; }

// The ASSERT returns from this helper and not from the calling test, which goes on after a failed
// save with the failure recorded.
void Store(const std::function<void(config::Settings&)>& f) {
  auto r = config::Update(f);
  ASSERT_TRUE(r) << r.error().text();
}

fs::path SettingsFile() { return *config::Dir() / "settings.json"; }

// Creates the folder first, as a fresh private home need not have one yet. The text is
// deliberately invalid JSON, and tests compare the file with it afterwards to prove nothing was
// written.
void BreakSettings() {
  fs::create_directories(SettingsFile().parent_path());
  ASSERT_TRUE(WriteFileAtomic(SettingsFile(), "{not json"));
}

// Separates what is stored from what is shown. "beta" and "stable" are stored as an empty string
// and shown as beta; "candidate" is stored as given but shown as alpha. "Alpha" is refused, so ids
// are case-sensitive.
TEST(ChannelService, SetChannel) {
  struct Case {
    const char* id;
    const char* stored;  // nullptr: refused, stored value unchanged
    const char* shown;
    bool early;
  } cases[] = {
      {"beta", "", "beta", false},
      {"stable", "", "beta", false},
      {"", "", "beta", false},
      {"alpha", "alpha", "alpha", true},
      {"candidate", "candidate", "alpha", true},
      {"gamma", nullptr, "alpha", true},
      {"Alpha", nullptr, "alpha", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    testing::PrivateHome home("channel-");
    // The run follows beta while the file says alpha, so a refused id must still show alpha and an
    // accepted one needs a restart exactly when it is shown as something other than beta.
    updater::SetRunChannel("beta");
    Store([](config::Settings& s) { s.update_channel = "alpha"; });
    ChannelService svc(kTemplate);
    auto state = svc.SetChannel(c.id);
    if (c.stored == nullptr) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().text(),
                Format("%q is not an update channel this version knows", c.id));
      EXPECT_EQ(Stored().update_channel, "alpha");
    } else {
      ASSERT_TRUE(state) << state.error().text();
      EXPECT_EQ(Stored().update_channel, c.stored);
      // Store did not set the relay address, so finding the default here shows that a successful
      // change fills it.
      EXPECT_EQ(Stored().relay_url, config::DefaultRelayURL());
      EXPECT_EQ(state->channel, c.shown);
      EXPECT_EQ(state->early, c.early);
      EXPECT_EQ(state->pending_restart, std::string(c.shown) != "beta");
      ASSERT_EQ(state->options.size(), 2u);
    }
    // Asked again through a separate call, for refused ids too, to check that the state follows
    // the file and not just the answer of SetChannel.
    EXPECT_EQ(svc.ChannelStateOf().channel, c.shown);
  }
}

TEST(ChannelService, UnreadableSettingsAreNeitherTrustedNorOverwritten) {
  testing::PrivateHome home("channel-");
  // Differs from the beta that unreadable settings fall back to, which is why pending_restart is
  // expected to be true below.
  updater::SetRunChannel("alpha");
  BreakSettings();
  ChannelService svc(kTemplate);
  auto state = svc.ChannelStateOf();
  EXPECT_EQ(state.channel, "beta");
  EXPECT_TRUE(state.pending_restart);
  // Even a known id is refused here, because saving it would replace a file that could not be
  // read.
  auto set = svc.SetChannel("alpha");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().text().starts_with("reading the settings: ")) << set.error().text();
  EXPECT_EQ(*ReadFile(SettingsFile()), "{not json");
  // The run channel is not part of the private home, so it is put back for the tests that follow.
  updater::SetRunChannel("beta");
}

// Pins the JSON keys, such as "pendingRestart" in camel case, and the order of the options, with
// the default channel first.
TEST(ChannelService, StateJson) {
  ChannelState s{updater::Channels(), "alpha", true, false};
  Json j = s;
  EXPECT_EQ(j["channel"], "alpha");
  EXPECT_EQ(j["pendingRestart"], false);
  EXPECT_EQ(j["options"][0]["id"], "beta");
  EXPECT_EQ(j["options"][0]["default"], true);
  EXPECT_EQ(j["options"][1]["label"], "Alpha");
}

// An update component that answers from scripted values.
class FakeUpdater : public UpdatePort {
 public:
  Result<std::optional<std::string>> Check() override {
    checks++;
    // Counted before the wait, then held until the other check arrives too, so both get their
    // answer with neither having made an offer yet.
    if (gate) gate->arrive_and_wait();
    return answer;
  }
  // Replays the steps on the calling thread before returning, so the windows they cause come in a
  // fixed order. An install scripted to fail is counted as well.
  Result<> CheckAndInstall(std::function<void(const updater::InstallProgress&)> progress) override {
    installs++;
    for (const auto& p : steps)
      if (progress) progress(p);
    return install_result;
  }
  std::vector<updater::InstallProgress> steps;
  Result<> install_result;
  // Without a script the answer is "no newer release", which is a success and not an error.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  // Borrowed from the test; null means that checks do not wait for each other.
  std::latch* gate = nullptr;
  // Atomic because the racing test calls Check from two threads.
  std::atomic<int> checks{0}, installs{0};
};

// This reason is expected word for word in the dialog and window texts below.
updater::SelfInstall CannotWrite() { return {false, "The folder is not writable."}; }
updater::SelfInstall CanWrite() { return {true, ""}; }

// A staged version that does not parse, or an unknown running version, is cleared without a block
// or a dialog. In the skipped row the block is still written, since the skip suppresses the dialog
// and not the record.
TEST(UpdatePolicy, Reconcile) {
  struct Case {
    const char* name;
    const char* staged;
    const char* running;
    const char* skipped;
    const char* staged_after;
    const char* blocked_after;
    bool dialog;
  } cases[] = {
      {"nothing staged", "", "1.1.0", "", "", "old", false},
      {"took", "1.2.0", "1.2.0", "", "", "", false},
      {"newer than staged", "1.2.0", "1.3.0", "", "", "", false},
      {"did not take", "1.2.0", "1.1.0", "", "", "1.2.0", true},
      {"did not take, skipped", "1.2.0", "1.1.0", "1.2.0", "", "1.2.0", false},
      {"staged does not parse", "nightly", "1.1.0", "", "", "", false},
      {"running unknown", "1.2.0", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PrivateHome home("reconcile-");
    Store([&](config::Settings& s) {
      s.update_staged_version = c.staged;
      // A marker that tells the outcomes apart: it survives when nothing was staged, is cleared
      // when the attempt is settled and is replaced by 1.2.0 when that did not take.
      s.update_blocked_version = "old";
      s.update_skipped_version = c.skipped;
    });
    shell::FakeShell shell;
    FakeUpdater up;
    UpdatePolicy policy(shell, up, CannotWrite, "https://dl.example/");
    policy.ReconcileUpdateAttempt(c.running);
    EXPECT_EQ(Stored().update_staged_version, c.staged_after);
    EXPECT_EQ(Stored().update_blocked_version, c.blocked_after);
    auto shown = shell.messages();
    ASSERT_EQ(shown.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      EXPECT_EQ(shown[0].title, Format("Pellinor %s is available", c.staged));
      EXPECT_TRUE(shown[0].message.starts_with(std::string(kNotInstalledReason) + "\n\n"));
      EXPECT_EQ(shown[0].default_button, "Download…");
      EXPECT_EQ(shown[0].cancel_button, "Later");
    }
  }
}

TEST(UpdatePolicy, ReconcileLeavesUnreadableSettingsAlone) {
  testing::PrivateHome home("reconcile-");
  BreakSettings();
  shell::FakeShell shell;
  FakeUpdater up;
  UpdatePolicy policy(shell, up, CannotWrite, "https://dl.example/");
  policy.ReconcileUpdateAttempt("1.0.0");
  EXPECT_EQ(*ReadFile(SettingsFile()), "{not json");
  EXPECT_TRUE(shell.messages().empty());
  // Checks the refusal at its source as well, since ReconcileUpdateAttempt returns on its own
  // failed read before it reaches MutateSettings.
  EXPECT_FALSE(MutateSettings([](config::Settings& s) { s.update_skipped_version = "x"; }));
  EXPECT_EQ(*ReadFile(SettingsFile()), "{not json");
}

// Holds the first dialog open until some other check has finished.
class HoldingShell : public shell::FakeShell {
 public:
  Result<std::string> ShowMessage(const shell::MessageDialog& d) override {
    // Only the first call waits, up to 10000 sleeps of one millisecond or about ten seconds, so a
    // check that does not finish fails the test instead of hanging it. A wrongly opened second
    // dialog passes straight through and gets counted.
    if (calls_++ == 0)
      for (int i = 0; i < 10000 && finished == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FakeShell::ShowMessage(d);
  }
  std::atomic<int> finished{0};

 private:
  std::atomic<int> calls_{0};
};

// The latch brings both checks to the offer together and the shell keeps the first dialog open, so
// the losing check has to return while that dialog is still up.
TEST(UpdatePolicy, OfferIsShownOncePerVersionEvenWhenChecksRace) {
  testing::PrivateHome home("offer-");
  HoldingShell shell;
  shell.set_message_answer(std::string("Later"));
  FakeUpdater up;
  up.answer = std::optional<std::string>("2.0.0");
  std::latch both(2);
  up.gate = &both;
  UpdatePolicy policy(shell, up, CannotWrite, "https://dl.example/");
  auto check = [&] {
    policy.CheckForUpdate(false);
    // Raised after the check returns, which is the signal that releases the held dialog.
    shell.finished++;
  };
  std::thread a(check);
  std::thread b(check);
  a.join();
  b.join();
  EXPECT_EQ(up.checks, 2);
  ASSERT_EQ(shell.messages().size(), 1u);
  EXPECT_EQ(shell.messages()[0].message,
            "The folder is not writable.\n\nDownload the new version and unpack it in place of "
            "this copy. "
            "Your notes and settings are untouched.");
  // The latch is single-use and has counted down to zero; a further arrival would be undefined
  // behavior, so later checks must not touch it.
  up.gate = nullptr;
  policy.CheckForUpdate(false);  // a timed check does not offer again
  EXPECT_EQ(shell.messages().size(), 1u);
  policy.CheckForUpdate(true);  // a manual one does
  EXPECT_EQ(shell.messages().size(), 2u);
  // CannotWrite rules out an install, including for the manual check.
  EXPECT_EQ(up.installs, 0);
}

// The shell and the home are shared by both blocks, so message counts add up and the skip
// persists, while each new policy starts with an empty offered_.
TEST(UpdatePolicy, SkipAndDownloadButtons) {
  testing::PrivateHome home("offer-");
  shell::FakeShell shell;
  FakeUpdater up;
  up.answer = std::optional<std::string>("2.0.0");
  {
    UpdatePolicy policy(shell, up, CannotWrite, "https://dl.example/");
    shell.set_message_answer(std::string("Skip This Version"));
    policy.CheckForUpdate(false);
    EXPECT_EQ(Stored().update_skipped_version, "2.0.0");
  }
  {
    // A new process: the skip holds for timed checks, a manual one clears it.
    UpdatePolicy policy(shell, up, CannotWrite, "https://dl.example/");
    policy.CheckForUpdate(false);
    // Still the one dialog from the first block: with offered_ empty, the stored skip is what
    // holds this offer back.
    EXPECT_EQ(shell.messages().size(), 1u);
    shell.set_message_answer(std::string("Download…"));
    policy.CheckForUpdate(true);
    EXPECT_EQ(shell.messages().size(), 2u);
    // The manual check cleared the skip before offering, and "Download…" does not set it again.
    EXPECT_EQ(Stored().update_skipped_version, "");
    EXPECT_EQ(shell.opened(), std::vector<std::string>{"https://dl.example/"});
  }
}

// A blocked version leads to a dialog even in a writable folder, while a block on 1.9.0 neither
// stops 2.0.0 nor is removed by a timed check. Asking by hand clears the block and installs.
TEST(UpdatePolicy, CheckChoosesInstallOrOffer) {
  struct Case {
    const char* name;
    std::optional<std::string> found;
    const char* blocked;
    bool can_write;
    bool manual;
    int installs;
    size_t dialogs;
    const char* blocked_after;
  } cases[] = {
      {"current, timed", std::nullopt, "", true, false, 0, 0, ""},
      {"current, manual opens the window", std::nullopt, "", true, true, 1, 0, ""},
      {"newer, writable", "2.0.0", "", true, false, 1, 0, ""},
      {"newer, not writable", "2.0.0", "", false, false, 0, 1, ""},
      {"newer, blocked", "2.0.0", "2.0.0", true, false, 0, 1, "2.0.0"},
      {"newer, blocked, manual retries", "2.0.0", "2.0.0", true, true, 1, 0, ""},
      {"newer, other version blocked", "2.0.0", "1.9.0", true, false, 1, 0, "1.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PrivateHome home("check-");
    Store([&](config::Settings& s) { s.update_blocked_version = c.blocked; });
    shell::FakeShell shell;
    shell.set_message_answer(std::string("Later"));
    FakeUpdater up;
    up.answer = c.found;
    UpdatePolicy policy(shell, up, c.can_write ? CanWrite : CannotWrite, "https://dl.example/");
    policy.CheckForUpdate(c.manual);
    EXPECT_EQ(up.installs, c.installs);
    EXPECT_EQ(shell.messages().size(), c.dialogs);
    EXPECT_EQ(Stored().update_blocked_version, c.blocked_after);
  }
}

// The software-update window follows a check: what it says at each step, and
// that a timed check shows it only while it installs.
TEST(UpdatePolicy, TheUpdateWindowFollowsTheCheck) {
  using Steps = std::vector<updater::InstallProgress>;
  // Chosen for easy figures: 0 and then 1500000 of 3000000 bytes give progress 0 and 0.5, shown as
  // "0.0 MB" and "1.5 MB" of "3.0 MB".
  const Steps download = {{"2.0.0", 0, 3000000}, {"2.0.0", 1500000, 3000000}};
  struct Case {
    const char* name;
    Result<std::optional<std::string>> found;
    bool can_write;
    bool manual;
    Steps steps;
    Result<> installed;
    // An empty list means the window must not appear at all, as for a timed check that finds
    // nothing new. Order and number of windows count too.
    std::vector<std::string> want;  // state: title | message [progress]
  } cases[] = {
      {"the feed fails", Fail("fetching the feed: unexpected status 500"), true, true, {}, {},
       {"checking: Checking for updates… | ", "failed: The update did not work | fetching the feed: unexpected status 500"}},
      {"already current", std::optional<std::string>(), true, true, {}, {},
       {"checking: Checking for updates… | ",
        "current: Pellinor is up to date | You have the newest version on your release channel."}},
      {"downloaded and staged", std::optional<std::string>("2.0.0"), true, true, download, {},
       {"checking: Checking for updates… | ", "downloading: Downloading Pellinor 2.0.0… | 0.0 MB of 3.0 MB [0]",
        "downloading: Downloading Pellinor 2.0.0… | 1.5 MB of 3.0 MB [0.5]",
        "ready: Pellinor 2.0.0 is ready | Restart Pellinor to finish: the new version takes this one's place "
        "when Pellinor quits. [quit]"}},
      {"size unknown", std::optional<std::string>("2.0.0"), true, true, Steps{{"2.0.0", 2500000, -1}},
       Fail("downloading the update: the signature does not match"),
       {"checking: Checking for updates… | ", "downloading: Downloading Pellinor 2.0.0… | 2.5 MB so far",
        "failed: The update did not work | downloading the update: the signature does not match"}},
      {"cannot replace itself", std::optional<std::string>("2.0.0"), false, true, {}, {},
       {"checking: Checking for updates… | ", "available: Pellinor 2.0.0 is available | The folder is not writable."}},
      {"timed, current", std::optional<std::string>(), true, false, {}, {}, {}},
      {"timed, installs", std::optional<std::string>("2.0.0"), true, false, Steps{{"2.0.0", 0, 10}}, {},
       {"downloading: Downloading Pellinor 2.0.0… | 0.0 MB of 0.0 MB [0]",
        "ready: Pellinor 2.0.0 is ready | Restart Pellinor to finish: the new version takes this one's place "
        "when Pellinor quits. [quit]"}},
  };
  // Dialogs are not compared here: the "cannot replace itself" row also opens the download offer,
  // which is why an answer is set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PrivateHome home("window-");
    shell::FakeShell shell;
    shell.set_message_answer(std::string("Later"));
    FakeUpdater up;
    up.answer = c.found;
    up.steps = c.steps;
    up.install_result = c.installed;
    UpdatePolicy policy(shell, up, c.can_write ? CanWrite : CannotWrite, "https://dl.example/");
    policy.CheckForUpdate(c.manual);
    std::vector<std::string> got;
    for (const auto& w : shell.update_windows()) {
      std::string line = w.state + ": " + w.title + " | " + w.message;
      // A negative progress stands for no known fraction, so the row with size -1 expects no
      // bracket, whereas 0 of 10 bytes expects "[0]".
      if (w.progress >= 0) line += " [" + FloatText(w.progress) + "]";
      if (w.can_quit) line += " [quit]";
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The injected wait records each duration and returns at once, so no real time passes. Its fourth
// call returns false, which ends the loop after the checks that followed the first three waits.
TEST(UpdatePolicy, WatcherWaitsFourSecondsThenSixHours) {
  testing::PrivateHome home("watch-");
  shell::FakeShell shell;
  FakeUpdater up;
  UpdatePolicy policy(shell, up, CannotWrite, "https://dl.example/");
  std::vector<Duration> waits;
  policy.WatchForUpdates(Context::Background(), [&](const Context&, Duration d) {
    waits.push_back(d);
    return waits.size() < 4;
  });
  EXPECT_EQ(waits, (std::vector<Duration>{std::chrono::seconds(4), std::chrono::hours(6),
                                          std::chrono::hours(6), std::chrono::hours(6)}));
  EXPECT_EQ(up.checks, 3);
}

}  // namespace
}  // namespace pellinor::services
