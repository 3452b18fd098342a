/*
 * Files pictures into the reel folder of a note and keeps the reel on show in step with what lies
 * on disk. Screen frames come in through RecordReelFrame and FilePicture, further phone photos
 * through KeepLoosePhoto; both go through FileInto and PlaceInReel, then Show adds the frame to
 * the store if its note is on show, and the pipeline reads it. Store holds the frames of one note
 * at a time under its own mutex, while the folder and the sidecar files are what LoadReel rebuilds
 * it from. Deletions change the disk first and the store after, sparing pictures the note links to
 * unless a single delete is forced.
 */
#include "services/meeting/reel_service.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "reel/duplicates.h"
#include "reel/reel.h"
#include "reel/selfie.h"
#include "share/share.h"
#include "vault/links.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Cuts at the last dot only, so "a.b.heic" gives "a.b", and a name with no dot comes back whole.
std::string Stem(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Pictures the page can link without a conversion.
bool LinkableAsIs(std::string_view path) {
  std::string ext = ToLowerAscii(ExtPath(path));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

// link(2) failures that mean the file system keeps no hard links here.
bool NoHardLinks(int err) {
  // EMLINK differs from the rest: the file system has hard links, but this file has reached its
  // limit of names. A copy works there too, so it takes the same fallback.
  return err == EPERM || err == EXDEV || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK;
}

// An inode number is unique only within one device, so both fields must match before two names
// count as the same file.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The whole file from its start; the errno on failure.
std::expected<std::string, int> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  // Reading by offset leaves the descriptor's own position alone, so the result starts at byte 0
  // whatever was read through it before. Only a read of 0 bytes ends the loop; a short read just
  // moves the offset on.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf, size_t(n));
    at += n;
  }
}

// A new file name in the folder dir holding data (flushed), never over
// anything there; the errno on failure, the half-made file removed.
std::expected<void, int> CreateAt(int dir, const std::string& name, std::string_view data) {
  // O_EXCL makes an existing name fail with EEXIST, and PlaceInReel relies on that exact errno to
  // move on to its next candidate name. This return comes before the fail helper, so a file that
  // was already there is not unlinked.
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(errno);
  auto fail = [&](int err) {
    fd.reset();
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(err);
  };
  // write may take fewer bytes than asked, so the loop goes on from what is done. Empty data skips
  // the loop and still leaves a flushed, empty file.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += size_t(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.Close(); err != 0) return fail(err);
  return {};
}

// A file that is already gone counts as removed, which lets callers clean up a temporary name
// without knowing whether it was ever made or has since been renamed away.
Result<> RemoveIfThere(const fs::path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(ErrnoError("remove", p.native(), errno));
}

int64_t SizeOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// Works on the path text alone and gives "" for a path outside root. With root /v,
// /v/n.assets/x.png gives "n.assets/x.png", while /w/x.png would start with ".." and gives "".
// Callers treat "" as not in the vault.
std::string VaultRel(const fs::path& root, const fs::path& abs) {
  auto rel = abs.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return "";
  return rel.generic_string();
}

std::string NotShown(std::string_view note) {
  return Format("the reel of %s is not the one shown — open that note and try again", note);
}

}  // namespace

// linkedFrom appears only when a linked picture was held back, so its presence tells that refusal
// apart from a finished delete.
void to_json(Json& j, const FrameDeleted& d) {
  j = Json{{"deleted", d.deleted}};
  if (!d.linked_from.empty()) j["linkedFrom"] = d.linked_from;
}

void to_json(Json& j, const ReelCleared& c) {
  j = Json{{"removed", c.removed}, {"starred", c.starred}, {"linked", c.linked}};
  // atRisk is left out when empty. When it is present nothing has been removed, because
  // DeleteReelFrames returns it before touching the folder.
  if (!c.at_risk.empty()) {
    Json risk = Json::array();
    for (const auto& l : c.at_risk) risk.push_back(reel::ToJson(l));
    j["atRisk"] = risk;
  }
}

Result<OpenedPicture> OpenPicture(const fs::path& path) {
  OpenedPicture p;
  const fs::path parent = path.parent_path();
  p.name = path.filename().native();
  // The folder stays open with the picture, so later steps look the name up in this same folder
  // even if the path to it is renamed meanwhile. O_NOFOLLOW covers only the last element of the
  // parent path.
  p.dir.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!p.dir.valid()) return Fail(ErrnoError("open", parent.native(), errno));
  // O_NOFOLLOW: a name swapped for a link after any earlier check fails here.
  p.file.reset(
      ::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!p.file.valid()) return Fail(ErrnoError("open", path.native(), errno));
  // The check is made on the opened file, not on its name, and the stat result is kept as the
  // identity that PlaceInReel and RemovePictureName compare against. O_NONBLOCK in the open above
  // keeps a FIFO from blocking it; the regular file test below then turns such a file away.
  if (::fstat(p.file.get(), &p.st) != 0) return Fail(ErrnoError("stat", path.native(), errno));
  if (!S_ISREG(p.st.st_mode)) return Fail(Format("%s is not a regular file", path.native()));

  return p;
}

