// UTF-8 and small text helpers. Cuts at a byte count never split a sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellinor {

// Decodes one UTF-8 sequence at the start of s. Returns its length (1-4) and the
// code point, or 0 for an invalid or truncated sequence (overlongs and surrogates
// are invalid).
size_t DecodeUtf8(std::string_view s, char32_t& cp);

bool ValidUtf8(std::string_view s);
// Replaces each invalid byte sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
// Appends the UTF-8 encoding of cp.
void AppendUtf8(std::string& out, char32_t cp);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// The longest prefix of at most max_bytes bytes that ends on a sequence boundary.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);
// The first max_runes code points.
std::string_view CutUtf8Runes(std::string_view s, size_t max_runes);

// Trims ASCII and Unicode white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
bool IsSpaceRune(char32_t cp);
std::string ToLowerAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Unicode simple lower-casing, one code point at a time, so a code point
// never becomes several; bytes that are not UTF-8 pass through unchanged.
std::string ToLowerUnicode(std::string_view s);
// Equal under Unicode simple case folding, one code point at a time; bytes
// that are not UTF-8 compare as they are.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Collapses every run of white space into one space and trims the ends.
std::string CollapseSpace(std::string_view s);

// Percent-decoding by path-segment rules: "+" stays, a malformed escape gives
// nullopt. Decodes exactly once ("%2520" → "%20").
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace pellinor
