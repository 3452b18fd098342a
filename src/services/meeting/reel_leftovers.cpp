// What a run cut short leaves in the staging folder and in the notes' reels,
// filed or removed when a vault opens.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/fd.h"
#include "base/log.h"
#include "reel/reel.h"
#include "services/meeting/reel_service.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool LowerHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// An attachment name as the vault reserves it: YYYY-MM-DD-HHMMSS, "-c", four
// lower-case hex digits, an extension of letters and digits.
bool AttachmentName(std::string_view name) {
  if (name.size() < 25) return false;
  std::string_view stamp = name.substr(0, 17), id = name.substr(17, 6), ext = name.substr(23);
  bool stamp_ok = Digits(stamp.substr(0, 4)) && stamp[4] == '-' && Digits(stamp.substr(5, 2)) &&
                  stamp[7] == '-' && Digits(stamp.substr(8, 2)) && stamp[10] == '-' &&
                  Digits(stamp.substr(11, 6));
  return stamp_ok && id.substr(0, 2) == "-c" && LowerHex(id.substr(2)) && ext.size() > 1 &&
         ext[0] == '.' && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

enum class Leftover { kNone, kEmptyReservation, kUnfinishedWrite };

// Only these exact forms are ever removed from a reel:
// - an empty file under a reserved picture name (a phone capture that never
//   got its photo);
// - a reserved name with ".part" appended (a photo write cut off before its
//   rename);
// - ".pn-", 12 lower-case hex digits, ".tmp" (extra photo bytes cut off before
//   they were filed).
Leftover KindOf(std::string_view name, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Leftover::kNone;
  if (AttachmentName(name) && reel::IsReelPicture(name) && st.st_size == 0)
    return Leftover::kEmptyReservation;
  if (name.ends_with(".part") && AttachmentName(name.substr(0, name.size() - 5)))
    return Leftover::kUnfinishedWrite;
  if (name.size() == 4 + 12 + 4 && name.starts_with(".pn-") && name.ends_with(".tmp") &&
      LowerHex(name.substr(4, 12)))
    return Leftover::kUnfinishedWrite;
  return Leftover::kNone;
}

SystemTime ModifiedAt(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The names in the folder open at dir, "." and ".." left out.
std::vector<std::string> NamesIn(int dir) {
  std::vector<std::string> out;
  int copy = ::dup(dir);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A note given by the session file: an existing note inside the vault.
bool ExistingNote(const vault::Vault& v, const std::string& note) {
  if (!vault::IsNotePath(note)) return false;
  auto abs = v.AbsChecked(note);
  struct stat st;
  return abs && ::stat(abs->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void ReelService::SweepLeftovers() {
  if (!vault_) return;
  auto v = vault_->Current();
  if (!v) return;
  vault::SessionRead left = guards_ ? guards_->LeftSession() : vault::SessionRead{};
  SweepStaging(*v, left);
  // A session file of a run still going (this one, opening the vault again)
  // may have a photo write under way: those last well under a minute.
  SweepReels(*v, left.live ? std::chrono::minutes(1) : std::chrono::nanoseconds(0));
}

void ReelService::SweepStaging(const vault::Vault& v, const vault::SessionRead& left) {
  // The run that wrote the staging folder may still be filing from it.
  if (left.live) return;
  if (!RecordingNote().empty()) return;
  const fs::path dir = v.Root() / vault::kStateDir / "reel-incoming";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;

  // The session file lists the note being recorded together with the notes
  // being transcribed; frames go into a note only when that leaves no doubt.
  std::vector<std::string> notes;
  for (const auto& n : left.session.recording)
    if (ExistingNote(v, n) && std::find(notes.begin(), notes.end(), n) == notes.end())
      notes.push_back(n);
  const std::string into = notes.size() == 1 ? notes.front() : std::string();

  for (const auto& name : NamesIn(fd.get())) {
    struct stat st;
    if (name.starts_with('.') || !reel::IsReelPicture(name) ||
        ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const std::string rel = std::string(vault::kStateDir) + "/reel-incoming/" + name;
    if (!into.empty() && FilePicture(into, dir / name, FormatRFC3339Nano(ModifiedAt(st)), 0, 0,
                                     int64_t(st.st_size), false, true)) {
      DiagLog("reel: filed %s into %s, left in staging by a share that did not finish", rel, into);
      continue;
    }
    if (::unlinkat(fd.get(), name.c_str(), 0) == 0)
      DiagLog("reel: removed %s, left in staging by a share that did not finish%s", rel,
              into.empty() ? " with no note to file it into" : "");
  }
}

void ReelService::SweepReels(const vault::Vault& v, std::chrono::nanoseconds min_age) {
  auto notes = v.List();
  if (!notes) return;
  const SystemTime now = clock_->Now();
  for (const auto& note : *notes) {
    // Its reservation is the spot a photo on its way is written into.
    if (guards_ && guards_->CaptureInFlight(note.path)) continue;
    auto reel = v.ReelAbs(note.path);
    if (!reel) continue;
    UniqueFd fd(::open(reel->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    const std::string reel_rel = vault::ReelPath(note.path);
    for (const auto& name : NamesIn(fd.get())) {
      struct stat st;
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Leftover kind = KindOf(name, st);
      if (kind == Leftover::kNone) continue;
      if (min_age.count() > 0 && now - ModifiedAt(st) < min_age) continue;
      if (::unlinkat(fd.get(), name.c_str(), 0) != 0) continue;
      if (kind == Leftover::kEmptyReservation)
        DiagLog(
            "reel: removed %s/%s, the empty spot of a phone capture that did not finish (its "
            "link stays in %s)",
            reel_rel, name, note.path);
      else
        DiagLog("reel: removed %s/%s, left by a photo write that did not finish", reel_rel, name);
    }
  }
}

}  // namespace pellinor::services
