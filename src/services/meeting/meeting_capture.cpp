/*
 * Passes what a share produces on to the reel, transcription and the slide index, and answers
 * questions about a note from the same services. Each may be null, so the methods check before
 * calling. Trouble with the staged session or the links is only logged, while the two counts
 * return an error, so a failed read is not taken for zero.
 */
#include "services/meeting/meeting_capture.h"

#include "base/log.h"
#include "reel/slide_links.h"

namespace pellinor::services {

MeetingCapture::MeetingCapture(std::shared_ptr<ReelService> reel,
                               std::shared_ptr<TranscriptService> transcripts,
                               std::shared_ptr<SlideIndex> slides)
    : reel_(std::move(reel)), transcripts_(std::move(transcripts)), slides_(std::move(slides)) {}

void MeetingCapture::Landed(const FrameLanded& f) {
  if (reel_)
    reel_->RecordReelFrame(f.note, f.path, f.captured_at, f.width, f.height, f.bytes, f.asked);
}

void MeetingCapture::SoundOn(const SoundStarted& sound) {
  if (!transcripts_) return;
  // A failed write does not stop the live windows from starting.
  if (auto written = transcripts_->WriteStagedSession(sound.stamp, sound.note); !written)
    DiagLog("share: could not write the staged session %s: %v", sound.stamp, written.error());
  transcripts_->StartLiveWindows(sound.dir, sound.stamp);
}

void MeetingCapture::SessionOver() {
  if (transcripts_) transcripts_->StopLiveWindows();
}

void MeetingCapture::Ended(ShareEnded ended) {
  // Flushed before the check on done, so held-back slide text is indexed even when nothing will be
  // transcribed.
  if (slides_) slides_->FlushSlideIndex(ended.note);
  if (!ended.done) return;
  // Whoever ends up with done must run it, or the note stays marked as being transcribed; without
  // a transcript service that falls to this method.
  if (transcripts_)
    transcripts_->TranscribeSession(std::move(ended.recordings), ended.note, ended.at,
                                    std::move(ended.done));
  else
    ended.done();
}

bool MeetingCapture::Transcribes() const { return transcripts_ != nullptr; }

Result<> MeetingCapture::ShowReel(const std::string& note) {
  // No reel counts as success here, unlike in ReelFrameCount.
  return reel_ ? reel_->LoadReel(note) : Result<>();
}

Result<int64_t> MeetingCapture::ReelFrameCount(const std::string& note) {
  if (!reel_) return Fail("the reel is closed");
  return reel_->ReelFrameCount(note);
}

void MeetingCapture::FlushSlideIndex(const std::string& note) {
  if (slides_) slides_->FlushSlideIndex(note);
}

std::string MeetingCapture::LinksSection(const std::string& note) {
  if (!reel_) return "";
  auto links = reel_->ReelLinksFor(note);
  if (!links) {
    DiagLog("summary: could not read the link list for %s: %v", note, links.error());
    return "";
  }
  // The qualifier picks the free function; the bare name would find this method.
  return reel::LinksSection(*links);
}

Result<int64_t> MeetingCapture::TranscriptCount(const std::string& note) {
  if (!transcripts_) return Fail("transcription has stopped");
  auto listed = transcripts_->Transcripts(note);
  if (!listed) return Fail(listed.error());
  return static_cast<int64_t>(listed->size());
}

}  // namespace pellinor::services
