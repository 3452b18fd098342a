/*
 * Converts between OCR sidecar records and their JSON bytes, and between capture times and the
 * file names of reel frames. Reading takes two steps: ReadSidecarFile bounds the bytes, then
 * ParseSidecar bounds the number of JSON values before it builds the tree, and the two array
 * lengths before it copies them into a Sidecar. The Take helpers fill one field each, and the
 * first wrong type ends the whole parse. FormatSidecar writes the form that ParseSidecar reads
 * back. No state is kept between calls.
 */
#include "reel/reel.h"

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/localtime.h"
#include "base/paths.h"
#include "base/text.h"

namespace pellinor::reel {
namespace {

// Cuts at the last dot: "x.y.png" gives "x.y", and a name without a dot comes back whole.
std::string_view Stem(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

std::string SidecarPathOf(std::string_view picture_path) {
  std::string base = BasePath(picture_path);
  // The folder part is what remains before the base name, slash included, so a dot in a folder is
  // not taken for an extension: "a.v2/photo" keeps "a.v2/".
  std::string_view dir = picture_path.substr(0, picture_path.size() - base.size());
  return std::string(dir) + std::string(Stem(base)) + std::string(kSidecarSuffix);
}

namespace {

// A key of the wrong type makes the whole file unreadable, as a strict
// decoder would; null and missing keys leave the field at its zero value.
bool Take(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Take(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool Take(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // A number with a fraction, such as 1.5, is refused rather than cut to 1.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}
bool Take(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Whole numbers pass too, so a confidence written as 1 reads as 1.0.
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// Adds one Line per array element, in order; a null element becomes an empty Line. On failure out
// may be partly filled, and ParseSidecar then drops the whole record.
bool TakeLines(const Json& j, std::vector<Line>& out) {
  auto it = j.find("lines");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  out.reserve(it->size());
  for (const auto& l : *it) {
    Line line;
    if (l.is_null()) {
      out.push_back(line);
      continue;
    }
    if (!l.is_object() || !Take(l, "t", line.t) || !Take(l, "c", line.c)) return false;
    if (auto b = l.find("b"); b != l.end() && !b->is_null()) {
      // A fifth number would be written past the end of the box. Fewer than four leave the rest at
      // 0: [0.1, 0.2] becomes {0.1, 0.2, 0, 0}.
      if (!b->is_array() || b->size() > 4) return false;
      for (size_t i = 0; i < b->size(); i++) {
        if (!(*b)[i].is_number()) return false;
        line.b[i] = (*b)[i].get<double>();
      }
    }
    out.push_back(std::move(line));
  }
  return true;
}

bool TakeDetections(const Json& j, std::vector<Detection>& out) {
  auto it = j.find("detected");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& d : *it) {
    Detection det;
    // A null element skips the type checks and is still added, as an empty detection.
    if (!d.is_null() &&
        (!d.is_object() || !Take(d, "type", det.type) || !Take(d, "value", det.value)))
      return false;
    out.push_back(std::move(det));
  }
  return true;
}

// A line as written takes eight values (the object, its text, its confidence,
// its box and the box's four numbers).
constexpr size_t kMaxValues = 8 * kMaxSidecarLines + 3 * kMaxSidecarDetections + 1000;

std::unexpected<Error> TooLarge(std::string_view what) {
  return Fail(Error("sidecar is too large: " + std::string(what), std::string(codes::kTooLarge)));
}

// Gives 0 for a missing key and for a value that is no array; the wrong type is refused later by
// TakeLines or TakeDetections.
size_t ArraySize(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

Result<std::string> ReadSidecarFile(const std::filesystem::path& file) {
  auto data = ReadFileAtMost(file, kMaxSidecarBytes);
  // Only the too-large error is reworded, to name the file; other failures pass through unchanged.
  if (!data && data.error().Is(codes::kTooLarge))
    return Fail(Error(Format("sidecar %s is too large: more than %d bytes",
                             file.filename().native(), kMaxSidecarBytes),
                      std::string(codes::kTooLarge)));
  return data;
}

Result<Sidecar> ParseSidecar(std::string_view data) {
  // Counted on the raw text, since a file within the byte limit can still hold over a million tiny
  // values, and each would cost memory in the tree. The bound is 8 * 20000 + 3 * 20000 + 1000 =
  // 221000.
  if (JsonValuesOver(data, kMaxValues))
    return TooLarge(Format("more than %d JSON values", kMaxValues));
  auto j = ParseJson(data);
  if (!j || !j->is_object()) return Fail("not a sidecar record");
  // Checked before the copy, because a Line takes far more memory than the null that may stand for
  // it.
  if (ArraySize(*j, "lines") > kMaxSidecarLines)
    return TooLarge(Format("more than %d lines", kMaxSidecarLines));
  if (ArraySize(*j, "detected") > kMaxSidecarDetections)
    return TooLarge(Format("more than %d detections", kMaxSidecarDetections));
  Sidecar s;
  bool ok = Take(*j, "captureID", s.capture_id) && Take(*j, "engine", s.engine) &&
            Take(*j, "engineVersion", s.engine_version) &&
            Take(*j, "textRevision", s.text_revision) &&
            Take(*j, "barcodeRevision", s.barcode_revision) &&
            Take(*j, "recognitionLevel", s.recognition_level) &&
            Take(*j, "languageCorrection", s.language_correction) && Take(*j, "ranAt", s.ran_at) &&
            Take(*j, "rectified", s.rectified) && Take(*j, "meanConfidence", s.mean_confidence) &&
            Take(*j, "edited", s.edited) && Take(*j, "copiedFrom", s.copied_from) &&
            Take(*j, "error", s.error) && Take(*j, "failedAt", s.failed_at) &&
            Take(*j, "keep", s.keep) && Take(*j, "width", s.width) &&
            Take(*j, "height", s.height) && Take(*j, "linksRevision", s.links_revision) &&
            Take(*j, "text", s.text) && TakeLines(*j, s.lines) && TakeDetections(*j, s.detected);
  if (!ok) return Fail("not a sidecar record");
  return s;
}

std::string FormatSidecar(const Sidecar& s) {
  // Keys come out in the order they are added here, so a new key has to be placed where the file
  // should show it.
  Json j = {{"captureID", s.capture_id},
            {"engine", s.engine},
            {"engineVersion", s.engine_version},
            {"textRevision", s.text_revision},
            {"barcodeRevision", s.barcode_revision},
            {"recognitionLevel", s.recognition_level},
            {"languageCorrection", s.language_correction},
            {"ranAt", s.ran_at},
            {"rectified", s.rectified},
            {"meanConfidence", s.mean_confidence},
            {"edited", s.edited}};
  if (!s.copied_from.empty()) j["copiedFrom"] = s.copied_from;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.failed_at.empty()) j["failedAt"] = s.failed_at;
  if (s.keep) j["keep"] = true;
  if (s.width != 0) j["width"] = s.width;
  if (s.height != 0) j["height"] = s.height;
  if (s.links_revision != 0) j["linksRevision"] = s.links_revision;
  j["text"] = s.text;
  // The first push_back turns null into an array, so an empty list is written as null.
  Json lines = nullptr;
  for (const auto& l : s.lines) lines.push_back({{"t", l.t}, {"c", l.c}, {"b", l.b}});
  j["lines"] = lines;
  Json detected = nullptr;
  for (const auto& d : s.detected) detected.push_back({{"type", d.type}, {"value", d.value}});
  j["detected"] = detected;
  return DumpJson(j, 2) + "\n";
}

// Searches the raw bytes because the file may not parse. Two spellings count: one space after the
// colon, as FormatSidecar writes it, and none. The same words quoted inside a JSON string do not
// match, as their quotes are escaped there.
bool MarkedEdited(std::string_view raw) {
  return raw.find("\"edited\": true") != std::string_view::npos ||
         raw.find("\"edited\":true") != std::string_view::npos;
}

std::optional<std::string> FrameTime(std::string_view path) {
  if (path.find("/reel/") == std::string_view::npos) return std::nullopt;
  // The whole stem must be the stamp, so "2026-08-30-141500-2" gives no time here, though
  // FrameCapturedAt accepts it.
  auto t = ParseLocalFileStamp(Stem(BasePath(path)));
  if (!t) return std::nullopt;
  return FormatRFC3339Local(*t);
}

bool IsReelPicture(std::string_view name) {
  std::string ext = ToLowerAscii(ExtPath(name));
  return std::ranges::find(kReelPictureExts, ext) != std::end(kReelPictureExts);
}

std::string FrameName(SystemTime at, int n, std::string_view ext) {
  std::string stamp = LocalFileStamp(at);
  if (n > 0) return Format("%s-%d%s", stamp, n, ext);
  return stamp + std::string(ext);
}

Result<SystemTime> FrameCapturedAt(std::string_view path) {
  std::string name = BasePath(path);
  std::vector<std::string> parts = Split(Stem(name), "-");
  // A stamp has four parts, so "2026-08-30-141500-ca1b2" is cut to "2026-08-30-141500". With fewer
  // parts the parse below fails.
  if (parts.size() > 4) parts.resize(4);
  std::string stamp = Join(parts, "-");
  if (auto t = ParseLocalFileStamp(stamp)) return *t;
  Error cause(Format("%q is not a local time written as YYYY-MM-DD-HHMMSS", stamp));
  return Fail(ErrorfW(cause, "reel frame %q is not named by capture time: %w", name));
}

std::string FrameTimeText(SystemTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The remainder is negative for times before the epoch; this brings it into 0..999, so -1 gives
  // (-1 + 1000) % 1000 = 999.
  int64_t frac = ((ms % 1000) + 1000) % 1000;
  return Format("%s.%03dZ", FormatUTC(t, "%Y-%m-%dT%H:%M:%S"), frac);
}

}  // namespace pellinor::reel
