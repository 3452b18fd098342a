// links: detected links, e-mail addresses, handles and codes read off slides,
// made into one clean list: a comparison key per detection, a junk test, the
// collapse of look-alike variants and cut-off copies onto one key, the repair
// of addresses that wrap across text lines, and the merge of two detection
// passes. Pure: no files, no state, no errors. Depends on base only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pellinor::links {

// Detection types as the vision helper names them. QR codes and barcodes are
// decoded, so exact; the others come from recognised text.
inline constexpr std::string_view kUrl = "url";
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kHandle = "handle";
inline constexpr std::string_view kQr = "qr";
inline constexpr std::string_view kBarcode = "barcode";

struct Detection {
  std::string type;
  std::string value;
  bool operator==(const Detection&) const = default;
};

// One recognised text line with its box (x, y, width, height as fractions of
// the picture, origin top left, y downwards).
struct Line {
  std::string t;              // text
  double c = 0;               // confidence 0..1
  std::array<double, 4> b{};  // box
};

// A key with its kind and weight (the number of frames it was seen on).
struct Row {
  std::string key;
  std::string kind;
  int64_t frames = 0;
};

// The comparison key. E-mail addresses and handles: the trimmed text in lower
// case. Others: a URL with a host gives the lower-case host (default port
// dropped) and the decoded path without one trailing "/", then "?" and the raw
// query when there is one; scheme and fragment are left out. Text that does not
// parse as a URL with a host gives itself trimmed and in lower case.
std::string Key(std::string_view kind, std::string_view text);

// Whether a detection is too short or malformed to show. Handles: under 5
// bytes. Codes: never. Others: under 6 bytes, ending in "-", or a host without
// an inner "." or whose top-level name is not at least two of a-z.
bool IsJunk(std::string_view key, std::string_view kind, int64_t frames = 0);

// Same length, not equal, at most 2 differing bytes, each differing pair in
// one of the look-alike groups ("rn"/"m" style OCR swaps).
bool Confusable(std::string_view a, std::string_view b);

// Maps each key that stands for another (an OCR variant of a heavier host or
// key, or the one cut-off copy of a longer url) to the key it stands for;
// keys that stand for themselves are absent. A target need not be a key of
// any row (a corrected host with an old path). Quadratic in distinct keys.
std::unordered_map<std::string, std::string> Collapse(const std::vector<Row>& rows);

struct Unfolded {
  std::string text;
  bool joined = false;
};
// The lines' text joined by line feeds, with an address that wraps onto the
// next line (placed right under it at the same left edge) joined into one.
Unfolded Unfold(const std::vector<Line>& lines);

// The codes of the first pass (picture analysis, exact) and every other type
// from the second (text detection over the unfolded text), each in order,
// without repeating a type and value already taken.
std::vector<Detection> MergeDetections(const std::vector<Detection>& first,
                                       const std::vector<Detection>& second);

}  // namespace pellinor::links
