#include "pn-vision/records.h"

namespace pellinor::pnvision {

Json ToJson(const Line& line) {
  Json box = Json::array();
  for (double v : line.box) box.push_back(v);
  return Json{{"t", line.text}, {"c", line.confidence}, {"b", std::move(box)}};
}

Json ToJson(const Detection& detection) {
  return Json{{"type", detection.type}, {"value", detection.value}};
}

Json ToJson(const std::vector<Detection>& detections) {
  Json out = Json::array();
  for (const auto& d : detections) out.push_back(ToJson(d));
  return out;
}

Json ToJson(const AnalyzeData& data) {
  Json lines = Json::array();
  for (const auto& line : data.lines) lines.push_back(ToJson(line));
  Json out = Json::object();
  out["engine"] = data.engine;
  out["engineVersion"] = data.engine_version;
  out["textRevision"] = data.text_revision;
  out["barcodeRevision"] = data.barcode_revision;
  out["recognitionLevel"] = data.recognition_level;
  out["languageCorrection"] = data.language_correction;
  out["rectified"] = data.rectified;
  out["ranAt"] = data.ran_at;
  out["width"] = data.width;
  out["height"] = data.height;
  out["meanConfidence"] = data.mean_confidence;
  out["text"] = data.text;
  out["lines"] = std::move(lines);
  out["detected"] = ToJson(data.detected);
  return out;
}

Json DetectDataJson(const std::vector<Detection>& detected) {
  return Json{{"detected", ToJson(detected)}};
}

}  // namespace pellinor::pnvision
