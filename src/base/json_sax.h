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

#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"

namespace pellinor {

namespace json_sax_detail {

// The text as a RapidJSON input stream: it reads '\0' at the end, so the
// text itself must hold no NUL byte.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text)
      : p_(text.data()), begin_(p_), end_(p_ + text.size()) {}
  Ch Peek() const { return p_ == end_ ? '\0' : *p_; }
  Ch Take() { return p_ == end_ ? '\0' : *p_++; }
  size_t Tell() const { return size_t(p_ - begin_); }
  // Never written to: the reader does not parse in place.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
};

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

}  // namespace json_sax_detail
}  // namespace pellinor

namespace rapidjson {
// The reader may copy the stream into a local for speed; it is three pointers.
template <>
struct StreamTraits<pellinor::json_sax_detail::TextStream> {
  enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace pellinor {

template <class Handler>
bool JsonSaxParse(std::string_view data, Handler& h) {
  // The stream would take a NUL byte for the end of the text.
  if (data.find('\0') != std::string_view::npos) return false;
  // Iterative: nesting costs heap, not stack, whatever the handler allows.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  json_sax_detail::TextStream in(data);
  json_sax_detail::Adapter<Handler> adapter(h);
  rapidjson::Reader reader;
  return !reader.Parse<kFlags>(in, adapter).IsError();
}

}  // namespace pellinor
