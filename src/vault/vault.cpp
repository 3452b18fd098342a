/*
 * Gives access to the notes, folders and attachments below one root folder. Open turns a folder
 * name into an absolute root, and Abs maps vault paths onto it, refusing those that leave it by
 * their spelling; reading, writing and attachments go through it. Listing first walks the tree to
 * collect notes, then looks up size and time in a second pass that may use several threads. Both
 * walks share the rules for skipped folders. Failures come back as results with the cause wrapped
 * in a phrase for the step.
 */
#include "vault/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/write_steps.h"

namespace pellinor::vault {
namespace fs = std::filesystem;
namespace {

// Seconds and nanoseconds are added first and then cut to the clock's own tick, which may be
// coarser than a nanosecond.
SystemTime MTimeOf(const struct stat& st) {
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since));
}

enum class Kind { kDir, kFile, kLink, kOther };

struct DirEntry {
  std::string name;
  Kind kind;
};

// The entries of the open folder fd in byte order of their names; nullopt when
// it cannot be read. fd stays open.
std::optional<std::vector<DirEntry>> ReadDirSortedAt(int fd) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open. Both share one read position: pass a freshly opened descriptor, because a second
  // read through the same one would go on where the first ended.
  int own = ::dup(fd);
  if (own < 0) return std::nullopt;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type with the name. It is then looked up without
    // following links, so that a link stays a link; an entry that can't be looked up is left out.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : 0;
    }
    Kind kind = type == DT_DIR   ? Kind::kDir
                : type == DT_REG ? Kind::kFile
                : type == DT_LNK ? Kind::kLink
                                 : Kind::kOther;
    out.push_back({std::string(name), kind});
  }
  ::closedir(d);
  // readdir promises no order, and the order of the walks rests on this sort.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// The entries of a folder in byte order of their names; nullopt when it cannot be read.
std::optional<std::vector<DirEntry>> ReadDirSorted(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return ReadDirSortedAt(fd.get());
}

using OnDir = std::function<bool(const fs::path&, const std::string&)>;
using OnFile = std::function<void(const fs::path&, const std::string&, Kind)>;

// Depth-first walk over the entries of dir (names in byte order) that enters only
// folders the vault does not skip. on_file sees files and symbolic links with
// their root-relative path; on_dir decides whether to descend (and may record).
// A folder that cannot be read is left out with everything inside, before
// on_dir sees it, so it is neither listed nor offered.
void WalkEntries(const Vault& v, const fs::path& dir, const std::string& rel,
                 const std::vector<DirEntry>& entries, const OnDir& on_dir, const OnFile& on_file) {
  for (const auto& e : entries) {
    fs::path abs = dir / e.name;
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == Kind::kDir) {
      if (v.SkipsFolder(abs)) continue;
      auto sub = ReadDirSorted(abs);
      if (!sub) continue;
      // The entries read above are handed on, so the recursion does not read the folder a second
      // time.
      if (on_dir(abs, child)) WalkEntries(v, abs, child, *sub, on_dir, on_file);
    } else if (on_file) {
      on_file(abs, child, e.kind);
    }
  }
}

// The relative path starts empty, so the callbacks get paths relative to dir, which are
// root-relative only when dir is the root. If dir can't be read, neither callback runs and the
// caller is not told.
void Walk(const Vault& v, const fs::path& dir, const OnDir& on_dir, const OnFile& on_file) {
  auto entries = ReadDirSorted(dir);
  if (!entries) return;
  WalkEntries(v, dir, "", *entries, on_dir, on_file);
}

// Picks the phrase by the step of the atomic write that failed. Steps without a phrase of their
// own fall back to "writing note", and the cause stays wrapped in each case.
Error NoteWriteError(const Error& e) {
  const char* phrase = "writing note: %w";
  switch (WriteStepOf(e)) {
    case WriteStep::kCreate:
      phrase = "creating temp file: %w";
      break;
    case WriteStep::kSync:
      phrase = "syncing note: %w";
      break;
    case WriteStep::kClose:
      phrase = "closing note: %w";
      break;
    case WriteStep::kRename:
      phrase = "replacing note: %w";
      break;
    default:
      break;
  }
  return ErrorfW(e, phrase, e);
}

}  // namespace

Json ToJson(const NoteInfo& info) {
  Json j = Json::object();
  j["path"] = info.path;
  j["title"] = info.title;
  j["size"] = info.size;
  j["modified"] = FormatRFC3339Nano(info.modified);
  j["provisional"] = info.provisional;
  return j;
}

