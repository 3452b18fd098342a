/*
 * Moves notes and renames folders while keeping their images and links attached. Links are
 * resolved to cleaned "/"-rooted vault locations, mapped from the old place to the new one, and
 * written back relative to the note that holds them. MoveNote writes the new copy, moves the
 * sidecar and only then removes the old file, so an early failure can be taken back. RenameFolder
 * renames the directory first, passes an older-style project note to MoveNote, and then goes
 * through the whole vault to repair links. Destinations are checked first for a clear message,
 * then taken with calls that do not replace, which settles a race.
 */
#include "vault/move.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/exclusive_write.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"

namespace pellinor::vault {
namespace fs = std::filesystem;
namespace {

// The empty path beside the error is what tells a failed move from one that only left the old file
// behind.
MoveResult Failed(Error e) { return {{}, std::move(e)}; }

// Whether something (a dangling link too) is at p; an error when p cannot be
// looked at for another reason than being absent.
Result<bool> Exists(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  // Only ENOENT means the place is free. Other errors, such as a folder that may not be searched,
  // are passed on, so that an unreadable place is not taken for an empty one.
  if (errno == ENOENT) return false;
  return Fail(ErrnoError("lstat", p.native(), errno));
}

// White space, then "/" trimmed at both ends; cleaned unless nothing is left.
std::string FolderArg(std::string_view s) {
  // White space goes first; otherwise the space in "/Clients/Acme/ " would hide the trailing slash
  // from the second loop.
  s = TrimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // An argument like " / " ends up empty here, which RenameFolder reports as a missing name.
  return s.empty() ? std::string() : CleanPath(s);
}

bool EndsWithMd(std::string_view p) {
  // The length test comes first because substr with a wrapped-around offset would throw for names
  // shorter than three bytes.
  return p.size() >= 3 && EqualFoldAscii(p.substr(p.size() - 3), ".md");
}

// "/"-rooted vault location a relative target of a note points to.
std::string LocationOf(std::string_view note_path, std::string_view target) {
  // A note at the root has an empty folder, so the joined path starts with two slashes until it is
  // cleaned. For "a/n.md" and "../x.png", "/a/../x.png" becomes "/x.png".
  return CleanPath("/" + DirOf(note_path) + "/" + std::string(target));
}

// Replaces each Markdown link for which retarget gives a new vault location
// ("/"-rooted) by a link from note_path to that location, written in the style of
// the old target. Every other byte stays.
template <class F>
std::string RetargetLinks(std::string_view body, std::string_view note_path, F&& retarget) {
  std::string out;
  // End of the last link that was replaced. Links that are skipped leave it alone, so their text
  // is copied unchanged together with whatever precedes the next replacement.
  size_t pos = 0;
  for (const MarkdownLink& link : FindMarkdownLinks(body)) {
    std::optional<std::string> target = ParseLinkTarget(link.target);
    // Web addresses, anchors and empty targets are not vault links and stay as written.
    if (!target) continue;
    std::optional<std::string> location = retarget(*target);
    if (!location) continue;
    out.append(body.substr(pos, link.begin - pos));
    // The "!" of an image lies before the match and has already been copied with the text in
    // front. Spaces inside the parentheses are part of the match and are not written again.
    out += "[" + link.label + "](" +
           LinkTargetLike(RelativeTarget(note_path, *location), link.target) + ")";
    pos = link.end;
  }
  out.append(body.substr(pos));
  return out;
}

// The location moved from under one "/"-rooted folder to another, or nullopt when
// it lies outside from.
std::optional<std::string> Rebase(const std::string& location, const std::string& from,
                                  const std::string& to) {
  if (location == from) return to;
  // The added slash keeps siblings out: "/Clients/Acme2/x.md" does not lie in "/Clients/Acme". The
  // remainder keeps its leading slash, so "/Clients/Acme/call.md" moves to "/Clients/Acme
  // Corp/call.md".
  if (location.starts_with(from + "/")) return to + location.substr(from.size());
  return std::nullopt;
}

// A project note's first non-blank line "# <old name>" becomes "# <new name>".
std::string RenameHeading(std::string_view body, std::string_view old_name,
                          std::string_view new_name) {
  size_t off = 0;
  while (off < body.size()) {
    size_t nl = body.find('\n', off);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    // Trimming lets an indented heading or one with a carriage return match.
    std::string_view line = TrimSpace(body.substr(off, end - off));
    if (!line.empty()) {
      // Only the first non-blank line may be the heading; a different one ends the search and
      // leaves the body as it is.
      if (line != "# " + std::string(old_name)) break;
      // Copying resumes at the line feed, so the heading loses its indentation and any carriage
      // return: "   # Acme \r\n" becomes "# Acme Corp\n".
      std::string out(body.substr(0, off));
      out += "# ";
      out += new_name;
      out += body.substr(end);
      return out;
    }
    // On a last line without a line feed this goes past the end, which the loop condition catches.
    off = end + 1;
  }
  return std::string(body);
}

// The file in folder named like the older-style project note: the exact name
// first, else one that differs only in letter case, as on a volume that ignores
// case. Empty when there is none.
std::string FindProjectNote(const fs::path& folder, const std::string& name) {
  struct stat st;
  // Something other than a regular file under the exact name ends the search; no other spelling is
  // tried.
  if (::lstat((folder / name).c_str(), &st) == 0) return S_ISREG(st.st_mode) ? name : "";
  std::vector<std::string> found;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (EqualFoldUnicode(e->d_name, name)) found.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir gives no fixed order, so sorting makes the choice repeatable when several spellings
  // exist.
  std::sort(found.begin(), found.end());
  for (const auto& f : found)
    if (::lstat((folder / f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return f;
  return {};
}

}  // namespace

// The old file stays in place until the new copy and the sidecar have both arrived, so a failure
// at any earlier step leaves the note readable where it was.
MoveResult MoveNote(const Vault& vault, std::string_view old_path, std::string_view new_path) {
  std::string target(TrimSpace(new_path));
  if (target.empty()) return Failed(Error("the new name is empty"));
  if (!EndsWithMd(target)) target += ".md";
  // Notes carry cleaned paths; an uncleaned spelling of the same place is no move.
  target = CleanPath(target);
  // Returns the path as the caller spelled it, and does so before the check for a taken target,
  // which would otherwise find the note itself.
  if (target == CleanPath(old_path)) return {std::string(old_path), std::nullopt};

  auto new_abs = vault.AbsChecked(target);
  if (!new_abs) return Failed(new_abs.error());
  auto taken = Exists(*new_abs);
  if (!taken) return Failed(ErrorfW(taken.error(), "checking %s: %w", target, taken.error()));
  if (*taken)
    return Failed(Error(Format("%s already exists", target), std::string(codes::kExists)));

  auto old_abs = vault.AbsChecked(old_path);
  if (!old_abs) return Failed(old_abs.error());
  auto note = vault.Read(old_path);
  if (!note) return Failed(note.error());
  struct stat st;
  // The mask drops the file type bits and keeps permissions, set-id and sticky bits. 0644 stands
  // in when the old file cannot be examined.
  mode_t mode = ::stat(old_abs->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;

  // The links must be re-based while note->path still holds the old place, because they are
  // resolved from there.
  note->body = RewriteNoteLinks(note->body, note->path, target);
  note->path = target;
  if (auto made = MakeDirs(new_abs->parent_path(), 0755); !made) {
    Error cause = ErrorfW(made.error(), "creating note directory: %w", made.error());
    return Failed(ErrorfW(cause, "writing %s: %w", target, cause));
  }
  // Placed without replacing, so a note that appeared since the check survives.
  if (auto placed = WriteFileNoReplace(*new_abs, note->Bytes(), mode); !placed) {
    // The same message as for the earlier check, so a caller sees no difference when another
    // writer was quicker.
    if (placed.error().Is(codes::kExists))
      return Failed(Error(Format("%s already exists", target), std::string(codes::kExists)));
    return Failed(ErrorfW(placed.error(), "writing %s: %w", target, placed.error()));
  }

  // When the sidecar cannot follow, the copy just written is removed again and the old note,
  // untouched so far, remains the only one.
  if (auto sidecar = MoveSidecar(vault, old_path, target); !sidecar) {
    ::unlink(new_abs->c_str());
    return Failed(sidecar.error());
  }
  // The sidecar has already moved, so a failure here is not rolled back. Path and error are
  // returned together, telling the caller to continue with the new note.
  if (::unlink(old_abs->c_str()) != 0) {
    Error cause = ErrnoError("remove", old_abs->native(), errno);
    return {target, ErrorfW(cause, "%s was written but %s could not be removed: %w", target,
                            old_path, cause)};
  }
  MovePartCache(vault, old_path, target);
  return {target, std::nullopt};
}

Result<> MoveSidecar(const Vault& vault, std::string_view old_note, std::string_view new_note) {
  auto old_abs = vault.AbsChecked(SidecarPath(old_note));
  if (!old_abs) return Fail(old_abs.error());
  auto has_old = Exists(*old_abs);
  if (!has_old)
    return Fail(
        ErrorfW(has_old.error(), "checking the images beside %s: %w", old_note, has_old.error()));
  // Success comes before the new side is looked at, so a note without images may move to a name
  // that already has a sidecar folder.
  if (!*has_old) return {};

  auto new_abs = vault.AbsChecked(SidecarPath(new_note));
  if (!new_abs) return Fail(new_abs.error());
  auto taken = Exists(*new_abs);
  if (!taken)
    return Fail(
        ErrorfW(taken.error(), "checking the images beside %s: %w", new_note, taken.error()));
  // Built once because the place can be found taken either by the check or by the rename itself.
  Error occupied(Format("%s already has images beside it", TitleOf(new_note)),
                 std::string(codes::kExists));
  if (*taken) return Fail(occupied);

  // MoveNote has already made this folder, but a direct caller may name a place that does not
  // exist yet.
  fs::path parent = new_abs->parent_path();
  if (auto made = MakeDirs(parent, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating %s: %w", parent.native(), made.error()));
  if (auto moved = RenameNoReplace(*old_abs, *new_abs); !moved) {
    if (moved.error().Is(codes::kExists)) return Fail(occupied);
    return Fail(ErrorfW(moved.error(), "moving the images beside %s: %w", TitleOf(old_note),
                        moved.error()));
  }
  return {};
}

std::string RewriteNoteLinks(std::string_view body, std::string_view old_note,
                             std::string_view new_note) {
  std::string old_dir = CleanPath("/" + DirOf(old_note));
  std::string new_dir = CleanPath("/" + DirOf(new_note));
  std::string old_sidecar = CleanPath("/" + SidecarPath(old_note));
  std::string new_sidecar = CleanPath("/" + SidecarPath(new_note));
  // With nothing to re-base, the body comes back byte for byte. Past this point each relative link
  // is rewritten, even one whose meaning is unchanged: "x.md" becomes "./x.md".
  if (old_dir == new_dir && old_sidecar == new_sidecar) return std::string(body);
  return RetargetLinks(body, new_note, [&](const std::string& target) {
    std::string location = LocationOf(old_note, target);
    // Locations outside the sidecar stay where they are and only the way to them changes. Moving
    // "Plan.md" to "Archive/Plan.md" keeps "/Other.md", which is then written as "../Other.md".
    return std::optional(Rebase(location, old_sidecar, new_sidecar).value_or(location));
  });
}

std::string RewriteWikilinks(std::string_view body, std::string_view old_title,
                             std::string_view new_title) {
  // Group 1 is the title up to "|" or "#"; group 2 is the rest including that sign, or empty.
  // Brackets and line ends are excluded from both.
  static const RE2 wikilink(R"(\[\[([^\[\]\n|#]+)((?:[|#][^\[\]\n]*)?)\]\])");
  std::string old_key = ToLowerUnicode(TrimSpace(old_title));
  // Titles are compared without letter case, so links still match after a change of case alone and
  // need no rewriting.
  if (old_key.empty() || ToLowerUnicode(TrimSpace(new_title)) == old_key) return std::string(body);

  std::string out;
  re2::StringPiece text(body.data(), body.size());
  re2::StringPiece m[3];
  // pos is where the next search starts, copied is how far the body has been written out. They
  // part when a link to another title is passed over.
  size_t pos = 0, copied = 0;
  while (pos < body.size() && wikilink.Match(text, pos, body.size(), RE2::UNANCHORED, m, 3)) {
    // The match points into body itself, so subtracting the pointers gives its byte offset.
    size_t begin = size_t(m[0].data() - body.data());
    size_t end = begin + m[0].size();
    pos = end;
    if (ToLowerUnicode(TrimSpace(std::string_view(m[1].data(), m[1].size()))) != old_key) continue;
    out.append(body.substr(copied, begin - copied));
    out += "[[";
    out += new_title;
    out.append(m[2].data(), m[2].size());
    out += "]]";
    copied = end;
  }
  out.append(body.substr(copied));
  return out;
}

FolderRenameResult RenameFolder(const Vault& vault, std::string_view folder,
                                std::string_view new_folder) {
  FolderRenameResult result;
  auto fail = [&](Error e) {
    result.error = std::move(e);
    return result;
  };
  std::string from = FolderArg(folder), to = FolderArg(new_folder);
  if (from.empty() || to.empty()) return fail(Error("a folder name is required"));
  // Keeping the parent the same keeps the depth of the notes inside, and the link repair below
  // relies on that.
  if (DirOf(from) != DirOf(to))
    return fail(Errorf(
        "a folder can be renamed but not moved: %s and %s are in different places. Moving one "
        "changes how deep its notes sit, which breaks every image link inside them",
        from, to));
  // Compared after trimming, so "Clients/" to "Clients" is no rename and gives an empty result
  // without looking at the disk.
  if (from == to) return result;

  auto from_abs = vault.AbsChecked(from);
  if (!from_abs) return fail(from_abs.error());
  struct stat st;
  if (::stat(from_abs->c_str(), &st) != 0) {
    Error cause = ErrnoError("stat", from_abs->native(), errno);
    return fail(ErrorfW(cause, "%s: %w", from, cause));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Errorf("%s is not a folder", from));

  auto to_abs = vault.AbsChecked(to);
  if (!to_abs) return fail(to_abs.error());
  Error taken_error(Format("%s already exists", to), std::string(codes::kExists));
  auto taken = Exists(*to_abs);
  if (!taken) return fail(ErrorfW(taken.error(), "checking %s: %w", to, taken.error()));
  if (*taken) return fail(taken_error);
  // Once this succeeds the rename is kept; later failures are reported without putting the folder
  // back.
  if (auto renamed = RenameNoReplace(*from_abs, *to_abs); !renamed) {
    if (renamed.error().Is(codes::kExists)) return fail(taken_error);
    return fail(ErrorfW(renamed.error(), "renaming %s: %w", from, renamed.error()));
  }
  // Has to come before the project note moves: MoveNote looks for that note's parts under the
  // folder's new name.
  MovePartCacheFolder(vault, from, to);

  const std::string old_name = BasePath(from), new_name = BasePath(to);
  const std::string old_root = "/" + from, new_root = "/" + to;

  // The older-style project note takes the folder's new name; links to it follow.
  std::optional<std::string> project_was, project_now;
  if (std::string found = FindProjectNote(*to_abs, old_name + ".md"); !found.empty()) {
    MoveResult moved = MoveNote(vault, to + "/" + found, to + "/" + new_name + ".md");
    // When the project note could not be moved, both locations stay unset and links continue to
    // name the old file, which is still there.
    if (!moved.error) {
      project_was = new_root + "/" + found;
      project_now = "/" + moved.path;
      if (auto note = vault.Read(moved.path)) {
        std::string body = RenameHeading(note->body, old_name, new_name);
        if (body != note->body) {
          // If the write fails the former body is put back, so the result reports what the file
          // holds rather than what was intended.
          std::string before = std::exchange(note->body, body);
          if (!vault.Write(*note)) note->body = before;
        }
        // Recorded even when the heading did not change, because MoveNote may have rewritten the
        // note's own links.
        result.rewritten[moved.path] = note->body;
      }
    }
  }

  // Listed after the renames, so the paths are the new ones.
  auto notes = vault.List();
  if (!notes) return fail(notes.error());
  for (const NoteInfo& info : *notes) {
    auto note = vault.Read(info.path);
    if (!note) continue;
    bool inside = note->path.starts_with(to + "/");
    std::string body = RetargetLinks(note->body, note->path, [&](const std::string& target) {
      std::string location = LocationOf(note->path, target);
      // Inside the folder relative links keep working: it kept its depth.
      std::optional<std::string> moved =
          inside ? std::optional(location) : Rebase(location, old_root, new_root);
      // Both cases meet here. Inside, "./Acme.md" resolves directly to the project note's place
      // after the folder rename; outside, "/Clients/Acme/Acme.md" has just been rebased to it.
      // Either way the link continues to the note's new name.
      if (moved && project_was && *moved == *project_was) return project_now;
      return inside ? std::nullopt : moved;
    });
    // Wikilinks go by title, not by place, so they are handled alike inside and outside the
    // folder.
    body = RewriteWikilinks(body, old_name, new_name);
    // Notes without a change are not written.
    if (body == note->body) continue;
    note->body = body;
    if (auto written = vault.Write(*note); !written) {
      // Keeps the first failure and goes on, so one read-only folder does not stop the repair
      // elsewhere.
      if (!result.error) result.error = written.error();
      continue;
    }
    result.rewritten[note->path] = note->body;
  }
  return result;
}

// Works on the text alone and has to agree with what RenameFolder does on disk.
std::string MovedPath(std::string_view old_folder, std::string_view new_folder,
                      std::string_view path) {
  std::string from = FolderArg(old_folder), to = FolderArg(new_folder);
  if (!path.starts_with(from + "/")) return std::string(path);
  std::string_view rest = path.substr(from.size() + 1);
  // The remainder must be the bare file name, so "Sub/Acme.md" keeps its name. Letter case is
  // ignored as in FindProjectNote: "acme.MD" also becomes "Acme Corp.md".
  if (EqualFoldUnicode(rest, BasePath(from) + ".md")) return to + "/" + BasePath(to) + ".md";
  return to + "/" + std::string(rest);
}

}  // namespace pellinor::vault
