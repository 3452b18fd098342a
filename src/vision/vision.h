// vision: the client of pn-vision, which reads text, barcodes and QR codes on a
// picture ("analyze") and finds links, e-mail addresses and handles in a text
// ("detect"). Depends on base and helper.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "helper/helper.h"

namespace pellinor::vision {

// The record inside an error of this client (a failure reported by pn-vision
// or made here); nullopt for other errors. Such an error reads
// "pn-vision: code: message" with " (stderr: ...)" when the run wrote any.
std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e);

struct Line {
  std::string text;             // "t"
  double confidence = 0;        // "c": 0..1
  std::array<double, 4> box{};  // "b": x, y, width, height, normalised, origin top left
};

struct Detection {
  std::string type;  // qr, barcode, url, email, handle
  std::string value;
};

struct Analysis {
  std::string engine;
  std::string engine_version;
  int64_t text_revision = 0;
  int64_t barcode_revision = 0;
  std::string recognition_level;
  bool language_correction = false;
  bool rectified = false;
  std::string ran_at;
  int64_t width = 0;
  int64_t height = 0;
  double mean_confidence = 0;
  std::string text;
  std::vector<Line> lines;
  std::vector<Detection> detected;
};

// The record with its JSON keys, in the order pn-vision defines them (OCR
// sidecars copy these fields unchanged).
Json ToJson(const Analysis& a);
Json ToJson(const Detection& d);

// The most text one "detect" run carries: Linux refuses argument words over
// 128 KiB, so longer text is detected in line-aligned pieces.
inline constexpr size_t kDetectPiece = 100 * 1024;
// Pieces of at most `limit` bytes, cut after a line feed where one is close
// enough, else at white space, else on a UTF-8 boundary.
std::vector<std::string> SplitForDetect(std::string_view text, size_t limit = kDetectPiece);

struct Helper {
  std::string path;

  // Runs "analyze" "--in" PATH. The helper is killed at once when ctx ends.
  Result<Analysis> Analyze(const Context& ctx, const std::string& image_path) const;
  // Runs "detect" "--text" TEXT (also for empty text); text over kDetectPiece
  // is detected piece by piece and the results merged without duplicates.
  Result<std::vector<Detection>> Detect(const Context& ctx, const std::string& text) const;
};

// PELLINOR_PN_VISION, then beside the executable; failures are plain errors.
Result<Helper> Locate();

}  // namespace pellinor::vision
