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
  r.Text("type", d.Type).Text("value", d.Value);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return d;
}

Result<Line> DecodeLine(const Json& j) {
  Line l;
  helper::ObjectReader r(j);
  r.Text("t", l.T).Float("c", l.C);
  if (const Json* b = r.Raw("b")) {
    if (!b->is_array()) {
      r.Note(pellinor::Error("cannot decode \"b\": want a list of four numbers"));
    } else {
      for (size_t i = 0; i < b->size() && i < 4; i++) {
        if (!(*b)[i].is_number()) {
          r.Note(pellinor::Error("cannot decode \"b\": want a list of four numbers"));
          break;
        }
        l.B[i] = (*b)[i].get<double>();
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

Json ToJson(const Detection& d) { return {{"type", d.Type}, {"value", d.Value}}; }

Json ToJson(const Analysis& a) {
  Json lines = Json::array();
  for (const auto& l : a.Lines) lines.push_back({{"t", l.T}, {"c", l.C}, {"b", l.B}});
  Json detected = Json::array();
  for (const auto& d : a.Detected) detected.push_back(ToJson(d));
  return {{"engine", a.Engine},
          {"engineVersion", a.EngineVersion},
          {"textRevision", a.TextRevision},
          {"barcodeRevision", a.BarcodeRevision},
          {"recognitionLevel", a.RecognitionLevel},
          {"languageCorrection", a.LanguageCorrection},
          {"rectified", a.Rectified},
          {"ranAt", a.RanAt},
          {"width", a.Width},
          {"height", a.Height},
          {"meanConfidence", a.MeanConfidence},
          {"text", a.Text},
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
  auto data = helper::RunOneShot(ctx, Path, {"analyze", "--in", image_path}, {kName});
  if (!data) return Fail(data.error());
  auto present = Present(*data);
  if (!present) return Fail(ErrorfW(present.error(), "decoding analyze data: %w", present.error()));
  Analysis a;
  helper::ObjectReader r(*present);
  r.Text("engine", a.Engine)
      .Text("engineVersion", a.EngineVersion)
      .Int("textRevision", a.TextRevision)
      .Int("barcodeRevision", a.BarcodeRevision)
      .Text("recognitionLevel", a.RecognitionLevel)
      .Bool("languageCorrection", a.LanguageCorrection)
      .Bool("rectified", a.Rectified)
      .Text("ranAt", a.RanAt)
      .Int("width", a.Width)
      .Int("height", a.Height)
      .Float("meanConfidence", a.MeanConfidence)
      .Text("text", a.Text);
  if (auto lines = helper::DecodeList<Line>(r.Raw("lines"), DecodeLine))
    a.Lines = std::move(*lines);
  else
    r.Note(lines.error());
  if (auto detected = DecodeDetected(r))
    a.Detected = std::move(*detected);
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
    auto data = helper::RunOneShot(ctx, Path, {"detect", "--text", piece}, {kName});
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
      if (seen.insert({d.Type, d.Value}).second) merged.push_back(std::move(d));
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