// Removes the name the picture was opened under, looked up in the folder held open since then. A
// name that is already gone, or that now belongs to another file, is reported as success, so
// success does not mean that something was removed.
Result<> RemovePictureName(const OpenedPicture& p) {
  struct stat now;
  if (::fstatat(p.dir.get(), p.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<>() : Fail(ErrnoError("remove", p.name, errno));
  // Another file under the name since it was opened is not ours to remove.
  if (!SameFile(now, p.st)) return {};
  if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0 && errno != ENOENT)
    return Fail(ErrnoError("remove", p.name, errno));
  return {};
}

Result<fs::path> PlaceInReel(const fs::path& dir, const OpenedPicture& source, SystemTime at,
                             std::string_view ext, const LinkFn& link) {
  auto failed = [&](const Error& cause) {
    return Fail(ErrorfW(cause, "filing a reel frame into %s: %w", dir.native(), cause));
  };
  UniqueFd to(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to.valid()) return failed(ErrnoError("open", dir.native(), errno));
  std::optional<std::string> data;  // read once, for a file system without hard links
  // Tries candidate names in turn and moves on only when one is taken. Once a link fails for want
  // of hard links, the bytes are read and the same name is tried as a copy, and later rounds copy
  // straight away. For example, name 0 is taken, name 1 fails with EPERM and is tried as a copy;
  // if that name has just been taken, name 2 is copied without another link attempt.
  for (int n = 0; n < reel::kFrameNames; n++) {
    const std::string name = reel::FrameName(at, n, ext);
    if (!data) {
      int rc;
      do {
        rc = link ? link(source.dir.get(), source.name.c_str(), to.get(), name.c_str())
                  : ::linkat(source.dir.get(), source.name.c_str(), to.get(), name.c_str(), 0);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        // linkat takes whatever holds the name now, which may no longer be the
        // file that was opened and checked.
        struct stat placed;
        // The new name is compared with the file stat'ed at opening. On a mismatch the name just
        // made is taken away again and the filing fails, so a swapped file does not stay in the
        // reel.
        if (::fstatat(to.get(), name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(placed, source.st))
          return dir / name;
        ::unlinkat(to.get(), name.c_str(), 0);
        return failed(Error(Format("%s was replaced while it was being filed", source.name)));
      }
      int err = errno;
      if (err == EEXIST) continue;
      if (!NoHardLinks(err)) return failed(ErrnoError("link", (dir / name).native(), err));
    }
    if (!data) {
      // Reads through the descriptor that was opened and checked, so the copy does not depend on
      // what the source name points to by now.
      auto read = ReadAll(source.file.get());
      if (!read) return failed(ErrnoError("read", source.name, read.error()));
      data = std::move(*read);
    }
    auto copied = CreateAt(to.get(), name, *data);
    if (copied) return dir / name;
    if (copied.error() == EEXIST) continue;
    return failed(ErrnoError("create", (dir / name).native(), copied.error()));
  }
  return Fail(Format("could not find a free name for a reel frame in %s", dir.native()));
}

Result<fs::path> PlaceInReel(const fs::path& dir, const fs::path& source, SystemTime at,
                             std::string_view ext, const LinkFn& link) {
  auto opened = OpenPicture(source);
  if (!opened)
    return Fail(
        ErrorfW(opened.error(), "filing a reel frame into %s: %w", dir.native(), opened.error()));
  return PlaceInReel(dir, *opened, at, ext, link);
}

Result<CheckedFrame> CheckReelFrame(VaultAccess& vault, std::string_view path) {
  std::string clean = CleanPath(path);
  std::string dir = DirPath(clean);
  // The shape wanted is a relative path with the picture directly in the reel folder, and that
  // folder directly in one ending in ".assets". The NUL test looks at the path as given, since a
  // NUL would cut the name short once it is passed on as a C string.
  bool shaped = !clean.empty() && clean[0] != '/' && !EscapesRoot(clean) &&
                BasePath(dir) == vault::kReelFolder &&
                EndsWith(BasePath(DirPath(dir)), ".assets") && reel::IsReelPicture(clean) &&
                path.find('\0') == std::string_view::npos;
  if (!shaped) return Fail(Format("%s is not a reel frame", path));
  auto v = vault.Current();
  if (!v) return Fail(v.error());
  auto abs = v->AbsChecked(clean);
  if (!abs) return Fail(abs.error());
  // Callers should go on with this cleaned path rather than their own argument: it is the form
  // whose shape was checked, and the store and the note's links are looked up by exact text.
  return CheckedFrame{clean, *abs};
}

// --- Store ---

std::string ReelService::Store::Showing() {
  std::lock_guard lock(mu_);
  return note_;
}

// The note and its frames change under one lock, so a reader never sees the frames of one note
// under the name of another. Frames are keyed by vault path, so a repeated path keeps the last
// one.
void ReelService::Store::ReplaceAll(const std::string& note, std::vector<reel::ReelFrame> frames) {
  std::lock_guard lock(mu_);
  note_ = note;
  frames_.clear();
  for (auto& f : frames) frames_[f.vault_path] = std::move(f);
}

void ReelService::Store::Add(reel::ReelFrame frame) {
  std::lock_guard lock(mu_);
  frames_[frame.vault_path] = std::move(frame);
}

bool ReelService::Store::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  return frames_.erase(path) > 0;
}

void ReelService::Store::Forget(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) frames_.erase(p);
}

