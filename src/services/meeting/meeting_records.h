// MeetingRecords: what the summaries read of a note's meeting, from the
// services that keep it (the reel, the transcripts, the slide index).
// MeetingCapture implements it. Depends on base.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellinor::services {

class MeetingRecords {
 public:
  virtual ~MeetingRecords() = default;
  // Indexes the note's slide text still held back by the throttle.
  virtual void FlushSlideIndex(const std::string& note) = 0;
  // The note's links read off its slides as a Markdown section; "" for none,
  // or when they cannot be read (logged).
  virtual std::string LinksSection(const std::string& note) = 0;
  // How many pictures the note's reel holds.
  virtual Result<int64_t> ReelFrameCount(const std::string& note) = 0;
  // How many transcripts the note has.
  virtual Result<int64_t> TranscriptCount(const std::string& note) = 0;
};

}  // namespace pellinor::services
