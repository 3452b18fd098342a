// Path rules every part of the program shares instead of repeating them:
// titles, folders, sidecar folders, automatic note names and project notes.
// All pure text; nothing here touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pellinor::vault {

struct Note;

// The program's own folder at the vault root.
inline constexpr std::string_view kStateDir = ".pellinor";
// The search index's file inside it.
inline constexpr std::string_view kIndexFileName = "index.sqlite";

// Refusals of a path named from outside the program (the page, the agent
// server) that is no note of the user's; the page and the agent server answer
// with the same words.
inline constexpr std::string_view kOwnFolderText =
    "%s is Pellinor's own directory and is not writable: it holds derived state, not notes";
inline constexpr std::string_view kNotMarkdownText = "a note path must end in .md: %s";
inline constexpr std::string_view kHiddenFolderText =
    "%s is in a hidden folder, which Pellinor never lists or watches: it cannot hold notes";

// Ends in ".md" in any letter case.
bool IsNotePath(std::string_view path);
// A cleaned vault path that is the program's own folder or lies inside it.
bool InStateDir(std::string_view clean_rel);
// Refuses a path in the program's own folder (code "permission"), naming that
// folder.
Result<> RefuseStateDir(std::string_view path);
// What the page may treat as a note: a ".md" file outside the program's own
// folder and outside every hidden folder (a folder element beginning with
// "."), which walks never enter. Lexical only; resolve the path as well.
Result<> RefuseNonNote(std::string_view path);

// Last element without its extension ("a/b.c.md" → "b.c"); accepts "\".
std::string TitleOf(std::string_view path);
// Folder part, empty at the root ("a/b.md" → "a"); accepts "\".
std::string DirOf(std::string_view path);
// "a/b.md" → "a/b.assets"; a path without extension just gains ".assets".
std::string SidecarPath(std::string_view note_path);
// The folder of a note's sidecar folder that holds its reel.
inline constexpr std::string_view kReelFolder = "reel";
// SidecarPath + "/" + kReelFolder.
std::string ReelPath(std::string_view note_path);
// The folder of a note's finished summary parts in the program's own folder:
// ".pellinor/summary-parts/" and the cleaned note path. It follows the note
// when the note moves and goes when the note is deleted.
std::string PartCachePath(std::string_view note_path);
// Where the part folders of the notes under a vault folder lie.
std::string PartCacheFolder(std::string_view folder);
// The note a file inside a sidecar folder belongs to ("T/W.assets/reel/x.png" →
// "T/W.md"); empty when no parent folder ends in ".assets".
std::string NoteOf(std::string_view path);

// The vault's pictures: what the page may show through the vault-file route,
// what a capture path may name and what a note's sidecar folder counts as its
// frames and attachments, each with its content type. The order is the one in
// which a sidecar's picture is looked for.
struct PictureExt {
  std::string_view ext;
  std::string_view type;
};
inline constexpr PictureExt kPictures[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
    {".heic", "image/heic"}, {".heif", "image/heif"}, {".gif", "image/gif"},
    {".webp", "image/webp"}, {".bmp", "image/bmp"},   {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
};
// The content type of the path's extension (compared in lower case), empty for
// any other extension.
std::string_view PictureType(std::string_view path);
// The narrower set the agent server lists and counts as a note's captures
// (".jpg", ".png", ".heic", ".jpeg", ".webp" in any letter case), the formats
// captures arrive in. Kept apart from the vault's set because the agent
// server's answers say exactly which pictures a note has.
bool IsCapturePicture(std::string_view name);

// Whether a note name (without extension) is an automatic time-stamp name
// (2025-03-04-091500, optionally "-N"), and the local time it encodes.
std::optional<SystemTime> AutoNamed(std::string_view name);

// Project notes of a folder ("\" turned into "/", "/" trimmed at both ends; an
// empty folder gives an empty answer).
std::string ProjectNotePath(std::string_view folder);        // "<folder>/.project.md"
std::string LegacyProjectNotePath(std::string_view folder);  // "<folder>/<last>.md"
std::string FolderName(std::string_view folder);             // last element
// The note exists and its front-matter key "pellinor" reads "project" (any case).
bool IsProject(const Note* note);

}  // namespace pellinor::vault
