// reel: the pictures captured for a note and what is read off them, as the
// window and the agent server both read them: the OCR sidecar file beside each
// picture, the names of reel frames and the capture time they carry. Depends
// on base.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pellinor::reel {

// One code or link found on a picture ("qr", "barcode", "url", "email", "handle").
struct Detection {
  std::string type;
  std::string value;
};

// One recognised line: text, confidence 0..1 and box (x, y, width, height,
// normalised, origin top left).
struct Line {
  std::string t;
  double c = 0;
  std::array<double, 4> b{};
};

// The OCR record beside a picture. Three kinds occur: a full analysis (engine
// set), a failure record (error and failed_at set) and a keep record (only
// capture_id and keep).
struct Sidecar {
  std::string capture_id;
  std::string engine;
  std::string engine_version;
  int64_t text_revision = 0;
  int64_t barcode_revision = 0;
  std::string recognition_level;
  bool language_correction = false;
  std::string ran_at;
  bool rectified = false;
  double mean_confidence = 0;
  bool edited = false;
  std::string copied_from;
  std::string error;
  std::string failed_at;
  bool keep = false;
  int64_t width = 0;
  int64_t height = 0;
  int64_t links_revision = 0;
  std::string text;
  std::vector<Line> lines;
  std::vector<Detection> detected;
};

// The file's bytes: two-space indentation, a final newline, keys in their
// fixed order; copiedFrom, error, failedAt, keep, width, height and
// linksRevision left out when empty; empty lines and detected written as null.
std::string FormatSidecar(const Sidecar& s);

// A sidecar file that does not parse but still says it was corrected by hand
// (such a file is never replaced).
bool MarkedEdited(std::string_view raw);

// What a sidecar's name ends in.
inline constexpr std::string_view kSidecarSuffix = ".ocr.json";

// The sidecar of a picture: its path with the extension (from the last "."
// of the file name) replaced by kSidecarSuffix, so all pictures of one stem in
// one folder share it.
std::string SidecarPathOf(std::string_view picture_path);

// A picture's text runs to some kilobytes and a few hundred lines; a sidecar
// past these bounds was not written by an analysis and is refused before it
// can fill memory (code too_large).
inline constexpr size_t kMaxSidecarBytes = 4 << 20;
inline constexpr size_t kMaxSidecarLines = 20'000;
inline constexpr size_t kMaxSidecarDetections = 20'000;

// A sidecar file's bytes; a read failure as ReadFile gives it, or "sidecar %s
// is too large: more than %d bytes" (the file name) past kMaxSidecarBytes.
Result<std::string> ReadSidecarFile(const std::filesystem::path& file);

// Decodes a sidecar's bytes: "not a sidecar record" when they are not a JSON
// object with the expected types, "sidecar is too large: more than %d lines"
// (or detections, or JSON values) past the bounds. Null and missing keys leave
// a field empty; unknown keys are ignored.
Result<Sidecar> ParseSidecar(std::string_view data);

// The capture time of a reel frame: the path contains "/reel/" and the file
// name without extension is exactly a local "YYYY-MM-DD-HHMMSS"; RFC 3339
// with the local offset.
std::optional<std::string> FrameTime(std::string_view path);

// What a reel holds: a narrower set than the vault's pictures.
inline constexpr std::string_view kReelPictureExts[] = {".heic", ".png", ".jpg", ".jpeg"};
// A reel picture: its lower-cased extension is one of kReelPictureExts.
bool IsReelPicture(std::string_view name);
// The extension the screen helper writes its frames in; phone photos come as
// ".jpg". Where only the share's own frames count (the share target, the
// support bundle), this is what is counted.
inline constexpr std::string_view kScreenFrameExt = ".heic";

// The name of a filed frame: the local time as YYYY-MM-DD-HHMMSS, "-n" when
// n > 0, then ext (with its dot, as the source spells it).
std::string FrameName(SystemTime at, int n, std::string_view ext);
// How many names FrameName offers for one second (n from 0 to 999).
inline constexpr int kFrameNames = 1000;

// The capture time a reel picture's name carries: the file name without its
// extension, its first four "-" parts read as a local YYYY-MM-DD-HHMMSS, so
// "-N" and attachment suffixes are ignored. Failure: "reel frame %q is not
// named by capture time: %w".
Result<SystemTime> FrameCapturedAt(std::string_view path);

// A frame time as every reel record carries it: UTC with milliseconds
// ("2026-08-30T12:15:00.000Z"), so ordering by text is ordering by time.
std::string FrameTimeText(SystemTime t);

}  // namespace pellinor::reel