std::optional<reel::ReelFrame> ReelService::Store::Get(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = frames_.find(path);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

std::vector<reel::ReelFrame> ReelService::Store::List() {
  std::lock_guard lock(mu_);
  std::vector<reel::ReelFrame> out;
  out.reserve(frames_.size());
  for (const auto& [_, f] : frames_) out.push_back(f);
  return out;
}

bool ReelService::Store::SetAnalysis(const std::string& path,
                                     std::vector<reel::Detection> detections, std::string text) {
  std::lock_guard lock(mu_);
  auto it = frames_.find(path);
  if (it == frames_.end()) return false;
  // Returns false if the frame has left the reel while it was being read. The selfie mark is
  // worked out before text is moved into the frame, as the moved-from string could no longer be
  // relied on. Duplicate marks are then redone over the whole reel, since a new text can change
  // how other frames compare.
  it->second.analyzed = true;
  it->second.links = std::move(detections);
  it->second.selfie = !reel::SelfieSetsMatched(text).empty();
  it->second.text = std::move(text);
  reel::MarkDuplicates(frames_);
  return true;
}

bool ReelService::Store::SetKeep(const std::string& path, bool keep) {
  std::lock_guard lock(mu_);
  auto it = frames_.find(path);
  if (it == frames_.end()) return false;
  it->second.keep = keep;
  reel::MarkDuplicates(frames_);
  return true;
}

bool ReelService::Store::SetInNote(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = frames_.find(path);
  // False also means the frame was marked already, so true stands for a real change.
  if (it == frames_.end() || it->second.in_note) return false;
  it->second.in_note = true;
  reel::MarkDuplicates(frames_);
  return true;
}

bool ReelService::Store::SetSize(const std::string& path, int64_t width, int64_t height) {
  std::lock_guard lock(mu_);
  auto it = frames_.find(path);
  // Fills in a size only where one is missing. A stored 1920 by 0 counts as missing and is
  // replaced as a pair, while a stored 1920 by 1080 stays as it is.
  if (it == frames_.end() || width <= 0 || height <= 0) return false;
  if (it->second.width > 0 && it->second.height > 0) return false;
  it->second.width = width;
  it->second.height = height;
  return true;
}

// --- Service ---

ReelService::ReelService(Deps deps)
    : vault_(std::move(deps.vault)),
      guards_(std::move(deps.guards)),
      ocr_(std::move(deps.ocr)),
      slides_(std::move(deps.slides)),
      screen_(std::move(deps.screen)),
      activity_(std::move(deps.activity)),
      on_reel_(std::move(deps.on_reel)),
      clock_(deps.clock ? std::move(deps.clock) : Clock::Real()),
      link_(std::move(deps.link)),
      convert_limit_(deps.convert_limit),
      pipeline_(
          {.ocr = ocr_, .slides = slides_, .activity = activity_, .shelf = &shelf_}) {}

ReelService::~ReelService() { Shutdown(); }

void ReelService::Shutdown() {
  // The pipeline stops before the service's own tasks are joined. Those tasks hold a bare this
  // pointer, so they must have ended before the members are destroyed; the destructor calls this
  // for that reason.
  pipeline_.Shutdown();
  tasks_.JoinAll();
}

void ReelService::Announce() {
  if (on_reel_) on_reel_();
}

std::string ReelService::OpenNote() { return guards_ ? guards_->OpenNote() : std::string(); }

std::string ReelService::Showing() { return store_.Showing(); }

void ReelService::ReindexNow(const std::string& note) {
  if (slides_) slides_->ReindexSlidesNow(note);
}

std::vector<reel::ReelFrame> ReelService::ReelFrames() { return store_.List(); }

std::vector<reel::ReelLink> ReelService::ReelLinks() { return reel::LinksOf(store_.List()); }

Result<> ReelService::ShowReelFor(std::string note) {
  // A recording note takes precedence over the one asked for: while A is being recorded, asking
  // for B still shows A. If the right reel is on show already, it is neither read again nor
  // announced.
  std::string recording = RecordingNote();
  std::string show = recording.empty() ? note : recording;
  if (store_.Showing() == show) return {};
  return LoadReel(show);
}

Result<std::set<std::string>> ReelService::NoteLinks(const std::string& note) {
  if (!vault_) return NoVaultOpen();
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  auto read = v->Read(note);
  if (!read) {
    // A note that does not exist links to nothing, so it gives an empty set. Other read failures
    // stay errors, because the delete methods must not take an unreadable note for one without
    // links.
    if (read.error().Is(codes::kNotFound)) return std::set<std::string>();
    return Fail(read.error());
  }
  return vault::LinkedPaths(read->path, read->body);
}

Result<ReelService::ReadReel> ReelService::ReadReelFrames(const std::string& note) {
  if (!vault_) return NoVaultOpen();
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  auto dir = v->ReelAbs(note);
  if (!dir) return Fail(dir.error());
  std::set<std::string> linked;
  // Failing to read the note's links does not fail the listing. The frames still appear, only
  // without in_note, which is why the delete methods read the links afresh instead of trusting
  // that mark alone.
  if (auto links = NoteLinks(note)) {
    linked = std::move(*links);
  } else {
    DiagLog("reel: could not read which pictures %s links to: %v", note, links.error());
  }
  ReadReel out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    // A note whose reel folder was never made has an empty reel, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    Error cause = ErrnoError("open", dir->native(), ec.value());
    return Fail(ErrorfW(cause, "reading the reel directory: %w", cause));
  }
  std::vector<fs::path> pictures;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    std::error_code type_ec;
    // Names starting with a dot are work files, such as the ".pn-convert-" picture ConvertInPlace
    // writes next to the original, and must not show up as frames.
    if (name.empty() || name[0] == '.' || it->is_directory(type_ec) || !reel::IsReelPicture(name))
      continue;
    pictures.push_back(it->path());
  }
  // A failed increment also ends the loop above, so ec has to be looked at here; otherwise half a
  // listing would pass for the whole reel.
  if (ec) {
    Error cause = ErrnoError("read", dir->native(), ec.value());
    return Fail(ErrorfW(cause, "reading the reel directory: %w", cause));
  }
  // Directory order is unspecified, so sorting by name gives duplicate marking and the listing the
  // same order on each read.
  std::sort(pictures.begin(), pictures.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const auto& abs : pictures) {
    reel::ReelFrame f;
    f.vault_path = VaultRel(v->Root(), abs);
    if (f.vault_path.empty()) continue;
    f.bytes = SizeOf(abs);
    if (auto at = reel::FrameCapturedAt(f.vault_path)) f.captured_at = reel::FrameTimeText(*at);
    f.in_note = linked.contains(f.vault_path);
    auto data = reel::ReadSidecarFile(reel::SidecarPathOf(abs.native()));
    if (data) {
      if (auto s = reel::ParseSidecar(*data)) {
        f.analyzed = !s->engine.empty();
        f.links = s->detected;
        f.text = s->text;
        f.selfie = !reel::SelfieSetsMatched(s->text).empty();
        f.width = s->width;
        f.height = s->height;
        f.keep = s->keep;
        // A picture copied from another one counts as in the note when the note links to that
        // other one, even though nothing links to this path itself.
        if (!s->copied_from.empty() && linked.contains(s->copied_from)) f.in_note = true;
        // Lists frames that were read and not edited by hand, with links still at revision 0.
        // LoadReel passes them to RepairReelLinks; edited sidecars stay out so that the user's
        // changes are kept.
        if (!s->engine.empty() && !s->edited && s->links_revision < 1)
          out.repair.push_back(f.vault_path);
      }
    }
    out.frames.push_back(std::move(f));
  }
  return out;
}

