/*
 * Compares the text lines of frames in two passes and writes the outcome to duplicate_of.
 * MarkDuplicates finds the chrome lines, computes the Facts of each frame, then compares each
 * frame with the references kept so far. Supersets runs after it, because it reads the marks of
 * the first pass to decide which frames may still be folded into a later one. Facts are matched to
 * frames by index, so both must keep their order throughout.
 */
#include "reel/duplicates.h"

#include <unordered_set>

#include "base/text.h"

namespace pellinor::reel {
namespace {

// A frame's line counts and content lines, computed once per marking.
struct Facts {
  // Counts chrome lines too and decides whether a frame takes part; content leaves them out and is
  // what gets compared.
  size_t raw = 0;
  StringSet content;
};

std::vector<Facts> FactsOf(std::span<ReelFrame* const> frames, const StringSet& chrome) {
  std::vector<Facts> facts(frames.size());
  for (size_t i = 0; i < frames.size(); i++) {
    // The entry stays in place with a count of 0, so the indexes still match those of frames.
    if (!frames[i]->analyzed) continue;
    facts[i].raw = LineSet(frames[i]->text).size();
    facts[i].content = ContentLines(frames[i]->text, chrome);
  }
  return facts;
}

bool Within(const StringSet& small, const StringSet& big) {
  for (const auto& line : small)
    if (!big.count(line)) return false;
  return true;
}

size_t Common(const StringSet& a, const StringSet& b) {
  const StringSet& small = a.size() <= b.size() ? a : b;
  const StringSet& big = a.size() <= b.size() ? b : a;
  size_t n = 0;
  for (const auto& line : small) n += big.count(line);
  return n;
}

void Supersets(std::span<ReelFrame* const> frames, const std::vector<Facts>& facts) {
  auto takes_part = [&](size_t i) {
    return frames[i]->analyzed && !frames[i]->in_note && facts[i].raw > 3;
  };
  // Frames that others point at must stay unmarked themselves, or a mark would lead to a frame
  // that is itself folded away.
  std::unordered_set<std::string> targets;
  for (const ReelFrame* f : frames)
    if (!f->duplicate_of.empty()) targets.insert(f->duplicate_of);
  for (size_t i = 0; i < frames.size(); i++) {
    ReelFrame& f = *frames[i];
    const StringSet& lines = facts[i].content;
    if (!takes_part(i) || f.keep || !f.duplicate_of.empty() || targets.count(f.vault_path) ||
        lines.size() < 4)
      continue;
    for (size_t j = i + 1; j < frames.size(); j++) {
      const ReelFrame& h = *frames[j];
      // The later frame must have strictly more lines and be unmarked; it may be starred, since
      // only the frame being folded is barred by keep. The nearest one that fits wins.
      if (!takes_part(j) || facts[j].content.size() <= lines.size() || !h.duplicate_of.empty() ||
          !Within(lines, facts[j].content))
        continue;
      f.duplicate_of = h.vault_path;
      // Keeps h from being folded when the loop reaches it: of steps with 4, 6 and 8 lines, the
      // first points at the second and the second stays.
      targets.insert(h.vault_path);
      break;
    }
  }
}

template <typename Container>
std::vector<ReelFrame*> Pointers(Container& frames) {
  // Points into the container itself, so marks land in the caller's frames; the elements of a map
  // are pairs, whose second is the frame.
  std::vector<ReelFrame*> out;
  out.reserve(frames.size());
  for (auto& f : frames) {
    if constexpr (requires { f.second; })
      out.push_back(&f.second);
    else
      out.push_back(&f);
  }
  return out;
}

}  // namespace

StringSet LineSet(std::string_view text) {
  auto lines = slidelines::Lines(text);
  return StringSet(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

StringSet ChromeLines(std::span<const ReelFrame* const> frames) {
  std::vector<std::string> texts;
  for (const ReelFrame* f : frames)
    if (f->analyzed) texts.push_back(f->text);
  return slidelines::FoldedChrome(texts);
}

StringSet ContentLines(std::string_view text, const StringSet& chrome) {
  StringSet lines = slidelines::FoldedSet(text);
  std::erase_if(lines, [&](const std::string& l) { return chrome.count(l) > 0; });
  return lines;
}

bool SameSlide(const StringSet& a, const StringSet& b) {
  if (a.empty() && b.empty()) return true;
  // Without this line, an empty set and one of 2 lines would pass the count below, with 2
  // differences.
  if (a.empty() || b.empty()) return false;
  size_t common = Common(a, b);
  size_t all = a.size() + b.size() - common;
  // Whole numbers avoid rounding at the limit: sets of 20 and 19 lines with 19 in common give 380
  // >= 380.
  if (20 * common >= 19 * all) return true;  // Jaccard index of at least 0.95
  if (a.size() > 8 || b.size() > 8) return false;
  return (a.size() - common) + (b.size() - common) < 3;
}

void MarkDuplicates(std::span<ReelFrame* const> frames) {
  std::vector<const ReelFrame*> view(frames.begin(), frames.end());
  StringSet chrome = ChromeLines(view);
  std::vector<Facts> facts = FactsOf(frames, chrome);

  // Points into frames and facts, neither of which changes size while this is in use.
  struct Kept {
    const std::string* path;
    const StringSet* lines;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < frames.size(); i++) {
    ReelFrame& f = *frames[i];
    f.duplicate_of.clear();
    const StringSet& lines = facts[i].content;
    if (!f.analyzed || f.in_note || f.keep) {
      // A star makes a frame a reference even when it is in the note. An unanalysed frame has a
      // raw count of 0 and so is left out here.
      if (f.keep && facts[i].raw > 3) kept.push_back({&f.vault_path, &lines});
      continue;
    }
    if (facts[i].raw <= 3) continue;
    for (const Kept& r : kept) {
      // A 6-line frame that adds one line to a 5-line reference would otherwise pass as the same
      // slide, with 1 difference. Skipping it keeps the fuller frame, and Supersets can then point
      // the earlier one at it.
      if (r.lines->size() < lines.size() && Within(*r.lines, lines)) continue;  // builds on it
      if (SameSlide(*r.lines, lines)) {
        f.duplicate_of = *r.path;
        break;
      }
    }
    if (f.duplicate_of.empty()) kept.push_back({&f.vault_path, &lines});
  }
  Supersets(frames, facts);
}

void MarkDuplicates(std::vector<ReelFrame>& frames) { MarkDuplicates(Pointers(frames)); }

void MarkDuplicates(std::map<std::string, ReelFrame>& frames) { MarkDuplicates(Pointers(frames)); }

// Marks already set are respected and not cleared here.
void MarkSupersets(std::span<ReelFrame* const> frames, const StringSet& chrome) {
  Supersets(frames, FactsOf(frames, chrome));
}

}  // namespace pellinor::reel
