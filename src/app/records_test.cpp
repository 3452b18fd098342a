/*
 * Compares the JSON that C++ records serialise to with the field lists the page expects. KindFits
 * judges a single value, and Mismatches applies it to a whole object and returns one line per
 * disagreement, so an empty list means agreement. One test runs this over a default sample of each
 * generated record; the other gives Mismatches hand-written objects, so that the checker itself is
 * known to notice errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services.h"
#include "shell/shell.h"
#include "text/text.h"
#include "vault/watcher.h"
// After the headers that declare the records it names.
#include "records_gen.h"

using namespace pellinor;

namespace {

// Each letter in kinds names an accepted JSON type, and one match is enough: "az" takes an array
// or null, but not an object.
bool KindFits(const Json& v, std::string_view kinds) {
  if (kinds == "*") return true;
  char kind = v.is_string() ? 's' : v.is_number() ? 'n' : v.is_boolean() ? 'b' : v.is_array() ? 'a'
            : v.is_object() ? 'o' : v.is_null() ? 'z' : '?';
  return kinds.find(kind) != std::string_view::npos;
}

// Where a serialised record and the page's view of it disagree, one line each.
std::vector<std::string> Mismatches(const std::vector<app::PageField>& fields, const Json& j) {
  if (!j.is_object()) return {"not an object: " + j.dump()};
  std::vector<std::string> out;
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end()) {
      // Only absence is forgiven for an optional key; when present, its kind is still checked.
      if (!f.optional) out.push_back("missing " + std::string(f.key));
    } else if (!KindFits(*it, f.kinds)) {
      out.push_back(std::string(f.key) + " is " + it->type_name());
    }
  }
  // The reverse pass finds keys the page does not know. A renamed key therefore gives two lines,
  // "missing path" and then "unknown Path".
  for (const auto& [key, _] : j.items()) {
    bool known = false;
    for (const auto& f : fields) known = known || f.key == key;
    if (!known) out.push_back("unknown " + key);
  }
  return out;
}

}  // namespace

// Each record the page reads, serialised from a default C++ record, carries
// the keys of the page's type with values of their kinds, and no others.
TEST(PageRecords, DefaultRecordsSendThePagesKeys) {
  auto records = app::PageRecords();
  // Without this check an empty list would pass, since the loop would have nothing to compare.
  EXPECT_EQ(records.size(), app::kPageRecordCount);
  for (const auto& r : records) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Mismatches(r.fields, r.sample()), std::vector<std::string>{});
  }
}

TEST(PageRecords, MismatchesNameEachDisagreement) {
  const std::vector<app::PageField> fields = {
      {"path", false, "s"}, {"size", false, "n"}, {"items", false, "az"}, {"why", true, "s"}, {"any", true, "*"}};
  struct Case {
    const char* name;
    Json json;
    std::vector<std::string> want;
  } cases[] = {
      {"all present", {{"path", "a"}, {"size", 1}, {"items", Json::array()}, {"why", "w"}, {"any", true}}, {}},
      {"optional left out, null allowed", {{"path", "a"}, {"size", 1}, {"items", nullptr}}, {}},
      {"renamed key", {{"Path", "a"}, {"size", 1}, {"items", nullptr}}, {"missing path", "unknown Path"}},
      {"wrong kind", {{"path", 1}, {"size", "1"}, {"items", Json::object()}},
       {"path is number", "size is string", "items is object"}},
      {"optional of wrong kind", {{"path", "a"}, {"size", 1}, {"items", nullptr}, {"why", false}}, {"why is boolean"}},
      {"not an object", Json::array(), {"not an object: []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mismatches(fields, c.json), c.want);
  }
}