std::optional<reel::ReelFrame> ReelService::ReadOneFrame(const std::string& path) {
  // Reads the whole reel to find one frame, so that it gets the same link and sidecar handling as
  // a full load.
  std::string note = vault::NoteOf(path);
  if (note.empty()) return std::nullopt;
  auto read = ReadReelFrames(note);
  if (!read) return std::nullopt;
  for (auto& f : read->frames)
    if (f.vault_path == path) return std::move(f);
  return std::nullopt;
}

Result<int64_t> ReelService::ReelFrameCount(const std::string& note) {
  if (!vault_) return NoVaultOpen();
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  auto dir = v->ReelAbs(note);
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return int64_t(0);
    Error cause = ErrnoError("open", dir->native(), ec.value());
    return Fail(ErrorfW(cause, "reading the reel directory: %w", cause));
  }
  int64_t n = 0;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) && reel::IsReelPicture(it->path().filename().native())) n++;
  }
  return n;
}

// Reads first and replaces after, so a reel that cannot be read leaves the earlier one on show. An
// empty note clears the reel. Duplicates are marked before the frames are published, and repair
// starts last because its task checks that this note is the one on show.
Result<> ReelService::LoadReel(const std::string& note) {
  if (note.empty()) {
    store_.ReplaceAll("", {});
    Announce();
    return {};
  }
  auto read = ReadReelFrames(note);
  if (!read) return Fail(read.error());
  reel::MarkDuplicates(read->frames);
  store_.ReplaceAll(note, std::move(read->frames));
  Announce();
  RepairReelLinks(note, std::move(read->repair));
  return {};
}

void ReelService::RepairReelLinks(const std::string& note, std::vector<std::string> paths) {
  if (paths.empty() || !ocr_) return;
  tasks_.Start([this, note, paths = std::move(paths)] {
    bool changed = false;
    for (const auto& p : paths) {
      auto repaired = ocr_->RepairLinks(p);
      if (!repaired) {
        DiagLog("links: could not repair %s: %v", p, repaired.error());
        continue;
      }
      changed |= *repaired;
    }
    // Reloads only if this note is still on show, so a late repair does not pull the user back
    // from another reel. The reload may start a further repair; a pass that changes nothing does
    // not reload, which ends the chain.
    if (changed && store_.Showing() == note)
      if (auto loaded = LoadReel(note); !loaded)
        DiagLog("links: could not reload the reel after repairing it: %v", loaded.error());
  });
}

// --- Filing ---

