/*
 * Turns a picture's arrival kind into a set of rules and lets one routine handle each kind by
 * them. Read runs the recognition, then records or logs a failure, updates the reel entry,
 * announces, and hands the note to the slide index, in that order. Queue wraps the same Read in a
 * job on the serial queue and adds the flush, which a direct call to Read leaves to the throttle.
 */
#include "services/meeting/capture_pipeline.h"

#include <string_view>

#include "base/log.h"
#include "vault/paths.h"

namespace pellinor::services {

namespace {

// Where the reel's entry for a picture takes the reading from.
enum class Entry { kNone, kAnswer, kSidecar };

// What differs between the ways a picture arrives.
struct Rules {
  std::string_view failed;            // the log line of a failed reading
  bool record_failure = false;        // the failure goes into the sidecar
  bool failure_counts_read = false;   // the reel shows the picture as read anyway
  bool quiet_without_helper = false;  // no vision helper: no reading, no log line
  Entry entry = Entry::kNone;
};

Rules RulesOf(Arrival a) {
  constexpr std::string_view kReelFailed = "reel: analysis failed for %s: %v";
  constexpr std::string_view kOcrFailed = "ocr: could not analyse %s: %v";
  switch (a) {
    case Arrival::kScreenFrame:
      return {.failed = kReelFailed,
              .record_failure = true,
              .failure_counts_read = true,
              .entry = Entry::kAnswer};
    case Arrival::kLoosePhoto:
      return {.failed = kReelFailed, .record_failure = true, .entry = Entry::kAnswer};
    case Arrival::kDeliberatePhoto:
      return {.failed = kOcrFailed, .quiet_without_helper = true, .entry = Entry::kSidecar};
    case Arrival::kUnshownPhoto:
      return {.failed = kOcrFailed, .quiet_without_helper = true};
  }
  // Reached only by a value outside the enumerators: the failure is logged, nothing is recorded
  // and no reel entry is touched.
  return {.failed = kOcrFailed};
}

}  // namespace

CapturePipeline::CapturePipeline(Deps deps)
    : ocr_(std::move(deps.ocr)),
      slides_(std::move(deps.slides)),
      activity_(std::move(deps.activity)),
      shelf_(deps.shelf) {}

CapturePipeline::~CapturePipeline() { Shutdown(); }

void CapturePipeline::Shutdown() { queue_.Close(); }

bool CapturePipeline::Read(const Landed& p) {
  if (!ocr_ || p.path.empty()) return false;
  const Rules r = RulesOf(p.arrival);
  // Null also when the rules want no entry, so the tests of shelf below cover both cases.
  ReelShelf* const shelf = r.entry == Entry::kNone ? nullptr : shelf_;
  bool changed = false, read = false;
  if (!r.quiet_without_helper || ocr_->HasHelper()) {
    auto got = ocr_->Recognize(p.path);
    if (!got) {
      DiagLog(r.failed, p.path, got.error());
      if (r.record_failure) ocr_->RecordAnalysisFailure(p.path, got.error());
      if (r.failure_counts_read && shelf) changed |= shelf->SetAnalysis(p.path, {}, "");
    } else {
      read = true;
      if (r.entry == Entry::kAnswer && shelf)
        changed |= shelf->SetAnalysis(p.path, std::move(got->detected), std::move(got->text));
    }
  }
  // Stands outside the helper branch: a sidecar written earlier still fills the entry when this
  // reading failed or was skipped.
  if (r.entry == Entry::kSidecar && shelf) changed |= ShowSidecar(p.path);
  if (changed) shelf->Announce();
  const std::string note = p.note.empty() ? vault::NoteOf(p.path) : p.note;
  // A failed reading ends here even for a screen frame whose empty analysis was just put on the
  // shelf.
  if (!read || !slides_ || note.empty()) return false;
  slides_->ReindexSlides(note);
  return true;
}

bool CapturePipeline::ShowSidecar(const std::string& path) {
  auto s = ocr_->ReadSidecar(path);
  // The outer test is for a failed read, the inner one for a picture without a sidecar.
  if (!s || !*s) return false;
  bool changed = shelf_->SetAnalysis(path, (*s)->detected, (*s)->text);
  // With |= the size is set even when the analysis already changed the entry; || would skip it.
  changed |= shelf_->SetSize(path, (*s)->width, (*s)->height);
  return changed;
}

void CapturePipeline::Queue(Landed picture) {
  if (!ocr_) return;
  queue_.Push([this, p = std::move(picture)] {
    if (!Read(p)) return;
    const std::string note = p.note.empty() ? vault::NoteOf(p.path) : p.note;
    // The recording note is asked for when the job runs, not when it was queued, so a share that
    // ended in between leads to a flush.
    if (!activity_ || activity_->RecordingNote() != note) slides_->FlushSlideIndex(note);
  });
}

}  // namespace pellinor::services
