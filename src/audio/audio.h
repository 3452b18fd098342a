// audio: the client of pn-audio, the speech helper outside this system:
// transcribe one WAV recording, and make sure the speech models are on disk.
// Depends on base, stderrtail and helper.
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
  std::string file;       // the WAV file; required
  bool diarize = false;   // label speakers
  bool words = false;     // timed words; only together with diarize
  std::string model_dir;  // a speech-model folder; the program never sets it
};

struct Segment {
  std::string speaker;
  double start = 0;
  double end = 0;
  double quality = 0;
};

struct Turn {
  std::string speaker;
  double start = 0;
  double end = 0;
  std::string text;
};

struct Word {
  std::string speaker;
  double start = 0;
  double end = 0;
  std::string text;
};

// Data of "transcribe".
struct Transcript {
  std::string text;
  double confidence = 0;
  double duration = 0;
  double processing_time = 0;
  double realtime_factor = 0;
  int64_t model_bytes = 0;
  int64_t speakers = 0;
  double diarize_time = 0;
  std::vector<Segment> segments;
  std::vector<Turn> turns;
  std::vector<Word> words;
  // What made the words when the helper names it; the stand-in says "stand-in".
  std::string engine;
};
// With the JSON keys of pn-audio; "words" is left out when empty.
Json ToJson(const Transcript& t);

// One progress event of "ensure".
struct ModelProgress {
  std::string model;
  double fraction = 0;
  std::string phase;
};

// Data of "ensure".
struct Models {
  int64_t bytes = 0;
  bool already_complete = false;
  double seconds = 0;
};

struct Helper {
  std::string path;
  // "ensure": after the context ends the helper gets SIGTERM and is killed this
  // long later; waiting for its standard error after it exits is bounded too.
  std::chrono::nanoseconds ensure_grace = std::chrono::seconds(3);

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
