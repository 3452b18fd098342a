#include "base/json_sax.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json.h"

namespace pellinor {
namespace {

// Every event as one line, values as the parser reported them.
class Events {
 public:
  std::vector<std::string> lines;

  bool null() { return Add("null"); }
  bool boolean(bool v) { return Add(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return Add("int " + std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Add("uint " + std::to_string(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return Add("float " + std::string(buf, end) + " " + text);
  }
  bool string(Json::string_t& v) { return Add("string " + v); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Add("{"); }
  bool key(Json::string_t& k) { return Add("key " + k); }
  bool end_object() { return Add("}"); }
  bool start_array(std::size_t) { return Add("["); }
  bool end_array() { return Add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool Add(std::string line) {
    lines.push_back(std::move(line));
    return true;
  }
};

struct Outcome {
  bool ok;
  std::vector<std::string> events;
};

Outcome Ours(std::string_view doc) {
  Events e;
  bool ok = JsonSaxParse(doc, e);
  return {ok, e.lines};
}

Outcome Nlohmann(std::string_view doc) {
  Events e;
  bool ok = false;
  try {
    ok = Json::sax_parse(doc.begin(), doc.end(), &e);
  } catch (const std::exception&) {
    ok = false;
  }
  return {ok, e.lines};
}

// Whatever we accept, nlohmann accepts with the same events; whatever it
// refuses, we refuse.
void ExpectAgrees(std::string_view doc) {
  Outcome ours = Ours(doc), theirs = Nlohmann(doc);
  if (ours.ok) {
    EXPECT_TRUE(theirs.ok) << "we accept what nlohmann refuses: " << doc;
    EXPECT_EQ(ours.events, theirs.events) << doc;
  }
  if (!theirs.ok) {
    EXPECT_FALSE(ours.ok) << doc;
  }
}

TEST(JsonSax, AcceptsWhatNlohmannAcceptsWithTheSameEvents) {
  const char* accepted[] = {
      R"({"schema": 1, "turns": [{"start": 0.5, "end": 1e3, "text": "Hi."}]})",
      " [ ] ",
      "{}",
      "[true, false, null, 0, -0, 12, -12, 0.0, -0.0, 1.5e-3, 2E+2, 3e2]",
      "18446744073709551615",
      "-9223372036854775808",
      R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\ude00 \u0000 end")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      R"({"a": {"b": [[], {}, [1, [2, [3]]]]}, "c": ""})",
      "\t\r\n{\"k\"\t:\n\"v\"\r}\n",
      "0.1",
      "123456789.987654321e-5",
  };
  for (const char* doc : accepted) {
    Outcome ours = Ours(doc), theirs = Nlohmann(doc);
    EXPECT_TRUE(ours.ok) << doc;
    EXPECT_TRUE(theirs.ok) << doc;
    EXPECT_EQ(ours.events, theirs.events) << doc;
  }
}

TEST(JsonSax, RefusesWhatNlohmannRefuses) {
  const char* refused[] = {
      "",
      "   ",
      "{",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({1: 2})",
      "[1 2]",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "tru",
      "nul",
      "[] []",
      "{}x",
      "\"raw\ttab\"",
      "\"raw\nline\"",
      "\"raw\x1funit separator\"",
      R"("bad \x escape")",
      R"("\u12")",
      R"("\ud83d alone")",
      R"("\ude00 low first")",
      R"("\ud83d\u0041")",
      "\"\xc3\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xff\"",
      "1e999",
      "[1}",
      "{\"a\":1]",
      "\"unterminated",
  };
  for (const char* doc : refused) {
    EXPECT_FALSE(Nlohmann(doc).ok) << doc;
    EXPECT_FALSE(Ours(doc).ok) << doc;
  }
  // Every raw control character, deep inside a long string (where the
  // reader scans 16 bytes at a time) and between values.
  for (int c = 1; c < 0x20; c++) {
    for (std::string doc : {"[\"" + std::string(40, 'a') + char(c) + std::string(40, 'b') + "\"]",
                            "[1," + std::string(1, char(c)) + "2]"}) {
      if (c == '\t' || c == '\n' || c == '\r') continue;  // white space between values
      EXPECT_FALSE(Nlohmann(doc).ok) << c;
      EXPECT_FALSE(Ours(doc).ok) << c;
    }
  }
}

TEST(JsonSax, RareFormsAreLeftToNlohmann) {
  // nlohmann reads these; we answer false, so the caller's general decoder
  // reads them.
  for (const char* doc : {"\xef\xbb\xbf{}", "18446744073709551616", "-9223372036854775809",
                          "1e-400", "0e400", "[1, 0.5e-400]"}) {
    EXPECT_TRUE(Nlohmann(doc).ok) << doc;
    EXPECT_FALSE(Ours(doc).ok) << doc;
  }
}

TEST(JsonSax, AHandlerThatRefusesStopsTheParse) {
  struct Refuses : Events {
    bool string(Json::string_t&) { return false; }
  } h;
  EXPECT_FALSE(JsonSaxParse(R"({"a": [1, "no", 3]})", h));
  EXPECT_EQ(h.lines, (std::vector<std::string>{"{", "key a", "[", "uint 1"}));
}

// Random edits of a transcript-like document: the two parsers never disagree
// on what they both read, and we never read what nlohmann refuses.
TEST(JsonSax, AgreesOnMutatedDocuments) {
  const std::string base =
      R"({"schema": 1, "source": "system", "durationSeconds": 12.25, "empty": false,)"
      R"( "caveat": "Machine-read text of a long meeting, often wrong in places.",)"
      R"( "speakers": 2, "turns": [{"start": 0, "end": 1.5, "speaker": "S1",)"
      R"( "text": "Caf\u00e9 \u2014 caf)"
      "\xc3\xa9"
      R"( \"quoted\""}, {"start": -0.0, "end": 2e1, "speaker": null, "text": "x"}]})";
  const std::string alphabet =
      std::string("{}[],:\"\\ 0123456789.-+eEtrufalsn\t\n\x01\x1f\x7f\xc3\xa9\xed\x80u") + '\0';
  std::mt19937 rng(20261217);
  int read_by_both = 0;
  for (int round = 0; round < 4000; round++) {
    std::string doc = base;
    int edits = 1 + int(rng() % 3);
    for (int k = 0; k < edits; k++) {
      size_t at = rng() % (doc.size() + 1);
      switch (rng() % 3) {
        case 0:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          if (at < doc.size()) doc[at] = alphabet[rng() % alphabet.size()];
      }
    }
    ExpectAgrees(doc);
    if (Ours(doc).ok) read_by_both++;
    // ParseJson reads through ours: the same document as nlohmann's, or its
    // refusal (and a NUL byte, which nlohmann takes for the end, is refused).
    auto parsed = ParseJson(doc);
    if (Nlohmann(doc).ok && doc.find('\0') == std::string::npos) {
      ASSERT_TRUE(parsed) << doc;
      EXPECT_EQ(*parsed, Json::parse(doc)) << doc;
    } else {
      EXPECT_FALSE(parsed) << doc;
    }
  }
  EXPECT_GT(read_by_both, 100) << "the edits should leave many documents readable";
}

}  // namespace
}  // namespace pellinor
