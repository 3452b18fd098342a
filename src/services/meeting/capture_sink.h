// CaptureSink: what the share hands on to the reel and transcription side of a
// meeting, as typed messages. The note travels with each message: a receiver
// files into the note named here, never into whatever is being recorded by
// the time it runs. Depends on base and share/ (pause spans).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "share/share.h"

namespace pellinor::services {

// One finished recording file reported by the helper, for transcription.
struct Recording {
  std::string source;  // "system" or "microphone"
  std::string path;    // the WAV file, directly inside .pellinor/audio
  double seconds = 0;  // what the helper says it recorded
  bool is_short = false;
  bool windowed = false;  // set by transcription when it cuts the file
  std::vector<share::PauseSpan> paused;
};

// A frame the helper wrote into the staging folder (path checked to lie
// directly in it), for the reel of note.
struct FrameLanded {
  std::string note;
  std::string path;
  std::string captured_at;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes = 0;
  bool asked = false;  // the user asked for it
};

// Sound began under stamp in dir, for note (a new stamp each time it comes on).
struct SoundStarted {
  std::string dir;
  std::string stamp;
  std::string note;
};

// The share recording into note ended; done un-counts the note's transcription
// mark and must run once the recordings are dealt with.
struct ShareEnded {
  std::string note;
  std::vector<Recording> recordings;
  SystemTime at;
  std::function<void()> done;
};

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void Landed(const FrameLanded& frame) = 0;
  // Names the note of the stamp on disk, then starts or extends the live
  // transcription of the share.
  virtual void SoundOn(const SoundStarted& sound) = 0;
  // The helper's session is over: waits for the live transcription to stop.
  virtual void SessionOver() = 0;
  // Indexes the note's postponed slide text and transcribes the recordings.
  // Whether it transcribes is known before: see Transcribes.
  virtual void Ended(ShareEnded ended) = 0;
  // Whether Ended transcribes recordings; if not, they stay staged.
  virtual bool Transcribes() const = 0;
  // Shows the note's reel to the page.
  virtual Result<> ShowReel(const std::string& note) = 0;
  // How many frames the note's reel holds.
  virtual Result<int64_t> ReelFrameCount(const std::string& note) = 0;
};

}  // namespace pellinor::services
