// vault: the notes folder on disk. Resolves vault-relative paths, lists, reads
// and writes notes atomically, names sidecar folders and attachments, writes and
// reads Markdown link targets, and keeps the session and request files shared
// with the agent server. Depends on base and fswatch (the watcher).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "vault/links.h"
#include "vault/note.h"
#include "vault/paths.h"

namespace pellinor::vault {

// One listed note.
struct NoteInfo {
  std::string path;   // vault-relative
  std::string title;  // file name without its extension
  int64_t size = 0;
  SystemTime modified;
  bool provisional = false;  // always false here; the vault service marks its scratch note
};
// {"path", "title", "size", "modified" (RFC 3339), "provisional"}.
Json ToJson(const NoteInfo& info);
// Appends the listing as a JSON array of ToJson's objects, the same text
// DumpJson gives, without building the values: a large vault's list is the
// biggest answer the page waits for.
void AppendJson(std::string& out, const std::vector<NoteInfo>& notes);

// A reserved image name beside a note.
struct Attachment {
  std::string vault_path;  // <sidecar>/reel/<name>
  std::string abs_path;    // empty until resolved
  std::string markdown;    // the link to insert into the note
  std::string rel_path;    // link target relative to the note's folder, unescaped
  SystemTime at;
};

// Builds an attachment name for a note (no file system access): the local time
// as YYYY-MM-DD-HHMMSS, "-c", 4 random hex digits, the extension.
Result<Attachment> NewAttachment(std::string_view note_path, SystemTime at, std::string_view ext);

// One note held for a read, a comparison and a write (Vault::LockNote);
// released when it goes.
class NoteLock {
 public:
  NoteLock(NoteLock&&) = default;
  NoteLock& operator=(NoteLock&&) = default;
  // Lets go before the end of the scope.
  void Release();

 private:
  friend class Vault;
  NoteLock() = default;
  // Destroyed in reverse: the folder's lock goes first, then this process's.
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> held_;
  UniqueFd folder_;
};

class Vault {
 public:
  Vault() = default;

  // The absolute, cleaned vault folder; symbolic links are not resolved.
  const std::filesystem::path& Root() const { return root_; }

  // Lexical resolution: refuses empty ("empty note path"), absolute ("note path
  // must be relative: %s") and escaping ("note path escapes the vault: %s")
  // paths. "." is the root. Symbolic links are not looked at; see AbsChecked.
  Result<std::filesystem::path> Abs(std::string_view rel) const;
  // Abs, then also refuses a path whose real location leaves the vault through
  // a symbolic link (code "permission"). For every path named by outside input:
  // the agent server, the page, helper events, files found in the vault.
  // Returns the same lexical path as Abs.
  Result<std::filesystem::path> AbsChecked(std::string_view rel) const;

  // The note's sidecar folder and its reel, checked like any path.
  Result<std::filesystem::path> SidecarAbs(std::string_view note_path) const;
  Result<std::filesystem::path> ReelAbs(std::string_view note_path) const;
  // The search index's file in the program's own folder: the window program
  // keeps it there and the agent server reads it.
  std::filesystem::path IndexFile() const;

  // Every note (".md" in any letter case), newest first.
  Result<std::vector<NoteInfo>> List() const;
  // Every folder that may hold notes, depth first, names in byte order.
  Result<std::vector<std::string>> Folders() const;

  // Reads and parses a note; the note's path is the cleaned path.
  Result<Note> Read(std::string_view path) const;
  // Atomic write: temporary file, flushed, permission bits of the replaced
  // file (0644 for a new one), renamed over the target.
  Result<> Write(const Note& note) const;
  // An empty note at the cleaned path; nothing is written.
  Note NewNote(std::string_view path) const;
  // Waits until no other writer holds the note: one lock per note among this
  // process's threads, then an exclusive flock(2) on the note's folder (made
  // when missing), which every process writing notes takes, the agent server
  // too. A writer that reads, compares and writes under it never loses another
  // writer's change. Hold one note at a time: notes of one folder share the
  // folder's lock.
  Result<NoteLock> LockNote(std::string_view path) const;

  // Fills abs_path and creates the image's folder.
  Result<> Resolve(Attachment& attachment) const;
  // A fresh attachment name whose file this call has created, empty and 0644,
  // with an exclusive create, so two reservations never share a name. The caller
  // writes the image over it, or removes it when it gives up.
  Result<Attachment> ReserveAttachment(std::string_view note_path, SystemTime at,
                                       std::string_view ext) const;

  // Whether walks of the vault skip this folder (absolute path below Root):
  // ".pellinor", "attachments", names beginning with ".", paired sidecar folders.
  bool SkipsFolder(const std::filesystem::path& abs_dir) const;
  // start and every folder below it that walks enter (readable, not skipped),
  // depth first, names in byte order; symbolic links are not followed. start
  // itself is always listed.
  std::vector<std::filesystem::path> WalkedFolders(const std::filesystem::path& start) const;

 private:
  friend Result<Vault> Open(std::string_view folder);
  explicit Vault(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Opens an existing folder as a vault; nothing is created.
Result<Vault> Open(std::string_view folder);

// Whether a file name is the program's temporary name for an atomic write
// (TemporaryNameBeside): ".", the target's name, ".tmp-" and 12 lower-case
// hexadecimal digits.
bool IsTemporaryName(std::string_view name);
// Removes what atomic writes cut off between their write and their rename
// leave behind: regular files anywhere below the root (hidden folders and the
// program's own included, symbolic links never followed) whose name is a
// temporary name and that were last modified more than min_age before now.
// Nothing else is touched. Returns the vault paths removed, in walk order.
std::vector<std::string> RemoveStaleTemporaries(const Vault& v, SystemTime now,
                                                std::chrono::nanoseconds min_age);

// A folder name that walks skip by its name alone.
bool SkippedFolderName(std::string_view name);
// A folder (absolute path) that is a note's paired sidecar: its name ends in
// ".assets" and a file with the same stem and ".md" lies beside it.
bool IsPairedSidecar(const std::filesystem::path& abs_dir);

}  // namespace pellinor::vault
