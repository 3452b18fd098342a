// The rules of project folders that need no disk: which folders belong to the
// program, how a typed name becomes a folder path, how a description is cut
// for a model prompt, why a folder cannot be deleted, and whether an older
// project note holds anything its user wrote. The files themselves are read
// by the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellinor::vault {

// Some "/"-separated element is non-empty and begins with "_" or ".".
bool IsReservedFolder(std::string_view path);

// A typed project name as a folder path: each "/"-part has its words joined
// with "-" and the characters no file name may hold removed ("Untitled" when
// nothing is left); empty parts vanish. Refuses "." and "..", parts beginning
// with "_" or ".", and a name with no part at all.
Result<std::string> ProjectFolder(std::string_view name);

// A description for a model prompt: white space collapsed, and past 300 bytes
// cut at a character boundary (and at the last space when it lies past byte
// 150), followed by "…".
std::string PromptDescription(std::string_view description);
// One prompt line per folder: "- folder — description\n", or "- folder\n".
std::string ProjectContextLine(std::string_view folder, std::string_view description);

// The sentence that says why a folder cannot be deleted; names are sorted here.
std::string FolderBlocker(std::vector<std::string> names);

// A table row made only of spaces, "-", ":" and "|" (the line trimmed).
bool IsTableSeparator(std::string_view line);
// Whether an older project note's body holds text its user wrote: a summary,
// or a line that is no heading, comment, italic hint, empty line or table
// header or separator row.
bool TrackerHasContent(std::string_view body);

// Every folder above a note, outermost first ("a/b/c.md" → "a", "a/b").
std::vector<std::string> AncestorsOf(std::string_view note_path);
// Some folder element above the last one begins with "_".
bool HasUnderscoreAncestor(std::string_view path);

}  // namespace pellinor::vault
