// ProjectFolders: the vault service's part for projects, which are nothing but
// folders of the vault: listing them with their project notes, rendering them
// for model prompts, creating and editing them, moving a note into a folder,
// checking and deleting a folder, and cleaning up the layouts of earlier
// releases. It keeps no state: every call reads the open vault afresh. It reads
// the open vault and the note guards and moves and deletes notes only through
// the vault service's guarded operations, given as function values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "services/vault/note_guards.h"
#include "services/vault/vault_core.h"

namespace pellinor::services {

// A folder that may hold notes; a project when note is not empty.
struct Project {
  std::string folder;       // vault path
  std::string name;         // its last element
  std::string note;         // its project note, empty without one
  std::string description;  // the project note's description
  int64_t notes = 0;        // listed notes directly in the folder
  std::string recent;       // newest note's time (RFC 3339, local offset), empty without notes
};
void to_json(Json& j, const Project& p);

struct ProjectDetails {
  std::string folder;
  std::string name;
  std::string description;
  bool is_project = false;
};
void to_json(Json& j, const ProjectDetails& d);

// SaveProject's answer. error is set when the folder was renamed but the
// project-note step after it failed: the page must still follow the rename,
// and the bridge carries either one result or one error.
struct ProjectSaved {
  std::string folder;
  bool renamed = false;
  std::string open_note;
  std::string error;
};
void to_json(Json& j, const ProjectSaved& s);

struct FolderRemoval {
  std::string folder;
  std::string note;
  bool removable = false;
  std::string blocker;
};
void to_json(Json& j, const FolderRemoval& r);

// A leftover of an earlier release's layout.
struct Leftover {
  std::string path;
  std::string kind;  // "project-note", "underscore-folder" or "template"
  std::string folder;
  std::string rename_to;
  std::string blocked;
  // project-note: its user wrote into it (text, a summary or sidecar files),
  // so the clean-up keeps it; template: it differs from what was installed.
  bool has_content = false;
};
void to_json(Json& j, const Leftover& l);

struct ProjectLeftovers {
  std::vector<Leftover> files;
};
void to_json(Json& j, const ProjectLeftovers& l);

// Lists that received nothing are encoded as null.
struct LeftoverCleanup {
  std::vector<std::string> removed;
  std::vector<std::string> renamed;  // "old → new"
  int64_t descriptions = 0;
  std::vector<std::string> failed;  // "path: reason"
  // Older project notes that hold their user's writing: their description was
  // carried over, the notes themselves stay.
  std::vector<std::string> kept;
};
void to_json(Json& j, const LeftoverCleanup& c);

class ProjectFolders {
 public:
  // The vault service's guarded note operations (they check holds and busy
  // notes and keep the index, the marks and the links in step).
  struct NoteOps {
    std::function<Result<std::string>(std::string path, std::string target)> rename_note;
    std::function<Result<>(std::string path)> delete_note;
    // Returns the open note's path after the rename.
    std::function<Result<std::string>(std::string folder, std::string new_folder)> rename_folder;
  };

  // vault and guards outlive this object.
  ProjectFolders(VaultAccess& vault, NoteGuards& guards, NoteOps ops,
                 std::shared_ptr<const Clock> clock);

  // Every folder that may hold notes and is not reserved: those with notes
  // first, newest note first; then the empty ones in walk order.
  Result<std::vector<Project>> Projects();
  // Refuses blank topics, then CreateProjectUnchecked.
  Result<Project> CreateProject(std::string name, std::string topics);
  Result<Project> CreateProjectUnchecked(std::string_view name, std::string_view topics);
  Result<ProjectDetails> ProjectDetailsOf(std::string folder);
  Result<ProjectSaved> SaveProject(std::string folder, std::string name, std::string topics);
  // Returns the note's new path; an empty folder is the vault root.
  Result<std::string> MoveNoteToFolder(std::string note, std::string folder);
  // Moves the note into folder, made a project with these topics when nothing
  // is there yet. A typed name finds the folder its cleaned form names
  // ("Acme Corp" files into an existing "Acme-Corp"). Returns the new path.
  Result<std::string> FileNoteInto(std::string note, std::string folder, std::string topics);
  Result<FolderRemoval> FolderRemovalPlan(std::string folder);
  Result<> DeleteFolder(std::string folder);
  Result<> SetProjectDescription(std::string folder, std::string topics);

  // The prompt text for up to n listed folders (n <= 0: all); empty without a
  // vault or when the listing fails.
  std::string ProjectContext(int n);
  // The listed folder that holds the note; none at the root.
  std::optional<Project> ProjectOf(std::string_view note);
  // The listed folder at exactly this path.
  std::optional<Project> ProjectAt(std::string_view folder);

  Result<ProjectLeftovers> FindProjectLeftovers();
  // Fails only without a vault or when the listing fails; each leftover's own
  // failure goes into failed.
  Result<LeftoverCleanup> CleanUpProjectLeftovers();

 private:
  Result<> EnsureProjectNote(const vault::Vault& v, const std::string& folder,
                             std::string_view topics);
  void PutIndex(const vault::Vault& v, const vault::Note& note);
  std::vector<Leftover> FindUnderscoreFolders(const vault::Vault& v);
  Result<> WriteProjectFrontmatter(const vault::Vault& v, const std::string& folder,
                                   std::string_view description);

  VaultAccess& vault_;
  NoteGuards& guards_;
  const NoteOps ops_;
  const std::shared_ptr<const Clock> clock_;
};

}  // namespace pellinor::services
