/*
 * Exercises the transcript module from both ends: decoding JSON text and files, and building,
 * encoding and naming new records. Decoding cases are chosen so that some inputs stay on the
 * streaming pass while others, with nulls, repeated keys or errors, fall through to the general
 * decoder, and results are compared the same way for both. The writing tests check the encoded
 * text itself and read it back through ParseTranscript. Shared sample files come from the testing
 * headers, and the oversized inputs are parsed under a memory cap.
 */
#include "transcript/transcript.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/files.h"
#include "base/testing/huge_input.h"
#include "transcript/testing/samples.h"

using namespace pellinor;
using namespace pellinor::transcript;
using pellinor::testing::Repeated;
using pellinor::testing::UnderMemoryLimit;
using pellinor::transcript::testing::kFourTurns;
using pellinor::transcript::testing::kNoTurns;

TEST(Transcript, PlainTextFiltersBySpeakerAndWindow) {
  auto t = ParseTranscript("t.json", kFourTurns);
  ASSERT_TRUE(t) << t.error().text();
  // The window cases rely on overlap: 5 to 7 drops "Hi.", keeps the unlabelled "Yes." without a
  // name in front, and keeps "Right.", which runs from 6 to 9. Negative bounds filter nothing, and
  // a lower-case "b" matches no one.
  struct Case {
    const char* speaker;
    double from, to;
    const char* text;
  } cases[] = {
      {"", 0, 0, "A: Hi. Yes.\n\nB: Right. OK."},
      {"B", 0, 0, "B: Right. OK."},
      {"", 5, 7, "Yes.\n\nB: Right."},
      {"", -3, -1, "A: Hi. Yes.\n\nB: Right. OK."},
      {"", 9.5, 0, "B: OK."},
      {"", 0, 3, "A: Hi."},
      {"b", 0, 0, ""},
      {"C", 0, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t->PlainText(c.speaker, c.from, c.to), c.text) << c.speaker << c.from << c.to;

  // S1 a, none b, S1 c, S2 d: one paragraph for S1, one for S2.
  auto four = ParseTranscript("p.json", R"({"turns":[{"speaker":"S1","text":"a"},{"text":"b"},
      {"speaker":"S1","text":"c"},{"speaker":"S2","text":"d"}]})");
  ASSERT_TRUE(four);
  // The unlabelled b does not end the paragraph of S1, so c follows without a second label.
  EXPECT_EQ(four->PlainText(), "S1: a b c\n\nS2: d");

  auto none = ParseTranscript("n.json", kNoTurns);
  ASSERT_TRUE(none);
  // Speaker and window are ignored when there are no turns to filter.
  EXPECT_EQ(none->PlainText("A", 5, 7), "Plain words only.");

  // Broken syntax, a root that is not an object, and wrong types at the top and inside a turn must
  // all carry the same prefix with the file name.
  for (const char* bad :
       {"{", "[]", R"({"turns":"x"})", R"({"speakers":"2"})", R"({"turns":[{"start":"0"}]})"}) {
    auto r = ParseTranscript("bad.json", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("unreadable transcript bad.json: "))
        << r.error().text();
  }
}

