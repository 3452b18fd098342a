#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "base/testing/unprivileged.h"
#include "base/text.h"

namespace pellinor::config {
namespace {

namespace fs = std::filesystem;

using namespace pellinor::testing;

// Each test gets its own HOME and XDG folders; TZ is pinned for the stamps.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("config-test-");
    ASSERT_TRUE(home_->ok());
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(log_mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }
  void TearDown() override { SetDiagLog(nullptr); }

  fs::path Home() const { return home_->path(); }
  fs::path ConfigDir() const { return Home() / "config" / "Pellinor"; }
  fs::path File() const { return ConfigDir() / "settings.json"; }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  std::optional<PrivateHome> home_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(SettingsTest, ConfigFolderFollowsXdg) {
  EXPECT_EQ(*Dir(), Home() / "config" / "Pellinor");
  setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(*Dir(), Home() / ".config" / "Pellinor");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*Dir(), Home() / ".config" / "Pellinor");
  unsetenv("HOME");
  auto none = Dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "locating the user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
  Loaded loaded = Load();
  EXPECT_TRUE(loaded.error);
  EXPECT_EQ(loaded.settings.relay_url, DefaultRelayURL());
  EXPECT_TRUE(loaded.settings.StatisticsSwitchedOff());
}

TEST_F(SettingsTest, DefaultsWithoutAFileAndTheFirstSaveCreatesIt) {
  Loaded loaded = Load();
  EXPECT_FALSE(loaded.error);
  Settings defaults;
  defaults.relay_url = DefaultRelayURL();
  EXPECT_EQ(loaded.settings, defaults);
  EXPECT_FALSE(loaded.settings.StatisticsSwitchedOff());
  EXPECT_FALSE(fs::exists(ConfigDir()));

  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(Save(loaded.settings));
  ::umask(old_mask);
  EXPECT_EQ(Get(File()), "{\n  \"relayURL\": \"" + DefaultRelayURL() +
                             "\",\n  \"transcribe\": false,\n  \"transcribeMic\": false,\n"
                             "  \"onboardedVersion\": 0,\n  \"acceptedTermsVersion\": 0\n}\n");
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(ConfigDir()), 0755u);
  EXPECT_EQ(Entries(ConfigDir()), (std::set<std::string>{"settings.json"}));
}

TEST_F(SettingsTest, EveryKeyRoundTripsInTableOrder) {
  Settings s;
  s.relay_url = "https://relay.example";
  s.transcribe = true;
  s.transcribe_mic = true;
  s.onboarded_version = 3;
  s.accepted_terms_version = 2;
  s.accepted_terms_at = "2025-03-04T09:15:00Z";
  s.update_staged_version = "1.2.0";
  s.update_blocked_version = "1.1.0";
  s.update_skipped_version = "1.3.0";
  s.update_channel = "alpha";
  s.summary_model = "m-4bit";
  s.feedback_summaries = 5;
  s.feedback_ignored = -1;
  s.feedback_quiet_until = "2025-04-01T00:00:00Z";
  s.meter_tip_seen = true;
  s.statistics_off = true;
  s.statistics_id = "abc";
  s.dev_split_summaries = true;
  s.dev_keep_prompts = true;
  s.dev_merge_parts = true;
  ASSERT_TRUE(SaveTo(ConfigDir(), s));
  EXPECT_EQ(
      Get(File()),
      "{\n  \"relayURL\": \"https://relay.example\",\n  \"transcribe\": true,\n"
      "  \"transcribeMic\": true,\n  \"onboardedVersion\": 3,\n  \"acceptedTermsVersion\": 2,\n"
      "  \"acceptedTermsAt\": \"2025-03-04T09:15:00Z\",\n  \"updateStagedVersion\": \"1.2.0\",\n"
      "  \"updateBlockedVersion\": \"1.1.0\",\n  \"updateSkippedVersion\": \"1.3.0\",\n"
      "  \"updateChannel\": \"alpha\",\n  \"summaryModel\": \"m-4bit\",\n"
      "  \"feedbackSummaries\": 5,\n  \"feedbackIgnored\": -1,\n"
      "  \"feedbackQuietUntil\": \"2025-04-01T00:00:00Z\",\n  \"meterTipSeen\": true,\n"
      "  \"statisticsOff\": true,\n  \"statisticsID\": \"abc\",\n  \"devSplitSummaries\": true,\n"
      "  \"devKeepPrompts\": true,\n  \"devMergeParts\": true\n}\n");
  Loaded back = LoadFrom(ConfigDir());
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.settings, s);
}

