/*
 * Runs the onboarding calls against the fixture's vault, settings folder and shell, then reads the
 * settings back from disk to see what was really stored. The tests cover the choice between full
 * and vault-only setup, resetting, writing over a settings file that cannot be parsed, and the two
 * calls about folders. The last test needs no fixture and pins the JSON text of two records.
 */
#include "services/vault/onboarding_service.h"

#include <functional>
#include <vector>

#include "services/vault/vault_test_fixture.h"

namespace pellinor::services::testing {
namespace {

class OnboardingTest : public VaultFixture {
 protected:
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
  void SetOnboarded(int version) {
    ASSERT_TRUE(config::Update([&](config::Settings& s) { s.onboarded_version = version; }));
  }
  // Built on first use and then kept, so all calls in one test share the vault access taken from
  // svc_ at that moment.
  OnboardingService& Onboarding() {
    if (!onboarding_) onboarding_ = std::make_unique<OnboardingService>(shell_, VaultAccessOf(svc_));
    return *onboarding_;
  }
  std::unique_ptr<OnboardingService> onboarding_;
};

TEST_F(OnboardingTest, NeededUntilSetupDoneAndAVaultIsOpen) {
  Svc();
  // The rows share one fixture and their order matters: the vault opened for the third row is
  // still open for the fourth, so the rows without a vault come first.
  struct Case {
    int onboarded;
    bool open_vault;
    bool needed, vault_only;
  } cases[] = {
      {0, false, true, false},
      {1, false, true, true},
      {0, true, true, false},
      {1, true, false, false},
  };
  for (const auto& c : cases) {
    SetOnboarded(c.onboarded);
    if (c.open_vault && Svc().CurrentVault().empty()) OpenAndIndex();
    auto state = Onboarding().State();
    EXPECT_EQ(state.needed, c.needed) << c.onboarded << c.open_vault;
    EXPECT_EQ(state.vault_only, c.vault_only) << c.onboarded << c.open_vault;
    EXPECT_EQ(state.seen_version, c.onboarded);
    EXPECT_EQ(state.current_version, 1);
    EXPECT_FALSE(state.default_vault_path.empty());
    EXPECT_EQ(state.vault_path.empty(), !c.open_vault);
  }
}

TEST_F(OnboardingTest, ResetForgetsTheVaultAndTheMeterTip) {
  OpenAndIndex();
  ASSERT_TRUE(Onboarding().Complete());
  ASSERT_TRUE(Onboarding().DismissMeterTip());
  EXPECT_TRUE(Onboarding().MeterTipSeen());
  auto done = config::Load().settings;
  EXPECT_EQ(done.onboarded_version, 1);
  EXPECT_FALSE(done.relay_url.empty());

  ASSERT_TRUE(Onboarding().ResetSetup());
  auto reset = config::Load().settings;
  EXPECT_EQ(reset.onboarded_version, 0);
  EXPECT_FALSE(reset.meter_tip_seen);
  // ResetSetup drops the result of clearing the preferences, so success alone does not prove this.
  EXPECT_TRUE(config::LoadPrefs().last_vault.empty());
}

// The first-run writers go on from the defaults over an unreadable settings
// file, but keep that file aside byte for byte instead of writing over it.
TEST_F(OnboardingTest, WritersOverAnUnreadableFileKeepItAside) {
  OpenAndIndex();
  ASSERT_FALSE(config::LoadPrefs().last_vault.empty());
  // The object is never closed, so it does not parse, although its text says setup is done and the
  // tip was seen. A writer that carried those values over would fail below: Complete must leave
  // the tip unseen, and DismissMeterTip must leave version 0.
  const std::string broken =
      R"({"onboardedVersion": 1, "meterTipSeen": true, "statisticsOff": true,)";
  const fs::path dir = config_ / "Pellinor";
  struct Case {
    const char* name;
    std::function<Result<>()> write;
    int64_t onboarded;
    bool tip_seen;
  } cases[] = {
      {"ResetSetup", [&] { return Onboarding().ResetSetup(); }, 0, false},
      {"Complete", [&] { return Onboarding().Complete(); }, 1, false},
      {"DismissMeterTip", [&] { return Onboarding().DismissMeterTip(); }, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the settings file and the copy kept by the row before, so that exactly one kept copy
    // can be expected below.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().native().starts_with("settings.json")) fs::remove_all(e.path());
    WriteText(dir / "settings.json", broken);

    auto written = c.write();
    ASSERT_TRUE(written) << written.error().text();
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().native().starts_with("settings.json.broken-"))
        kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadText(kept[0]), broken);

    auto loaded = config::Load();
    ASSERT_FALSE(loaded.error) << loaded.error->text();
    EXPECT_EQ(loaded.settings.onboarded_version, c.onboarded);
    EXPECT_EQ(loaded.settings.meter_tip_seen, c.tip_seen);
    // The opt-out cannot be read from the broken file: statistics stay off.
    EXPECT_TRUE(loaded.settings.statistics_off);
    // Expected of all three writers, though only Complete sets the address itself.
    EXPECT_EQ(loaded.settings.relay_url, config::DefaultRelayURL());
  }
  // ResetSetup ran in the first row, and the two later writers do not touch the preferences.
  EXPECT_TRUE(config::LoadPrefs().last_vault.empty()) << "the reset still forgets the vault";
}

TEST_F(OnboardingTest, UnreadableSettingsHideTheTipAndLinuxHasNoPrivacyPage) {
  WriteText(config_ / "Pellinor" / "settings.json", "{not json");
  EXPECT_TRUE(Onboarding().MeterTipSeen());
  auto privacy = Onboarding().OpenFilesAndFoldersSettings();
  ASSERT_FALSE(privacy);
  EXPECT_NE(privacy.error().text().find("Linux"), std::string::npos);
  // The refusal is only a message: the shell was not asked to open anything.
  EXPECT_TRUE(shell_.opened().empty());
}

TEST_F(OnboardingTest, RevealOpensTheFolderItself) {
  ASSERT_TRUE(Onboarding().RevealInFileManager(vault_dir_.native()));
  auto revealed = shell_.revealed();
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].first, vault_dir_.native());
  // This is the false that RevealInFileManager passes on to Reveal.
  EXPECT_FALSE(revealed[0].second);
}

