// transcript: the transcript file, one JSON record per recording in a note's
// sidecar folder under "transcript", as the window and the agent server read
// it: where the files lie, how one is decoded, and its prose form. Depends on
// base and vault (sidecar folders).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Decodes a transcript file's bytes; name is the file's base name for messages
// ("unreadable transcript %s: %w").
Result<Transcript> ParseTranscript(std::string_view name, std::string_view data);
// Reads and decodes one file ("transcript not found: %s" when it cannot be read).
Result<Transcript> ReadTranscriptFile(const std::filesystem::path& file);

}  // namespace pellinor::transcript
