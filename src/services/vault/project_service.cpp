/*
 * Keeps a vault's copies of the embedded templates up to date. Setup and Inspect share Check,
 * which reads each copy and its baseline, lets vault::DecideTemplate choose an action and records
 * the outcome; of the two, only Setup goes on to write. AdoptTemplate skips that decision and puts
 * the shipped text over whatever copy is there. Copies are written through InstallTemplate, which
 * also renews the baseline that the next decision compares against.
 */
#include "services/vault/project_service.h"

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "services/vault/project_templates.h"
#include "vault/paths.h"
#include "vault/templates.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDir = "_ai-prompts";
constexpr std::string_view kUpstream = "upstream";

fs::path BaselineDir(const fs::path& root) { return root / vault::kStateDir / "templates"; }

// Every read error counts as having no baseline, so callers cannot tell a missing one from an
// unreadable one.
std::optional<std::string> ReadBaseline(const fs::path& root, const std::string& name) {
  auto text = ReadFile(BaselineDir(root) / name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Never fails its caller: without a baseline an untouched copy is still
// recognised by its digest.
void WriteBaseline(const fs::path& root, const std::string& name, std::string_view text) {
  if (auto made = MakeDirs(BaselineDir(root)); !made) {
    DiagLog("templates: baseline dir: %v", made.error());
    return;
  }
  if (auto w = WriteFileAtomic(BaselineDir(root) / name, text); !w)
    DiagLog("templates: baseline for %s: %v", name, w.error());
}

// Errors are dropped on purpose: a missing file is fine, and removing the folder fails while it
// still holds another template. With CONFIG.md and ENGINE.md in it, clearing ENGINE.md leaves the
// folder and CONFIG.md.
void ClearUpstream(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::remove(dir / kUpstream / name, ec);
  fs::remove(dir / kUpstream, ec);  // only when empty
}

// The copy goes first, and a failure there returns before the baseline changes. The other way
// round, a failed copy would leave a baseline that does not match the text beside it.
Result<> InstallTemplate(const fs::path& root, const std::string& name, std::string_view text) {
  if (auto w = WriteFileAtomic(root / kDir / name, text); !w) return w;
  WriteBaseline(root, name, text);
  return {};
}

Result<fs::path> MakeTemplateDir(const fs::path& root) {
  fs::path dir = root / kDir;
  if (auto made = MakeDirs(dir); !made)
    return Fail(ErrorfW(made.error(), "creating %s: %w", kDir, made.error()));
  return dir;
}

}  // namespace

void to_json(Json& j, const TemplateUpdate& u) {
  j = Json{{"name", u.name},
           {"have", u.have},
           {"latest", u.latest},
           {"upstream", u.upstream},
           {"baseline", u.baseline}};
}

void to_json(Json& j, const ProjectSetup& s) {
  j = Json{{"dir", s.dir},         {"created", s.created}, {"kept", s.kept},
           {"updates", s.updates}, {"applied", s.applied}, {"unreadable", s.unreadable},
           {"prompt", s.prompt}};
}

ProjectService::ProjectService(std::shared_ptr<VaultAccess> vault) : vault_(std::move(vault)) {}

Result<ProjectSetup> ProjectService::Setup() { return Check(true); }

Result<ProjectSetup> ProjectService::Inspect() { return Check(false); }

// The lists are filled the same way with or without write, and only the disk operations depend on
// it; keep it so, or Inspect stops foretelling Setup. A failed install ends the run, and templates
// handled before it stay as written.
Result<ProjectSetup> ProjectService::Check(bool write) {
  auto root = vault_->Root();
  if (!root) return Fail(root.error());
  // Without write the folder may not exist. The reads below then report each copy as not found,
  // which leads to the same created list as a real run.
  Result<fs::path> dir = *root / kDir;
  if (write) dir = MakeTemplateDir(*root);
  if (!dir) return Fail(dir.error());

  ProjectSetup out;
  out.dir = kDir;
  for (const auto& [name, shipped] : EmbeddedTemplates()) {
    fs::path copy_path = *dir / name;
    std::optional<std::string> copy;
    auto text = ReadFile(copy_path);
    if (text) copy = std::move(*text);
    // Only a missing copy is installed: one that is there but cannot be read
    // may hold the user's edits, so it is never written over.
    bool unreadable = !text && !text.error().Is(codes::kNotFound);
    if (unreadable) {
      DiagLog("templates: %s left as it is, it cannot be read: %v", name, text.error());
      out.unreadable.push_back(name);
    }
    // A baseline only matters for comparison with a copy, so none is read when there is no copy
    // text.
    auto baseline = copy ? ReadBaseline(*root, name) : std::nullopt;
    vault::TemplateDecision d =
        vault::DecideTemplate(name, shipped, ShippedTemplateList(), copy, baseline);

    // Without writing, the copy Setup would leave in place stands in for the file.
    std::optional<std::string_view> left = copy;
    // For an unreadable file copy is empty, which DecideTemplate cannot tell from a missing one.
    // Forcing kKeep here is what stops it from being installed over.
    switch (unreadable ? vault::TemplateAction::kKeep : d.action) {
      case vault::TemplateAction::kInstall:
        if (write)
          if (auto w = InstallTemplate(*root, name, shipped); !w) return Fail(w.error());
        out.created.push_back(name);
        left = shipped;
        break;
      case vault::TemplateAction::kKeep:
        out.kept.push_back(name);
        break;
      case vault::TemplateAction::kApply:
        // An applied template is in both kept and applied, since the vault had a copy before the
        // run.
        out.kept.push_back(name);
        if (write) {
          // The upstream copy is cleared only once the install has succeeded, so a failed write
          // does not take it away.
          if (auto w = InstallTemplate(*root, name, shipped); !w) return Fail(w.error());
          ClearUpstream(*dir, name);
        }
        out.applied.push_back(name);
        left = shipped;
        break;
      case vault::TemplateAction::kUpstream: {
        out.kept.push_back(name);
        // Refreshed on every run while the shipped version is newer; a
        // failure only means the update is not offered this time.
        if (write &&
            (!MakeDirs(*dir / kUpstream) || !WriteFileAtomic(*dir / kUpstream / name, shipped)))
          break;
        // Also reached without write, so Inspect names the upstream path before that file exists.
        // The break above leaves just the switch, and the PROMPT.md step still runs.
        out.updates.push_back(
            {name, d.have, d.latest, Format("%s/%s/%s", kDir, kUpstream, name), d.baseline});
        break;
      }
    }
    if (name == "PROMPT.md") {
      if (write) {
        // Read afresh because the switch may just have replaced the file.
        auto now = ReadFile(copy_path);
        out.prompt = vault::TemplatePrompt(now ? std::string_view(*now) : shipped);
      } else {
        // An unreadable copy leaves left empty, so the shipped prompt is used, as in the branch
        // above.
        out.prompt = vault::TemplatePrompt(left.value_or(shipped));
      }
    }
  }
  return out;
}

Result<> ProjectService::AdoptTemplate(std::string name) {
  auto root = vault_->Root();
  if (!root) return Fail(root.error());
  // The lookup and the install both use the last element: somewhere/ENGINE.md means ENGINE.md. The
  // error text shows the name as it was given.
  std::string base = BasePath(name);
  auto shipped = EmbeddedTemplates().find(base);
  if (shipped == EmbeddedTemplates().end())
    return Fail(Format("%s is not one of Pellinor's templates", name));
  auto dir = MakeTemplateDir(*root);
  if (!dir) return Fail(dir.error());
  if (auto w = InstallTemplate(*root, base, shipped->second); !w) return Fail(w.error());
  ClearUpstream(*dir, base);
  return {};
}

// Joins the path without asking whether the folder exists, so it also answers before the first
// Setup.
Result<std::string> ProjectService::ProjectDirIsInTheVault() {
  auto root = vault_->Root();
  if (!root) return Fail(root.error());
  return (*root / kDir).native();
}

}  // namespace pellinor::services
