// Naming and filing a summarised note: the prompt that asks the model for a
// short meeting name and fitting project folders, and the rules that turn its
// answer (or a heading the user typed) into a proposed note name and into
// folders of the project list. Pure rules; the caller reads the vault.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellinor::summary {

// The note's first heading of level 1 to 3 outside its AI block, without
// "*", "`" and "_"; empty when there is none.
std::string NoteHeading(std::string_view body);
// NoteHeading without a trailing date, as a slug; empty when nothing is left,
// when only a generic word ("notes", "meeting", "sync", ...) is left, or when
// CleanSlug refuses it.
std::string HeadingSlug(std::string_view body);

// The answer's first non-empty "name:" line (markup removed, any case) and
// every other line unchanged.
struct NameLine {
  std::string name;
  std::string rest;
};
NameLine SplitNameLine(std::string_view answer);

// A name as a model writes it, stripped of quotes, markup, a "label:" prefix
// and closing punctuation.
std::string CleanName(std::string_view text);
// A lower-case hyphenated slug of at most six parts and 60 bytes with an ASCII
// letter, without a leading date; empty when the text gives none ("none",
// seven words, too long).
std::string CleanSlug(std::string_view text);

// Whether a vault path is taken (or cannot be used).
using PathTaken = std::function<bool(const std::string& path)>;
// For a note still named by time stamp: its date and the slug of name, with
// "-2" to "-5" when that is taken; empty when the note has a real name, the
// slug is empty, a candidate is the note's own name or all five are taken.
std::string NoteNameFor(std::string_view note_path, std::string_view name, const PathTaken& taken);

// Lines trimmed of bullets and a leading "1." or "2)", blank ones dropped.
std::vector<std::string> MeaningfulLines(std::string_view text);
// The folder name of a suggestion line, before a dash that starts its
// description.
std::string SplitSuggestion(std::string_view line);

// A folder of the project list.
struct FolderChoice {
  std::string folder;
  std::string name;
};
// Up to three folders of the list that the answer's lines name (by folder or
// name, any case), in the answer's order; a line "none" ends the reading.
// Nothing outside the list is ever returned.
std::vector<FolderChoice> ReadSuggestions(std::string_view lines,
                                          const std::vector<FolderChoice>& projects);

// Lines that stayed on (almost) every slide, such as the meeting window's
// title bar: at most 12, sorted.
std::vector<std::string> WindowChrome(const std::vector<std::string>& slide_texts);

// The naming prompt. projects is the project list's prompt text (may be
// blank); chrome and heading may be empty.
std::string ClassifyPrompt(std::string_view title, std::string_view summary,
                           std::string_view projects, const std::vector<std::string>& chrome,
                           std::string_view heading);

}  // namespace pellinor::summary
