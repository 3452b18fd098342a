/*
 * Tells from a frame's text which marker sets stand on it. SelfieSetsMatched splits the text,
 * folds each line and drops the empty ones; MarkerOnAnyLine then looks for each marker, and a set
 * matches when enough of its markers are found. Only the text is folded here, so the phrases must
 * be written in the form slidelines::Fold gives.
 */
#include "reel/selfie.h"

#include "base/text.h"
#include "slidelines/slidelines.h"

namespace pellinor::reel {
namespace {

struct Marker {
  std::string_view phrase;  // folded
  bool prefix = false;
};

struct MarkerSet {
  std::string_view name;
  int required;
  std::vector<Marker> markers;
};

// Phrases this program's own interface shows: the main window's footer and
// reel controls, and the setup's try-it step. They follow that wording.
const std::vector<MarkerSet>& MarkerSets() {
  static const std::vector<MarkerSet> sets = {
      {"main window",
       3,
       {{"capture via phone"}, {"keyboard shortcuts"}, {"stop watching"}, {"pause slides"}}},
      {"setup trial",
       3,
       {{"try it once"},
        {"watching that window"},
        {"start writing"},
        {"pick any window with something in it", true}}},
  };
  return sets;
}

size_t Words(std::string_view s) {
  size_t n = 0;
  bool in_word = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) n++;
    in_word = !space;
  }
  return n;
}

}  // namespace

bool MarkerOnAnyLine(std::string_view marker, bool prefix,
                     const std::vector<std::string>& folded_lines) {
  // The added spaces make find match whole words, also at the ends of a line: " pause slides " is
  // not in " pause slideshow ".
  std::string padded = " " + std::string(marker) + " ";
  size_t marker_words = Words(marker);
  for (const auto& line : folded_lines) {
    if (prefix) {
      if (line.starts_with(marker)) return true;
      continue;
    }
    if ((" " + line + " ").find(padded) != std::string::npos && Words(line) <= marker_words + 3)
      return true;
  }
  return false;
}

std::vector<std::string> SelfieSetsMatched(std::string_view text) {
  std::vector<std::string> matched;
  std::vector<std::string> lines;
  for (const auto& piece : Split(text, "\n")) {
    std::string folded = slidelines::Fold(piece);
    if (!folded.empty()) lines.push_back(std::move(folded));
  }
  if (lines.empty()) return matched;
  for (const auto& set : MarkerSets()) {
    int found = 0;
    // The result adds 0 or 1, so a marker counts once however many lines hold it.
    for (const auto& m : set.markers) found += MarkerOnAnyLine(m.phrase, m.prefix, lines);
    if (found >= set.required) matched.emplace_back(set.name);
  }
  return matched;
}

}  // namespace pellinor::reel
