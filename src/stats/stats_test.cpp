#include "stats/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace pellinor::stats {
namespace {

const std::string kID(32, 'a');

Event Rating(std::string rating) {
  return {{"kind", "summary.rating"}, {"rating", std::move(rating)}, {"install", kID},
          {"version", "1.2.3"},       {"channel", "beta"},           {"os", "Debian 12"},
          {"arch", "x86_64"},         {"ramGB", int64_t(16)}};
}

TEST(Schema, EmbeddedDocumentIsTheAllowList) {
  EXPECT_EQ(SchemaText().size(), 737u);
  const Schema& s = Embedded();
  EXPECT_EQ(s.common.size(), 6u);
  ASSERT_EQ(s.kinds.size(), 3u);
  EXPECT_EQ(s.kinds.at("model.download").size(), 6u);
  EXPECT_EQ(s.kinds.at("summary").at("outcome"), Json::array({"ok", "failed"}));
  EXPECT_EQ(s.kinds.at("summary.rating").at("rating"), Json::array({"up", "down"}));
  EXPECT_EQ(s.common.at("install"), "id");
}

// A value each schema type takes, and one it refuses; nullopt for a type this
// test does not know.
std::optional<std::pair<Value, Value>> Samples(const Json& type) {
  if (type.is_array() && !type.empty() && type[0].is_string())
    return std::pair<Value, Value>{type[0].get<std::string>(), std::string("no such word")};
  if (type == "str") return std::pair<Value, Value>{std::string("x"), int64_t(1)};
  if (type == "num") return std::pair<Value, Value>{int64_t(1), std::string("1")};
  if (type == "id") return std::pair<Value, Value>{kID, std::string("ABCDEF0123456789")};
  return std::nullopt;
}

// Every field of every kind, its own and the common ones, passes with a value
// of its type and fails with another, under its own name.
TEST(Schema, EveryKindAndFieldGoesThroughValidate) {
  const Schema& s = Embedded();
  ASSERT_FALSE(s.kinds.empty());
  for (const auto& [kind, own] : s.kinds) {
    Fields fields = s.common;
    for (const auto& [name, type] : own) fields[name] = type;
    for (const auto& [name, type] : fields) {
      SCOPED_TRACE(kind + "." + name);
      auto samples = Samples(type);
      ASSERT_TRUE(samples) << "a type this test does not know: " << type.dump();
      EXPECT_TRUE(Validate({{"kind", kind}, {name, samples->first}}));
      auto refused = Validate({{"kind", kind}, {name, samples->second}});
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().text().starts_with("stats: " + kind + "." + name + ": "))
          << refused.error().text();
    }
    auto stranger = Validate({{"kind", kind}, {"note", std::string("x")}});
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().text(), "stats: " + kind + " may not carry \"note\"");
  }
}

TEST(Validate, Table) {
  struct Case {
    const char* name;
    Event event;
    const char* error;  // empty: passes
  };
  auto with = [](Event e, const std::string& k, Value v) {
    e[k] = std::move(v);
    return e;
  };
  auto without = [](Event e, const std::string& k) {
    e.erase(k);
    return e;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Event summary{{"kind", "summary"}, {"outcome", "ok"}, {"seconds", int64_t(0)}};
  const Case cases[] = {
      {"whole rating event", Rating("up"), ""},
      {"thumbs down", Rating("down"), ""},
      {"rating not a word", Rating("sideways"),
       "stats: summary.rating.rating: sideways is not one of [up down]"},
      {"outcome cancelled", with(summary, "outcome", "cancelled"),
       "stats: summary.outcome: cancelled is not one of [ok failed]"},
      {"allowed word given as a number", with(summary, "outcome", int64_t(1)),
       "stats: summary.outcome: 1 is not one of [ok failed]"},
      {"field the kind does not list", with(summary, "note", "x"),
       "stats: summary may not carry \"note\""},
      {"another kind's field", with(summary, "rating", "up"),
       "stats: summary may not carry \"rating\""},
      {"integer zero seconds", summary, ""},
      {"float seconds", with(summary, "seconds", 12.5), ""},
      {"largest double", with(summary, "seconds", std::numeric_limits<double>::max()), ""},
      {"NaN seconds", with(summary, "seconds", nan),
       "stats: summary.seconds: want a finite number"},
      {"infinite seconds", with(summary, "seconds", -inf),
       "stats: summary.seconds: want a finite number"},
      {"numeric string", with(summary, "seconds", "12"),
       "stats: summary.seconds: want a finite number"},
      {"str of 80 bytes", with(summary, "model", std::string(80, 'm')), ""},
      {"str of 81 bytes", with(summary, "model", std::string(81, 'm')),
       "stats: summary.model: want a string of at most 80 bytes"},
      {"str given a number", with(summary, "model", int64_t(3)),
       "stats: summary.model: want a string of at most 80 bytes"},
      {"id of 16", with(summary, "install", std::string(16, 'f')), ""},
      {"id of 64", with(summary, "install", std::string(64, '0')), ""},
      {"id of 15", with(summary, "install", std::string(15, 'f')),
       "stats: summary.install: want a hex id"},
      {"id of 65", with(summary, "install", std::string(65, 'f')),
       "stats: summary.install: want a hex id"},
      {"upper-case id", with(summary, "install", std::string(32, 'A')),
       "stats: summary.install: want a hex id"},
      {"unknown kind", with(summary, "kind", "crash"), "stats: unknown kind \"crash\""},
      {"no kind", without(summary, "kind"), "stats: unknown kind \"\""},
      {"kind not a string", with(summary, "kind", int64_t(7)), "stats: unknown kind \"\""},
  };
  for (const auto& c : cases) {
    auto got = Validate(c.event);
    std::string text = got ? "" : got.error().text();
    EXPECT_EQ(text, c.error) << c.name;
  }
}

TEST(Validate, SchemaTypesItDoesNotKnow) {
  auto schema = ParseSchema(R"({"common":{},"kinds":{"k":{"a":"date","b":7}}})");
  ASSERT_TRUE(schema);
  auto a = Validate({{"kind", "k"}, {"a", "x"}}, *schema);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "stats: k.a: schema names an unknown type \"date\"");
  auto b = Validate({{"kind", "k"}, {"b", "x"}}, *schema);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "stats: k.b: schema type 7 is not understood");
  EXPECT_FALSE(ParseSchema("{\"common\":"));
}

TEST(Encode, CompactAndSortedByName) {
  Event e{{"version", "dev"},
          {"kind", "summary"},
          {"seconds", 1.5},
          {"arch", "x86_64"},
          {"ramGB", int64_t(15)}};
  EXPECT_EQ(Encode(e),
            R"({"arch":"x86_64","kind":"summary","ramGB":15,"seconds":1.5,"version":"dev"})");
}

TEST(HttpStatusIn, Table) {
  const std::pair<const char*, int> cases[] = {
      {"download failed: HTTP 503", 503},
      {"statusCode: 429 too many", 429},
      {"Status 429", 429},
      {"statusCode:404", 404},
      {"HTTP 5030 bytes", 0},
      {"HTTP/2 500", 0},
      {"got HTTP 404 then HTTP 500", 404},
      {"status 500", 0},
      {"", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HttpStatusIn(text), want) << text;
}

}  // namespace
}  // namespace pellinor::stats