TEST_F(SettingsTest, ReadsWhatTheFileHolds) {
  struct Case {
    const char* name;
    std::string file;
    Settings want;  // relay_url filled in below when empty
  };
  Settings kept_relay;
  kept_relay.relay_url = "http://127.0.0.1:9/";
  Settings some;
  some.summary_model = "m";
  some.accepted_terms_version = 2;
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"empty relay is the built-in one", R"({"relayURL":""})", {}},
      {"other relay kept exactly", R"({"relayURL":"http://127.0.0.1:9/"})", kept_relay},
      {"unknown keys ignored",
       R"({"summaryModel":"m","acceptedTermsVersion":2,"future":{"x":[1]}})", some},
      {"nulls are zero values",
       R"({"summaryModel":"m","acceptedTermsVersion":2,"transcribe":null})", some},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(File(), c.file);
    Loaded loaded = LoadFrom(ConfigDir());
    EXPECT_FALSE(loaded.error) << loaded.error->text();
    EXPECT_EQ(loaded.settings, c.want.WithDefaults());
    EXPECT_FALSE(loaded.settings.StatisticsSwitchedOff());
  }

  // Unknown keys are not written back; an empty relay is written as the built-in one.
  Put(File(), R"({"relayURL":"","future":1,"summaryModel":"m"})");
  ASSERT_TRUE(SaveTo(ConfigDir(), LoadFrom(ConfigDir()).settings));
  auto saved = ParseJson(Get(File()));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->contains("future"));
  EXPECT_EQ((*saved)["relayURL"], DefaultRelayURL());
  EXPECT_EQ((*saved)["summaryModel"], "m");
}

TEST_F(SettingsTest, UnusableFilesGiveTheDefaultsWithAnError) {
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"syntax error", R"({"summaryModel": "m",)"},
      {"empty file", ""},
      {"string for a boolean", R"({"summaryModel":"m","transcribe":"yes"})"},
      {"number for a string", R"({"summaryModel":7})"},
      {"fraction for an integer", R"({"summaryModel":"m","onboardedVersion":1.5})"},
      {"boolean for an integer", R"({"acceptedTermsVersion":true})"},
      {"integer too large", R"({"feedbackIgnored":18446744073709551615})"},
      {"not an object", R"(["statisticsOff"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(File(), c.file);
    Loaded loaded = LoadFrom(ConfigDir());
    ASSERT_TRUE(loaded.error);
    EXPECT_TRUE(loaded.error->text().starts_with("settings.json is not valid JSON: "))
        << loaded.error->text();
    Settings want = Settings{}.WithDefaults();
    want.from_failed_load = true;
    EXPECT_EQ(loaded.settings, want) << "nothing of a partly decoded file is kept";
    EXPECT_TRUE(loaded.settings.StatisticsSwitchedOff());
  }

  // A settings.json that cannot be read at all.
  fs::remove(File());
  fs::create_directories(File());
  Loaded unreadable = LoadFrom(ConfigDir());
  ASSERT_TRUE(unreadable.error);
  EXPECT_TRUE(unreadable.error->text().starts_with("reading settings: "))
      << unreadable.error->text();
  EXPECT_TRUE(unreadable.settings.StatisticsSwitchedOff());
}

constexpr std::string_view kStatisticsStayOff =
    "settings: whether usage statistics were switched off could not be read from the unusable "
    "settings file; they stay off until switched on again";

