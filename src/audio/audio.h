// audio: the client of pn-audio, the speech helper outside this system:
// transcribe one WAV recording, and make sure the speech models are on disk.
// Depends on base and helper.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "helper/helper.h"

namespace pellinor::audio {

// The record inside an error of this client (a failure reported by pn-audio
// or made here); nullopt for other errors. Unlike the other clients such an
// error reads only "code: message"; the standard error stays in the record.
// Codes the program reads: "unavailable", "model_download_failed".
std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e);

struct Options {
  std::string File;      // the WAV file; required
  bool Diarize = false;  // label speakers
  bool Words = false;    // timed words; only together with Diarize
  std::string ModelDir;  // a speech-model folder; the program never sets it
};

struct Segment {
  std::string Speaker;
  double Start = 0;
  double End = 0;
  double Quality = 0;
};

struct Turn {
  std::string Speaker;
  double Start = 0;
  double End = 0;
  std::string Text;
};

struct Word {
  std::string Speaker;
  double Start = 0;
  double End = 0;
  std::string Text;
};

// Data of "transcribe".
struct Transcript {
  std::string Text;
  double Confidence = 0;
  double Duration = 0;
  double ProcessingTime = 0;
  double RealtimeFactor = 0;
  int64_t ModelBytes = 0;
  int64_t Speakers = 0;
  double DiarizeTime = 0;
  std::vector<Segment> Segments;
  std::vector<Turn> Turns;
  std::vector<Word> Words;
};
// With the JSON keys of pn-audio; "words" is left out when empty.
Json ToJson(const Transcript& t);

// One progress event of "ensure".
struct ModelProgress {
  std::string Model;
  double Fraction = 0;
  std::string Phase;
};

// Data of "ensure".
struct Models {
  int64_t Bytes = 0;
  bool AlreadyComplete = false;
  double Seconds = 0;
};

struct Helper {
  std::string Path;
  // "ensure": after the context ends the helper gets SIGTERM and is killed this
  // long later; waiting for its standard error after it exits is bounded too.
  std::chrono::nanoseconds EnsureGrace = std::chrono::seconds(3);

  // A one-shot run, killed at once when ctx ends.
  Result<Transcript> Transcribe(const Context& ctx, const Options& options) const;
  // A streamed run; progress runs in the caller's thread in the helper's order.
  // A cancelled or timed-out run returns the context's own error.
  Result<Models> Ensure(const Context& ctx,
                        std::function<void(const ModelProgress&)> progress) const;
};

// PELLINOR_PN_AUDIO, then beside the executable; failures are plain errors.
Result<Helper> Locate();

}  // namespace pellinor::audio
