// transcript: the transcript file, one JSON record per recording in a note's
// sidecar folder under "transcript", as the window and the agent server read
// it: where the files lie, how one is decoded, and its prose form. Depends on
// base and vault (sidecar folders).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pellinor::transcript {

struct Turn {
  double start = 0;
  double end = 0;
  std::string speaker;
  std::string text;
};

struct Transcript {
  int64_t schema = 0;
  std::string source;
  std::string label;
  std::string recorded_at;
  double duration_seconds = 0;
  std::string engine;
  std::string model;
  double confidence = 0;
  int64_t speakers = 0;
  bool speaker_labels_approximate = false;
  std::string attribution;
  std::string caveat;
  std::vector<Turn> turns;
  std::string text;
  bool empty = false;

  // Prose without time stamps, one paragraph per change of speaker. An empty
  // speaker and bounds of 0 or below filter nothing; without turns the stored
  // text comes back unfiltered.
  std::string PlainText(std::string_view speaker = {}, double from = 0, double to = 0) const;
};

// The folder in a note's sidecar folder that holds its transcripts.
inline constexpr std::string_view kFolder = "transcript";
// The folder of a note's transcripts: its sidecar folder plus "/transcript".
std::string FolderOf(std::string_view note_path);
// A vault path that may name a transcript file: it ends in ".json" (exactly)
// and lies in a sidecar folder's "transcript" folder.
bool IsTranscriptPath(std::string_view path);

// A day-long meeting's file holds a few megabytes and some thousand turns; a
// file past these bounds was not written by a recording and is refused before
// it can fill memory ("transcript %s is too large: ...", code too_large).
inline constexpr size_t kMaxFileBytes = 16 << 20;
inline constexpr size_t kMaxTurns = 100'000;

// Decodes a transcript file's bytes; name is the file's base name for messages
// ("unreadable transcript %s: %w", or too large with more than kMaxTurns turns).
Result<Transcript> ParseTranscript(std::string_view name, std::string_view data);
// Reads and decodes one file ("transcript not found: %s" when it cannot be
// read, too large past kMaxFileBytes).
Result<Transcript> ReadTranscriptFile(const std::filesystem::path& file);
// A file as the program's store takes it: ReadTranscriptFile, then a schema
// later than this build's is refused ("transcript %s is schema %d; this build
// reads %d") and the label follows the source.
Result<Transcript> ReadStoredTranscript(const std::filesystem::path& file);

// --- Writing ---

inline constexpr int64_t kSchema = 1;
// "Shared window", "Microphone", otherwise the source itself.
std::string LabelOf(std::string_view source);

// Who made the words: the speech model the real helper runs, or the stand-in
// of a build without one, which must never pass for speech recognition.
enum class Engine { kSpeechModel, kStandIn };

// What a file is built from: the helper's record and the run's facts.
struct Build {
  std::string source;
  SystemTime recorded_at{};  // the start of the recording
  double duration = 0;
  double confidence = 0;
  int64_t speakers = 0;
  std::vector<Turn> turns;
  std::string text;
  bool windowed = false;
  std::string paused_sentence;  // empty when the source was never paused
  Engine engine = Engine::kSpeechModel;
};
Transcript BuildTranscript(const Build& in);
// Two-space indented JSON in the file's key order, with a final newline.
std::string EncodeTranscript(const Transcript& t);
// "<stamp>-<source>.json"; a second file of the same stamp and source gets
// "<stamp>-<n>-<source>.json" (n from 2), keeping the source last for pairing.
std::string TranscriptFileName(std::string_view stamp, std::string_view source, int n = 1);

}  // namespace pellinor::transcript