// Writes the same five keys per note as ToJson, but straight into the string instead of building a
// Json value for each note. A change to the fields has to be made in both places.
void AppendJson(std::string& out, const std::vector<NoteInfo>& notes) {
  // 192 bytes per note is only a size hint that saves regrowing; longer entries still fit, because
  // the string grows as needed.
  out.reserve(out.size() + notes.size() * 192);
  out += '[';
  for (size_t i = 0; i < notes.size(); i++) {
    const NoteInfo& n = notes[i];
    out += i ? ",{\"path\":" : "{\"path\":";
    AppendJsonString(out, n.path);
    out += ",\"title\":";
    AppendJsonString(out, n.title);
    out += ",\"size\":";
    out += std::to_string(n.size);
    out += ",\"modified\":";
    AppendJsonString(out, FormatRFC3339Nano(n.modified));
    out += n.provisional ? ",\"provisional\":true}" : ",\"provisional\":false}";
  }
  out += ']';
}

// Only composes names and touches no disk, so the result may already be taken; ReserveAttachment
// settles that. vault_path starts at the vault root, while rel_path starts at the note and is what
// the Markdown link uses.
Result<Attachment> NewAttachment(std::string_view note_path, SystemTime at, std::string_view ext) {
  std::string id = RandomHex(2);
  // Accepts the extension with or without its dot: "wav" and ".wav" both give ".wav".
  std::string dot_ext = ext.starts_with('.') ? std::string(ext) : "." + std::string(ext);
  Attachment a;
  a.at = at;
  a.vault_path = ReelPath(note_path) + "/" + LocalFileStamp(at) + "-c" + id + dot_ext;
  a.rel_path = RelativeTarget(note_path, a.vault_path);
  a.markdown = "[" + FormatLocal(at, "%H:%M") + "](" + LinkTarget(a.rel_path) + ")";
  return a;
}

Result<Vault> Open(std::string_view folder) {
  std::string p(folder);
  if (!p.starts_with('/')) {
    // A relative folder is tied to the current directory now, so a later change of directory does
    // not move the vault.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      Error cause = ErrnoError("getwd", ec.value());
      return Fail(ErrorfW(cause, "resolving vault path: %w", cause));
    }
    p = cwd.native() + "/" + p;
  }
  std::string root = CleanPath(p);
  struct stat st;
  // stat follows links, so a link to a folder is accepted as a vault; the root keeps the link's
  // own path.
  if (::stat(root.c_str(), &st) != 0) {
    Error cause = ErrnoError("stat", root, errno);
    return Fail(ErrorfW(cause, "opening vault: %w", cause));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Format("vault path is not a directory: %s", root));
  return Vault(fs::path(root));
}

// Judges the path by its text alone: nothing has to exist, and symbolic links are not looked at.
// AbsChecked adds that check. A path that cleans to the root itself is accepted.
Result<fs::path> Vault::Abs(std::string_view rel) const {
  if (rel.empty()) return Fail("empty note path", std::string(codes::kInvalid));
  // The system would cut the name at a NUL and reach another file.
  if (rel.find('\0') != std::string_view::npos)
    return Fail(Format("note path must not contain a NUL byte: %q", rel), std::string(codes::kInvalid));
  std::string cleaned = CleanPath(rel);
  if (cleaned.starts_with('/'))
    return Fail(Format("note path must be relative: %s", rel), std::string(codes::kInvalid));
  const std::string& root = root_.native();
  std::string joined = JoinPath(root, cleaned);
  // The slash keeps a sibling with a longer name out: for the root "/v", the path "/v2/x" does not
  // start with "/v/". The root "/" already ends in one, and a second would match nothing.
  std::string prefix = root.ends_with('/') ? root : root + "/";
  if (joined == root || joined.starts_with(prefix)) return fs::path(joined);
  return Fail(Format("note path escapes the vault: %s", rel), std::string(codes::kPermission));
}

// Adds to Abs a check that follows links on disk. On success it returns the path as Abs spelled
// it, not the resolved target. Leaving the vault through a link gives the same message and code as
// leaving it by "..", while other failures are passed on as resolving errors.
Result<fs::path> Vault::AbsChecked(std::string_view rel) const {
  auto abs = Abs(rel);
  if (!abs) return abs;
  auto real = ResolveWithin(root_, CleanPath(rel));
  if (real) return abs;
  if (real.error().Is(codes::kPermission))
    return Fail(Error::WithCause(Format("note path escapes the vault: %s", rel), real.error(),
                                 std::string(codes::kPermission)));
  return Fail(ErrorfW(real.error(), "resolving %s: %w", rel, real.error()));
}

Result<fs::path> Vault::SidecarAbs(std::string_view note_path) const {
  return Abs(SidecarPath(note_path));
}

Result<fs::path> Vault::ReelAbs(std::string_view note_path) const {
  return Abs(ReelPath(note_path));
}

fs::path Vault::IndexFile() const { return root_ / kStateDir / kIndexFileName; }

// The comparison is exact, so a folder named "Attachments" is not skipped.
bool SkippedFolderName(std::string_view name) {
  return name.starts_with('.') || name == "attachments";
}

