// The records pn-vision writes inside its envelope: recognised lines, detections
// and the data of "analyze" and "detect".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace pellinor::pnvision {

// One recognised line: its text, confidence (0..1) and box (x, y, width,
// height) normalised to the upright picture with the origin at the top left.
struct Line {
  std::string text;             // "t"
  double confidence = 0;        // "c"
  std::array<double, 4> box{};  // "b"
};

// A code, link, e-mail address or handle: type is "qr", "barcode", "url",
// "email" or "handle".
struct Detection {
  std::string type;
  std::string value;
  bool operator==(const Detection&) const = default;
};

struct AnalyzeData {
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

Json ToJson(const Line& line);
Json ToJson(const Detection& detection);
Json ToJson(const std::vector<Detection>& detections);
Json ToJson(const AnalyzeData& data);
// The data of "detect": its detections and nothing else.
Json DetectDataJson(const std::vector<Detection>& detected);

}  // namespace pellinor::pnvision
