/*
 * Answers first-run questions from the stored settings and writes changes back through
 * config::Update, so the object keeps no setup state of its own. State combines the stored setup
 * version with whether a vault root is available, while ResetSetup and Complete set that version
 * back to 0 or to the current one. The writers hand a failed settings update back as a wrapped
 * error; the readers answer even when the settings cannot be read.
 */
#include "services/vault/onboarding_service.h"

#include "config/config.h"
#include "config/prefs.h"
#include "services/vault/vault_core.h"

namespace pellinor::services {

void to_json(Json& j, const OnboardingState& s) {
  j = Json{{"needed", s.needed},
           {"seenVersion", s.seen_version},
           {"currentVersion", s.current_version},
           {"defaultVaultPath", s.default_vault_path},
           {"vaultPath", s.vault_path},
           {"vaultOnly", s.vault_only}};
}

OnboardingState OnboardingService::State() {
  auto settings = config::Load().settings;  // errors ignored: defaults stand in
  OnboardingState state;
  if (vault_)
    if (auto root = vault_->Root()) state.vault_path = root->native();
  state.default_vault_path = config::DefaultVaultFolder().value_or("");
  state.seen_version = int(settings.onboarded_version);
  bool no_vault = state.vault_path.empty();
  // Either reason is enough. Version 1 without a root gives needed and vault_only together;
  // version 0 without a root gives needed alone.
  state.needed = settings.onboarded_version <= 0 || no_vault;
  state.vault_only = no_vault && settings.onboarded_version > 0;
  return state;
}

Result<> OnboardingService::ResetSetup() {
  auto saved = config::Update([](config::Settings& s) {
    s.onboarded_version = 0;
    s.meter_tip_seen = false;
  });
  // Preferences are cleared only once the version is stored as 0; a failure there is dropped,
  // since setup is already due again.
  if (!saved) return std::unexpected(Error::Wrapped("resetting setup", saved.error()));
  (void)config::UpdatePrefs([](config::Prefs& p) { p = {}; });
  return {};
}

Result<> OnboardingService::Complete() {
  auto saved = config::Update([](config::Settings& s) {
    if (s.relay_url.empty()) s.relay_url = config::DefaultRelayURL();
    s.onboarded_version = kCurrentSetupVersion;
  });
  if (!saved) return std::unexpected(Error::Wrapped("recording that setup finished", saved.error()));
  return {};
}

bool OnboardingService::MeterTipSeen() {
  auto loaded = config::Load();
  // Unreadable settings count as seen, which keeps the tip hidden.
  if (loaded.error) return true;
  return loaded.settings.meter_tip_seen;
}

Result<> OnboardingService::DismissMeterTip() {
  auto saved = config::Update([](config::Settings& s) { s.meter_tip_seen = true; });
  if (!saved) return std::unexpected(Error::Wrapped("recording the meter tip", saved.error()));
  return {};
}

Result<> OnboardingService::OpenFilesAndFoldersSettings() {
  return Fail(
      "Linux has no files-and-folders privacy setting: Pellinor can use any folder your user account can "
      "open.");
}

Result<> OnboardingService::RevealInFileManager(std::string folder) {
  Result<> result;
  // The lambda fills result by reference, so the call has to wait for the UI thread.
  shell_.RunOnUiThreadAndWait([&] { result = shell_.Reveal(folder, false); });
  return result;
}

}  // namespace pellinor::services
