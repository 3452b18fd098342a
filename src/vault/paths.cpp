/*
 * Answers questions about vault paths by string work alone: which paths may be notes, and where a
 * note's sidecar, reel, cached summary parts and project note lie. The refusals build on one
 * another, RefuseNonNote starting with RefuseStateDir, which cleans the path for InStateDir.
 * SidecarPath and NoteOf are opposite directions of one naming rule, so a change to the suffix has
 * to reach both. Apart from a regular expression compiled once, no state is kept between calls.
 */
#include "vault/paths.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "base/localtime.h"
#include "base/paths.h"
#include "base/text.h"
#include "vault/note.h"

namespace pellinor::vault {
namespace {

constexpr std::string_view kCapturePictures[] = {".jpg", ".png", ".heic", ".jpeg", ".webp"};

std::string Slashes(std::string_view p) { return ReplaceAll(p, "\\", "/"); }

std::string_view TrimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// vault/projects.h declares another ProjectFolder with the same parameter and stricter rules;
// including it here would make the calls below ambiguous.
std::string ProjectFolder(std::string_view folder) {
  return std::string(TrimSlashes(Slashes(folder)));
}

}  // namespace

bool IsNotePath(std::string_view path) { return EqualFoldAscii(ExtPath(path), ".md"); }

bool InStateDir(std::string_view clean_rel) {
  // The slash test keeps a sibling such as ".pellinor-old" from counting as inside: what follows
  // the prefix there is "-old".
  return clean_rel == kStateDir ||
         (clean_rel.starts_with(kStateDir) && clean_rel.substr(kStateDir.size()).starts_with('/'));
}

Result<> RefuseStateDir(std::string_view path) {
  if (InStateDir(CleanPath(path)))
    return Fail(Format(kOwnFolderText, kStateDir), std::string(codes::kPermission));
  return {};
}

Result<> RefuseNonNote(std::string_view path) {
  // Asked first, or the hidden-folder refusal below would answer for ".pellinor/x.md" with less
  // exact words.
  if (auto r = RefuseStateDir(path); !r) return r;
  std::string rel = CleanPath(path);
  std::vector<std::string> parts = Split(rel, "/");
  // The last element is left out, so "a/.project.md" passes although its file name begins with a
  // dot.
  for (size_t i = 0; i + 1 < parts.size(); i++)
    if (parts[i].starts_with('.') && parts[i] != "..")
      return Fail(Format(kHiddenFolderText, path), std::string(codes::kPermission));
  if (!IsNotePath(rel)) return Fail(Format(kNotMarkdownText, path), std::string(codes::kInvalid));
  return {};
}

std::string TitleOf(std::string_view path) {
  std::string base = BasePath(Slashes(path));
  return base.substr(0, base.size() - ExtPath(base).size());
}

std::string DirOf(std::string_view path) {
  std::string dir = DirPath(Slashes(path));
  if (dir == "." || dir == "/") return {};
  return dir;
}

std::string SidecarPath(std::string_view note_path) {
  std::string p = CleanPath(note_path);
  return p.substr(0, p.size() - ExtPath(p).size()) + ".assets";
}

std::string_view PictureType(std::string_view path) {
  std::string ext = ToLowerAscii(ExtPath(path));
  for (const auto& p : kPictures)
    if (p.ext == ext) return p.type;
  return {};
}

bool IsCapturePicture(std::string_view name) {
  std::string ext = ToLowerAscii(ExtPath(name));
  return std::ranges::find(kCapturePictures, ext) != std::end(kCapturePictures);
}

std::string ReelPath(std::string_view note_path) {
  return SidecarPath(note_path) + "/" + std::string(kReelFolder);
}

std::string PartCachePath(std::string_view note_path) { return PartCacheFolder(note_path); }

std::string PartCacheFolder(std::string_view folder) {
  // Cleaned below a root, so no name can climb out of the cache folder.
  return std::string(kStateDir) + "/summary-parts" + CleanPath("/" + std::string(folder));
}

std::string NoteOf(std::string_view path) {
  std::string cur(path);
  while (true) {
    // Starts from the parent, so a sidecar folder's own path yields nothing. For
    // "T/W.assets/reel/x.png" the second parent, "T/W.assets", matches, and dropping the 7 bytes
    // of ".assets" leaves "T/W".
    std::string parent = DirPath(cur);
    if (parent == "." || parent == "/" || parent == cur) return {};
    if (parent.ends_with(".assets")) return parent.substr(0, parent.size() - 7) + ".md";
    cur = std::move(parent);
  }
}

std::optional<SystemTime> AutoNamed(std::string_view name) {
  // The counter is matched outside the capture, so "2025-03-04-091500-2" hands "2025-03-04-091500"
  // to the parser. The pattern checks digits, not calendar ranges.
  static const RE2 pattern(R"(^(\d{4}-\d{2}-\d{2}-\d{6})(?:-\d+)?$)");
  std::string stamp;
  if (!RE2::FullMatch(name, pattern, &stamp)) return std::nullopt;
  return ParseLocalFileStamp(stamp);
}

std::string ProjectNotePath(std::string_view folder) {
  std::string f = ProjectFolder(folder);
  if (f.empty()) return {};
  return f + "/.project.md";
}

std::string LegacyProjectNotePath(std::string_view folder) {
  std::string f = ProjectFolder(folder);
  if (f.empty()) return {};
  return f + "/" + BasePath(f) + ".md";
}

std::string FolderName(std::string_view folder) {
  std::string f = ProjectFolder(folder);
  if (f.empty()) return {};
  return BasePath(f);
}

bool IsProject(const Note* note) {
  return note && EqualFoldAscii(TrimSpace(note->Frontmatter("pellinor")), "project");
}

}  // namespace pellinor::vault
