// OnboardingService keeps the first-run state in the settings: whether setup is
// needed, completing and resetting it, and the audio-meter tip. It reads the
// open vault only to say whether one is open.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "shell/shell.h"

namespace pellinor::services {

class VaultAccess;

inline constexpr int kCurrentSetupVersion = 1;

struct OnboardingState {
  bool needed = false;
  int seen_version = 0;
  int current_version = kCurrentSetupVersion;
  std::string default_vault_path;
  std::string vault_path;
  bool vault_only = false;
};
void to_json(Json& j, const OnboardingState& s);

class OnboardingService {
 public:
  // vault may be null: then no vault counts as open.
  OnboardingService(shell::Shell& shell, std::shared_ptr<VaultAccess> vault)
      : shell_(shell), vault_(std::move(vault)) {}

  OnboardingState State();
  Result<> ResetSetup();
  Result<> Complete();
  bool MeterTipSeen();
  Result<> DismissMeterTip();
  // Linux has no per-app files-and-folders privacy page: the answer says so and
  // the page hides the button.
  Result<> OpenFilesAndFoldersSettings();
  // Opens the folder itself in the file manager.
  Result<> RevealInFileManager(std::string folder);

 private:
  shell::Shell& shell_;
  std::shared_ptr<VaultAccess> vault_;
};

}  // namespace pellinor::services
