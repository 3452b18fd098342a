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
  std::string T;              // t
  double C = 0;               // c: confidence 0..1
  std::array<double, 4> B{};  // b: x, y, width, height, normalised, origin top left
};

struct Detection {
  std::string Type;  // qr, barcode, url, email, handle
  std::string Value;
};

struct Analysis {
  std::string Engine;
  std::string EngineVersion;
  int64_t TextRevision = 0;
  int64_t BarcodeRevision = 0;
  std::string RecognitionLevel;
  bool LanguageCorrection = false;
  bool Rectified = false;
  std::string RanAt;
  int64_t Width = 0;
  int64_t Height = 0;
  double MeanConfidence = 0;
  std::string Text;
  std::vector<Line> Lines;
  std::vector<Detection> Detected;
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
  std::string Path;

  // Runs "analyze" "--in" PATH. The helper is killed at once when ctx ends.
  Result<Analysis> Analyze(const Context& ctx, const std::string& image_path) const;
  // Runs "detect" "--text" TEXT (also for empty text); text over kDetectPiece
  // is detected piece by piece and the results merged without duplicates.
  Result<std::vector<Detection>> Detect(const Context& ctx, const std::string& text) const;
};

// PELLINOR_PN_VISION, then beside the executable; failures are plain errors.
Result<Helper> Locate();

}  // namespace pellinor::vision
