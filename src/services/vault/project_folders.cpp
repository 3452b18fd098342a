// Projects and folder operations.
#include "services/vault/project_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/localtime.h"
#include "base/paths.h"
#include "base/text.h"
#include "services/vault/vault_service_detail.h"
#include "vault/projects.h"

namespace pellinor::services {
namespace fs = std::filesystem;

void to_json(Json& j, const Project& p) {
  j = Json{{"folder", p.folder},           {"name", p.name},   {"note", p.note},
           {"description", p.description}, {"notes", p.notes}, {"recent", p.recent}};
}
void to_json(Json& j, const ProjectDetails& d) {
  j = Json{{"folder", d.folder},
           {"name", d.name},
           {"description", d.description},
           {"isProject", d.is_project}};
}
void to_json(Json& j, const ProjectSaved& s) {
  j = Json{{"folder", s.folder}, {"renamed", s.renamed}, {"openNote", s.open_note}};
  // The key is left out on full success. SaveProject fills it only when the folder was renamed but
  // its project note could not be updated.
  if (!s.error.empty()) j["error"] = s.error;
}
void to_json(Json& j, const FolderRemoval& r) {
  j = Json{
      {"folder", r.folder}, {"note", r.note}, {"removable", r.removable}, {"blocker", r.blocker}};
}

namespace {

constexpr std::string_view kNeedsTopics =
    "a project needs topics: words its meetings mention, such as customers, products or codenames";
constexpr std::string_view kOwnFolder = "%s is one of Pellinor's own folders, not a project";
constexpr std::string_view kNotAFolder = "%s is not a folder in this vault";

// Brings a path from the page into the form the vault paths are compared in: " /Work/ " becomes
// "Work", and "/" becomes empty, which callers treat as the vault root or as no folder given.
// Outer spaces go before the slashes, so a space just inside a slash stays.
std::string TrimFolder(std::string_view folder) {
  std::string_view f = TrimSpace(folder);
  while (f.starts_with('/')) f.remove_prefix(1);
  while (f.ends_with('/')) f.remove_suffix(1);
  return std::string(f);
}

struct FoundNote {
  std::string path;
  std::string description;
};

// A note that cannot be read counts as no project note, so the search moves on to the next
// candidate instead of failing.
std::optional<FoundNote> TryProjectNote(const vault::Vault& v, const std::string& path) {
  auto note = v.Read(path);
  if (!note || !vault::IsProject(&*note)) return std::nullopt;
  return FoundNote{note->path, note->Frontmatter("description")};
}

// The current layout's note, the older one, then the folder's other notes in
// listing order; each path is tried once.
std::optional<FoundNote> FindProjectNote(const vault::Vault& v, const std::string& folder,
                                         const std::vector<std::string>& others) {
  const std::string fixed[] = {vault::ProjectNotePath(folder),
                               vault::LegacyProjectNotePath(folder)};
  for (const auto& p : fixed)
    if (auto found = TryProjectNote(v, p)) return found;
  for (const auto& p : others) {
    if (p == fixed[0] || p == fixed[1]) continue;
    if (auto found = TryProjectNote(v, p)) return found;
  }
  return std::nullopt;
}

// The listed notes directly in folder, newest first; none when listing fails.
std::vector<std::string> NotesIn(const vault::Vault& v, const std::string& folder) {
  // Only direct children match: for "A", the note "A/B/n.md" is left out because its folder is
  // "A/B".
  std::vector<std::string> out;
  if (auto notes = v.List())
    for (const auto& n : *notes)
      if (vault::DirOf(n.path) == folder) out.push_back(n.path);
  return out;
}

// A failed listing gives an empty list here, which still leaves the two fixed paths to be tried.
std::optional<FoundNote> ProjectNoteOf(const vault::Vault& v, const std::string& folder) {
  return FindProjectNote(v, folder, NotesIn(v, folder));
}

// Whether something is at path: true, false, or the failure of looking.
Result<bool> Exists(const fs::path& abs) {
  // lstat does not follow links, so a link whose target is gone still counts as something at this
  // path.
  struct stat st;
  if (::lstat(abs.c_str(), &st) == 0) return true;
  // Only a missing entry means false. Other failures, such as a parent that cannot be searched, go
  // back to the caller, who must not take them for a free name.
  if (errno == ENOENT) return false;
  return Fail(ErrnoError("lstat", abs.native(), errno));
}

// A symbolic link to a folder is not a folder here, because lstat looks at the link itself. A
// failed look also gives false.
bool IsDir(const fs::path& abs) {
  struct stat st;
  return ::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A project note its user wrote into: text in its body (a summary included)
// or files in its sidecar folder.
bool HoldsMeetingMaterial(const vault::Vault& v, const std::string& note) {
  auto read = v.Read(note);
  // A note that cannot be read is assumed to hold material, so its folder is not offered for
  // deletion as empty.
  if (!read) return true;
  return !TrimSpace(read->body).empty() || detail::SidecarHoldsAnything(v, note);
}

}  // namespace

ProjectFolders::ProjectFolders(VaultAccess& vault, NoteGuards& guards, NoteOps ops,
                               std::shared_ptr<const Clock> clock)
    : vault_(vault),
      guards_(guards),
      ops_(std::move(ops)),
      clock_(clock ? std::move(clock) : Clock::Real()) {}

// Callers have already written the note, so a missing index or a failed Put does not turn their
// success into an error.
void ProjectFolders::PutIndex(const vault::Vault&, const vault::Note& note) {
  if (auto idx = vault_.Ix())
    (void)idx->Put({note.path, detail::IndexTitleOf(note.path), note.body, "", {}});
}

// Lists folders in two passes: first those that directly hold notes, in the order the note listing
// first reaches them, then the remaining folders with a count of 0. A folder needs no project note
// to appear; without one its note and description stay empty. If either listing fails, the whole
// call fails.
Result<std::vector<Project>> ProjectFolders::Projects() {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  auto notes = v->List();
  if (!notes) return Fail(notes.error());

  struct Group {
    std::vector<std::string> notes;
    SystemTime newest{};
  };
  // The map sorts by folder name, so the listing order has to be kept separately.
  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  for (const auto& n : *notes) {
    std::string folder = vault::DirOf(n.path);
    // Notes in the vault root have an empty folder and belong to no project.
    if (folder.empty() || vault::IsReservedFolder(folder)) continue;
    auto [it, fresh] = groups.try_emplace(folder);
    if (fresh) order.push_back(folder);
    it->second.notes.push_back(n.path);
    if (n.modified > it->second.newest) it->second.newest = n.modified;
  }

  std::vector<Project> out;
  auto describe = [&](Project& p, const std::vector<std::string>& others) {
    if (auto found = FindProjectNote(*v, p.folder, others)) {
      p.note = found->path;
      p.description = found->description;
    }
  };
  for (const auto& folder : order) {
    const Group& g = groups[folder];
    Project p{folder, vault::FolderName(folder), "", "", int64_t(g.notes.size()), ""};
    // A time still at the epoch means no later modification time was found, and recent stays
    // empty.
    if (g.newest.time_since_epoch().count() != 0) p.recent = FormatRFC3339Local(g.newest);
    describe(p, g.notes);
    out.push_back(std::move(p));
  }

  auto folders = v->Folders();
  if (!folders) return Fail(folders.error());
  for (const auto& folder : *folders) {
    // A folder already in groups was added by the first pass and would otherwise appear twice.
    if (folder.empty() || groups.contains(folder) || vault::IsReservedFolder(folder)) continue;
    Project p{folder, vault::FolderName(folder), "", "", 0, ""};
    // No listed note sits directly in this folder, so only the two fixed project note paths are
    // left to try.
    describe(p, {});
    out.push_back(std::move(p));
  }
  return out;
}

// With five projects, n of 3 gives the first three lines, while 0, a negative n or 9 gives all
// five. A failed listing gives the same empty text as a vault without projects.
std::string ProjectFolders::ProjectContext(int n) {
  auto projects = Projects();
  if (!projects || projects->empty()) return {};
  size_t count = projects->size();
  if (n > 0 && size_t(n) < count) count = size_t(n);
  std::string out;
  for (size_t i = 0; i < count; i++)
    out += vault::ProjectContextLine((*projects)[i].folder, (*projects)[i].description);
  return out;
}

// The folder must match exactly, since nothing is trimmed here. Each call lists the vault again,
// and a failed listing looks the same as no match.
std::optional<Project> ProjectFolders::ProjectAt(std::string_view folder) {
  auto projects = Projects();
  if (!projects) return std::nullopt;
  for (auto& p : *projects)
    if (p.folder == folder) return std::move(p);
  return std::nullopt;
}

std::optional<Project> ProjectFolders::ProjectOf(std::string_view note) {
  std::string folder = DirPath(note);
  // A note in the vault root has no folder part and so no project; "Work/a.md" is looked up as
  // "Work".
  if (folder == "." || folder == "/" || folder.empty()) return std::nullopt;
  return ProjectAt(folder);
}

Result<Project> ProjectFolders::CreateProject(std::string name, std::string topics) {
  // Topics are demanded only at this entry. FileNoteInto calls the unchecked form, so a project
  // made while filing a note may have blank topics.
  if (TrimSpace(topics).empty()) return Fail(std::string(kNeedsTopics));
  return CreateProjectUnchecked(name, topics);
}

Result<Project> ProjectFolders::CreateProjectUnchecked(std::string_view name,
                                                       std::string_view topics) {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  auto folder = vault::ProjectFolder(name);
  if (!folder) return Fail(folder.error());
  auto abs = v->AbsChecked(*folder);
  if (!abs) return Fail(abs.error());
  // Anything at the path blocks creation, a plain file too, and a failed look stops it as well, so
  // an existing folder is not taken over as a new project.
  auto exists = Exists(*abs);
  if (!exists) return Fail(ErrorfW(exists.error(), "checking %s: %w", *folder, exists.error()));
  if (*exists) return Fail(Format("%s already exists", *folder));

  vault::Note note = v->NewNote(vault::ProjectNotePath(*folder));
  // This mark is what makes the note a project note; without it the folder would be listed with no
  // description.
  note.SetFrontmatter("pellinor", "project");
  note.SetFrontmatter("description", topics);
  if (auto written = v->Write(note); !written) return Fail(written.error());
  PutIndex(*v, note);
  // The record is filled in without listing the vault again, so recent is the clock's time and not
  // the note's modification time.
  return Project{*folder,   vault::FolderName(*folder),
                 note.path, std::string(TrimSpace(topics)),
                 0,         FormatRFC3339Local(clock_->Now())};
}

// A plain folder is a valid answer with is_project false. Only the root, a path that is no folder
// and a reserved folder are errors.
Result<ProjectDetails> ProjectFolders::ProjectDetailsOf(std::string folder_in) {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  std::string folder = TrimFolder(folder_in);
  if (folder.empty()) return Fail("the vault root is not a project");
  auto abs = v->AbsChecked(folder);
  if (!abs) return Fail(abs.error());
  if (!IsDir(*abs)) return Fail(Format(kNotAFolder, folder));
  if (vault::IsReservedFolder(folder)) return Fail(Format(kOwnFolder, folder));
  ProjectDetails d{folder, vault::FolderName(folder), "", false};
  if (auto found = ProjectNoteOf(*v, folder)) {
    d.is_project = true;
    d.description = found->description;
  }
  return d;
}

// Updates the project note the folder already has, wherever FindProjectNote finds it, and writes a
// new one at the current path only when there is none.
Result<> ProjectFolders::EnsureProjectNote(const vault::Vault& v, const std::string& folder,
                                           std::string_view topics) {
  if (auto found = ProjectNoteOf(v, folder)) {
    if (guards_.IsDirty(found->path))
      return Fail(
          Format("save %s first — it has unsaved edits", detail::IndexTitleOf(found->path)));
    auto note = v.Read(found->path);
    if (!note) return Fail(note.error());
    // Unchanged topics write nothing, so saving only a new name leaves the note's file alone.
    if (note->Frontmatter("description") == TrimSpace(topics)) return {};
    note->SetFrontmatter("description", topics);
    return v.Write(*note);
  }
  std::string path = vault::ProjectNotePath(folder);
  auto abs = v.AbsChecked(path);
  if (!abs) return Fail(abs.error());
  // Whatever is here was passed over by the search, so it is not a readable project note. Writing
  // a new note would replace the user's text, hence the refusal.
  if (PathExists(*abs))
    return Fail(
        Format("%s already exists and is not a project note. Add `pellinor: project` to "
               "its frontmatter to make it one",
               path));
  vault::Note note = v.NewNote(path);
  note.SetFrontmatter("pellinor", "project");
  note.SetFrontmatter("description", topics);
  if (auto written = v.Write(note); !written) return written;
  PutIndex(v, note);
  return {};
}

// All input is checked before the rename, the first step that changes the disk. The topics are
// then stored in the folder under its final name.
Result<ProjectSaved> ProjectFolders::SaveProject(std::string folder_in, std::string name_in,
                                                 std::string topics) {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  std::string folder = TrimFolder(folder_in);
  std::string name(TrimSpace(name_in));
  if (folder.empty()) return Fail("no folder was given");
  if (name.empty()) return Fail("a project needs a name");
  if (TrimSpace(topics).empty()) return Fail(std::string(kNeedsTopics));
  if (name.find('/') != std::string::npos)
    return Fail("a project can be renamed but not moved, so its name cannot contain a slash");

  // Only the name is normalised: the parent folder stays as it is on disk, so
  // a project under a parent whose name has spaces can be edited in place.
  std::string parent = vault::DirOf(folder);
  // The folder itself too: renaming "_ai-prompts" or ".pellinor" would take it
  // from where the program looks.
  if (vault::IsReservedFolder(folder)) return Fail(Format(kOwnFolder, folder));
  auto last = vault::ProjectFolder(name);
  if (!last) return Fail(last.error());
  // For "My Work/Old" and the name "New" the parent is kept, giving "My Work/New" if normalising
  // leaves "New" as it is. A folder whose own name is not in normalised form is renamed even when
  // the user changed only the topics.
  std::string candidate = parent.empty() ? *last : parent + "/" + *last;

  ProjectSaved saved{folder, false, "", ""};
  if (candidate != folder) {
    auto open = ops_.rename_folder(folder, candidate);
    if (!open) return Fail(open.error());
    saved = {candidate, true, *open, ""};
  }
  // Uses saved.folder, because after a rename the old path no longer leads to the project.
  if (auto ensured = EnsureProjectNote(*v, saved.folder, topics); !ensured) {
    // The rename stays done; the page must follow it, so it gets the result.
    if (!saved.renamed) return Fail(ensured.error());
    saved.error = ensured.error().text();
  }
  return saved;
}

// Changes an existing project note only: unlike SaveProject it does not create a missing one, and
// it accepts blank topics.
Result<> ProjectFolders::SetProjectDescription(std::string folder_in, std::string topics) {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  std::string folder = TrimFolder(folder_in);
  // An empty folder would mean the vault root, so no search is made and the answer is the same as
  // for a folder without a project note.
  auto found = folder.empty() ? std::nullopt : ProjectNoteOf(*v, folder);
  if (!found) return Fail(Format("%s has no project note", folder_in));
  if (guards_.IsDirty(found->path))
    return Fail(Format("save %s first — it has unsaved edits", detail::IndexTitleOf(found->path)));
  auto note = v->Read(found->path);
  if (!note) return Fail(note.error());
  note->SetFrontmatter("description", topics);
  return v->Write(*note);
}

Result<std::string> ProjectFolders::MoveNoteToFolder(std::string note_in, std::string folder_in) {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  std::string note = TrimFolder(note_in), folder = TrimFolder(folder_in);
  // A note that cannot be read passes this check, and the rename below is left to report the
  // trouble.
  if (auto read = v->Read(note); read && vault::IsProject(&*read))
    return Fail(
        Format("%s is the project note for %s. Moving it would leave that folder without one",
               vault::TitleOf(note), vault::FolderName(vault::DirOf(note))));
  // Starts as a path in the vault root, which is where an empty folder sends the note: "A/n.md"
  // becomes "n.md", or "B/n.md" when the folder is "B".
  std::string target = BasePath(note);
  if (!folder.empty()) {
    if (vault::IsReservedFolder(folder)) return Fail(Format(kOwnFolder, folder));
    auto abs = v->AbsChecked(folder);
    if (!abs) return Fail(abs.error());
    if (!IsDir(*abs)) return Fail(Format(kNotAFolder, folder));
    target = folder + "/" + target;
  }
  // The note is already in place, so its path is returned without a rename.
  if (target == note) return note;
  return ops_.rename_note(note, target);
}

Result<std::string> ProjectFolders::FileNoteInto(std::string note, std::string folder_in,
                                                 std::string topics) {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  std::string folder = TrimFolder(folder_in);
  if (folder.empty()) return Fail("no folder was given");
  auto exists_at = [&](const std::string& path) -> Result<bool> {
    auto abs = v->AbsChecked(path);
    if (!abs) return Fail(abs.error());
    auto exists = Exists(*abs);
    if (!exists) return Fail(ErrorfW(exists.error(), "checking %s: %w", path, exists.error()));
    return *exists;
  };
  // The folder is looked up as typed first, so an existing folder is used even when its name is
  // not in the cleaned form.
  auto typed = exists_at(folder);
  if (!typed) return Fail(typed.error());
  if (!*typed) {
    // A new project would get the cleaned name, so one already there by that
    // name is the folder meant.
    auto cleaned = vault::ProjectFolder(folder);
    if (!cleaned) return Fail(cleaned.error());
    // When cleaning changes nothing, the path is already known to be missing and needs no second
    // look.
    auto there = *cleaned == folder ? Result<bool>(false) : exists_at(*cleaned);
    if (!there) return Fail(there.error());
    if (*there) {
      folder = *cleaned;
    } else {
      auto made = CreateProjectUnchecked(folder, topics);
      if (!made) return Fail(made.error());
      folder = made->folder;
    }
  }
  // The lookups above accept a plain file as well; MoveNoteToFolder is what refuses a target that
  // is not a folder, or a reserved one.
  return MoveNoteToFolder(std::move(note), folder);
}

// Only reads, so the page can ask before offering deletion, and DeleteFolder asks again before
// acting. A folder that cannot be deleted is a successful answer with blocker filled in; errors
// are for the root, a non-folder and failed reads.
Result<FolderRemoval> ProjectFolders::FolderRemovalPlan(std::string folder_in) {
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  std::string folder = TrimFolder(folder_in);
  if (folder.empty()) return Fail("the vault root is not a folder you can delete");
  auto abs = v->AbsChecked(folder);
  if (!abs) return Fail(abs.error());
  struct stat st;
  if (::lstat(abs->c_str(), &st) != 0) {
    Error cause = ErrnoError("lstat", abs->native(), errno);
    return Fail(ErrorfW(cause, "reading %s: %w", folder, cause));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Format("%s is a note, not a folder", folder));

  FolderRemoval plan{folder, "", false, ""};
  // Left empty, these exempt nothing, so a project note with material in it blocks deletion like
  // any other entry.
  std::string note_name, sidecar_name;
  if (auto found = ProjectNoteOf(*v, folder)) {
    plan.note = found->path;
    // A project note its user wrote into is meeting material, never "empty":
    // it and its sidecar count like any other entry.
    if (!HoldsMeetingMaterial(*v, found->path)) {
      note_name = BasePath(found->path);
      sidecar_name = BasePath(vault::SidecarPath(found->path));
    }
  }
  std::error_code ec;
  std::vector<std::string> blockers;
  fs::directory_iterator it(*abs, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    // DeleteFolder unlinks exactly these two names before rmdir. A name skipped only here would
    // make a folder look removable and then fail to go.
    if (name == ".DS_Store" || name == ".localized") continue;
    if (!note_name.empty() && (name == note_name || name == sidecar_name)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is shown without the trailing
    // slash.
    bool dir = fs::is_directory(it->symlink_status(type_ec));
    blockers.push_back(dir ? name + "/" : name);
  }
  // An error ends the loop early, so this comes before the test for blockers: a half-read folder
  // must not pass as empty.
  if (ec) {
    Error cause = ErrnoError("read", abs->native(), ec.value());
    return Fail(ErrorfW(cause, "reading %s: %w", folder, cause));
  }
  if (blockers.empty()) {
    plan.removable = true;
  } else {
    plan.blocker = vault::FolderBlocker(std::move(blockers));
  }
  return plan;
}

// Makes a fresh plan, then asks the guards about captures and unsaved edits under the folder, and
// only then deletes. All these refusals come before the first change on disk.
Result<> ProjectFolders::DeleteFolder(std::string folder_in) {
  auto plan = FolderRemovalPlan(folder_in);
  if (!plan) return Fail(plan.error());
  if (!plan->removable) return Fail(plan->blocker);
  if (auto busy = guards_.BusyUnder(plan->folder)) return Fail(*busy);
  if (auto unsaved = guards_.UnsavedUnder(plan->folder)) return Fail(*unsaved);
  auto v = vault_.Current();
  if (!v) return Fail(v.error());
  if (!plan->note.empty()) {
    if (guards_.CaptureInFlight(plan->note)) return Fail(NoteGuards::ErrInFlight(plan->note));
    // The project note goes first, since rmdir needs an empty folder. If this fails, the folder
    // has not been touched.
    if (auto deleted = ops_.delete_note(plan->note); !deleted) return deleted;
  }
  auto abs = v->AbsChecked(plan->folder);
  if (!abs) return Fail(abs.error());
  ::unlink((*abs / ".DS_Store").c_str());
  ::unlink((*abs / ".localized").c_str());
  // rmdir refuses a folder that is not empty, so an entry added after the plan was made is kept
  // and the call fails. The two unlink results are ignored because those files are often absent,
  // and one that could not be removed shows up here.
  if (::rmdir(abs->c_str()) != 0) {
    Error cause = ErrnoError("remove", abs->native(), errno);
    return Fail(ErrorfW(cause, "deleting %s: %w", plan->folder, cause));
  }
  return {};
}

}  // namespace pellinor::services
