#include "stats/stats.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/format.h"

namespace pellinor::stats {

extern const std::string_view kSchemaText;

namespace {

constexpr size_t kMaxStr = 80;

// The value as Go's %v prints it.
std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> items;
    for (const auto& item : v) items.push_back(ValueText(item));
    return ListText(items);
  }
  return DumpJson(v);
}

std::string ValueText(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return FloatText(std::get<double>(v));
}

bool IsHexID(std::string_view s) {
  if (s.size() < 16 || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<> Check(const Json& type, const Value& v) {
  if (type.is_array()) {
    if (auto s = std::get_if<std::string>(&v))
      for (const auto& word : type)
        if (word.is_string() && word.get<std::string>() == *s) return {};
    return Fail(Format("%s is not one of %s", ValueText(v), ValueText(type)));
  }
  if (!type.is_string()) return Fail(Format("schema type %s is not understood", ValueText(type)));
  const auto name = type.get<std::string>();
  if (name == "id") {
    auto s = std::get_if<std::string>(&v);
    if (!s || !IsHexID(*s)) return Fail("want a hex id");
    return {};
  }
  if (name == "num") {
    if (std::holds_alternative<int64_t>(v)) return {};
    if (auto d = std::get_if<double>(&v); d && std::isfinite(*d)) return {};
    return Fail("want a finite number");
  }
  if (name == "str") {
    auto s = std::get_if<std::string>(&v);
    if (!s || s->size() > kMaxStr)
      return Fail(Format("want a string of at most %d bytes", int(kMaxStr)));
    return {};
  }
  return Fail(Format("schema names an unknown type %q", name));
}

}  // namespace

std::string_view SchemaText() { return kSchemaText; }

Result<Schema> ParseSchema(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  Schema out;
  try {
    for (const auto& [field, type] : doc->at("common").items()) out.common[field] = type;
    for (const auto& [kind, fields] : doc->at("kinds").items())
      for (const auto& [field, type] : fields.items()) out.kinds[kind][field] = type;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

const Schema& Embedded() {
  static const Schema schema = [] {
    auto parsed = ParseSchema(kSchemaText);
    if (!parsed) {
      std::fprintf(stderr, "stats: schema.json does not parse: %s\n",
                   parsed.error().text().c_str());
      std::exit(1);
    }
    return *std::move(parsed);
  }();
  return schema;
}

Result<> Validate(const Event& event, const Schema& schema) {
  std::string kind;
  if (auto it = event.find("kind"); it != event.end())
    if (auto s = std::get_if<std::string>(&it->second)) kind = *s;
  auto fields = schema.kinds.find(kind);
  if (fields == schema.kinds.end()) return Fail(Format("stats: unknown kind %q", kind));
  for (const auto& [name, value] : event) {
    if (name == "kind") continue;
    const Json* type = nullptr;
    if (auto f = fields->second.find(name); f != fields->second.end())
      type = &f->second;
    else if (auto c = schema.common.find(name); c != schema.common.end())
      type = &c->second;
    if (!type) return Fail(Format("stats: %s may not carry %q", kind, name));
    if (auto ok = Check(*type, value); !ok)
      return Fail(Error::Wrapped(Format("stats: %s.%s", kind, name), ok.error()));
  }
  return {};
}

std::string Encode(const Event& event) {
  Json j = Json::object();
  for (const auto& [name, value] : event) std::visit([&](const auto& v) { j[name] = v; }, value);
  return DumpJson(j);
}

int HttpStatusIn(std::string_view text) {
  static const RE2 re(R"((?:Status|HTTP|statusCode:)\s*([0-9]{3})\b)");
  std::string digits;
  if (!RE2::PartialMatch(text, re, &digits)) return 0;
  return std::atoi(digits.c_str());
}

}  // namespace pellinor::stats