// The page reads these records by their JSON keys, which differ from the C++
// member names: every member filled, the exact text the page receives.
TEST(PageRecordTest, KeysAndOrderAreThoseThePageReads) {
  // The two versions and the two paths differ from each other and from their defaults, so mixing
  // them up changes the text.
  OnboardingState state{.needed = true,
                        .seen_version = 3,
                        .current_version = 4,
                        .default_vault_path = "/d",
                        .vault_path = "/v",
                        .vault_only = true};
  CaptureTarget target{.abs_path = "/v/a.assets/reel/x.png",
                       .vault_path = "a.assets/reel/x.png",
                       .markdown = "m",
                       .note_path = "a.md"};
  struct Case {
    const char* name;
    Json json;
    const char* want;
  } cases[] = {
      {"onboarding", state,
       R"({"needed":true,"seenVersion":3,"currentVersion":4,"defaultVaultPath":"/d",)"
       R"("vaultPath":"/v","vaultOnly":true})"},
      {"capture target", target,
       R"({"absPath":"/v/a.assets/reel/x.png","vaultPath":"a.assets/reel/x.png",)"
       R"("markdown":"m","notePath":"a.md"})"},
  };
  // Comparing the whole text makes a changed key order fail as well as a renamed key.
  for (const auto& c : cases) EXPECT_EQ(DumpJson(c.json), c.want) << c.name;
}

}  // namespace
}  // namespace pellinor::services::testing
