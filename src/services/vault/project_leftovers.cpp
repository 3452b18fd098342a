// The clean-up of the layouts earlier releases left in a vault: older project
// notes named after their folder, user folders whose names begin with "_", and
// the tracker templates of a removed feature. Nothing its user wrote is lost:
// an older note that holds writing keeps living beside the new .project.md.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "services/vault/project_folders.h"
#include "services/vault/vault_service_detail.h"
#include "vault/projects.h"
#include "vault/templates.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTracker = "TRACKER.template.md";

// An empty vector would be encoded as [] by itself, so the null has to be chosen here.
Json ListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? Json(nullptr) : Json(list);
}

}  // namespace

void to_json(Json& j, const Leftover& l) {
  j = Json{{"path", l.path},         {"kind", l.kind},       {"folder", l.folder},
           {"renameTo", l.rename_to}, {"blocked", l.blocked}, {"hasContent", l.has_content}};
}
void to_json(Json& j, const ProjectLeftovers& l) {
  j = Json{{"files", l.files.empty() ? Json(nullptr) : Json(l.files)}};
}
void to_json(Json& j, const LeftoverCleanup& c) {
  j = Json{{"removed", ListOrNull(c.removed)},
           {"renamed", ListOrNull(c.renamed)},
           {"descriptions", c.descriptions},
           {"failed", ListOrNull(c.failed)},
           {"kept", ListOrNull(c.kept)}};
}

// Candidates come from the folders above the listed notes, so a folder without a listed note is
// not found. A failed listing gives an empty answer, not an error.
std::vector<Leftover> ProjectFolders::FindUnderscoreFolders(const vault::Vault& v) {
  std::vector<Leftover> out;
  auto notes = v.List();
  if (!notes) return out;
  std::set<std::string> folders;  // byte order
  for (const auto& n : *notes)
    for (auto& a : vault::AncestorsOf(n.path)) folders.insert(std::move(a));

  for (const auto& folder : folders) {
    std::string last = BasePath(folder);
    // A bare "_" would have no name left after the cut. The two program folders are compared by
    // full path, so they are exempt at the vault root only.
    if (!last.starts_with('_') || last == "_" || folder == "_ai-prompts" || folder == "_pellinor")
      continue;
    // An underscore folder inside another moves with the outer one.
    if (vault::HasUnderscoreAncestor(folder)) continue;
    // For "Work/_Beta" the parent is "Work", the bare name "Beta" and the target "Work/Beta"; for
    // "_Beta" at the root the target is "Beta".
    std::string parent = vault::DirOf(folder);
    std::string bare = last.substr(1);
    std::string target = parent.empty() ? bare : parent + "/" + bare;
    Leftover l{folder, "underscore-folder", folder, "", "", false};
    if (bare.starts_with('_') || bare.starts_with('.')) {
      // Renamed, it would still be hidden from the sidebar and search.
      l.blocked =
          Format("renaming it to %s would keep it hidden, so this one is left alone", target);
    } else if (auto abs = v.AbsChecked(target); abs && PathExists(*abs)) {
      // An existing target is not merged into. rename_to stays empty, which is how the clean-up
      // recognises a blocked folder.
      l.blocked = Format("%s already exists, so this one is left alone", target);
    } else {
      l.rename_to = target;
    }
    out.push_back(std::move(l));
  }
  return out;
}

Result<ProjectLeftovers> ProjectFolders::FindProjectLeftovers() {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  auto projects = Projects();
  if (!projects) return Fail(projects.error());

  ProjectLeftovers out;
  for (const auto& p : *projects) {
    // Projects() prefers .project.md, so a folder that has one is skipped here even if its older
    // note is still there. That is why a note the clean-up kept does not come back as a leftover
    // on the next run.
    if (p.note.empty() || p.note != vault::LegacyProjectNotePath(p.folder)) continue;
    auto note = v->Read(p.note);
    if (!note) continue;
    bool content = vault::TrackerHasContent(note->body) || detail::SidecarHoldsAnything(*v, p.note);
    out.files.push_back({p.note, "project-note", p.folder, "", "", content});
  }
  for (auto& l : FindUnderscoreFolders(*v)) out.files.push_back(std::move(l));

  // The installed copy tells whether a template was edited. Without it there is nothing to compare
  // with, and the template counts as edited.
  auto baseline = ReadFile(v->Root() / vault::kStateDir / "templates" / kTracker);
  for (std::string_view dir : {"_ai-prompts", "_pellinor"}) {
    std::string path = Format("%s/%s", dir, kTracker);
    auto abs = v->AbsChecked(path);
    if (!abs) continue;
    auto text = ReadFile(*abs);
    if (!text) continue;
    bool edited = !(baseline && vault::SameTemplate(*text, *baseline));
    out.files.push_back({path, "template", "", "", "", edited});
  }
  return out;
}

