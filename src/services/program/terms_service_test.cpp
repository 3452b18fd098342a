#include "services/program/terms_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/private_home.h"
#include "config/config.h"

using namespace pellinor;
using namespace pellinor::services;

namespace {

class TermsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*TempDir::Create());
    pellinor::testing::UsePrivateHome(dir_.path());
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(log_mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }
  void TearDown() override { SetDiagLog(nullptr); }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(log_mu_);
    return std::exchange(log_, {});
  }
  std::filesystem::path SettingsFile() const {
    return dir_.path() / "config" / "Pellinor" / "settings.json";
  }
  void WriteSettings(std::string_view text) {
    std::filesystem::create_directories(SettingsFile().parent_path());
    ASSERT_TRUE(WriteFileAtomic(SettingsFile(), text));
  }
  TempDir dir_ = std::move(*TempDir::Create());
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(UtcTime(2026, 12, 16, 9, 30, 5));
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace

TEST_F(TermsServiceTest, OlderAcceptanceReadsAsNotAcceptedButSeen) {
  TermsService terms(clock_);
  struct Case {
    std::string file;
    bool accepted;
    int seen;
  } cases[] = {
      {"", false, 0},
      {R"({"acceptedTermsVersion": 1})", false, 1},
      {R"({"acceptedTermsVersion": 2, "acceptedTermsAt": "2026-01-02T03:04:05Z"})", true, 2},
      {"{broken", false, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(SettingsFile().parent_path());
    if (!c.file.empty()) WriteSettings(c.file);
    auto state = terms.TermsState();
    EXPECT_EQ(state.accepted, c.accepted) << c.file;
    EXPECT_EQ(state.seen, c.seen) << c.file;
    EXPECT_EQ(state.version, 2);
    EXPECT_TRUE(state.text.starts_with("# Terms of Use"));
  }
}

TEST_F(TermsServiceTest, AcceptingStoresVersionAndTimeThenResumesStartUp) {
  TermsService terms(clock_);
  int resumed = 0;
  terms.SetOnAccept([&] { resumed++; });
  WriteSettings(R"({"acceptedTermsVersion": 1, "onboardedVersion": 1})");
  ASSERT_TRUE(terms.AcceptTerms());
  EXPECT_EQ(resumed, 1);
  auto loaded = config::Load();
  ASSERT_FALSE(loaded.error);
  EXPECT_EQ(loaded.settings.accepted_terms_version, 2);
  EXPECT_EQ(loaded.settings.accepted_terms_at, "2026-12-16T09:30:05Z");
  EXPECT_EQ(loaded.settings.onboarded_version, 1);  // other settings kept
  auto json = Json(terms.TermsState());
  EXPECT_EQ(json["acceptedAt"], "2026-12-16T09:30:05Z");
}

// Accepting over an unreadable settings file records the acceptance on the
// defaults, but the old file is kept aside byte for byte, never written over,
// and statistics the user switched off stay off: read from the old file where it
// still says so, kept off (and logged) where it cannot.
TEST_F(TermsServiceTest, AcceptingOverAnUnreadableFileKeepsItAside) {
  struct Case {
    const char* name;
    std::string file;
    bool off_unknown;
  } cases[] = {
      {"syntax error", "{\"statisticsOff\": true, \"onboardedVersion\": 1,", true},
      {"wrong type", "{\"statisticsOff\": true, \"onboardedVersion\": \"1\"}\n", false},
  };
  const std::regex kept_name(R"(settings\.json\.broken-\d{4}-\d\d-\d\d-\d{6})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(SettingsFile().parent_path());
    WriteSettings(c.file);
    TakeLog();
    TermsService terms(clock_);
    int resumed = 0;
    terms.SetOnAccept([&] { resumed++; });
    auto accepted = terms.AcceptTerms();
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(resumed, 1);

    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(SettingsFile().parent_path())) {
      auto data = ReadFile(e.path());
      files[e.path().filename().native()] = data ? *data : "<unreadable>";
    }
    ASSERT_EQ(files.size(), 2u);
    ASSERT_TRUE(files.contains("settings.json"));
    auto kept = std::find_if(files.begin(), files.end(),
                             [&](const auto& f) { return std::regex_match(f.first, kept_name); });
    ASSERT_NE(kept, files.end()) << files.begin()->first;
    EXPECT_EQ(kept->second, c.file);

    // The acceptance stands on the defaults, all but the statistics opt-out.
    auto loaded = config::Load();
    ASSERT_FALSE(loaded.error) << loaded.error->text();
    EXPECT_EQ(loaded.settings.accepted_terms_version, 2);
    EXPECT_EQ(loaded.settings.accepted_terms_at, "2026-12-16T09:30:05Z");
    EXPECT_EQ(loaded.settings.onboarded_version, 0);
    EXPECT_TRUE(loaded.settings.statistics_off);
    EXPECT_TRUE(terms.TermsState().accepted);

    auto log = TakeLog();
    ASSERT_EQ(log.size(), c.off_unknown ? 3u : 2u);
    if (c.off_unknown) {
      EXPECT_EQ(log[2],
                "settings: whether usage statistics were switched off could not be read from the "
                "unusable settings file; they stay off until switched on again");
    }
    EXPECT_TRUE(log[0].starts_with(
        "terms: settings were unreadable, accepting over them: settings.json is not valid JSON: "))
        << log[0];
    EXPECT_NE(log[1].find("kept it as " + (SettingsFile().parent_path() / kept->first).native()),
              std::string::npos)
        << log[1];
  }
}

TEST_F(TermsServiceTest, AFailedSaveIsReportedAndDoesNotResume) {
  // The configuration folder cannot be created: a file stands in its way.
  std::filesystem::create_directories(SettingsFile().parent_path().parent_path());
  ASSERT_TRUE(WriteFileAtomic(SettingsFile().parent_path(), "not a folder"));
  TermsService terms(clock_);
  int resumed = 0;
  terms.SetOnAccept([&] { resumed++; });
  auto r = terms.AcceptTerms();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("recording your acceptance: ")) << r.error().text();
  EXPECT_EQ(resumed, 0);
}

TEST_F(TermsServiceTest, DecliningCallsTheInstalledFunction) {
  TermsService terms(clock_);
  terms.DeclineTerms();  // nothing installed: nothing happens
  int quit = 0;
  terms.SetOnDecline([&] { quit++; });
  terms.DeclineTerms();
  EXPECT_EQ(quit, 1);
}
