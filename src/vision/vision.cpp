#include "vision/vision.h"

#include <set>

#include "base/format.h"
#include "base/text.h"

namespace pellinor::vision {

namespace {

constexpr const char* kName = "pn-vision";

Result<Detection> DecodeDetection(const Json& j) {
  Detection d;
  helper::ObjectReader r(j);
  r.Text("type", d.type).Text("value", d.value);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return d;
}

Result<Line> DecodeLine(const Json& j) {
  Line l;
  helper::ObjectReader r(j);
  r.Text("t", l.text).Float("c", l.confidence);
  if (const Json* b = r.Raw("b")) {
    if (!b->is_array()) {
      r.Note(pellinor::Error("cannot decode \"b\": want a list of four numbers"));
    } else {
      for (size_t i = 0; i < b->size() && i < 4; i++) {
        if (!(*b)[i].is_number()) {
          r.Note(pellinor::Error("cannot decode \"b\": want a list of four numbers"));
          break;
        }
        l.box[i] = (*b)[i].get<double>();
      }
    }
  }
  if (auto done = r.Done(); !done) return Fail(done.error());
  return l;
}

Result<std::vector<Detection>> DecodeDetected(helper::ObjectReader& r) {
  return helper::DecodeList<Detection>(r.Raw("detected"), DecodeDetection);
}

// An absent `data` decodes like an empty document.
Result<Json> Present(const std::optional<Json>& data) {
  if (!data) return Fail("unexpected end of JSON input");
  return *data;
}

}  // namespace

std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e) { return helper::RecordOf(e); }

Json ToJson(const Detection& d) { return {{"type", d.type}, {"value", d.value}}; }

Json ToJson(const Analysis& a) {
  Json lines = Json::array();
  for (const auto& l : a.lines) lines.push_back({{"t", l.text}, {"c", l.confidence}, {"b", l.box}});
  Json detected = Json::array();
  for (const auto& d : a.detected) detected.push_back(ToJson(d));
  return {{"engine", a.engine},
          {"engineVersion", a.engine_version},
          {"textRevision", a.text_revision},
          {"barcodeRevision", a.barcode_revision},
          {"recognitionLevel", a.recognition_level},
          {"languageCorrection", a.language_correction},
          {"rectified", a.rectified},
          {"ranAt", a.ran_at},
          {"width", a.width},
          {"height", a.height},
          {"meanConfidence", a.mean_confidence},
          {"text", a.text},
          {"lines", lines},
          {"detected", detected}};
}

std::vector<std::string> SplitForDetect(std::string_view text, size_t limit) {
  std::vector<std::string> pieces;
  if (text.size() <= limit) {
    pieces.emplace_back(text);
    return pieces;
  }
  while (!text.empty()) {
    if (text.size() <= limit) {
      pieces.emplace_back(text);
      break;
    }
    std::string_view window = CutUtf8(text, limit);
    size_t cut = window.rfind('\n');
    if (cut != std::string_view::npos) {
      cut += 1;
    } else {
      // One line longer than a piece: cut it at white space where possible.
      cut = window.find_last_of(" \t");
      cut = cut == std::string_view::npos || cut == 0 ? window.size() : cut + 1;
    }
    if (cut == 0) cut = std::min(text.size(), limit);
    pieces.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return pieces;
}

Result<Analysis> Helper::Analyze(const Context& ctx, const std::string& image_path) const {
  auto data = helper::RunOneShot(ctx, path, {"analyze", "--in", image_path}, {kName});
  if (!data) return Fail(data.error());
  auto present = Present(*data);
  if (!present) return Fail(ErrorfW(present.error(), "decoding analyze data: %w", present.error()));
  Analysis a;
  helper::ObjectReader r(*present);
  r.Text("engine", a.engine)
      .Text("engineVersion", a.engine_version)
      .Int("textRevision", a.text_revision)
      .Int("barcodeRevision", a.barcode_revision)
      .Text("recognitionLevel", a.recognition_level)
      .Bool("languageCorrection", a.language_correction)
      .Bool("rectified", a.rectified)
      .Text("ranAt", a.ran_at)
      .Int("width", a.width)
      .Int("height", a.height)
      .Float("meanConfidence", a.mean_confidence)
      .Text("text", a.text);
  if (auto lines = helper::DecodeList<Line>(r.Raw("lines"), DecodeLine))
    a.lines = std::move(*lines);
  else
    r.Note(lines.error());
  if (auto detected = DecodeDetected(r))
    a.detected = std::move(*detected);
  else
    r.Note(detected.error());
  if (auto done = r.Done(); !done)
    return Fail(ErrorfW(done.error(), "decoding analyze data: %w", done.error()));
  return a;
}

Result<std::vector<Detection>> Helper::Detect(const Context& ctx, const std::string& text) const {
  std::vector<std::string> pieces = SplitForDetect(text);
  std::vector<Detection> merged;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& piece : pieces) {
    auto data = helper::RunOneShot(ctx, path, {"detect", "--text", piece}, {kName});
    if (!data) return Fail(data.error());
    auto present = Present(*data);
    if (!present)
      return Fail(ErrorfW(present.error(), "decoding detect data: %w", present.error()));
    helper::ObjectReader r(*present);
    auto detected = DecodeDetected(r);
    if (detected) {
      if (auto done = r.Done(); !done) detected = std::unexpected(done.error());
    }
    if (!detected)
      return Fail(ErrorfW(detected.error(), "decoding detect data: %w", detected.error()));
    if (pieces.size() == 1) return *detected;
    for (auto& d : *detected)
      if (seen.insert({d.type, d.value}).second) merged.push_back(std::move(d));
  }
  return merged;
}

Result<Helper> Locate() {
  auto path =
      helper::Locate({kName, "PELLINOR_PN_VISION", helper::ErrorText::kNamed, false, false, false});
  if (!path) return Fail(path.error());
  return Helper{*path};
}

}  // namespace pellinor::vision
