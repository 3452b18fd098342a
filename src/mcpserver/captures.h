// What the read tools say about the text on a note's pictures.
#pragma once

#include <string>
#include <string_view>

namespace pellinor::mcpserver {

// White space collapsed and trimmed; over 160 bytes cut on a character
// boundary at or below 160 bytes, with "…" appended.
std::string Peek(std::string_view text);

// The first 8 bytes of the text's SHA-256 as 16 hex digits.
std::string TextHash(std::string_view text);

}  // namespace pellinor::mcpserver
