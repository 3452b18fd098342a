// MeetingCapture: the reel and transcription side of a meeting as the share
// sees it (CaptureSink): frames go to the reel of the note they name, sound and
// recordings to transcription, postponed slide text to the slide index. It is
// also what the summaries read of a note's meeting (MeetingRecords).
// Depends on ReelService, TranscriptService and SlideIndex.
#pragma once

#include <memory>

#include "services/meeting/capture_sink.h"
#include "services/meeting/meeting_records.h"
#include "services/meeting/reel_service.h"
#include "services/meeting/slide_index.h"
#include "services/meeting/transcript_service.h"

namespace pellinor::services {

class MeetingCapture final : public CaptureSink, public MeetingRecords {
 public:
  // Each may be null: then what it would take stays staged (frames,
  // recordings) or unindexed until the next reindex (slide text).
  MeetingCapture(std::shared_ptr<ReelService> reel, std::shared_ptr<TranscriptService> transcripts,
                 std::shared_ptr<SlideIndex> slides);

  void Landed(const FrameLanded& frame) override;
  void SoundOn(const SoundStarted& sound) override;
  void SessionOver() override;
  void Ended(ShareEnded ended) override;
  bool Transcribes() const override;
  Result<> ShowReel(const std::string& note) override;
  Result<int64_t> ReelFrameCount(const std::string& note) override;

  void FlushSlideIndex(const std::string& note) override;
  std::string LinksSection(const std::string& note) override;
  Result<int64_t> TranscriptCount(const std::string& note) override;

 private:
  const std::shared_ptr<ReelService> reel_;
  const std::shared_ptr<TranscriptService> transcripts_;
  const std::shared_ptr<SlideIndex> slides_;
};

}  // namespace pellinor::services
