#include "base/json.h"

#include "base/format.h"
#include "base/json_sax.h"

namespace pellinor {

Result<> CheckJsonDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;  // the escaped byte, a quote or backslash among them, ends nothing
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        return Fail(Format("JSON nested deeper than %d levels at byte %d", kMaxJsonDepth, i),
                    std::string(codes::kInvalid));
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return {};
}

Result<Json> ParseJson(std::string_view text) {
  if (auto deep = CheckJsonDepth(text); !deep) return Wrap(deep.error(), "parsing JSON");
  // The parser ends the input at a NUL byte and would take "{}\0junk" for "{}";
  // JSON text never holds one (inside strings it must be escaped).
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return Fail(Format("parsing JSON: NUL byte at byte %d", nul), std::string(codes::kInvalid));
  try {
    // RapidJSON's reader first: it lexes faster than nlohmann's and gives
    // nlohmann's document builder the same events; what it leaves (broken
    // text included) goes to nlohmann's parser, which words the error.
    Json j;
    nlohmann::detail::json_sax_dom_parser<Json> dom(j, false);
    if (JsonSaxParse(text, dom)) return j;
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("parsing JSON: ") + e.what(), std::string(codes::kInvalid));
  }
}

namespace {

class ValueCount {
 public:
  explicit ValueCount(size_t limit) : limit_(limit) {}
  bool over() const { return n_ > limit_; }

  bool null() { return Count(); }
  bool boolean(bool) { return Count(); }
  bool number_integer(Json::number_integer_t) { return Count(); }
  bool number_unsigned(Json::number_unsigned_t) { return Count(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Count(); }
  bool string(Json::string_t&) { return Count(); }
  bool start_object(std::size_t) { return Count(); }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return Count(); }
  bool end_array() { return true; }
  bool key(Json::string_t&) { return true; }

 private:
  bool Count() { return ++n_ <= limit_; }
  size_t limit_;
  size_t n_ = 0;
};

}  // namespace

bool JsonValuesOver(std::string_view text, size_t limit) {
  ValueCount count(limit);
  JsonSaxParse(text, count);
  return count.over();
}

std::string DumpJson(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void AppendJsonString(std::string& out, std::string_view s) {
  // Printable ASCII other than the quote and the backslash goes out as it is;
  // anything else takes the full writer's escapes and UTF-8 repair.
  bool plain = true;
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (!plain) {
    out += DumpJson(Json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

std::string JsonString(const Json& j, std::string_view key, std::string_view fallback) {
  if (!j.is_object()) return std::string(fallback);
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

int64_t JsonInt(const Json& j, std::string_view key, int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) {
    // Converting a double outside the int64 range (or NaN) is undefined.
    double d = it->get<double>();
    if (!(d >= -0x1p63 && d < 0x1p63)) return fallback;
    return int64_t(d);
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return fallback;
  return it->get<int64_t>();
}

double JsonNumber(const Json& j, std::string_view key, double fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

bool JsonBool(const Json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace pellinor
