// The links and codes read off a reel's slides, gathered into one ranked list
// and rendered as a Markdown section of a note.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "reel/frame.h"

namespace pellinor::reel {

struct ReelLink {
  std::string value;       // as read on the first frame, or from a QR code
  std::string type;        // qr, barcode, url, email, handle
  std::string first_seen;  // captured_at of the earliest frame showing it
  std::string vault_path;  // that frame
  int64_t frames = 0;      // distinct frames showing it
  bool exact = false;      // from a QR code or barcode
  bool chrome = false;     // on nearly every slide; left out of JSON when false
};

// value, type, firstSeen, vaultPath, frames, exact, then chrome when set.
Json ToJson(const ReelLink& l);

// Frames in vault-path order. One record per link key: junk dropped, OCR
// variants and cut-off copies folded into their canonical record, ordered
// non-chrome first, then latest first_seen first, then value.
std::vector<ReelLink> LinksOf(const std::vector<ReelFrame>& frames);

// "<value>" as a list item shows it: an http, https or mailto address or an
// e-mail address as an autolink (its target is its text); anything else as
// escaped text, so no value can open Markdown, HTML or a link of its own.
// Control characters are removed in both cases.
std::string LinkMarkdown(std::string_view value);

// The note's "Links from the slides" section; "" for no links.
std::string LinksSection(const std::vector<ReelLink>& links);

}  // namespace pellinor::reel