// The folder "x.assets" is paired when "x.md" lies beside it and is not a folder. Without such a
// note it is walked like an ordinary folder. The 7 is the length of ".assets".
bool IsPairedSidecar(const fs::path& abs_dir) {
  std::string name = abs_dir.filename().native();
  if (!name.ends_with(".assets")) return false;
  fs::path note = abs_dir.parent_path() / (name.substr(0, name.size() - 7) + ".md");
  struct stat st;
  // lstat looks at the entry itself, so a linked note counts even if its target is missing.
  return ::lstat(note.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Vault::SkipsFolder(const fs::path& abs_dir) const {
  // The rules on names apply below the root only; otherwise a vault kept in a folder such as
  // ".notes" would be skipped whole.
  if (abs_dir == root_) return false;
  return SkippedFolderName(abs_dir.filename().native()) || IsPairedSidecar(abs_dir);
}

// start comes first and is in the result even when it can't be read. Each folder comes before the
// folders inside it.
std::vector<fs::path> Vault::WalkedFolders(const fs::path& start) const {
  std::vector<fs::path> out{start};
  Walk(
      *this, start,
      [&](const fs::path& abs, const std::string&) {
        out.push_back(abs);
        return true;
      },
      nullptr);
  return out;
}

namespace {

// A note found by the walk, to be looked at once the walk is done.
struct FoundNote {
  size_t dir;  // into the walk's folders
  std::string name, rel;
  Kind kind;
};

// Walk's order and skips, each folder read through its descriptor. Only the
// folders above the one being read stay open, so a vault of many folders
// stays within the process's open files.
void FindNotes(const Vault& v, int dir_fd, const std::string& rel, std::vector<fs::path>& dirs,
               std::vector<FoundNote>& found) {
  auto entries = ReadDirSortedAt(dir_fd);
  if (!entries) return;
  // dirs grows during the recursion, which may move its elements and would leave a reference
  // dangling; an index stays valid. The caller must have pushed the folder behind dir_fd last.
  const size_t here = dirs.size() - 1;
  for (auto& e : *entries) {
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == Kind::kDir) {
      fs::path abs = dirs[here] / e.name;
      if (v.SkipsFolder(abs)) continue;
      UniqueFd sub(::openat(dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (sub.get() < 0) continue;
      dirs.push_back(std::move(abs));
      FindNotes(v, sub.get(), child, dirs, found);
      continue;
    }
    if (e.kind != Kind::kFile && e.kind != Kind::kLink) continue;
    // The extension is compared without regard to ASCII case, so "A.MD" is a note too.
    if (!EqualFoldAscii(ExtPath(child), ".md")) continue;
    found.push_back({here, std::move(e.name), std::move(child), e.kind});
  }
}

// Looks at notes in their folders, opening each folder once per run of its
// notes rather than looking every note up from the root.
class NoteLooker {
 public:
  // Keeps references to both arguments, so the vault and the folder list must outlive it, and the
  // list must not change meanwhile.
  NoteLooker(const Vault& v, const std::vector<fs::path>& dirs) : v_(v), dirs_(dirs) {}

  std::optional<NoteInfo> Look(const FoundNote& f) {
    struct stat st;
    if (f.kind == Kind::kFile) {
      // A failed open is remembered as well: the other notes of the same run then give nullopt
      // without another try.
      if (f.dir != open_dir_) {
        fd_.reset(::open(dirs_[f.dir].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        open_dir_ = f.dir;
      }
      if (fd_.get() < 0 || ::fstatat(fd_.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    } else {
      // A linked note is listed only when it stays inside the vault.
      if (!v_.AbsChecked(f.rel) || ::stat((dirs_[f.dir] / f.name).c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode))
        return std::nullopt;
    }
    return NoteInfo{f.rel, TitleOf(f.rel), int64_t(st.st_size), MTimeOf(st), false};
  }

 private:
  const Vault& v_;
  const std::vector<fs::path>& dirs_;
  UniqueFd fd_;
  // SIZE_MAX is no index into dirs, so the first note always opens its folder.
  size_t open_dir_ = SIZE_MAX;
};

}  // namespace

Result<std::vector<NoteInfo>> Vault::List() const {
  UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Opening needs only read permission, while looking up the entries needs search permission too.
  // Both are checked here, so that a closed root is an error and not an empty list. The second
  // check is skipped when the open fails, so errno belongs to the call that failed.
  if (root.get() < 0 || ::faccessat(root.get(), ".", R_OK | X_OK, 0) != 0) {
    Error cause = ErrnoError("open", root_.native(), errno);
    return Fail(ErrorfW(cause, "listing vault: %w", cause));
  }
  std::vector<fs::path> dirs{root_};
  std::vector<FoundNote> found;
  FindNotes(*this, root.get(), "", dirs, found);
  // Looking at a note is a system call, which costs a guest machine several
  // microseconds: a large vault's notes are looked at on a few threads.
  std::vector<std::optional<NoteInfo>> looked(found.size());
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into one
  // thread and allows at most four.
  const size_t threads =
      found.size() < 2048 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  // Rounded up so that the slices cover all notes: 2050 notes on 4 threads give 513 each, and the
  // last slice stops early with 511. With no notes it is 0 and the loop does nothing.
  const size_t per = (found.size() + threads - 1) / threads;
  // Each slice has its own looker, because a looker changes its open folder as it goes. The slices
  // do not overlap and looked already has its full size, so the threads write to separate elements
  // without a lock.
  auto look = [&](size_t from) {
    NoteLooker looker(*this, dirs);
    for (size_t i = from; i < std::min(found.size(), from + per); i++) looked[i] = looker.Look(found[i]);
  };
  {
    // A jthread joins when it is destroyed, so the end of this block waits for the helpers before
    // looked is read.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; t++) helpers.emplace_back(look, t * per);
    look(0);
  }
  std::vector<NoteInfo> notes;
  notes.reserve(found.size());
  for (auto& n : looked)
    if (n) notes.push_back(std::move(*n));
  // Newest first; being stable, the sort keeps notes with equal times in walk order.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const NoteInfo& a, const NoteInfo& b) { return a.modified > b.modified; });
  return notes;
}

Result<std::vector<std::string>> Vault::Folders() const {
  // Walk returns silently when it can't read its start, so without this check an unreadable root
  // would look like a vault without folders.
  if (::access(root_.c_str(), R_OK | X_OK) != 0) {
    Error cause = ErrnoError("open", root_.native(), errno);
    return Fail(ErrorfW(cause, "listing folders: %w", cause));
  }
  std::vector<std::string> out;
  Walk(
      *this, root_,
      [&](const fs::path&, const std::string& rel) {
        // Leaves out every ".assets" folder and all below it, even one without a note beside it,
        // which the walk itself would enter.
        if (rel.ends_with(".assets")) return false;
        out.push_back(rel);
        return true;
      },
      nullptr);
  return out;
}

Result<Note> Vault::Read(std::string_view path) const {
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  auto data = ReadFile(*abs);
  if (!data) return Fail(ErrorfW(data.error(), "reading note: %w", data.error()));
  // The note carries the cleaned path: one read as "a/./b.md" is named "a/b.md".
  return ParseNote(CleanPath(path), *data);
}

Result<> Vault::Write(const Note& note) const {
  auto abs = Abs(note.path);
  if (!abs) return Fail(abs.error());
  // The parent folders come first, since no file can be created in a folder that does not exist.
  if (auto made = MakeDirs(abs->parent_path(), 0755); !made)
    return Fail(ErrorfW(made.error(), "creating note directory: %w", made.error()));
  AtomicWriteOptions options;
  options.sync = true;
  options.new_mode = 0644;
  if (auto w = WriteFileAtomic(*abs, note.Bytes(), options); !w)
    return Fail(NoteWriteError(w.error()));
  return {};
}

// Builds the note in memory only. The path is cleaned but not checked; one that leaves the vault
// is refused when Write passes it to Abs.
Note Vault::NewNote(std::string_view path) const {
  Note n;
  n.path = CleanPath(path);
  return n;
}

// Creates the folder for the attachment but not its file. abs_path is set last, so it is unchanged
// after a failure.
Result<> Vault::Resolve(Attachment& attachment) const {
  auto abs = Abs(attachment.vault_path);
  if (!abs) return Fail(abs.error());
  if (auto made = MakeDirs(abs->parent_path(), 0755); !made)
    return Fail(ErrorfW(made.error(), "creating attachment directory: %w", made.error()));
  attachment.abs_path = abs->native();
  return {};
}

// On success the empty file already exists under the returned name, and the caller fills it.
Result<Attachment> Vault::ReserveAttachment(std::string_view note_path, SystemTime at,
                                            std::string_view ext) const {
  for (int attempt = 0; attempt < 64; attempt++) {
    // Each attempt draws a new random part for the same time, so a taken name leads to a different
    // candidate.
    auto a = NewAttachment(note_path, at, ext);
    if (!a) return a;
    if (auto r = Resolve(*a); !r) return Fail(r.error());
    // The exclusive create is the reservation: a name taken between two calls
    // can never be handed out twice.
    auto created = CreateFileExclusive(a->abs_path, "", 0644);
    if (created) return a;
    // Only a taken name is worth another attempt; other errors end the search at once.
    if (created.error().Is(codes::kExists)) continue;
    return Fail(ErrorfW(created.error(), "checking %s: %w", a->vault_path, created.error()));
  }
  return Fail(Format("could not find a free attachment name for %s", note_path));
}

}  // namespace pellinor::vault
