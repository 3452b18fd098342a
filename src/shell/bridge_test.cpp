#include "shell/bridge.h"

#include <gtest/gtest.h>

using namespace pellinor;
using namespace pellinor::shell;

namespace {

struct Point {
  int x = 0, y = 0;
};
void to_json(Json& j, const Point& p) { j = Json{{"x", p.x}, {"y", p.y}}; }
void from_json(const Json& j, Point& p) {
  p.x = j.at("x").get<int>();
  p.y = j.at("y").get<int>();
}

// A value that writes its own text: the answer must be that text, not its
// to_json's.
struct Listing {
  int n = 0;
};
void to_json(Json& j, const Listing& l) { j = Json{{"tree", l.n}}; }
void AppendJson(std::string& out, const Listing& l) { out += "[\"written\"," + std::to_string(l.n) + "]"; }

class Calc {
 public:
  Result<Listing> List(int n) { return Listing{n}; }
  Result<int> Add(int a, int b) { return a + b; }
  Result<> Fail(const std::string& why) { return pellinor::Fail(why); }
  Point Flip(Point p) { return {p.y, p.x}; }
  void Touch() { touched++; }
  int touched = 0;
};

}  // namespace

TEST(Bridge, FnvIdsMatchKnownValues) {
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(QualifiedMethodName("TermsService", "TermsState"), "pellinor/services.TermsService.TermsState");
}

TEST(Bridge, CallsConvertArgumentsAndResults) {
  Bridge b;
  auto calc = std::make_shared<Calc>();
  ASSERT_TRUE(BindMethod(b, "Calc", "Add", calc, &Calc::Add));
  ASSERT_TRUE(BindMethod(b, "Calc", "Fail", calc, &Calc::Fail));
  ASSERT_TRUE(BindMethod(b, "Calc", "Flip", calc, &Calc::Flip));
  ASSERT_TRUE(BindMethod(b, "Calc", "Touch", calc, &Calc::Touch));
  ASSERT_TRUE(BindMethod(b, "Calc", "List", calc, &Calc::List));
  auto id = [](const char* m) { return Fnv1a32(QualifiedMethodName("Calc", m)); };

  EXPECT_EQ(b.Answer(id("List"), Json::array({7})).value_or("failed"), R"(["written",7])");
  EXPECT_EQ(DumpJson(Json(Listing{7})), R"({"tree":7})");
  EXPECT_EQ(b.Answer(id("Add"), Json::array({2, 3})).value_or("failed"), "5");
  EXPECT_EQ(b.Answer(id("Touch"), Json::array()).value_or("failed"), "null");

  auto sum = b.Call(id("Add"), Json::array({2, 3}));
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, Json(5));
  auto flipped = b.Call(id("Flip"), Json::parse(R"([{"x":1,"y":2}])"));
  ASSERT_TRUE(flipped);
  EXPECT_EQ(DumpJson(*flipped), R"({"x":2,"y":1})");
  auto none = b.Call(id("Touch"), Json::array());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(calc->touched, 2);

  struct Bad {
    const char* method;
    Json args;
    std::string text;
  } bad[] = {
      {"Fail", Json::array({"it broke"}), "it broke"},
      {"Add", Json::array({1}), "expected 2 arguments, got 1"},
      {"Add", Json::array({"one", 2}), "argument 1: "},
      {"Add", Json::object(), "arguments must be a JSON array"},
  };
  for (const auto& c : bad) {
    auto r = b.Call(id(c.method), c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
  }
  auto unknown = b.Call(12345, Json::array());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(codes::kNotFound));
}
