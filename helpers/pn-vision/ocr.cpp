#include "pn-vision/ocr.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/text.h"

namespace pellinor::pnvision {

Result<std::filesystem::path> FindTessdata() {
  std::vector<std::filesystem::path> candidates;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
    candidates.emplace_back(prefix);
    candidates.emplace_back(std::filesystem::path(prefix) / "tessdata");
  }
  candidates.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
  candidates.emplace_back("/usr/share/tesseract-ocr/4.00/tessdata");
  candidates.emplace_back("/usr/share/tessdata");
  std::vector<std::string> tried;
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / "eng.traineddata", ec)) return dir;
    tried.push_back(dir.string());
  }
  return Fail(
      Format("the English recognition data (eng.traineddata) is in none of %v; install "
             "tesseract-ocr-eng or set TESSDATA_PREFIX",
             tried));
}

std::string TesseractVersion() { return tesseract::TessBaseAPI::Version(); }

Result<std::vector<Line>> ReadTextLines(PIX* upright) {
  auto tessdata = FindTessdata();
  if (!tessdata) return std::unexpected(tessdata.error());

  tesseract::TessBaseAPI api;
  // Its messages go nowhere: standard output carries the envelope alone. The
  // word lists stay unloaded so text is read as written, not corrected.
  const std::vector<std::string> names = {"debug_file", "load_system_dawg", "load_freq_dawg"};
  const std::vector<std::string> values = {"/dev/null", "0", "0"};
  if (api.Init(tessdata->c_str(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values,
               false) != 0) {
    return Fail(Format("loading the English data from %s failed", tessdata->string()));
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(upright);
  if (api.Recognize(nullptr) != 0) return Fail("recognition failed");

  const double width = pixGetWidth(upright);
  const double height = pixGetHeight(upright);
  std::vector<Line> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return lines;
  do {
    std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (!text) continue;
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
    Line line;
    line.text = text.get();
    while (!line.text.empty() && line.text.back() == '\n') line.text.pop_back();
    // Tesseract reports blank lines over pictures and bars: lines it could
    // read no character on, so there is no text to report.
    if (TrimSpace(line.text).empty()) continue;
    float confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
    line.confidence = confidence;
    line.box = {left / width, top / height, (right - left) / width, (bottom - top) / height};
    lines.push_back(std::move(line));
  } while (it->Next(tesseract::RIL_TEXTLINE));
  return lines;
}

}  // namespace pellinor::pnvision