Result<fs::path> ReelService::FileInto(const std::string& note, const fs::path& source,
                                       std::string_view ext, SystemTime at, bool remove_source,
                                       std::string* vault_path) {
  if (!vault_) return NoVaultOpen();
  auto dir = vault_->NoteReelDir(note);
  if (!dir) return Fail(dir.error());
  // Opened once: the checks, the link and the removal all reach this file.
  auto opened = OpenPicture(source);
  if (!opened)
    return Fail(
        ErrorfW(opened.error(), "filing a reel frame into %s: %w", dir->native(), opened.error()));
  // A file moved in has no other name: a second one means it lives elsewhere
  // as well, perhaps a file of the user's linked into the staging folder.
  if (remove_source && opened->st.st_nlink != 1) {
    // The count is from the time of opening, before the link below adds a name. A staged picture
    // goes from one name to two when filed, and back to one when its staging name is removed.
    Error cause(Format("%s has other names and is not a picture of its own", source.native()));
    return Fail(ErrorfW(cause, "filing a reel frame into %s: %w", dir->native(), cause));
  }
  auto placed = PlaceInReel(*dir, *opened, at, ext, link_);
  if (!placed) return placed;
  // The staging name goes only after the picture has its place in the reel, so a failure before
  // this point loses nothing. A failure here is just logged, since the picture is filed by then.
  if (remove_source)
    if (auto removed = RemovePictureName(*opened); !removed)
      DiagLog("reel: filed %s but could not clear the staged copy: %v", source.native(),
              removed.error());
  auto root = vault_->Root();
  std::string rel = root ? VaultRel(*root, *placed) : std::string();
  if (rel.empty()) {
    Error cause(Format("%s is outside %s", placed->native(), root ? root->native() : ""));
    return Fail(
        ErrorfW(cause, "reel frame %q is not inside the vault: %w", placed->native(), cause));
  }
  *vault_path = rel;
  return placed;
}

bool ReelService::FilePicture(const std::string& note, const fs::path& source,
                              const std::string& captured_at, int64_t width, int64_t height,
                              int64_t bytes, bool keep, bool remove_source) {
  // The current time stands in when captured_at cannot be parsed. The time matters beyond display,
  // as the frame's file name is made from it.
  SystemTime at = clock_->Now();
  if (auto parsed = ParseRFC3339(captured_at)) at = *parsed;
  std::string path;
  auto placed = FileInto(note, source, source.extension().native(), at, remove_source, &path);
  if (!placed) {
    DiagLog("reel: %v", placed.error());
    return false;
  }
  reel::ReelFrame f;
  f.vault_path = path;
  // One text form for every frame time, so ordering by text is by time.
  f.captured_at = reel::FrameTimeText(at);
  f.width = width;
  f.height = height;
  // A size of 0 or less from the caller means unknown, and the filed picture is measured instead.
  f.bytes = bytes > 0 ? bytes : SizeOf(*placed);
  f.keep = keep;
  Show(note, std::move(f));
  // Queued whether or not the note is on show, so a frame filed for another note is read as well.
  // True means the picture was filed, not that it has been read.
  pipeline_.Queue({note, path, Arrival::kScreenFrame});
  return true;
}

bool ReelService::Show(const std::string& note, reel::ReelFrame frame) {
  if (store_.Showing() != note) return false;
  store_.Add(std::move(frame));
  Announce();
  return true;
}

std::string ReelService::RecordingNote() const {
  return activity_ ? activity_->RecordingNote() : std::string();
}

void ReelService::RecordReelFrame(const std::string& note, const std::string& staged,
                                  const std::string& captured_at, int64_t width, int64_t height,
                                  int64_t bytes, bool asked) {
  // Without a note the picture stays in the staging folder, where SweepStaging can find it when a
  // vault is next opened.
  if (note.empty()) {
    DiagLog("reel: no recording note for %s — left in staging", staged);
    return;
  }
  // Only a name of the staging folder's own: every other element of the
  // helper's path would be looked up, links included.
  auto staging = vault_ ? vault_->ReelStagingDir() : Result<fs::path>(NoVaultOpen());
  if (!staging) {
    DiagLog("reel: %v", staging.error());
    return;
  }
  auto name = share::NameDirectlyIn(staging->native(), staged);
  if (!name) {
    DiagLog("reel: %v", name.error());
    return;
  }
  FilePicture(note, *staging / *name, captured_at, width, height, bytes, asked, true);
}

void ReelService::KeepLoosePhoto(const std::string& bytes, const std::string& note,
                                 const std::string& ext, SystemTime at) {
  if (bytes.empty() || note.empty() || !vault_) return;
  auto dir = vault_->NoteReelDir(note);
  if (!dir) {
    DiagLog("reel: no reel folder for %s: %v", note, dir.error());
    return;
  }
  // Written inside the reel folder itself, so the link made by FileInto stays within one file
  // system. KindOf in the sweep recognises ".pn-", 12 lower-case hex digits and ".tmp"; a change
  // to this form has to be made there too, or cut-off writes would stay behind.
  fs::path tmp = *dir / (".pn-" + RandomHex(6) + ".tmp");
  std::string path;
  Result<fs::path> placed = Fail("not written");
  if (auto written = CreateFileExclusive(tmp, bytes, 0600); !written) {
    placed = Fail(written.error());
  } else {
    // The source is not removed by FileInto, because the temporary name is cleared below on
    // success and failure alike. ext is passed separately since the file's own ".tmp" is not the
    // picture's extension.
    placed = FileInto(note, tmp, ext, at, false, &path);
  }
  (void)RemoveIfThere(tmp);
  if (!placed) {
    DiagLog("reel: could not file an extra photo: %v", placed.error());
    return;
  }
  reel::ReelFrame f;
  f.vault_path = path;
  f.captured_at = reel::FrameTimeText(at);
  f.bytes = int64_t(bytes.size());
  f.keep = true;
  Show(note, std::move(f));
  pipeline_.Read({note, path, Arrival::kLoosePhoto});
}