// Sets the two project keys on .project.md and leaves the rest of a note it could read as it was;
// otherwise it starts from a new note.
Result<> ProjectFolders::WriteProjectFrontmatter(const vault::Vault& v, const std::string& folder,
                                                 std::string_view description) {
  std::string path = vault::ProjectNotePath(folder);
  auto read = v.Read(path);
  vault::Note note = read ? std::move(*read) : v.NewNote(path);
  note.SetFrontmatter("pellinor", "project");
  note.SetFrontmatter("description", description);
  if (auto written = v.Write(note); !written) return written;
  // Indexed after the write has succeeded, so the index does not show a description that was not
  // saved.
  PutIndex(v, note);
  return {};
}

// Makes its own listing instead of taking one from the caller. A leftover that fails is recorded
// and the loop goes on, so one bad entry does not hold up the others.
Result<LeftoverCleanup> ProjectFolders::CleanUpProjectLeftovers() {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  auto found = FindProjectLeftovers();
  if (!found) return Fail(found.error());

  LeftoverCleanup out;
  auto failed = [&](const std::string& path, const Error& e) {
    out.failed.push_back(Format("%s: %v", path, e));
  };
  for (const auto& l : found->files) {
    if (l.kind == "template") {
      auto abs = v->AbsChecked(l.path);
      if (!abs) {
        failed(l.path, abs.error());
        continue;
      }
      // A template that is already gone counts as removed, since the wanted state is reached.
      if (::unlink(abs->c_str()) != 0 && errno != ENOENT) {
        failed(l.path, ErrnoError("remove", abs->native(), errno));
        continue;
      }
      ::unlink((v->Root() / vault::kStateDir / "templates" / kTracker).c_str());
      out.removed.push_back(l.path);
    } else if (l.kind == "underscore-folder") {
      if (l.rename_to.empty()) {
        out.failed.push_back(Format("%s: %s", l.path, l.blocked));
        continue;
      }
      if (auto renamed = ops_.rename_folder(l.path, l.rename_to); !renamed) {
        failed(l.path, renamed.error());
        continue;
      }
      out.renamed.push_back(Format("%s → %s", l.path, l.rename_to));
    } else if (l.kind == "project-note") {
      // Checked before anything is read or written: with unsaved edits, the text on disk would not
      // show what the user has written.
      if (auto unsaved = guards_.UnsavedNote(l.path)) {
        out.failed.push_back(unsaved->text());
        continue;
      }
      auto note = v->Read(l.path);
      if (!note) {
        failed(l.path, note.error());
        continue;
      }
      std::string description(TrimSpace(note->Frontmatter("description")));
      // The new note is written before the older one is deleted, so a failure here leaves the
      // description where it was.
      if (auto written = WriteProjectFrontmatter(*v, l.folder, description); !written) {
        failed(l.path, written.error());
        continue;
      }
      if (!description.empty()) out.descriptions++;
      // Judged on what was just read, not on the listing: writing that
      // arrived since must not be deleted as empty.
      if (vault::TrackerHasContent(note->body) || detail::SidecarHoldsAnything(*v, l.path)) {
        out.kept.push_back(l.path);
        continue;
      }
      if (auto deleted = ops_.delete_note(l.path); !deleted) {
        // The deletion failed, so look at the disk: if the path cannot be resolved or the file
        // still exists, it is a real failure. If the file is gone, its index entry is dropped here
        // and the note counts as removed.
        auto abs = v->Abs(l.path);
        // A note that is already gone is no failure.
        if (!abs || PathExists(*abs)) {
          failed(l.path, deleted.error());
          continue;
        }
        if (auto idx = vault_.Ix()) (void)idx->Remove(l.path);
      }
      out.removed.push_back(l.path);
    }
  }
  DiagLog("vault cleanup: removed %d, renamed %d, carried %d description(s), %d failed",
          out.removed.size(), out.renamed.size(), out.descriptions, out.failed.size());
  return out;
}

}  // namespace pellinor::services
