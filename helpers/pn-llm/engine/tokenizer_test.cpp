#include "engine/tokenizer.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "engine/detokenizer.h"
#include "engine/test_support.h"

namespace pellinor::pnllm::engine {
namespace {

using testing::Reference;
using testing::TestData;

const Tokenizer& Gemma() {
  static auto t = Tokenizer::FromFile(TestData() / "gemma4" / "tokenizer.json");
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text());
  return **t;
}

const Tokenizer& Qwen() {
  static auto t = Tokenizer::FromFile(TestData() / "qwen35" / "tokenizer.json");
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text());
  return **t;
}

const Tokenizer& ByName(const std::string& name) { return name == "gemma4" ? Gemma() : Qwen(); }

TEST(Tokenizer, KnownIdsOfBothStyles) {
  int checked = 0;
  for (const auto& c : Reference()["tokenizer_cases"]) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(c["tokenizer"].get<std::string>() + ": " + text);
    auto ids = ByName(c["tokenizer"].get<std::string>()).Encode(text);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, c["ids"].get<std::vector<Token>>());
    ++checked;
  }
  EXPECT_GE(checked, 10);
}

TEST(Tokenizer, RoundTripsTextOfEveryKind) {
  const std::string texts[] = {
      "the quick brown fox",
      "naïve café — 日本語 🎉 and ümlauts",
      "  two  spaces\tand tabs\n\nand lines ",
      "<|turn>user\nhi<turn|>",
      "<|im_start|>assistant\n<think>\n\n</think>\n\n",
      "x",
      "",
  };
  for (const Tokenizer* t : {&Gemma(), &Qwen()}) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      auto ids = t->Encode(text);
      ASSERT_TRUE(ids.has_value());
      EXPECT_EQ(t->Decode(*ids), text);
    }
  }
}

TEST(Tokenizer, SpecialTokensSplitOutFirst) {
  const auto& ref = Reference();
  const Token turn = ref["gemma4"]["special_ids"]["<|turn>"].get<Token>();
  const Token bos = ref["gemma4"]["special_ids"]["<bos>"].get<Token>();
  auto ids = Gemma().Encode("<bos><|turn>the<|turn>");
  ASSERT_TRUE(ids.has_value());
  ASSERT_GE(ids->size(), 4u);
  EXPECT_EQ((*ids)[0], bos);
  EXPECT_EQ((*ids)[1], turn);
  EXPECT_EQ(ids->back(), turn);
  const Token im_start = ref["qwen35"]["special_ids"]["<|im_start|>"].get<Token>();
  auto q = Qwen().Encode("a<|im_start|>b");
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->size(), 3u);
  EXPECT_EQ((*q)[1], im_start);
  // A partial special token is ordinary text.
  auto partial = Qwen().Encode("<|im_sta");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(std::find(partial->begin(), partial->end(), im_start), partial->end());
}

TEST(Tokenizer, ByteFallbackAndNormalisation) {
  // Characters outside the small vocabulary become their UTF-8 bytes.
  auto ids = Gemma().Encode("日");
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ(Gemma().TokenBytes((*ids)[0], true), "\xE6");
  // The byte-level style composes to NFC first: a decomposed é encodes as é.
  EXPECT_EQ(Qwen().Encode("cafe\xCC\x81").value(), Qwen().Encode("caf\xC3\xA9").value());
}

TEST(Tokenizer, OneHundredKilobyteWordEncodesAndRoundTrips) {
  // The SentencePiece style treats the whole text as one word; a quadratic
  // merge loop would not finish here.
  std::string word;
  while (word.size() < 100 * 1024) word += "thethe fox jumps over the lazy dog. ";
  for (const Tokenizer* t : {&Gemma(), &Qwen()}) {
    auto ids = t->Encode(word);
    ASSERT_TRUE(ids.has_value());
    EXPECT_LT(ids->size(), word.size() * 2 / 3);  // merges did apply
    EXPECT_EQ(t->Decode(*ids), word);
  }
}

TEST(Tokenizer, RefusesWhatItCannotRun) {
  EXPECT_FALSE(Tokenizer::FromJson("{").has_value());
  EXPECT_FALSE(Tokenizer::FromJson(R"({"model":{"type":"Unigram","vocab":[]}})").has_value());
  auto bad = Tokenizer::FromJson(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]},
      "pre_tokenizer":{"type":"Split","pattern":{"Regex":"("},"behavior":"Isolated"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("does not compile"), std::string::npos);
  auto typed = Tokenizer::FromJson(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]},
      "decoder":{"type":"Strip","content":" ","start":"one"}})");
  ASSERT_FALSE(typed.has_value());
  EXPECT_NE(typed.error().text().find("malformed"), std::string::npos);
  // Refused before anything walks it.
  auto deep = Tokenizer::FromJson(R"({"model":)" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().text().starts_with(
      "reading tokenizer.json: JSON nested deeper than 64 levels at byte "))
      << deep.error().text();
}

TEST(StreamingDetokenizer, HoldsBackIncompleteUtf8AndFlushes) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;  // per chunk
    std::string flush;
  };
  const Case cases[] = {
      // "é" split over two byte tokens: nothing, then the whole character.
      {{"caf", "\xC3", "\xA9!"}, {"caf", "", "\xC3\xA9!"}, ""},
      // A four-byte emoji arriving one byte at a time.
      {{"\xF0", "\x9F", "\x8E", "\x89"}, {"", "", "", "\xF0\x9F\x8E\x89"}, ""},
      // Generation ends inside a sequence: the held bytes become U+FFFD.
      {{"ok ", "\xE6\x97"}, {"ok ", ""}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A byte that cannot start or continue anything comes out at once.
      {{"a\xFF", "b"}, {"a\xEF\xBF\xBD", "b"}, ""},
      // A lead byte followed by a non-continuation is not held.
      {{"\xC3", "x"}, {"", "\xEF\xBF\xBDx"}, ""},
  };
  for (const auto& c : cases) {
    StreamingDetokenizer d(Gemma());
    for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(d.AddBytes(c.chunks[i]), c.want[i]) << i;
    EXPECT_EQ(d.Flush(), c.flush);
    EXPECT_EQ(d.Flush(), "");
  }
}

TEST(StreamingDetokenizer, TokensOfAnEncodedTextReassembleIt) {
  const std::string text = "Grüße, 日本 🎉 done";
  for (const Tokenizer* t : {&Gemma(), &Qwen()}) {
    auto ids = t->Encode(text);
    ASSERT_TRUE(ids.has_value());
    StreamingDetokenizer d(*t);
    std::string out;
    for (Token id : *ids) {
      std::string piece = d.Add(id);
      EXPECT_TRUE(ValidUtf8(piece));
      out += piece;
    }
    out += d.Flush();
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace pellinor::pnllm::engine
