// The services of the window program and how they reach each other.
#include "app/services.h"
#include "base/log.h"

namespace pellinor::app {

Services MakeServices(shell::Shell& shell) {
  Services s;
  s.vault_service = std::make_shared<services::VaultService>(&shell);
  s.project_service =
      std::make_shared<services::ProjectService>(services::VaultAccessOf(s.vault_service));
  s.request_service = std::make_shared<services::RequestService>(
      &shell, services::RequestService::Deps{
                  .vault = services::VaultAccessOf(s.vault_service),
                  .delete_note = [vault = s.vault_service](
                                     const std::string& path) { return vault->DeleteNote(path); },
                  .note_assets = [vault = s.vault_service](
                                     const std::string& path) { return vault->NoteAssets(path); },
                  .raise =
                      [&shell] {
                        shell.ShowWindow();
                        shell.FocusWindow();
                      },
              });
  s.credits_service = std::make_shared<services::CreditsService>();
  s.terms_service = std::make_shared<services::TermsService>();
  s.onboarding_service = std::make_shared<services::OnboardingService>(
      shell, services::VaultAccessOf(s.vault_service));
  s.text_service = std::make_shared<services::TextService>();
  s.diag_service = std::make_shared<services::DiagService>();

  s.terms_service->SetOnDecline([&shell] { shell.RunOnUiThread([&shell] { shell.Quit(); }); });
  s.terms_service->SetOnAccept([vault = s.vault_service] { ResumeStartup(*vault); });
  // The vault keeps the hook, so it holds the other services weakly; the vault
  // service itself outlives the hook (its core waits for the hook's task).
  s.vault_service->Core().SetOnVaultOpened([vault = s.vault_service.get(),
                                            requests = std::weak_ptr(s.request_service),
                                            projects = std::weak_ptr(s.project_service)] {
    if (auto r = requests.lock()) r->Watch(vault->CurrentVault());
    DiagLog("vault opened: requests watched");
    if (auto p = projects.lock())
      if (auto setup = p->Setup(); !setup) DiagLog("ai prompts: %v", setup.error());
    DiagLog("vault opened: ai prompts checked");
  });
  return s;
}

void ResumeStartup(services::VaultService& vault) {
  vault.StartVault();
  // Prefetching the models joins here as its service lands.
}

void StopServices(Services& services) {
  if (services.request_service) services.request_service->Watch("");
  if (!services.vault_service) return;
  services.vault_service->Guards().ClearSession();
  if (auto stopped = services.vault_service->ServiceShutdown(); !stopped)
    DiagLog("vault: closing the watcher: %v", stopped.error());
}

}  // namespace pellinor::app
