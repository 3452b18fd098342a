#include "reel/reel.h"

#include "base/json.h"
#include "base/localtime.h"
#include "base/paths.h"

namespace pellinor::reel {
namespace {

std::string_view Stem(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

std::string SidecarPathOf(std::string_view picture_path) {
  std::string base = BasePath(picture_path);
  std::string_view dir = picture_path.substr(0, picture_path.size() - base.size());
  return std::string(dir) + std::string(Stem(base)) + ".ocr.json";
}

std::optional<Sidecar> ParseSidecar(std::string_view data) {
  auto j = ParseJson(data);
  if (!j || !j->is_object()) return std::nullopt;
  Sidecar s;
  // A key of the wrong type makes the whole file unreadable, as a strict
  // decoder would; null leaves the field empty.
  if (auto it = j->find("text"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    s.text = it->get<std::string>();
  }
  if (auto it = j->find("edited"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    s.edited = it->get<bool>();
  }
  if (auto it = j->find("detected"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& d : *it) {
      if (d.is_null()) {
        s.detected.push_back({});
        continue;
      }
      if (!d.is_object()) return std::nullopt;
      Detection det;
      for (auto [key, field] : {std::pair{"type", &det.type}, std::pair{"value", &det.value}}) {
        if (auto f = d.find(key); f != d.end() && !f->is_null()) {
          if (!f->is_string()) return std::nullopt;
          *field = f->get<std::string>();
        }
      }
      s.detected.push_back(std::move(det));
    }
  }
  return s;
}

std::optional<std::string> FrameTime(std::string_view path) {
  if (path.find("/reel/") == std::string_view::npos) return std::nullopt;
  auto t = ParseLocalFileStamp(Stem(BasePath(path)));
  if (!t) return std::nullopt;
  return FormatRFC3339Local(*t);
}

}  // namespace pellinor::reel
