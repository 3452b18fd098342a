// The services of the window program and how they reach each other.
#include "app/services.h"
#include "base/log.h"

namespace pellinor::app {

Services MakeServices(shell::Shell& shell) {
  Services s;
  s.vault_service = std::make_shared<services::VaultService>(&shell);
  s.credits_service = std::make_shared<services::CreditsService>();
  s.terms_service = std::make_shared<services::TermsService>();
  s.onboarding_service = std::make_shared<services::OnboardingService>(
      shell, services::VaultAccessOf(s.vault_service));
  s.text_service = std::make_shared<services::TextService>();
  s.diag_service = std::make_shared<services::DiagService>();

  s.terms_service->SetOnDecline([&shell] { shell.RunOnUiThread([&shell] { shell.Quit(); }); });
  s.terms_service->SetOnAccept([vault = s.vault_service] { ResumeStartup(*vault); });
  return s;
}

void ResumeStartup(services::VaultService& vault) {
  vault.StartVault();
  // Prefetching the models joins here as its service lands.
}

void StopServices(Services& services) {
  if (!services.vault_service) return;
  services.vault_service->Guards().ClearSession();
  if (auto stopped = services.vault_service->ServiceShutdown(); !stopped)
    DiagLog("vault: closing the watcher: %v", stopped.error());
}

}  // namespace pellinor::app
