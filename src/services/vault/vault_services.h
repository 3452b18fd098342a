// The vault room's services as the window program makes them, in the order
// they depend on each other. Depends on the services of this room and the
// Shell interface.
#pragma once

#include <memory>

#include "services/vault/onboarding_service.h"
#include "services/vault/project_folders.h"
#include "services/vault/project_service.h"
#include "services/vault/request_service.h"
#include "services/vault/vault_service.h"
#include "shell/shell.h"

namespace pellinor::services {

struct VaultServices {
  std::shared_ptr<VaultService> vault;
  std::shared_ptr<ProjectFolders> folders;  // the vault service's projects part
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<RequestService> requests;
  std::shared_ptr<OnboardingService> onboarding;
};

// shell outlives the services.
VaultServices MakeVaultServices(shell::Shell& shell);

}  // namespace pellinor::services
