// WAV recordings as the screen helper leaves them: a file that grows while the
// share lasts and whose header may never get its final lengths. Reads the
// layout without trusting the length fields, repairs an unfinished header,
// measures, and cuts the 30-minute windows a long recording is transcribed in,
// with the rules that place a window's words back into the whole recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "transcript/transcript.h"

namespace pellinor::transcript {

// What the chunk walk found. Offsets are 64-bit: a recording of several hours
// passes 2 GiB long before its 32-bit length fields overflow.
struct WavLayout {
  int64_t data_start = 0;   // first byte of audio
  int64_t size_at = 0;      // the data chunk's 4-byte size field
  uint32_t declared = 0;    // the data size the header claims
  int64_t block_align = 0;  // 0 when no format chunk came before the data
  int64_t byte_rate = 0;    // 0 likewise
  std::string format;       // the format chunk's first 16 bytes; empty when none
};

// Walks the chunks of an open file (at most 64) up to the data chunk. A format
// chunk counts only when it describes a recording: 8 to 384 kHz, 1 to 32
// channels of 1 to 8 bytes a sample, and a byte rate of exactly sample rate ×
// block align; any other leaves the layout without one.
Result<WavLayout> ReadWavLayout(int fd);
// Writes the real data length into an unfinished header; never shortens the
// file or lowers a declared length. Returns the bytes regained.
Result<int64_t> RepairWavHeader(const std::filesystem::path& path);
// Seconds of audio by the file's size; nullopt when it cannot be measured.
std::optional<double> WavSeconds(const std::filesystem::path& path);
struct Measured {
  WavLayout layout;
  double seconds = 0;
};
Result<Measured> RecordedSeconds(const std::filesystem::path& path);

// Recordings up to this long go to the speech helper whole.
inline constexpr double kWholeLimitSeconds = 1820;
inline constexpr double kWindowSeconds = 1800;
inline constexpr double kOverlapSeconds = 20;

struct WindowBounds {
  double keep_from = 0;
  double keep_to = 0;  // infinity for the open last window
  double cut_from = 0;
  double cut_to = 0;
  bool open() const { return keep_to == std::numeric_limits<double>::infinity(); }
};
WindowBounds BoundsOf(int window, double seconds);

// The canonical 44-byte header over a copy of [from, to) seconds of src.
Result<> CutWindow(const std::filesystem::path& src, const WavLayout& layout,
                   const std::filesystem::path& dst, double from, double to);
// Whether [from, to) seconds hold only zero bytes; streams the range.
Result<bool> DigitalSilence(const std::filesystem::path& src, const WavLayout& layout, double from,
                            double to);

// One timed word, in seconds from the start of the recording once kept.
struct Word {
  std::string speaker;
  double start = 0;
  double end = 0;
  std::string text;
};
// What one window contributes, kept on disk so a later run reuses it.
struct WindowWords {
  double from = 0;
  double to = -1;  // -1: the open last window
  double confidence = 0;
  double seconds = 0;
  std::vector<Word> words;
  std::string engine;  // what made the words, when the helper named it
};
std::string EncodeWindowWords(const WindowWords& w);
Result<WindowWords> ParseWindowWords(std::string_view data);
// "<wav without .wav>.w<N>.words.json".
std::filesystem::path WindowResultPath(const std::filesystem::path& wav, int window);
// Whether name is a kept window result of the recording wav_name (both base names).
bool IsWindowResultOf(std::string_view wav_name, std::string_view name);

// Keeps the words of window whose midpoints fall in its keep span and places
// them in the recording: times shift by the cut start, and a helper label S1
// of the second window becomes "S1·2".
WindowWords KeepWindowWords(int window, const WindowBounds& b, double confidence,
                            const std::vector<Word>& window_words);

// The windows joined into one record.
struct Joined {
  double duration = 0;
  double confidence = 0;
  std::string text;
  int64_t speakers = 0;
  std::vector<Turn> turns;
  std::string engine;  // the first window's that names one
};
Joined JoinWindows(const std::vector<WindowWords>& windows, double seconds);

}  // namespace pellinor::transcript