// A change saved over an unusable file keeps the statistics opt-out that the
// file still shows, and where it shows nothing readable statistics stay off:
// the defaults never switch them back on.
TEST_F(SettingsTest, AnUnusableFileNeverTurnsStatisticsBackOn) {
  struct Case {
    const char* name;
    std::string file;  // empty: a folder stands in the file's place
    bool off;
    bool said;  // the log says they stay off for want of an answer
  } cases[] = {
      {"off, another key of the wrong type", R"({"statisticsOff": true, "transcribe": "yes"})",
       true, false},
      {"on, another key of the wrong type", R"({"statisticsOff": false, "transcribe": "yes"})",
       false, false},
      {"never switched off, wrong type", R"({"onboardedVersion": "1"})", false, false},
      {"syntax error", R"({"statisticsOff": false, "transcribe": true,)", true, true},
      {"not an object", R"(["statisticsOff"])", true, true},
      {"the opt-out itself of the wrong type", R"({"statisticsOff": "no"})", true, true},
      {"unreadable", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ConfigDir());
    if (c.file.empty()) {
      fs::create_directories(File() / "inner");
    } else {
      Put(File(), c.file);
    }
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    auto updated = UpdateIn(ConfigDir(), [](Settings& s) { s.accepted_terms_version = 2; });
    ASSERT_TRUE(updated) << updated.error().text();
    Loaded now = LoadFrom(ConfigDir());
    ASSERT_FALSE(now.error) << now.error->text();
    EXPECT_EQ(now.settings.statistics_off, c.off);
    EXPECT_EQ(now.settings.accepted_terms_version, 2);
    auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(kStatisticsStayOff)), c.said ? 1 : 0);
  }
  // The change itself may switch them on again: that is the user's choice.
  Put(File(), "{broken");
  auto on = UpdateIn(ConfigDir(), [](Settings& s) { s.statistics_off = false; });
  ASSERT_TRUE(on);
  EXPECT_FALSE(LoadFrom(ConfigDir()).settings.statistics_off);
}

TEST_F(SettingsTest, ABrokenFileIsKeptAsideBeforeAnythingIsSavedOverIt) {
  const std::string broken = R"({"statisticsOff": true, "acceptedTermsVersion": 2,)";
  Put(File(), broken);
  FakeClock clock(UtcTime(2025, 3, 4, 9, 15, 0));  // 10:15:00 in Berlin

  auto updated = UpdateIn(
      ConfigDir(), [](Settings& s) { s.summary_model = "chosen"; }, clock);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->summary_model, "chosen");
  EXPECT_FALSE(updated->from_failed_load);

  fs::path kept = ConfigDir() / "settings.json.broken-2025-03-04-101500";
  EXPECT_EQ(Get(kept), broken);
  Loaded now = LoadFrom(ConfigDir());
  EXPECT_FALSE(now.error);
  EXPECT_EQ(now.settings.summary_model, "chosen");
  EXPECT_TRUE(now.settings.statistics_off);
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("settings: "), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("settings.json is not valid JSON"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(kept.native()), std::string::npos) << log[0];
  EXPECT_EQ(log[1], kStatisticsStayOff);

  // Broken again within the same second: the first kept copy is not replaced.
  Put(File(), "second broken");
  ASSERT_TRUE(SaveTo(ConfigDir(), Settings{}, clock));
  EXPECT_EQ(Get(kept), broken);
  EXPECT_EQ(Get(ConfigDir() / "settings.json.broken-2025-03-04-101500-2"), "second broken");

  // An unreadable one (here a folder in its place) is moved aside the same way.
  fs::remove(File());
  fs::create_directories(File() / "inner");
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(SaveTo(ConfigDir(), Settings{}, clock));
  EXPECT_TRUE(fs::is_directory(ConfigDir() / "settings.json.broken-2025-03-04-101501" / "inner"));
  EXPECT_TRUE(fs::is_regular_file(File()));

  // A readable file is simply replaced: nothing more is kept aside.
  ASSERT_TRUE(SaveTo(ConfigDir(), Settings{}, clock));
  EXPECT_EQ(Entries(ConfigDir()),
            (std::set<std::string>{"settings.json", "settings.json.broken-2025-03-04-101500",
                                   "settings.json.broken-2025-03-04-101500-2",
                                   "settings.json.broken-2025-03-04-101501"}));
}

