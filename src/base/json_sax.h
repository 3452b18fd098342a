// Reads large JSON files as a stream of events, without building a document:
// RapidJSON's reader drives a handler with nlohmann's SAX interface (null,
// boolean, number_integer, number_unsigned, number_float, string,
// start_object, key, end_object, start_array, end_array), faster than
// nlohmann's own lexer. It accepts only what nlohmann's parser accepts and
// reports every value as it would; the forms where the two differ (a
// byte-order mark, a NUL byte, integers beyond 64 bits, numbers that
// overflow or underflow, an escaped lone low surrogate) it leaves to
// nlohmann, answering false for them as for broken JSON or a handler that
// refuses an event. Depends on base's text and RapidJSON.
#pragma once

// The reader's vector paths skip white space and copy plain string bytes 16
// at a time over a text that ends in a NUL byte. This header is the only one
// that includes RapidJSON, so every use sees the same definitions.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.h"

namespace pellinor {

namespace json_sax_detail {

// Whether a decoded string is valid UTF-8, as nlohmann requires. Checked
// after decoding, faster than the reader's own check, which copies a byte at
// a time, and as strict: an escape always yields a whole sequence, so it
// cannot mend a broken one around it, and a lone low surrogate it yields
// (which nlohmann refuses and RapidJSON encodes) is caught as a surrogate.
inline bool ValidUtf8(const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    for (uint64_t v; n - i >= 8; i += 8) {
      std::memcpy(&v, s + i, 8);
      if (v & 0x8080808080808080ull) break;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(std::string_view(s + i, n - i), cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

template <class Handler>
class Adapter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Adapter<Handler>> {
 public:
  explicit Adapter(Handler& h) : h_(h) {}

  bool Null() { return h_.null(); }
  bool Bool(bool v) { return h_.boolean(v); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!ValidUtf8(s, n)) return false;
    text_.assign(s, n);
    return h_.string(text_);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!ValidUtf8(s, n)) return false;
    text_.assign(s, n);
    return h_.key(text_);
  }
  bool StartObject() { return h_.start_object(std::size_t(-1)); }
  bool EndObject(rapidjson::SizeType) { return h_.end_object(); }
  bool StartArray() { return h_.start_array(std::size_t(-1)); }
  bool EndArray(rapidjson::SizeType) { return h_.end_array(); }

  // Numbers come as their text, checked against the JSON grammar; converted
  // here as nlohmann converts them (correctly rounded), an integer staying
  // one while it fits 64 bits.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* first = s;
    const char* last = s + n;
    bool integer = std::memchr(s, '.', n) == nullptr && std::memchr(s, 'e', n) == nullptr &&
                   std::memchr(s, 'E', n) == nullptr;
    if (integer) {
      if (*s == '-') {
        int64_t v;
        auto [end, ec] = std::from_chars(first, last, v);
        if (ec != std::errc() || end != last) return false;
        return h_.number_integer(v);
      }
      uint64_t v;
      auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return false;
      return h_.number_unsigned(v);
    }
    double v;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) return false;
    text_.assign(first, last);
    return h_.number_float(v, text_);
  }

 private:
  Handler& h_;
  std::string text_;
};

// A NUL byte, which the stream would take for the end of the text, or a raw
// control character from 0x1A to 0x1F, which the reader's vector path for
// strings lets through (it tests for bytes up to 0x19). Both make broken
// JSON, which is left to nlohmann.
inline bool HasStoppingByte(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size(), i = 0;
#ifdef RAPIDJSON_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i from = _mm_set1_epi8(0x19), to = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compares: bytes from 0x80 up are negative and fall outside.
    __m128i control = _mm_and_si128(_mm_cmpgt_epi8(s, from), _mm_cmplt_epi8(s, to));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(s, zero), control)) != 0) return true;
  }
#endif
  for (; i < n; i++) {
    auto b = static_cast<unsigned char>(p[i]);
    if (b == 0 || (b >= 0x1A && b <= 0x1F)) return true;
  }
  return false;
}

}  // namespace json_sax_detail

template <class Handler>
bool JsonSaxParse(std::string_view data, Handler& h) {
  if (json_sax_detail::HasStoppingByte(data)) return false;
  // Strings are decoded in place, in a copy of the text; past the NUL that
  // ends it the copy has room for one aligned 16-byte block, as the vector
  // paths read whole blocks.
  constexpr size_t kBlock = 16;
  std::unique_ptr<char[]> text(new char[data.size() + kBlock + 1]);
  std::memcpy(text.get(), data.data(), data.size());
  std::memset(text.get() + data.size(), 0, kBlock + 1);
  // Iterative: nesting costs heap, not stack, whatever the handler allows.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::InsituStringStream in(text.get());
  json_sax_detail::Adapter<Handler> adapter(h);
  rapidjson::Reader reader;
  return !reader.Parse<kFlags>(in, adapter).IsError();
}

}  // namespace pellinor