void ReelService::KeepDeliberate(const std::string& abs_path, const std::string& vault_path,
                                 const std::string& note, SystemTime at, int64_t width,
                                 int64_t height) {
  // The picture is already in place under its vault path, so nothing is copied or linked here;
  // only the frame is built and the picture read.
  if (vault_path.empty() || note.empty()) return;
  reel::ReelFrame f;
  f.vault_path = vault_path;
  f.captured_at = reel::FrameTimeText(at);
  f.width = width;
  f.height = height;
  f.bytes = SizeOf(abs_path);
  f.keep = true;
  if (!Show(note, std::move(f))) store_.SetKeep(vault_path, true);
  pipeline_.Read({note, vault_path, Arrival::kDeliberatePhoto});
}

// --- Frame operations ---

Result<screen::Converted> ReelService::Convert(const std::string& in, const std::string& out) {
  if (!screen_) return Fail("pn-screen helper is not available");
  // The limit covers this one conversion and starts anew with each call.
  Context ctx = Context::WithTimeout(Context::Background(), convert_limit_);
  return screen_->Convert(ctx, in, out);
}

Result<CaptureTarget> ReelService::InsertReelFrame(std::string path) {
  auto frame = store_.Get(path);
  if (!frame) return Fail("that reel frame is no longer available — it may have been deleted");
  std::string open = OpenNote();
  if (open.empty()) return Fail("no note is open");
  if (!vault_) return NoVaultOpen();
  auto checked = CheckReelFrame(*vault_, path);
  if (!checked) return Fail(checked.error());
  SystemTime at = clock_->Now();
  // The time in the frame's name is used for the link or the copy, so a picture inserted later
  // keeps the time it was taken. The clock serves only when the name holds no time.
  if (auto t = reel::FrameCapturedAt(path)) at = *t;
  // A frame of another note is copied, leaving that note's reel as it was; only a frame of the
  // open note is linked where it lies.
  if (vault::NoteOf(path) != open) return CopyFrameInto(*frame, open, at);
  std::string target = path;
  if (!LinkableAsIs(path)) {
    auto linked = NoteLinks(open);
    if (!linked) return Fail(linked.error());
    // ConvertInPlace removes the original name, which would break a link the note already has. A
    // picture that is already linked is therefore linked again as it is, in its own format.
    if (!linked->contains(path)) {
      auto converted = ConvertInPlace(path);
      if (!converted) return Fail(converted.error());
      target = *converted;
    }
  }
  auto abs = vault_->AbsOf(target);
  if (!abs) return Fail(abs.error());
  vault::NoteLink link = vault::LinkTo(open, target, at);
  store_.SetInNote(target);
  Announce();
  return CaptureTarget{abs->native(), target, link.markdown, open};
}

Result<CaptureTarget> ReelService::CopyFrameInto(const reel::ReelFrame& frame,
                                                 const std::string& note, SystemTime at) {
  // The target is a PNG whatever the source is: a .png is copied byte for byte, anything else, a
  // .jpg included, goes through Convert. Each failure after this point removes the target, so no
  // reserved or half-written picture stays behind. vault_ must be set, which InsertReelFrame
  // checks.
  auto target = vault_->PrepareCaptureFor(note, ".png", at);
  if (!target) return Fail(target.error());
  auto source = vault_->AbsOf(frame.vault_path);
  if (!source) return Fail(source.error());
  if (ToLowerAscii(ExtPath(frame.vault_path)) == ".png") {
    auto data = ReadFile(*source);
    if (!data) {
      (void)RemoveIfThere(target->abs_path);
      return Fail(ErrorfW(data.error(), "reading the reel frame: %w", data.error()));
    }
    if (auto written = WriteFileAtomic(target->abs_path, *data); !written) {
      (void)RemoveIfThere(target->abs_path);
      return Fail(written.error());
    }
  } else if (auto converted = Convert(source->native(), target->abs_path); !converted) {
    (void)RemoveIfThere(target->abs_path);
    return Fail(ErrorfW(converted.error(), "converting the reel frame: %w", converted.error()));
  }
  // What was read from the frame goes along with the copy before the reindex, so the index can
  // find it. A failure here is only logged, as the picture itself is in place.
  if (frame.analyzed && ocr_)
    if (auto copied = ocr_->CopySidecar(frame.vault_path, target->vault_path); !copied)
      DiagLog("reel: could not carry the sidecar across: %v", copied.error());
  ReindexNow(note);
  return *target;
}

