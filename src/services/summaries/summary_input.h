// SummaryInputs: gathers what a note's summary is made from out of the open
// vault (the note, the summary instruction of the vault's prompt template,
// the project the note is filed in, its transcripts and its reel) and renders
// the prompts (summary/), long meetings in parts. It also answers for the
// split policy and for where a finished part is cached. It reaches the vault
// through VaultAccess, the templates through ProjectService and the projects
// through a function. Depends on base, config, vault, summary and the services
// it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "services/vault/project_folders.h"
#include "services/vault/project_service.h"
#include "services/vault/vault_core.h"
#include "summary/summary.h"

namespace pellinor::services {

class SummaryInputs {
 public:
  struct Deps {
    std::shared_ptr<VaultAccess> vault;  // null: NoVaultOpen()
    std::shared_ptr<ProjectService> templates;
    // The project folder a note is filed in; null: none.
    std::shared_ptr<ProjectFolders> folders;
    // Whether the developer switch for short parts is on; empty: the settings
    // file (an unreadable one counts as off).
    std::function<bool()> dev_split;
    // For runs that must leave the vault untouched (the headless summaries):
    // the templates are read as Setup would leave them, never installed or
    // refreshed, and the finished parts are cached in this folder instead of
    // the vault's own (empty: the vault's).
    bool leave_vault = false;
    std::filesystem::path part_cache_dir;
  };

  explicit SummaryInputs(Deps deps);

  // "no note is open" for an empty path; the vault's, the note's and the
  // instruction's errors come back unchanged. Installs or refreshes the
  // vault's prompt templates on the way, unless leave_vault is set.
  Result<summary::SummaryInput> Build(const std::string& note);

  // The first fenced block of the vault's PROMPT.md. Refused when it is blank,
  // then when the user's copy is an edited older version.
  Result<std::string> Instruction();

  // Minutes above which a meeting is split, and of one part.
  summary::SplitPolicy SplitMinutes();
  // Both above 0 override the settings (the headless summaries); 0 clears.
  void SetSplitOverride(int64_t above, int64_t part);

  // The cache file of a part of the note's summary; fails without a vault.
  Result<std::filesystem::path> PartCachePath(std::string_view note, std::string_view model,
                                              std::string_view prompt);

 private:
  const Deps deps_;

  std::mutex mu_;  // guards the two overrides
  int64_t split_above_ = 0;
  int64_t split_part_ = 0;
};

}  // namespace pellinor::services
