// Which frames of a reel repeat an earlier slide or are a build-up step of a
// later one, judged by OCR text alone. Frames are taken in vault-path order
// (names start with the capture time); only duplicate_of is changed.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reel/frame.h"
#include "slidelines/slidelines.h"

namespace pellinor::reel {

using slidelines::StringSet;

// Distinct normalised lines of a text; its size is the frame's line count.
StringSet LineSet(std::string_view text);
// Folded lines on more than 70% of the analysed frames with non-blank text;
// none when that would leave one of them empty.
StringSet ChromeLines(std::span<const ReelFrame* const> frames);
// A text's folded lines (clock-like ones left out) minus the chrome lines.
StringSet ContentLines(std::string_view text, const StringSet& chrome);

// Both empty, a Jaccard index of at least 0.95, or (at most 8 lines each)
// fewer than 3 lines in one set and not the other.
bool SameSlide(const StringSet& a, const StringSet& b);

// Clears and recomputes every frame's duplicate_of, then runs the build-up
// pass. Frames not analysed, in the note or starred are never duplicates;
// frames of 3 lines or fewer take no part.
void MarkDuplicates(std::span<ReelFrame* const> frames);
void MarkDuplicates(std::vector<ReelFrame>& frames);
void MarkDuplicates(std::map<std::string, ReelFrame>& frames);

// The build-up pass alone: a frame whose content lines a later, longer frame
// all contains points at that frame, unless some frame already points at it.
void MarkSupersets(std::span<ReelFrame* const> frames, const StringSet& chrome);

}  // namespace pellinor::reel