TEST(Transcript, ReadsEveryKnownKeyAndLetsNullAndUnknownKeysPass) {
  auto t = ParseTranscript("t.json", kFourTurns);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->schema, 1);
  EXPECT_EQ(t->source, "system");
  EXPECT_EQ(t->label, "Shared window");
  EXPECT_EQ(t->recorded_at, "2026-08-30T14:15:00+02:00");
  EXPECT_EQ(t->duration_seconds, 10.5);
  EXPECT_EQ(t->engine, "pn-audio");
  EXPECT_EQ(t->model, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(t->confidence, 0.875);
  EXPECT_EQ(t->speakers, 2);
  EXPECT_TRUE(t->speaker_labels_approximate);
  EXPECT_EQ(t->caveat, "stored caveat");
  // An ASSERT rather than an EXPECT, because the lines below index into the turns.
  ASSERT_EQ(t->turns.size(), 4u);
  EXPECT_EQ(t->turns[2].start, 6);
  EXPECT_EQ(t->turns[2].end, 9);
  EXPECT_EQ(t->turns[2].speaker, "B");
  // The second sample turn has no speaker, which reads as an empty string and not as the previous
  // speaker.
  EXPECT_EQ(t->turns[1].speaker, "");
  EXPECT_FALSE(t->empty);

  // The null source sends this file to the general decoder, where the null turn must still count
  // as one empty turn.
  auto nulls = ParseTranscript("n.json", R"({"source":null,"turns":[null],"empty":true})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(nulls->source, "");
  ASSERT_EQ(nulls->turns.size(), 1u);
  EXPECT_EQ(nulls->turns[0].text, "");
  EXPECT_TRUE(nulls->empty);
}

// Unknown keys may hold anything, a key met twice counts as its last value
// (null included), and the broken files keep their wording.
TEST(Transcript, DecodesLikeADocumentWhateverTheLayout) {
  // turn_text and turn_start describe the first turn only, and are compared when at least one turn
  // is expected. The first case hides known names inside ignored values, where they must not leak
  // into the record; the repeated "turns" must end up with the last, empty array.
  struct Case {
    std::string json;
    std::string source, text, turn_text;
    double duration, turn_start;
    size_t turns;
  } cases[] = {
      {R"({"extra":{"text":"no","turns":[{"text":"no"}]},"source":"system","text":"top",
          "turns":[{"meta":{"start":"x","a":[1,{"end":2},null]},"text":"yes","start":2}],
          "more":[[{"source":3}]],"durationSeconds":7})",
       "system", "top", "yes", 7, 2, 1},
      {R"({"source":"a","source":"b","turns":[{"text":"1","text":"2","start":1,"start":3}]})", "b",
       "", "2", 0, 3, 1},
      {R"({"source":"a","source":null,"turns":[{"start":4,"start":null}]})", "", "", "", 0, 0, 1},
      {R"({"turns":[{"text":"a"}],"turns":[]})", "", "", "", 0, 0, 0},
      {R"({"durationSeconds":18446744073709551615,"turns":[null,{"start":-2}]})", "", "", "",
       18446744073709551615.0, 0, 2},
  };
  for (const auto& c : cases) {
    auto t = ParseTranscript("t.json", c.json);
    // The error text is evaluated only when the check fails, as gtest streams the message just
    // then.
    EXPECT_TRUE(t) << c.json << ": " << t.error().text();
    // EXPECT does not leave the loop, so a failed parse has to be skipped before t is used.
    if (!t) continue;
    EXPECT_EQ(t->source, c.source) << c.json;
    EXPECT_EQ(t->text, c.text) << c.json;
    EXPECT_EQ(t->duration_seconds, c.duration) << c.json;
    EXPECT_EQ(t->turns.size(), c.turns) << c.json;
    if (c.turns > 0 && t->turns.size() == c.turns) {
      EXPECT_EQ(t->turns[0].text, c.turn_text) << c.json;
      EXPECT_EQ(t->turns[0].start, c.turn_start) << c.json;
    }
  }
  auto second = ParseTranscript(
      "t.json", R"({"durationSeconds":18446744073709551615,"turns":[null,{"start":-2}]})");
  // The loop looks at the first turn alone, so the negative start of the second is checked here.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->turns[1].start, -2);

  // The object is level 1 and brackets fill levels 2 to 64. The bracket that would open level 65
  // comes after 5 bytes of prefix and 63 brackets, hence byte 68 in the expected message.
  std::string deep = R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}";
  // Each entry gives the start of the message after the common prefix. The NUL case points at byte
  // 12 because the object before it is 12 bytes long.
  struct Bad {
    std::string json, error;
  } bad[] = {
      {R"({"source":1})", R"("source" is not a string)"},
      {R"({"schema":1.5})", R"("schema" is not an integer)"},
      {R"({"turns":[{"text":"a"},{"end":true}]})", R"(turn: "end" is not a number)"},
      {R"({"turns":[{"text":"a"},3]})", "a turn is not an object"},
      {R"({"text":"a"} x)", "parsing JSON: "},
      {std::string(R"({"text":"a"})") + '\0' + "junk", "parsing JSON: NUL byte at byte 12"},
      {deep, "parsing JSON: JSON nested deeper than 64 levels at byte 68"},
  };
  for (const auto& b : bad) {
    auto r = ParseTranscript("bad.json", b.json);
    EXPECT_FALSE(r) << b.json;
    if (r) continue;
    // Only the beginning is compared, which leaves room for the parser's own details after
    // "parsing JSON: ".
    EXPECT_TRUE(r.error().text().starts_with("unreadable transcript bad.json: " + b.error))
        << r.error().text();
  }
}

