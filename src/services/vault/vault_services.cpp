#include "services/vault/vault_services.h"

namespace pellinor::services {

VaultServices MakeVaultServices(shell::Shell& shell) {
  VaultServices s;
  s.vault = std::make_shared<VaultService>(&shell);
  s.folders = ProjectFoldersOf(s.vault);
  // The open vault for the two services the vault-opened hook drives. They do
  // not own the vault service: the hook runs as the vault core's task, and an
  // owner dropped there could end the vault service on its own task, which
  // then waits for itself. The vault service outlives their use: the service
  // table and the bridge hold it until every call has ended, and the core
  // waits for the hook before it goes.
  VaultService* const vault = s.vault.get();
  std::shared_ptr<VaultAccess> open_vault(std::shared_ptr<void>(), &vault->Core());
  s.projects = std::make_shared<ProjectService>(open_vault);
  s.requests = std::make_shared<RequestService>(
      &shell, RequestService::Deps{
                  .vault = open_vault,
                  .notes = std::shared_ptr<NoteCatalog>(std::shared_ptr<void>(), vault),
                  .raise =
                      [&shell] {
                        shell.ShowWindow();
                        shell.FocusWindow();
                      },
              });
  s.onboarding = std::make_shared<OnboardingService>(shell, VaultAccessOf(s.vault));
  return s;
}

}  // namespace pellinor::services