TEST_F(SettingsTest, ABrokenFileThatCannotBeMovedAsideIsNeverSavedOver) {
  const std::string broken = R"({"statisticsOff": true,)";
  Put(File(), broken);
  // The folder refuses new names to its owner; the child is not its owner either.
  ASSERT_EQ(::chmod(Home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0555), 0);
  FakeClock clock(UtcTime(2025, 3, 4, 9, 15, 0));

  // Both ways to save, each answer and the lines logged, one per line.
  std::string seen = WithoutPrivileges([&] {
    std::string out;
    auto saved = SaveTo(ConfigDir(), Settings{}, clock);
    out += saved ? "saved" : saved.error().text();
    out += "\n";
    auto updated = UpdateIn(
        ConfigDir(), [](Settings& s) { s.summary_model = "chosen"; }, clock);
    out += updated ? "updated" : updated.error().text();
    for (const auto& line : Log()) out += "\n" + line;
    return out;
  });
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0755), 0);

  const std::string kept = (ConfigDir() / "settings.json.broken-2025-03-04-101500").native();
  const std::string refusal =
      "keeping the unreadable settings.json: rename " + kept + ": Permission denied";
  const std::string logged =
      "settings: " + File().native() + " could not be used (settings.json is not valid JSON: ";
  auto lines = Split(seen, "\n");
  ASSERT_EQ(lines.size(), 4u) << seen;
  EXPECT_EQ(lines[0], refusal);
  EXPECT_EQ(lines[1], refusal);
  for (const auto& line : {lines[2], lines[3]}) {
    EXPECT_TRUE(line.starts_with(logged)) << line;
    EXPECT_TRUE(line.ends_with(" nor moved aside (rename " + kept +
                               ": Permission denied); not saving over it"))
        << line;
  }
  EXPECT_EQ(Get(File()), broken);
  EXPECT_EQ(Entries(ConfigDir()), (std::set<std::string>{"settings.json"}));
}

TEST_F(SettingsTest, ConcurrentUpdatesKeepEachOthersChanges) {
  constexpr int kRounds = 40;
  auto bump_summaries = [] {
    for (int i = 0; i < kRounds; i++)
      ASSERT_TRUE(Update([](Settings& s) { s.feedback_summaries++; }));
  };
  auto bump_ignored = [] {
    for (int i = 0; i < kRounds; i++) ASSERT_TRUE(Update([](Settings& s) { s.feedback_ignored++; }));
  };
  std::thread a(bump_summaries), b(bump_ignored);
  a.join();
  b.join();
  Loaded loaded = Load();
  ASSERT_FALSE(loaded.error);
  EXPECT_EQ(loaded.settings.feedback_summaries, kRounds);
  EXPECT_EQ(loaded.settings.feedback_ignored, kRounds);
  EXPECT_EQ(Entries(ConfigDir()), (std::set<std::string>{"settings.json"}));
}

TEST_F(SettingsTest, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  Settings before;
  before.summary_model = "before";
  ASSERT_TRUE(SaveTo(ConfigDir(), before));
  const std::string old_text = Get(File());

  ScopedFileSizeLimit limit(16);
  ASSERT_TRUE(limit.on());
  Settings after;
  after.summary_model = "after, and long enough to pass the limit";
  auto saved = SaveTo(ConfigDir(), after);
  limit.Lift();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("writing settings: ")) << saved.error().text();
  EXPECT_EQ(Get(File()), old_text);
  EXPECT_EQ(Entries(ConfigDir()), (std::set<std::string>{"settings.json"}));

  // The folder cannot be made: a file stands in its place.
  fs::path blocked = Home() / "blocked";
  Put(blocked, "file");
  auto refused = SaveTo(blocked / "Pellinor", after);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with("creating " + (blocked / "Pellinor").native() + ": "))
      << refused.error().text();
}

}  // namespace
}  // namespace pellinor::config
