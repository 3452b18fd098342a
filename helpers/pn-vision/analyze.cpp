#include "pn-vision/analyze.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "pn-vision/codes.h"
#include "pn-vision/detect.h"
#include "pn-vision/image.h"
#include "pn-vision/ocr.h"
#include "pn-vision/records.h"

namespace pellinor::pnvision {
namespace {

// Fixed facts of the recognisers as the record reports them.
constexpr char kEngine[] = "tesseract";
constexpr int64_t kTextRevision = 3;
constexpr int64_t kBarcodeRevision = 3;
constexpr char kRecognitionLevel[] = "accurate";

}  // namespace

std::string Rfc3339Millis(SystemTime t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count();
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  return FormatUTC(seconds, "%Y-%m-%dT%H:%M:%S") + fraction + "Z";
}

std::string OsVersionText(std::string_view sysname, std::string_view release) {
  std::string out(sysname);
  out += ' ';
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) out += '.';
    size_t start = pos;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9') ++pos;
    out += pos > start ? std::string(release.substr(start, pos - start)) : "0";
    // Only a dot followed by more digits continues the version.
    if (pos + 1 < release.size() && release[pos] == '.' && release[pos + 1] >= '0' &&
        release[pos + 1] <= '9') {
      ++pos;
    } else {
      pos = release.size();
    }
  }
  return out;
}

std::string OsVersion() {
  struct utsname name {};
  if (uname(&name) != 0) return OsVersionText("Linux", "");
  return OsVersionText(name.sysname, name.release);
}

Exit RunAnalyze(const Flags& flags, const Clock& clock) {
  auto in = flags.find("in");
  if (in == flags.end()) return FailRun(kInvalidArguments, "--in <path> is required.", 2);
  const std::string& path = in->second;

  auto image = LoadImage(path);
  if (!image) return FailRun(kImageUnreadable, "Could not read an image from '" + path + "'.");
  PIX* pix = image->pix.get();

  auto lines = ReadTextLines(pix);
  if (!lines) {
    return FailRun(kAnalysisFailed,
                   "Tesseract could not analyze '" + path + "': " + lines.error().text());
  }
  auto codes = ReadCodes(pix);
  if (!codes) {
    return FailRun(kAnalysisFailed,
                   "ZXing could not analyze '" + path + "': " + codes.error().text());
  }

  AnalyzeData data;
  data.engine = kEngine;
  data.text_revision = kTextRevision;
  data.barcode_revision = kBarcodeRevision;
  data.recognition_level = kRecognitionLevel;
  data.language_correction = false;
  data.rectified = false;
  data.width = pixGetWidth(pix);
  data.height = pixGetHeight(pix);
  double sum = 0;
  for (size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) data.text += '\n';
    data.text += (*lines)[i].text;
    sum += (*lines)[i].confidence;
  }
  data.mean_confidence = lines->empty() ? 0.0 : sum / static_cast<double>(lines->size());
  data.lines = std::move(*lines);

  SeenKeys seen;
  for (const Code& code : *codes) {
    if (seen.Insert(code.type, code.payload)) data.detected.push_back({code.type, code.payload});
  }
  for (Detection& d : DetectInText(data.text)) data.detected.push_back(std::move(d));

  data.engine_version = Format("%s %s, %s", kEngine, TesseractVersion(), OsVersion());
  data.ran_at = Rfc3339Millis(clock.Now());
  return SucceedRun(ToJson(data));
}

Exit RunDetect(const Flags& flags) {
  auto text = flags.find("text");
  if (text == flags.end()) return FailRun(kInvalidArguments, "--text <string> is required.", 2);
  return SucceedRun(DetectDataJson(DetectInText(text->second)));
}

}  // namespace pellinor::pnvision