Result<std::string> ReelService::ConvertInPlace(const std::string& path) {
  auto abs = vault_->AbsOf(path);
  if (!abs) return Fail(abs.error());
  fs::path dir = abs->parent_path();
  std::string stem = Stem(abs->filename().native());
  std::string name = stem + ".png";
  // The conversion goes to a hidden name first, so a failed or timed-out one never appears as a
  // frame. The name depends only on the stem, so a leftover from an earlier attempt is cleared
  // before starting. For "a.heic" it is ".pn-convert-a.png", and the final name is "a.png".
  fs::path tmp = dir / (".pn-convert-" + stem + ".png");
  (void)RemoveIfThere(tmp);
  if (auto converted = Convert(abs->native(), tmp.native()); !converted) {
    (void)RemoveIfThere(tmp);
    return Fail(ErrorfW(converted.error(), "converting the reel frame: %w", converted.error()));
  }
  std::unique_lock<std::mutex> held;
  // The sidecar lock is held from before the new name appears until the old one is gone, so
  // whoever takes the same lock does not see the change halfway.
  if (ocr_) held = ocr_->LockSidecar(*abs);
  fs::path out = dir / name;
  // A hard link fails if the final name exists, where a plain rename would replace the picture
  // there.
  int rc = link_ ? link_(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str())
                 : ::link(tmp.c_str(), out.c_str());
  if (rc != 0) {
    int err = errno;
    // Without hard links the converted file itself moves, still never over a picture.
    Result<> placed = NoHardLinks(err) ? RenameNoReplace(tmp, out)
                                       : Result<>(Fail(ErrnoError("link", out.native(), err)));
    if (!placed) {
      (void)RemoveIfThere(tmp);
      return Fail(ErrorfW(placed.error(), "placing the converted frame: %w", placed.error()));
    }
  }
  (void)RemoveIfThere(tmp);
  if (auto removed = RemoveIfThere(*abs); !removed)
    DiagLog("reel: converted %s but could not remove the original: %v", path, removed.error());
  DiagLog("reel: converted %s to %s for insertion", path, name);
  // Without ocr_ no mutex was ever attached, and unlock on such a lock throws, hence the test. The
  // lock is let go before the frame is read again and reindexed.
  if (held.owns_lock()) held.unlock();
  std::string new_path = JoinPath(DirPath(path), name);
  // The frame is swapped only if the old path was in the reel on show. Nothing is announced here;
  // InsertReelFrame does that once the new frame is also marked as in the note.
  if (store_.Remove(path))
    if (auto fresh = ReadOneFrame(new_path)) store_.Add(std::move(*fresh));
  ReindexNow(vault::NoteOf(path));
  return new_path;
}

Result<> ReelService::KeepFrame(std::string path, bool keep) {
  if (!vault_) return NoVaultOpen();
  auto checked = CheckReelFrame(*vault_, path);
  if (!checked) return Fail(checked.error());
  if (!ocr_) return Fail("pn-vision helper is not available");
  // The star is written to disk before the store changes, so a failed write leaves the reel on
  // show as it was. If the stored star already had this value, there is nothing to update or
  // announce.
  auto changed = ocr_->WriteKeep(checked->path, keep);
  if (!changed) return Fail(changed.error());
  if (!*changed) return {};
  if (store_.SetKeep(checked->path, keep)) Announce();
  return {};
}

Result<FrameDeleted> ReelService::DeleteReelFrame(std::string path, bool force) {
  if (!vault_) return NoVaultOpen();
  auto checked = CheckReelFrame(*vault_, path);
  if (!checked) return Fail(checked.error());
  std::string note = vault::NoteOf(checked->path);
  // Without force, a picture the note links to is left alone and the note is named in the answer,
  // and links that cannot be read stop the delete. With force the links are not looked at.
  if (!force) {
    auto linked = NoteLinks(note);
    if (!linked)
      return Fail(ErrorfW(linked.error(),
                          "could not check whether the note links to this picture: %w",
                          linked.error()));
    if (linked->contains(checked->path)) return FrameDeleted{false, note};
  }
  // The picture goes before its sidecar: if it cannot be removed, its text and star are still
  // there.
  if (auto removed = RemoveIfThere(checked->abs); !removed)
    return Fail(ErrorfW(removed.error(), "deleting the frame: %w", removed.error()));
  (void)RemoveIfThere(reel::SidecarPathOf(checked->abs.native()));
  ReindexNow(note);
  if (store_.Remove(checked->path)) Announce();
  return FrameDeleted{true, ""};
}

Result<int64_t> ReelService::PurgeDuplicateFrames(std::string note) {
  if (note.empty()) return Fail("no note is open");
  // The marks belong to the reel shown; another note's would be judged blind.
  if (store_.Showing() != note) return Fail(NotShown(note));
  auto linked = NoteLinks(note);
  if (!linked)
    return Fail(ErrorfW(linked.error(), "could not check which pictures the note links to: %w",
                        linked.error()));
  std::vector<std::string> gone;
  for (const auto& f : store_.List()) {
    // A duplicate goes only if it is neither starred nor in the note. The links read just now are
    // checked beside the stored in_note, which may be older than the note's latest text but also
    // covers pictures known through copied_from.
    if (f.duplicate_of.empty() || f.keep || f.in_note || linked->contains(f.vault_path)) continue;
    auto abs = vault_->AbsOf(f.vault_path);
    if (!abs) continue;
    if (auto removed = RemoveIfThere(*abs); !removed) {
      DiagLog("purging a duplicate frame: %v", removed.error());
      continue;
    }
    (void)RemoveIfThere(reel::SidecarPathOf(abs->native()));
    gone.push_back(f.vault_path);
  }
  if (!gone.empty()) {
    store_.Forget(gone);
    ReindexNow(note);
    Announce();
  }
  return int64_t(gone.size());
}

