// slidelines: small pure rules for text read off a sequence of screen captures:
// normalised lines, a folded comparison form, window chrome that stands on most
// frames, and de-duplication of a whole sequence so each line is kept the first
// time it appears while every slide keeps its first line of content.
// Depends on base only.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pellinor::slidelines {

using StringSet = std::unordered_set<std::string>;

// Lines split at line feeds, each with white-space runs (Unicode, CR included)
// made one space and trimmed; empty lines dropped.
std::vector<std::string> Lines(std::string_view text);

// Lower-cased; a-z and 0-9 kept, every other run of characters one space;
// trimmed; empty when shorter than 3 bytes.
std::string Fold(std::string_view line);

// Only digits, colons, dots and white space, or a time of day such as 9:41 or
// 12:30:05 PM.
bool ClockLike(std::string_view line);

// Folded forms of the text's lines, clock-like lines left out.
StringSet FoldedSet(std::string_view text);

// Lines on more than 70% of the non-blank texts; none when that would leave
// some text without a line.
StringSet Chrome(const std::vector<std::string>& texts);
// The same over folded forms.
StringSet FoldedChrome(const std::vector<std::string>& texts);

// One cleaned text per input, same order: chrome dropped, each line kept only
// the first time its folded form is met, except that every text keeps its
// first line that is not clock-like.
std::vector<std::string> Dedupe(const std::vector<std::string>& texts);

}  // namespace pellinor::slidelines