TEST(Transcript, FilesAndPaths) {
  TempDir dir = *TempDir::Create("transcript-test-");
  pellinor::testing::Put(dir.path() / "t.json", kNoTurns);
  auto t = ReadTranscriptFile(dir.path() / "t.json");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->text, "Plain words only.");
  auto missing = ReadTranscriptFile(dir.path() / "gone.json");
  ASSERT_FALSE(missing);
  // The name in the message is the base name, without the temporary folder; the cause may follow
  // it.
  EXPECT_TRUE(missing.error().text().starts_with("transcript not found: gone.json"))
      << missing.error().text();

  EXPECT_EQ(FolderOf("Team/Weekly.md"), "Team/Weekly.assets/transcript");
  // The misses each break one condition: the case of the extension, the transcript folder, the
  // ".assets" suffix, or all of them.
  struct Case {
    const char* path;
    bool transcript;
  } cases[] = {
      {"m.assets/transcript/2026-08-30-141500-system.json", true},
      {"a/b.assets/transcript/sub/x.json", true},
      {"m.assets/transcript/t.JSON", false},
      {"m.assets/t.json", false},
      {"m/transcript/t.json", false},
      {"m.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTranscriptPath(c.path), c.transcript) << c.path;
}

// Files no recording writes, each past one bound, read by a process whose memory
// is capped: each is refused by name, none fills memory.
TEST(Transcript, FilesPastTheBoundsAreRefusedAsTooLarge) {
  TempDir dir = *TempDir::Create("transcript-test-");
  // Well-formed JSON whose text alone is as long as the limit, so the 11 bytes around it take the
  // file over and only the size can be the reason for refusal.
  std::string padded = R"({"text":")" + std::string(kMaxFileBytes, 'a') + R"("})";
  // Null and object turns reach the turn limit by different branches of the streaming pass. The
  // null source in general.json moves the count to the general decoder, and values.json passes the
  // value limit because the object, null and array come on top of its 801000 zeros. The last case
  // sits exactly on the turn limit and must be read.
  struct Case {
    const char* name;
    std::string json;
    std::string answer;
  } cases[] = {
      {"bytes.json", padded, "transcript bytes.json is too large: more than 16777216 bytes"},
      {"nulls.json", Repeated(R"({"turns":[)", "null", kMaxTurns + 1, "]}"),
       "transcript nulls.json is too large: more than 100000 turns"},
      {"objects.json", Repeated(R"({"turns":[)", "{}", kMaxTurns + 1, "]}"),
       "transcript objects.json is too large: more than 100000 turns"},
      // A null in a known key leaves the file to the general decoder.
      {"general.json", Repeated(R"({"source":null,"turns":[)", "{}", kMaxTurns + 1, "]}"),
       "transcript general.json is too large: more than 100000 turns"},
      {"values.json", Repeated(R"({"source":null,"turns":[)", "0", 8 * kMaxTurns + 1000, "]}"),
       "transcript values.json is too large: more than 801000 JSON values"},
      {"most.json", Repeated(R"({"turns":[)", "null", kMaxTurns, "]}"), "100000 turns"},
  };
  for (const auto& c : cases) {
    pellinor::testing::Put(dir.path() / c.name, c.json);
    // The outcome leaves the capped run as a string, and the comparison happens outside it.
    std::string answer = UnderMemoryLimit([&] {
      auto t = ReadTranscriptFile(dir.path() / c.name);
      // The added " (no code)" makes the comparison fail if the message is right but the error
      // lacks kTooLarge.
      if (!t) return t.error().text() + (t.error().Is(codes::kTooLarge) ? "" : " (no code)");
      return std::to_string(t->turns.size()) + " turns";
    });
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST(TranscriptWrite, BuildDropsBlankTurnsAndEncodesInFileOrder) {
  // Two of the five turns are blank and one has no speaker. The text is set as well, to show that
  // it is dropped when turns remain.
  Build in{.source = "microphone",
           .recorded_at = SystemTime(std::chrono::seconds(1'788'000'000)),
           .duration = 12.5,
           .confidence = 0.9,
           .speakers = 2,
           .turns = {{0, 1, "S1", " a "},
                     {1, 2, "S2", "  "},
                     {2, 3, "", "b"},
                     {3, 4, "S1", "\n\t"},
                     {4, 5, "S2", "c"}},
           .text = "whole text"};
  auto t = BuildTranscript(in);
  ASSERT_EQ(t.turns.size(), 3u);
  EXPECT_EQ(t.turns[0].text, "a");
  EXPECT_EQ(t.text, "");
  EXPECT_FALSE(t.empty);
  EXPECT_EQ(t.label, "Microphone");
  EXPECT_TRUE(t.speaker_labels_approximate);
  std::string json = EncodeTranscript(t);
  EXPECT_TRUE(json.ends_with("}\n"));
  // "text" and "empty" are missing from the list because this record must not contain them.
  std::vector<std::string> order = {
      "schema",      "source", "label",      "recordedAt", "durationSeconds",
      "engine",      "model",  "confidence", "speakers",   "speakerLabelsApproximate",
      "attribution", "caveat", "turns"};
  size_t at = 0;
  for (const auto& key : order) {
    // A line break and exactly two spaces before the quote match top-level keys only, since the
    // keys of a turn are indented further.
    size_t found = json.find("\n  \"" + key + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    // The first key is found at position 1, after the brace, so it already passes against the
    // starting 0.
    EXPECT_GT(found, at) << key;
    at = found;
  }
  EXPECT_EQ(json.find("\"text\": \"whole"), std::string::npos);
  EXPECT_EQ(json.find("\"empty\""), std::string::npos);
  // The turn without a speaker has no speaker key.
  EXPECT_NE(json.find("\"end\": 3.0,\n      \"text\": \"b\""), std::string::npos) << json;

  // What is written reads back.
  auto back = ParseTranscript("t.json", json);
  ASSERT_TRUE(back) << back.error().text();
  // The unlabelled "b" joins the paragraph of S1, and the two blank turns have left no trace.
  EXPECT_EQ(back->PlainText(), "S1: a b\n\nS2: c");
  EXPECT_EQ(back->attribution, t.attribution);
}

TEST(TranscriptWrite, BlankTranscriptIsEmptyAndTextsFollowTheRun) {
  // Fields not named here keep their defaults: no speakers, no confidence and the speech model as
  // engine.
  auto blank = BuildTranscript({.source = "system", .text = " \n "});
  EXPECT_TRUE(blank.empty);
  std::string json = EncodeTranscript(blank);
  EXPECT_NE(json.find("\"empty\": true"), std::string::npos);
  // An empty record is marked by its flag alone; neither turns nor text may appear beside it.
  EXPECT_EQ(json.find("\"turns\""), std::string::npos);
  EXPECT_EQ(json.find("\"text\""), std::string::npos);
  EXPECT_EQ(json.find("\"confidence\""), std::string::npos);
  EXPECT_EQ(json.find("\"speakers\""), std::string::npos);

  auto plain = BuildTranscript({.source = "system", .text = " said "});
  EXPECT_EQ(plain.text, "said");
  EXPECT_EQ(plain.label, "Shared window");
  EXPECT_EQ(plain.model, "parakeet-tdt-0.6b-v3");
  EXPECT_NE(plain.caveat.find("It is not a record of who said what."), std::string::npos);
  // Without speakers the caveat takes its other wording and the credit for speaker labels is
  // absent.
  EXPECT_EQ(plain.attribution.find("pyannote"), std::string::npos);

  // One speaker is enough to bring in the label warning and the second credit; no turns are needed
  // for either.
  auto full = BuildTranscript(
      {.source = "system", .speakers = 1, .windowed = true, .paused_sentence = "Paused then."});
  EXPECT_NE(full.caveat.find("speaker labels are a guess"), std::string::npos);
  EXPECT_NE(full.caveat.find("S1·1 and S1·2"), std::string::npos);
  // The sentence about pauses comes last, after a single space.
  EXPECT_TRUE(full.caveat.ends_with(" Paused then."));
  EXPECT_NE(full.attribution.find("pyannote"), std::string::npos);

  // A build with the stand-in says so and never claims a speech model ran.
  auto standin = BuildTranscript({.source = "system", .text = "w", .engine = Engine::kStandIn});
  EXPECT_EQ(standin.model, "stand-in");
  EXPECT_NE(standin.caveat.find("stand-in"), std::string::npos);
  EXPECT_NE(standin.attribution.find("stand-in"), std::string::npos);
  EXPECT_EQ(standin.attribution.find("Parakeet"), std::string::npos);

  EXPECT_EQ(LabelOf("other"), "other");
  // Without a number the plain name results; with 2 the number goes before the source, which stays
  // last.
  EXPECT_EQ(TranscriptFileName("2026-01-02-030405", "system"), "2026-01-02-030405-system.json");
  EXPECT_EQ(TranscriptFileName("2026-01-02-030405", "system", 2),
            "2026-01-02-030405-2-system.json");
}
