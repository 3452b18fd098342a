// Long meetings: the windows, which window owns a time, and the part and final
// prompts.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/format.h"
#include "base/parallel.h"
#include "base/text.h"
#include "summary/summary.h"
#include "summary/texts.h"

namespace pellinor::summary {

using std::chrono::nanoseconds;

// Turns the recorded spans of a long meeting into time windows, writes one prompt per window that
// has material, and then one prompt that merges the notes written from them. PlanParts makes the
// windows, and RenderParts asks PartOf which of them owns each time, so a time belongs to exactly
// one part. RenderFinal pairs parts and notes by index, so both must keep the order RenderParts
// returned.
double Material::RecordedSeconds() const {
  double total = 0;
  for (const auto& s : shares) total += std::chrono::duration<double>(s.end - s.start).count();
  return total;
}

std::vector<PartWindow> PlanParts(const std::vector<ShareSpan>& spans, int64_t above_minutes,
                                  int64_t part_minutes, double seconds) {
  // An empty result means no split. The negated comparison also turns away a NaN length.
  if (spans.empty() || !(seconds > double(above_minutes) * 60) || part_minutes <= 0) return {};
  std::vector<ShareSpan> sorted = spans;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ShareSpan& a, const ShareSpan& b) { return a.start < b.start; });
  std::vector<PartWindow> out;
  for (const auto& s : sorted) {
    nanoseconds d = std::chrono::duration_cast<nanoseconds>(s.end - s.start);
    // A span without length gets no window; PartOf gives its times to the nearest one.
    if (d.count() <= 0) continue;
    double minutes = double(d.count()) / 60e9;
    // Rounding up keeps slices within part_minutes: 95 minutes at 30 gives 4 slices of 23.75
    // minutes, not 3 longer ones.
    auto n = int64_t(std::ceil(minutes / double(part_minutes)));
    n = std::max<int64_t>(n, 1);
    nanoseconds slice(d.count() / n);
    for (int64_t k = 0; k < n; k++) {
      SystemTime from = s.start + std::chrono::duration_cast<SystemTime::duration>(slice * k);
      // The division above drops leftover nanoseconds, so the last window takes the span's own
      // end.
      SystemTime to =
          k == n - 1 ? s.end
                     : s.start + std::chrono::duration_cast<SystemTime::duration>(slice * (k + 1));
      out.push_back({from, to});
    }
  }
  if (out.size() < 2) return {};
  return out;
}

size_t PartOf(const std::vector<PartWindow>& windows, SystemTime t) {
  if (IsZeroTime(t)) return 0;
  // Ends are exclusive, so a time on a shared border goes to the later window; where spans
  // overlap, the first match wins.
  for (size_t i = 0; i < windows.size(); i++)
    if (windows[i].from <= t && t < windows[i].to) return i;
  size_t best = 0;
  SystemTime::duration best_d = SystemTime::duration::max();
  for (size_t i = 0; i < windows.size(); i++) {
    // No window holds t here, so it lies before from or at or past to. With windows 10:00-10:30
    // and 11:00-11:30, 10:40 is 10 minutes from the first and 20 from the second; a tie keeps the
    // earlier.
    SystemTime::duration d = windows[i].from > t ? windows[i].from - t : t - windows[i].to;
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

std::string PartLabel(const PartWindow& w) {
  return FormatLocal(w.from, "%H:%M") + " to " + FormatLocal(w.to, "%H:%M");
}

std::vector<SummaryPart> Material::RenderParts(const std::vector<PartWindow>& windows) const {
  struct Kept {
    size_t window;
    std::string text;
  };
  // Each window's material is gathered on a thread of its own.
  struct Gathered {
    std::string text, notes;
  };
  std::vector<Gathered> gathered(windows.size());
  // Each call writes only its own slot of gathered, so no lock is needed.
  parallel::ForEachIndex(windows.size(), parallel::Threads(), [&](size_t i) {
    TimeFilter mine = [&windows, i](SystemTime t) { return PartOf(windows, t) == i; };
    std::string text = SpeechSection(mine) + SlideSection(mine);
    if (TrimSpace(text).empty()) return;
    gathered[i] = {std::move(text), MaterialNotes(mine, false)};
  });
  std::vector<Kept> kept;
  // Parts are numbered after empty windows drop out, so the count has no gaps; window still finds
  // the notes and times.
  for (size_t i = 0; i < windows.size(); i++)
    if (!gathered[i].text.empty()) kept.push_back({i, std::move(gathered[i].text)});
  std::vector<SummaryPart> out;
  for (size_t k = 0; k < kept.size(); k++) {
    size_t i = kept[k].window;
    std::string label = PartLabel(windows[i]);
    std::string prompt = Format(kPartOpening, k + 1, kept.size(), "from " + label);
    prompt += kPartInstruction;
    prompt += "\n\n";
    prompt += gathered[i].notes;
    prompt += "\n\n---\n\n";
    prompt += kept[k].text;
    out.push_back({std::move(label), std::move(prompt)});
  }
  return out;
}

std::string Material::FinalNotes() const {
  std::string out;
  if (!project.empty())
    out += "About the material below:\n- " + project + std::string(kProjectContext) + "\n\n";
  out += kClosing;
  return out;
}

std::string Material::RenderFinal(const std::vector<SummaryPart>& parts,
                                  const std::vector<std::string>& notes) const {
  std::string out = instruction + "\n\n";
  out += kMergeInstruction;
  out += "\n\n";
  out += FinalNotes();
  out += "\n\n---\n\n";
  out += note;
  out += "# Notes written from each part of the meeting\n\n";
  out += kPartNotesPreface;
  out += "\n\n";
  for (size_t k = 0; k < parts.size(); k++) {
    out += Format("## Part %d of %d, %s\n\n", k + 1, parts.size(), parts[k].label);
    // A part without a note keeps its heading with nothing under it.
    if (k < notes.size()) out += TrimSpace(notes[k]);
    out += "\n\n";
  }
  return out;
}

}  // namespace pellinor::summary
