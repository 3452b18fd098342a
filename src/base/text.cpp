#include "base/text.h"

#include <unicode/uchar.h>

#include <cstring>

namespace pellinor {

size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool ValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUtf8(s.substr(i), cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

std::string SanitizeUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUtf8(s.substr(i), cp);
    if (!n) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  char32_t cp;
  for (size_t i = 0; i < s.size(); count++) {
    size_t n = DecodeUtf8(s.substr(i), cp);
    i += n ? n : 1;
  }
  return count;
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  // Back off continuation bytes; then check the lead byte's sequence fits.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end);
}

std::string_view CutUtf8Runes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  char32_t cp;
  for (size_t r = 0; r < max_runes && i < s.size(); r++) {
    size_t n = DecodeUtf8(s.substr(i), cp);
    i += n ? n : 1;
  }
  return s.substr(0, i);
}

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    size_t n = DecodeUtf8(s, cp);
    if (!n || !IsSpaceRune(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Find the start of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      start--;
    size_t n = DecodeUtf8(s.substr(start), cp);
    if (!n || start + n != s.size() || !IsSpaceRune(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, cp);
    if (n == 0) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    s.remove_prefix(n);
  }
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t ca = 0, cb = 0;
    size_t na = DecodeUtf8(a, ca), nb = DecodeUtf8(b, cb);
    if (na == 0 || nb == 0) {
      if (na != nb || a[0] != b[0]) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (ca != cb && u_foldCase(UChar32(ca), U_FOLD_CASE_DEFAULT) !=
                        u_foldCase(UChar32(cb), U_FOLD_CASE_DEFAULT))
      return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string CollapseSpace(std::string_view s) {
  // The result is never longer than s: every space written stands for at
  // least one byte of white space.
  std::string out(s.size(), '\0');
  char* const begin = out.data();
  char* p = begin;
  bool space = false;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    if (auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
      // ASCII, the common case, without decoding.
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        space = true;
      } else {
        if (space && p != begin) *p++ = ' ';
        space = false;
        *p++ = static_cast<char>(c);
      }
      i++;
      continue;
    }
    size_t n = DecodeUtf8(s.substr(i), cp);
    if (n && IsSpaceRune(cp)) {
      space = true;
      i += n;
      continue;
    }
    if (space && p != begin) *p++ = ' ';
    space = false;
    size_t len = n ? n : 1;
    std::memcpy(p, s.data() + i, len);
    p += len;
    i += len;
  }
  out.resize(size_t(p - begin));
  return out;
}

namespace {
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace pellinor
