// ProjectService: the prompt templates of the open vault. Installs CONFIG.md,
// ENGINE.md and PROMPT.md into "_ai-prompts", brings copies the user has not
// touched up to date, and never writes over a copy the user edited: a newer
// shipped version of it goes to "_ai-prompts/upstream/" and is reported. The
// text the program last wrote is kept as a baseline in
// ".pellinor/templates/". Depends on base, vault and the open vault
// (VaultAccess).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "services/vault/vault_core.h"

namespace pellinor::services {

struct TemplateUpdate {
  std::string name;
  int have = 0;
  int latest = 0;
  std::string upstream;   // "_ai-prompts/upstream/<name>"
  bool baseline = false;  // a stored baseline exists: the copy is known to be edited
};
void to_json(Json& j, const TemplateUpdate& u);

struct ProjectSetup {
  std::string dir;  // "_ai-prompts"
  std::vector<std::string> created;
  std::vector<std::string> kept;
  std::vector<TemplateUpdate> updates;
  std::vector<std::string> applied;
  // Names of templates that are there but could not be read: left as they are.
  std::vector<std::string> unreadable;
  std::string prompt;  // the summary instruction of PROMPT.md
};
void to_json(Json& j, const ProjectSetup& s);

// No state of its own: everything lives in the vault's files, so runs from the
// vault-opened task, the page and a summary may overlap; each write replaces
// its file atomically with the same text.
class ProjectService {
 public:
  explicit ProjectService(std::shared_ptr<VaultAccess> vault);

  // --- Bound ---
  Result<ProjectSetup> Setup();
  // What Setup would report, writing nothing (for runs that must leave the
  // vault as it is): prompt is the instruction Setup would leave in place, so a
  // missing or untouched older copy gives the shipped one.
  Result<ProjectSetup> Inspect();
  // Installs the shipped version over the vault's copy (only the last element
  // of name counts). Fails with "%s is not one of Pellinor's templates".
  Result<> AdoptTemplate(std::string name);
  // The absolute path of the vault's "_ai-prompts" folder.
  Result<std::string> ProjectDirIsInTheVault();

 private:
  Result<ProjectSetup> Check(bool write);

  const std::shared_ptr<VaultAccess> vault_;
};

}  // namespace pellinor::services
