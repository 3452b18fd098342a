// A strict JSON reader for large files: it drives a handler with nlohmann's
// SAX interface (null, boolean, number_integer, number_unsigned, number_float,
// string, start_object, key, end_object, start_array, end_array) without
// building a document and without nlohmann's lexer, which reads a byte at a
// time. It accepts only what nlohmann's parser accepts and reports every value
// as it would; some rare forms it leaves to nlohmann instead (a byte-order
// mark, integers beyond 64 bits, numbers that underflow), answering false
// for them as for broken JSON or a handler that refuses an event.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace pellinor {

namespace json_sax_detail {

inline bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}

  void SkipSpace() {
    while (i_ < d_.size() && Space(d_[i_])) i_++;
  }

  // Past the bytes a string holds as they are, eight at a time: those that
  // are neither a quote, a backslash, a control character nor part of a
  // multi-byte character.
  void PlainBytes() {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (d_.size() - i_ >= 8) {
      uint64_t v;
      std::memcpy(&v, d_.data() + i_, 8);
      uint64_t special = zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\')) |
                         ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs);
      if (special) return;
      i_ += 8;
    }
  }
  bool AtEnd() const { return i_ >= d_.size(); }
  char Peek() const { return d_[i_]; }
  void Next() { i_++; }
  bool Literal(std::string_view word) {
    if (d_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // At the opening quote: the string's value into out.
  bool String(std::string& out) {
    out.clear();
    i_++;
    size_t run = i_;
    while (i_ < d_.size()) {
      PlainBytes();
      if (i_ >= d_.size()) break;
      auto c = static_cast<unsigned char>(d_[i_]);
      if (c == '"') {
        out.append(d_.data() + run, i_ - run);
        i_++;
        return true;
      }
      if (c == '\\') {
        out.append(d_.data() + run, i_ - run);
        if (!Escape(out)) return false;
        run = i_;
        continue;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        char32_t cp;
        size_t n = DecodeUtf8(d_.substr(i_), cp);
        if (n == 0) return false;
        i_ += n;
        continue;
      }
      i_++;
    }
    return false;
  }

  template <class Handler>
  bool Number(Handler& h) {
    size_t start = i_;
    bool negative = false, integer = true;
    if (d_[i_] == '-') {
      negative = true;
      i_++;
    }
    if (i_ >= d_.size()) return false;
    if (d_[i_] == '0') {
      i_++;
    } else if (d_[i_] >= '1' && d_[i_] <= '9') {
      Digits();
    } else {
      return false;
    }
    if (i_ < d_.size() && d_[i_] == '.') {
      integer = false;
      i_++;
      if (!Digits()) return false;
    }
    if (i_ < d_.size() && (d_[i_] == 'e' || d_[i_] == 'E')) {
      integer = false;
      i_++;
      if (i_ < d_.size() && (d_[i_] == '+' || d_[i_] == '-')) i_++;
      if (!Digits()) return false;
    }
    const char* first = d_.data() + start;
    const char* last = d_.data() + i_;
    if (integer) {
      if (negative) {
        int64_t v;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec != std::errc() || end != last) return false;
        return h.number_integer(v);
      }
      uint64_t v;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return false;
      return h.number_unsigned(v);
    }
    double v;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) return false;
    text_.assign(first, last);
    return h.number_float(v, text_);
  }

 private:
  // One or more digits; whether there was one.
  bool Digits() {
    size_t from = i_;
    while (i_ < d_.size() && d_[i_] >= '0' && d_[i_] <= '9') i_++;
    return i_ > from;
  }

  bool Hex4(char32_t& out) {
    if (d_.size() - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; k++) {
      int v = Hex(d_[i_ + k]);
      if (v < 0) return false;
      out = out << 4 | char32_t(v);
    }
    i_ += 4;
    return true;
  }

  // At the backslash.
  bool Escape(std::string& out) {
    i_++;
    if (i_ >= d_.size()) return false;
    char c = d_[i_++];
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t cp;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs its low one at once.
      char32_t low;
      if (d_.size() - i_ < 2 || d_[i_] != '\\' || d_[i_ + 1] != 'u') return false;
      i_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
    return true;
  }

  std::string_view d_;
  size_t i_ = 0;
  std::string text_;
};

}  // namespace json_sax_detail

template <class Handler>
bool JsonSaxParse(std::string_view data, Handler& h) {
  json_sax_detail::Reader r(data);
  std::vector<char> open;  // '{' or '[' of each container we are in
  std::string text;
  // At a key: the key, then its colon.
  auto key = [&] {
    r.SkipSpace();
    if (r.AtEnd() || r.Peek() != '"' || !r.String(text) || !h.key(text)) return false;
    r.SkipSpace();
    if (r.AtEnd() || r.Peek() != ':') return false;
    r.Next();
    return true;
  };
  for (;;) {
    // A value.
    r.SkipSpace();
    if (r.AtEnd()) return false;
    switch (r.Peek()) {
      case '{':
        r.Next();
        if (!h.start_object(std::size_t(-1))) return false;
        r.SkipSpace();
        if (!r.AtEnd() && r.Peek() == '}') {
          r.Next();
          if (!h.end_object()) return false;
          break;
        }
        open.push_back('{');
        if (!key()) return false;
        continue;
      case '[':
        r.Next();
        if (!h.start_array(std::size_t(-1))) return false;
        r.SkipSpace();
        if (!r.AtEnd() && r.Peek() == ']') {
          r.Next();
          if (!h.end_array()) return false;
          break;
        }
        open.push_back('[');
        continue;
      case '"':
        if (!r.String(text) || !h.string(text)) return false;
        break;
      case 't':
        if (!r.Literal("true") || !h.boolean(true)) return false;
        break;
      case 'f':
        if (!r.Literal("false") || !h.boolean(false)) return false;
        break;
      case 'n':
        if (!r.Literal("null") || !h.null()) return false;
        break;
      default:
        if (!r.Number(h)) return false;
        break;
    }
    // After a value: close what ends here, then on to the next value.
    for (;;) {
      r.SkipSpace();
      if (open.empty()) return r.AtEnd();
      if (r.AtEnd()) return false;
      char c = r.Peek();
      r.Next();
      if (c == ',') {
        if (open.back() == '{' && !key()) return false;
        break;
      }
      if (c == '}' && open.back() == '{') {
        open.pop_back();
        if (!h.end_object()) return false;
        continue;
      }
      if (c == ']' && open.back() == '[') {
        open.pop_back();
        if (!h.end_array()) return false;
        continue;
      }
      return false;
    }
  }
}

}  // namespace pellinor
