// One frame of a note's reel as the page, the summaries and the frame
// operations see it, with its JSON keys in the page's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "reel/reel.h"

namespace pellinor::reel {

struct ReelFrame {
  std::string vault_path;   // identity of the frame
  std::string captured_at;  // "" when the name carries no time
  int64_t width = 0;        // 0 until known
  int64_t height = 0;
  int64_t bytes = 0;
  bool analyzed = false;
  std::optional<std::vector<Detection>> links;  // null until an analysis set some
  std::string text;                             // OCR text; never serialised
  bool in_note = false;
  std::string duplicate_of;  // left out when empty
  bool keep = false;         // left out when false
  bool selfie = false;       // left out when false
};

// vaultPath, capturedAt, width, height, bytes, analyzed, links, inNote, then
// duplicateOf, keep and selfie only when set.
Json ToJson(const ReelFrame& f);

}  // namespace pellinor::reel