Result<std::vector<reel::ReelLink>> ReelService::LinksClearWouldLose(
    const std::string& note, const std::set<std::string>& linked) {
  auto read = ReadReelFrames(note);
  if (!read) return Fail(read.error());
  std::vector<reel::ReelFrame> survivors, doomed;
  // Splits the reel as the clearing would: starred and linked pictures survive, the rest are
  // doomed.
  for (auto& f : read->frames)
    (f.keep || linked.contains(f.vault_path) ? survivors : doomed).push_back(std::move(f));
  if (doomed.empty()) return std::vector<reel::ReelLink>();
  std::set<std::string> kept;
  for (const auto& l : reel::LinksOf(survivors)) kept.insert(l.value);
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  auto body = v->Read(note);
  if (!body) return Fail(body.error());
  std::vector<reel::ReelLink> out;
  // A link is at risk only if no surviving picture holds it and the note's text does not contain
  // it. If the doomed pictures hold A, B and C, a survivor holds A and the text has B, only C is
  // returned.
  for (auto& l : reel::LinksOf(doomed))
    if (!kept.contains(l.value) && body->body.find(l.value) == std::string::npos)
      out.push_back(std::move(l));
  return out;
}

Result<ReelCleared> ReelService::DeleteReelFrames(std::string note, bool force) {
  if (note.empty()) return Fail("no note is open");
  if (!vault_) return NoVaultOpen();
  // What the user saw before asking is the reel shown; never clear another.
  if (store_.Showing() != note) return Fail(NotShown(note));
  auto linked = NoteLinks(note);
  if (!linked)
    return Fail(ErrorfW(linked.error(), "could not check which pictures the note links to: %w",
                        linked.error()));
  // force skips only this question about links that would be lost; starred and linked pictures are
  // spared below either way.
  if (!force) {
    auto lost = LinksClearWouldLose(note, *linked);
    if (!lost) {
      DiagLog("clear: could not check which links the note already holds: %v", lost.error());
    } else if (!lost->empty()) {
      ReelCleared c;
      c.at_risk = std::move(*lost);
      return c;
    }
  }
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  auto dir = v->ReelAbs(note);
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ReelCleared{};
    Error cause = ErrnoError("open", dir->native(), ec.value());
    return Fail(ErrorfW(cause, "reading the reel directory: %w", cause));
  }
  // The names are gathered before anything is removed, because it is unspecified whether a
  // directory iterator sees changes made while it runs.
  std::vector<fs::path> pictures;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) && reel::IsReelPicture(it->path().filename().native()))
      pictures.push_back(it->path());
  }
  ReelCleared c;
  std::set<fs::path> starred;
  for (const auto& p : pictures) {
    auto data = reel::ReadSidecarFile(reel::SidecarPathOf(p.native()));
    if (!data) continue;
    // Stars are taken from the sidecars on disk rather than from the store. A picture whose
    // sidecar is absent or cannot be parsed counts as unstarred.
    if (auto s = reel::ParseSidecar(*data); s && s->keep) starred.insert(p);
  }
  c.starred = int64_t(starred.size());
  std::vector<std::string> gone;
  for (const auto& p : pictures) {
    // Stars are tested before links, so a picture that is both counts only as starred. Of 10
    // pictures with 2 starred and 1 other linked, 7 are removed if no removal fails, and the
    // counts are starred 2, linked 1, removed 7.
    if (starred.contains(p)) continue;
    std::string rel = VaultRel(v->Root(), p);
    if (linked->contains(rel)) {
      c.linked++;
      continue;
    }
    if (auto removed = RemoveIfThere(p); !removed) {
      DiagLog("reel cleanup: %v", removed.error());
      continue;
    }
    (void)RemoveIfThere(reel::SidecarPathOf(p.native()));
    gone.push_back(rel);
    c.removed++;
  }
  ::rmdir(dir->c_str());
  // The rmdir above succeeds only on an empty folder, so a reel with spared pictures keeps its
  // folder, and its result needs no check.
  if (!gone.empty()) {
    // Looked up again because another note may have come on show while the files were being
    // removed.
    if (store_.Showing() == note) store_.Forget(gone);
    ReindexNow(note);
    Announce();
  }
  return c;
}

Result<std::vector<reel::ReelLink>> ReelService::ReelLinksFor(const std::string& note) {
  // The reel on show is answered from memory, which includes frames just read; any other note is
  // read from disk and sorted by path, so its links come in a steady order.
  if (!note.empty() && store_.Showing() == note) return reel::LinksOf(store_.List());
  auto read = ReadReelFrames(note);
  if (!read) return Fail(read.error());
  std::sort(read->frames.begin(), read->frames.end(),
            [](const auto& a, const auto& b) { return a.vault_path < b.vault_path; });
  return reel::LinksOf(read->frames);
}

Result<> ReelService::AppendLinksToNote(std::string note) {
  if (note.empty()) return Fail("no note is open");
  // The text is taken from the saved file and written back, so unsaved edits in the editor would
  // be at odds with it; the user has to save first.
  if (guards_ && guards_->IsDirty(note)) return Fail("save this note first — it has unsaved edits");
  auto links = ReelLinksFor(note);
  if (!links) return Fail(links.error());
  std::string section = reel::LinksSection(*links);
  if (section.empty()) return {};
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  auto read = v->Read(note);
  if (!read) return Fail(read.error());
  while (!read->body.empty() && read->body.back() == '\n') read->body.pop_back();
  // Trailing newlines are gone by now, so the space before the section is whatever the section
  // itself starts with. A body of "text" and three newlines becomes "text" followed directly by
  // the section.
  read->body += section;
  return v->Write(*read);
}

}  // namespace pellinor::services
