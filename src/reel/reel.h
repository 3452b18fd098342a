// reel: the pictures captured for a note and what is read off them, as the
// window and the agent server both read them: the OCR sidecar file beside each
// picture, and the capture time a reel frame's name carries. Depends on base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellinor::reel {

// One code or link found on a picture ("qr", "barcode", "url", "email", "handle").
struct Detection {
  std::string type;
  std::string value;
};

// The OCR sidecar's fields that are read.
struct Sidecar {
  std::string text;
  bool edited = false;
  std::vector<Detection> detected;
};

// The sidecar of a picture: its path with the extension (from the last "."
// of the file name) replaced by ".ocr.json", so all pictures of one stem in
// one folder share it.
std::string SidecarPathOf(std::string_view picture_path);

// Decodes a sidecar's bytes; nullopt when they are not a JSON object with the
// expected types. Null and missing keys leave a field empty; unknown keys are
// ignored.
std::optional<Sidecar> ParseSidecar(std::string_view data);

// The capture time of a reel frame: the path contains "/reel/" and the file
// name without extension is exactly a local "YYYY-MM-DD-HHMMSS"; RFC 3339
// with the local offset.
std::optional<std::string> FrameTime(std::string_view path);

}  // namespace pellinor::reel
