/*
 * Checks the summary rules with small hand-written inputs whose expected text, times and counts
 * are spelled out in full, so a changed word in a prompt shows up as a failed comparison. The
 * cases follow a note's way through the library: speech is gathered and freed of echo, note and
 * slides become material, recordings are planned into windows, windows become part prompts, and
 * part notes are merged or cached. One long random meeting is also compared with a slow second
 * version of the echo rule written inside the test. Most tests build plain records in memory;
 * those on stored transcripts and the part cache work in a temporary folder. Log output is
 * observed by replacing the process-wide diagnostic sink for the length of a test.
 */
#include "summary/summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <span>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "summary/texts.h"

namespace pellinor::summary {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. A mistyped
// time is therefore reported with its text, and the test goes on with the zero time.
SystemTime At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(SystemTime{});
}

// Leaves text and empty at their defaults; a test that needs a transcript without turns or one
// marked empty sets them on the returned record.
transcript::Transcript Record(std::string source, std::string label, std::string recorded_at,
                              double duration, std::vector<transcript::Turn> turns,
                              std::string caveat = "Caveat.") {
  transcript::Transcript t;
  t.schema = 1;
  t.source = std::move(source);
  t.label = std::move(label);
  t.recorded_at = std::move(recorded_at);
  t.duration_seconds = duration;
  t.caveat = std::move(caveat);
  t.turns = std::move(turns);
  return t;
}

// Collects the log lines of one test.
class LogLines {
 public:
  // The sink keeps a pointer to this object, so the object must stay in place while it is
  // installed. The lock is there because log calls may come from a thread other than the test's.
  LogLines() {
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(mu_);
      lines_.push_back(FormatArgs(format, args));
    });
  }
  // Without this reset the next log call after the test would write into a destroyed object.
  ~LogLines() { SetDiagLog(nullptr); }
  // Returns a copy made under the lock, so the caller can read it while further lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(SummarySpeech, SentencesAndWords) {
  struct Case {
    const char* text;
    std::vector<std::string> sentences;
  } cases[] = {
      {"One. Two!  Three?", {"One.", "Two!", "Three?"}},
      {"Wait... what?! ok", {"Wait...", "what?!", "ok"}},
      {"It rose 3.5 percent", {"It rose 3.5 percent"}},
      {"  .  ", {"."}},
      {"", {}},
      {"Done.\n", {"Done."}},
      {"v1.2. Next", {"v1.2.", "Next"}},
      {"Really?!\t\tYes", {"Really?!", "Yes"}},
      {"end!!!", {"end!!!"}},
      {"a .  b", {"a .", "b"}},
  };
  // A stop cuts only when white space follows it: in "v1.2. Next" the dot after "v1" stays inside
  // the sentence and the one after "2" ends it. A run such as "?!" stays whole with the text
  // before it.
  for (const auto& c : cases) EXPECT_EQ(SentencesOf(c.text), c.sentences) << c.text;

  // Covers lower-casing outside ASCII, a hyphen splitting a word, an apostrophe staying inside
  // one, and digits and letters sharing one.
  EXPECT_EQ(SpeechWords("It's \u00dcBER-cool, 42x!"),
            (std::vector<std::string>{"it's", "\u00fcber", "cool", "42x"}));
  EXPECT_TRUE(SpeechWords(" ... ").empty());
}

TEST(SummarySpeech, EchoTest) {
  // The first turn's five words give three triples; the second turn has two words and so gives
  // none. With 60 s on either side the first is near for times from -60 to 70 and the second for
  // -40 to 90, which the time cases below rely on.
  const HeardIndex heard({{0, 10, SpeechWords("alpha beta gamma delta epsilon")},
                          {20, 30, SpeechWords("lunch order")}});
  // 10 of 13 triples of the sentence below are heard, but only 3 of its 6
  // distinct ones.
  const HeardIndex looped({{0, 10, SpeechWords("alpha beta gamma alpha beta gamma")}});
  // Counting repeats would give 10 of 13, about 77%, and call the sentence echo. Counting distinct
  // triples gives 3 of 6, which stays under 60%.
  const std::string looped_sentence =
      "alpha beta gamma alpha beta gamma alpha beta gamma alpha beta gamma zeta eta theta";
  // Seven words make five triples, so three heard ones meet the 60% limit exactly and count as
  // echo. At 15 s both turns are near, which lets "Alpha lunch" find one word in each. At -40.5 s
  // the first turn is still near but does not hold "lunch"; at 95 s no turn is near, so even words
  // that match are kept.
  struct Case {
    const char* row;
    std::string sentence;
    double at;
    const HeardIndex* index;
    bool echo;
  } cases[] = {
      {"3 of 5 triples heard is 60%", "alpha beta gamma delta epsilon zeta eta", 5, &heard, true},
      {"2 of 5 triples heard", "alpha beta gamma delta xi omicron pi", 5, &heard, false},
      {"two words, heard in different turns", "Alpha lunch", 15, &heard, true},
      {"two words, one not heard", "alpha dinner", 15, &heard, false},
      {"one word heard", "gamma", 15, &heard, true},
      {"60 s after a turn's end", "lunch", 90, &heard, true},
      {"later than that", "lunch", 90.5, &heard, false},
      {"60 s before a turn's start", "lunch", -40, &heard, true},
      {"earlier, near another turn only", "lunch", -40.5, &heard, false},
      {"no turn near", "alpha beta gamma", 95, &heard, false},
      {"repeated triples count once", looped_sentence, 5, &looped, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsEcho(SpeechWords(c.sentence), *c.index, c.at), c.echo) << c.row;
  // An index of no turns can be built and asked; with nothing near, no sentence can be taken for
  // echo.
  EXPECT_FALSE(HeardIndex({}).AnyNear(0));
}

TEST(SummarySpeech, MicrophoneEchoIsRemovedAndLinesInterleave) {
  // The third turn is blank and must give no line. The other two are near up to 70 s and 80 s,
  // which decides the fate of the last microphone turn.
  auto window = Record("system", "Shared window", "2026-08-30T14:00:00+02:00", 30,
                       {{0, 10, "A", "We ship the new billing page on Friday."},
                        {10, 20, "B", "Pricing goes up next quarter."},
                        {25, 26, "", "   "}});
  // The microphone started 2 s later: its times move by 2 s onto the window's clock.
  auto mic =
      Record("microphone", "Microphone", "2026-08-30T14:00:02+02:00", 300,
             {{0, 10, "X", "We ship the new billing page on Friday. I think that is too early."},
              {8, 18, "X", "Pricing goes up next quarter."},  // echo only: no line
              {20, 21, "X", "Friday billing."},               // two words, both heard
              {20, 21, "X", "Friday lunch."},
              {7.5, 8.5, "X", "Right on time."},  // lands at 10 s, with B's turn
              {200, 201, "X", "We ship the new billing page on Friday."}});
  auto r = WithoutMicEcho(window, mic);
  struct Line {
    double at;
    std::string speaker, text;
  };
  // A sentence's time is the middle of its equal share of the turn. The first microphone turn runs
  // from 0 to 10 s with two sentences, so they fall at 2.5 and 7.5 s, and the 2 s shift makes that
  // 4.5 and 9.5. The first is echo, so the line carries the time of the second. The entries at 10
  // s show the window going first on a tie.
  std::vector<Line> want = {
      {0, "A", "We ship the new billing page on Friday."},
      {9.5, "mic", "I think that is too early."},
      {10, "B", "Pricing goes up next quarter."},
      {10, "mic", "Right on time."},
      {22.5, "mic", "Friday lunch."},
      {202.5, "mic", "We ship the new billing page on Friday."},  // too far from any turn
  };
  // ASSERT stops here on a wrong count, since the loop below indexes r.lines by the expected size.
  ASSERT_EQ(r.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_DOUBLE_EQ(r.lines[i].at, want[i].at) << i;
    EXPECT_EQ(r.lines[i].speaker, want[i].speaker) << i;
    EXPECT_EQ(r.lines[i].text, want[i].text) << i;
  }
  // Words are counted per sentence: dropped are the billing sentence, the pricing sentence and
  // "Friday billing", whose two words need not stand side by side on the window.
  EXPECT_EQ(r.dropped, 8 + 5 + 2);
  EXPECT_EQ(r.kept, 6 + 2 + 3 + 8);
}

// The echo rule worked out the slow way, turn by turn, for a meeting long
// enough to be split over threads and to outgrow the index's first tables.
TEST(SummarySpeech, LongMeetingMatchesTheRuleWorkedOutTurnByTurn) {
  // The fixed seed gives the same random sequence on each run, so a failure can be repeated.
  std::mt19937 rng(25);
  // n must be above zero; the result lies in 0 to n - 1.
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  std::vector<std::string> vocabulary;
  // Every seventh word starts with a capital and holds a two-byte letter, so lower-casing and
  // non-ASCII text run through the index as well.
  for (int i = 0; i < 400; i++) vocabulary.push_back((i % 7 ? "w" : "Wö") + std::to_string(i));
  auto words_of = [&](int n) {
    std::string s;
    // The two draws add up to at most 59 + 339 = 398, inside the 400 words. Words recur often
    // enough for chance matches between unrelated sentences.
    for (int k = 0; k < n; k++) s += (k ? " " : "") + vocabulary[size_t(pick(60) + pick(340))];
    return s;
  };
  std::vector<transcript::Turn> window_turns, mic_turns;
  double at = 0;
  for (int i = 0; i < 2600; i++) {
    // Equal start times put the order of ties to the test, both in the sorted lines and in the
    // index.
    if (i % 50) at += 0.5 + pick(3);  // every 50th turn starts with the one before
    std::string text = words_of(1 + pick(12)) + ".";
    // Such a turn still becomes a line and still counts as a turn near a sentence, although it
    // holds no word that could be heard.
    if (i % 97 == 0) text = "?!";   // a turn with no words
    // Comes after the check for 97, so at i = 0, where both apply, the blank text wins.
    if (i % 89 == 0) text = "   ";  // a blank turn, in no line and no index
    window_turns.push_back({at, at + 1 + pick(3), "S" + std::to_string(1 + pick(3)), text});
  }
  for (int i = 0; i < 2600; i++) {
    const auto& near = window_turns[size_t(pick(2600))];
    // Subtracting 2 s undoes the later start of the microphone. On the window's clock the turn
    // then begins between 60 s before and 59 s after the chosen one, so sentences fall on both
    // sides of the 60 s limit. The clamp keeps times from going below zero.
    double start = std::max(0.0, near.start - 2 + pick(120) - 60);
    std::string text;
    for (int s = 0, n = 1 + pick(3); s < n; s++) {
      switch (pick(5)) {
        case 0:
          text += near.text;
          break;  // heard
        case 1:
          // Half the bytes may end inside a word or even inside the two-byte letter. The fragment
          // goes through the same word splitting on both sides of the comparison, so they must
          // still agree.
          text += near.text.substr(0, near.text.size() / 2) + " " + words_of(4) + ".";
          break;
        case 2:
          // Short sentences take the rule that looks words up one by one instead of by triples.
          text += words_of(1 + pick(2)) + "!";
          break;  // one or two words
        case 3:
          // A piece without words is neither kept nor dropped, but it can still take a share of
          // the turn's time and so move the estimates of its neighbours.
          text += "...";
          break;  // no words
        default:
          text += words_of(3 + pick(8)) + "?";
          break;  // the room
      }
      text += " ";
    }
    mic_turns.push_back({start, start + 2 + pick(6), "S1", text});
  }
  auto window = Record("system", "Shared window", "2026-08-30T14:00:00+02:00", 3000, window_turns);
  auto mic = Record("microphone", "Microphone", "2026-08-30T14:00:02+02:00", 3000, mic_turns);

  // Both ends are inclusive, and a blank turn is near nothing because the index never gets it.
  auto near = [&](const transcript::Turn& w, double t) {
    return !TrimSpace(w.text).empty() && w.start <= t + 60 && w.end + 60 >= t;
  };
  // The plain version of IsEcho: it searches every near turn's words afresh instead of using an
  // index. Its caller passes at least one word.
  auto heard = [&](const std::vector<std::string>& said, double t) {
    std::vector<const transcript::Turn*> turns;
    for (const auto& w : window_turns)
      if (near(w, t)) turns.push_back(&w);
    if (turns.empty()) return false;
    // The run must stand unbroken inside one turn; words at the end of one turn and the start of
    // the next do not join up.
    auto in_a_turn = [&](std::span<const std::string> run) {
      for (const auto* w : turns) {
        auto words = SpeechWords(w->text);
        // Adding on the left avoids words.size() - run.size(), which would wrap round to a huge
        // number for a turn shorter than the run.
        for (size_t k = 0; k + run.size() <= words.size(); k++)
          if (std::equal(run.begin(), run.end(), words.begin() + long(k))) return true;
      }
      return false;
    };
    // Each word is looked up on its own, so different near turns may supply them.
    if (said.size() < 3)
      return std::all_of(said.begin(), said.end(), [&](const std::string& w) {
        return in_a_turn({&w, 1});
      });
    std::set<std::vector<std::string>> distinct;
    size_t found = 0;
    for (size_t k = 0; k + 2 < said.size(); k++) {
      std::vector<std::string> triple(said.begin() + long(k), said.begin() + long(k) + 3);
      // insert reports true only for a triple not seen before, so a repeated one adds to neither
      // the total nor the heard count.
      if (distinct.insert(triple).second && in_a_turn(triple)) found++;
    }
    // Equality counts as echo: with 5 distinct triples the limit is 3. Three or more words give at
    // least one triple, so the total is never zero here.
    return 0.6 * double(distinct.size()) <= double(found);
  };

  std::vector<SpokenLine> want;
  // Window lines go in before the microphone's, which is what the stable sort below needs to put
  // the window first at equal times.
  for (const auto& w : window_turns)
    if (!TrimSpace(w.text).empty()) want.push_back({w.start, w.speaker, w.text});
  int64_t kept = 0, dropped = 0;
  for (const auto& m : mic_turns) {
    auto sentences = SentencesOf(m.text);
    std::string text;
    // Minus one means that no sentence of this turn has been kept yet. Real estimates are at least
    // 2 here, so the marker cannot collide with one.
    double first = -1;
    for (size_t l = 0; l < sentences.size(); l++) {
      auto said = SpeechWords(sentences[l]);
      // Skipped after the split, so the sentence still counts in sentences.size() and in l, and
      // later sentences keep their place in the turn.
      if (said.empty()) continue;
      // For a turn from 10 to 14 s with two sentences this gives 2 + 10 + 4 * 0.5 / 2 = 13 and 2 +
      // 10 + 4 * 1.5 / 2 = 15.
      double t = 2 + m.start + (m.end - m.start) * (double(l) + 0.5) / double(sentences.size());
      if (heard(said, t)) {
        dropped += int64_t(said.size());
        continue;
      }
      kept += int64_t(said.size());
      // The kept sentences of one turn are joined into a single line, timed by the first of them,
      // even when an echo between them was dropped.
      text += (first < 0 ? "" : " ") + sentences[l];
      if (first < 0) first = t;
    }
    if (first >= 0) want.push_back({first, "mic", text});
  }
  std::stable_sort(want.begin(), want.end(),
                   [](const SpokenLine& a, const SpokenLine& b) { return a.at < b.at; });
  // Guards the comparison itself: if the random meeting gave almost no echo, or nothing but echo,
  // agreement would prove little.
  ASSERT_GT(dropped, 1000);
  ASSERT_GT(kept, 1000);

  auto r = WithoutMicEcho(window, mic);
  EXPECT_EQ(r.dropped, dropped);
  EXPECT_EQ(r.kept, kept);
  ASSERT_EQ(r.lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // Compares doubles exactly, so the estimate above has to round just as the library's does.
    // Rearranging either formula can break this without changing the rule.
    ASSERT_EQ(r.lines[i].at, want[i].at) << i;
    ASSERT_EQ(r.lines[i].speaker, want[i].speaker) << i;
    ASSERT_EQ(r.lines[i].text, want[i].text) << i;
  }

  // A merged block holds the same lines, timed from the window's start.
  const std::string dir = "T/N.assets/transcript/2026-08-30-140000-";
  // The two paths share their stamp and differ in the source at the end, which makes them one
  // recording and so one block.
  auto speech = GatherSpeech({{dir + "system.json", window}, {dir + "microphone.json", mic}});
  ASSERT_EQ(speech.blocks.size(), 1u);
  const auto& lines = speech.blocks[0].lines;
  ASSERT_EQ(lines.size(), want.size());
  const SystemTime start = At("2026-08-30T14:00:00+02:00");
  for (size_t i = 0; i < want.size(); i++) {
    // The cast cuts the fraction below one clock tick. The expected offset goes through the same
    // conversion, so both sides lose the same amount.
    auto offset =
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(want[i].at));
    ASSERT_EQ(lines[i].at, start + offset) << i;
    ASSERT_EQ(lines[i].text, want[i].speaker + ": " + want[i].text) << i;
  }
}

TEST(SummarySpeech, GatherMergesPairsAndSkipsEmptyTranscripts) {
  LogLines log;
  const std::string dir = "T/N.assets/transcript/";
  auto window = Record("system", "Shared window", "2026-08-30T14:00:00+02:00", 60,
                       {{0, 5, "A", "Hello there everyone."}, {30, 35, "", "No speaker here."}},
                       "Window caveat.");
  // Both recordings start together, so times need no shift: the first turn is echo, and "Side
  // remark." falls in the middle of its turn at 40.5 s.
  auto mic = Record("microphone", "Microphone", "2026-08-30T14:00:00+02:00", 90,
                    {{1, 2, "S1", "Hello there everyone."}, {40, 41, "S1", "Side remark."}});
  auto lone = Record("microphone", "Microphone", "2026-08-30T13:00:00+02:00", 10,
                     {{0, 1, "S1", "Only the mic."}, {2, 3, "S2", "  "}});
  // Has a valid start and a length, yet because it is marked empty it must give neither a block
  // nor a span.
  auto empty = Record("system", "Shared window", "2026-08-30T12:00:00+02:00", 5, {});
  empty.empty = true;
  auto plain = Record("system", "Shared window", "not a time", 5, {});
  plain.text = "Plain words.";
  std::vector<ListedTranscript> list = {
      {dir + "2026-08-30-140000-system.json", window},
      {dir + "2026-08-30-140000-microphone.json", mic},
      {dir + "2026-08-30-130000-microphone.json", lone},
      {dir + "2026-08-30-120000-system.json", empty},
      {dir + "2026-08-30-110000-system.json", plain},
  };
  auto speech = GatherSpeech(list);
  // Five transcripts give three blocks: the pair, the microphone alone and the plain text.
  ASSERT_EQ(speech.blocks.size(), 3u);

  const auto& merged = speech.blocks[0];
  EXPECT_EQ(merged.source, "shared window and microphone");
  // The microphone's own caveat is replaced by the fixed text about microphones; the window's
  // stays in front of it.
  EXPECT_EQ(merged.caveat, "Window caveat. " + std::string(kMicCaveat));
  EXPECT_EQ(merged.start, At("2026-08-30T14:00:00+02:00"));
  ASSERT_EQ(merged.lines.size(), 3u);
  EXPECT_EQ(merged.lines[0].text, "A: Hello there everyone.");
  // A turn without a speaker is shown without a prefix, not with a bare colon.
  EXPECT_EQ(merged.lines[1].text, "No speaker here.");
  EXPECT_EQ(merged.lines[1].at, At("2026-08-30T14:00:30+02:00"));
  EXPECT_EQ(merged.lines[2].text, "mic: Side remark.");
  EXPECT_EQ(merged.lines[2].at, At("2026-08-30T14:00:40.5+02:00"));

  // A microphone without its window keeps its own speakers; blank turns go.
  const auto& single = speech.blocks[1];
  EXPECT_EQ(single.source, "microphone");
  EXPECT_EQ(single.caveat, "Caveat.");
  ASSERT_EQ(single.lines.size(), 1u);
  EXPECT_EQ(single.lines[0].text, "S1: Only the mic.");

  // Without turns the whole text; an unreadable start is the zero time.
  EXPECT_EQ(speech.blocks[2].plain, "Plain words.");
  EXPECT_TRUE(IsZeroTime(speech.blocks[2].start));

  // One span per recording; the pair's covers both files, the undated one none.
  ASSERT_EQ(speech.shares.size(), 2u);
  EXPECT_EQ(speech.shares[0].start, At("2026-08-30T14:00:00+02:00"));
  // The microphone ran 90 s and the window 60 s from the same start, so the longer one sets the
  // end.
  EXPECT_EQ(speech.shares[0].end, At("2026-08-30T14:01:30+02:00"));
  EXPECT_EQ(speech.shares[1].start, At("2026-08-30T13:00:00+02:00"));
  EXPECT_EQ(speech.shares[1].end, At("2026-08-30T13:00:10+02:00"));

  // One line for five transcripts, because only the merged pair is reported. The counts are words:
  // "Side remark" kept, "Hello there everyone" dropped.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "summary: " + dir +
                "2026-08-30-140000-system.json — 2 microphone words kept, 3 dropped as echo of "
                "the window"}));
}

TEST(SummarySpeech, AbsurdRecordingLengthsGiveBoundedSpansAndParts) {
  const std::string path = "T/N.assets/transcript/2026-08-30-140000-system.json";
  const SystemTime start = At("2026-08-30T14:00:00+02:00");
  // Lengths come from a file and may be any number. Negative values and NaN must count as nothing
  // and long ones as a day; converting a double outside the range of the clock's integer type
  // would be undefined behaviour.
  struct Case {
    const char* row;
    double duration;
    std::chrono::nanoseconds span;
  } cases[] = {
      {"negative", -600, 0s},
      {"not a number", std::nan(""), 0s},
      {"minus infinity", -HUGE_VAL, 0s},
      {"infinity", HUGE_VAL, 24h},
      {"past the clock's range", 1e300, 24h},
      {"sixteen years", 5e8, 24h},
      {"a day and a second", 86401, 24h},
      {"ninety minutes", 5400, 90min},
  };
  for (const auto& c : cases) {
    // The second turn's start cannot be represented on the clock. It is there in every row, so the
    // clamp on line times is tried along with each length.
    auto record = Record("system", "Shared window", "2026-08-30T14:00:00+02:00", c.duration,
                         {{0, 5, "A", "Hello."}, {1e300, 2e300, "B", "Far out."}});
    auto speech = GatherSpeech({{path, record}});
    ASSERT_EQ(speech.shares.size(), 1u) << c.row;
    EXPECT_EQ(speech.shares[0].start, start) << c.row;
    EXPECT_EQ(speech.shares[0].end - speech.shares[0].start, c.span) << c.row;
    // A turn timed past the clock's range lands at its end, not before the start.
    ASSERT_EQ(speech.blocks.size(), 1u) << c.row;
    ASSERT_EQ(speech.blocks[0].lines.size(), 2u) << c.row;
    EXPECT_EQ(speech.blocks[0].lines[1].at, SystemTime::max()) << c.row;

    Material m;
    m.shares = speech.shares;
    auto windows = PlanParts(m.shares, 75, 60, m.RecordedSeconds());
    // The longest span is 24 hours and a part is up to 60 minutes, so one recording can never ask
    // for more than 24 model calls.
    EXPECT_LE(windows.size(), 24u) << c.row;
  }
  // A broken policy plans nothing rather than dividing by zero.
  EXPECT_TRUE(PlanParts({{start, start + 3h}}, 75, 0, 3 * 3600).empty());
  // The total is passed apart from the spans, so a three-hour span with an unusable total must
  // also plan nothing.
  EXPECT_TRUE(PlanParts({{start, start + 3h}}, 75, 60, std::nan("")).empty());
}

TEST(SummarySpeech, TranscriptsAsTheStoreReadsThem) {
  auto tmp = TempDir::Create("summary-read-");
  ASSERT_TRUE(tmp);
  auto v = vault::Open(tmp->path().native());
  ASSERT_TRUE(v);
  EXPECT_TRUE(ReadTranscripts(*v, "N.md").empty()) << "no folder";
  // ASSERT inside the lambda returns from the lambda alone; a failed write is reported, and the
  // test carries on.
  auto put = [&](const std::string& name, const std::string& data) {
    ASSERT_TRUE(MakeDirs(tmp->path() / "N.assets/transcript"));
    ASSERT_TRUE(WriteFileAtomic(tmp->path() / "N.assets/transcript" / name, data));
  };
  auto record = [](const char* source, int schema) {
    return Format(R"({"schema":%d,"source":"%s","label":"Old label","turns":[]})", schema, source);
  };
  // Written before its window partner, and its name also sorts first, so listing "system" first
  // for one stamp cannot come from either order.
  put("2026-08-30-140000-microphone.json", record("microphone", 1));
  put("2026-08-30-140000-system.json", record("system", 1));
  put("2026-08-30-150000-system.json", record("system", 1));
  put("2026-08-30-160000-system.json", record("system", 2));  // a later build's
  put("2026-08-30-170000-system.json", "{not json");
  put("notes.txt", record("system", 1));
  auto listed = ReadTranscripts(*v, "N.md");
  std::vector<std::string> paths;
  for (const auto& t : listed) paths.push_back(t.path);
  // Two records of three o'clock and earlier stay. The newer schema, the broken JSON and the file
  // without a transcript's name are left out without spoiling the rest of the list.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"N.assets/transcript/2026-08-30-150000-system.json",
                                      "N.assets/transcript/2026-08-30-140000-system.json",
                                      "N.assets/transcript/2026-08-30-140000-microphone.json"}));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].record.label, "Microphone") << "the label follows the source";
}

TEST(SummaryInputText, ProjectLineCutsAtACharacterBoundary) {
  // The name is quoted with its inner quotes escaped, so it cannot end the quotation early; runs
  // of spaces, tabs and line breaks in the description become one space.
  EXPECT_EQ(ProjectLine("Q3 \"Plan\"", "  Budget \n\t and  hiring "),
            "This note is filed in the project folder \"Q3 \\\"Plan\\\"\": Budget and hiring");
  EXPECT_EQ(ProjectLine("P", " \n "), "");
  std::string exact(300, 'a');
  // Exactly 300 bytes still fit, so no ellipsis is added.
  EXPECT_EQ(ProjectLine("P", exact), "This note is filed in the project folder \"P\": " + exact);
  // 299 bytes and a two-byte letter: byte 300 is inside the letter, which goes.
  std::string over = std::string(299, 'a') + "\u00e9 more";
  EXPECT_EQ(ProjectLine("P", over),
            "This note is filed in the project folder \"P\": " + std::string(299, 'a') + "…");
  // The cut at byte 300 would fall two bytes into the last character, so it moves back to 298.
  std::string four = std::string(298, 'b') + "\U0001F600";  // 302 bytes
  EXPECT_EQ(ProjectLine("P", four),
            "This note is filed in the project folder \"P\": " + std::string(298, 'b') + "…");
}

TEST(SummaryInputText, MaterialCannotPoseAsThePromptsFrame) {
  // A separator needs at least three dashes and nothing else but white space, so "--" and "--- a"
  // pass unchanged while " - - -" is escaped. A "#" is escaped even without a space after it, as
  // in "#tag", but not in the middle of a line.
  struct Case {
    const char* in;
    const char* escaped;
    const char* without_headings;
  } cases[] = {
      {"# Title", "\\# Title", "\\# Title"},
      {"  ## Sub", "  \\## Sub", "  \\## Sub"},
      {"\t#tag", "\t\\#tag", "\t\\#tag"},
      {"a # b", "a # b", "a # b"},
      {"---", "\\---", "---"},
      {" - - -\n", " \\- - -\n", " - - -\n"},
      {"--", "--", "--"},
      {"- item", "- item", "- item"},
      {"--- a", "--- a", "--- a"},
      {"x\n#y\n---\nz", "x\n\\#y\n\\---\nz", "x\n\\#y\n---\nz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeMaterial(c.in), c.escaped) << c.in;
    EXPECT_EQ(WithoutHeadings(c.in), c.without_headings) << c.in;
  }
}

TEST(SummaryInputText, NoteSection) {
  EXPECT_EQ(NoteSection("\n  Agenda\n# Goals\n\n"), "# The note\n\nAgenda\n\\# Goals\n\n");
  // Once the AI block is taken out nothing is left, so the placeholder appears and the old summary
  // is not fed back as material.
  std::string only_block =
      "\n<!-- pellinor:ai h=000000000000 -->\nOld summary\n<!-- /pellinor:ai -->\n";
  EXPECT_EQ(NoteSection(only_block), "# The note\n\n" + std::string(kEmptyNote) + "\n\n");
}

TEST(SummaryInputText, SlidesKeepTheirFrameNumbersAndTimes) {
  // The second frame has a time but gets no text below, and the third has text but no time in its
  // name.
  std::vector<std::string> frames = {"N.assets/reel/2026-08-30-140000.png",
                                     "N.assets/reel/2026-08-30-140500-2.jpg",
                                     "N.assets/reel/photo.png"};
  auto slides = TimedSlides(frames, {"Title\nfoo", "", "# Big\nbar"});
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0].n, 1);
  EXPECT_EQ(slides[0].at, At("2026-08-30T14:00:00+02:00"));
  // The blank second frame gives no slide but keeps its number, so the next one is 3 and still
  // points at the right picture.
  EXPECT_EQ(slides[1].n, 3);
  EXPECT_TRUE(IsZeroTime(slides[1].at));

  Material m;
  m.slides = slides;
  // The heading inside the slide is escaped while rendering. The empty filter lets the undated
  // slide through as well.
  EXPECT_EQ(m.SlideSection({}), "# Text read off the slides\n\n" + std::string(kSlidePreface) +
                                    "\n\n## Slide 1\nTitle\nfoo\n\n## Slide 3\n\\# Big\nbar\n");
  // With no slide accepted the heading and preface go too, so a prompt never announces slides it
  // does not hold.
  EXPECT_EQ(m.SlideSection([](SystemTime) { return false; }), "");
}

// The first block speaks at 10:05 and 12:10, the second only at 10:06, so a filter can leave both
// blocks or just one. The text "# late" shows whether speech is escaped on its way into a prompt.
Material TwoBlockMaterial() {
  Material m;
  m.instruction = "Summarise.";
  m.project = "This note is filed in the project folder \"P\": Things";
  m.note = NoteSection("Agenda");
  m.speech = {
      {"shared window",
       "C1.",
       At("2026-08-30T10:00:00+02:00"),
       {{At("2026-08-30T10:05:00+02:00"), "A: Hello."},
        {At("2026-08-30T12:10:00+02:00"), "# late"}},
       ""},
      {"microphone",
       "C2.",
       At("2026-08-30T10:00:00+02:00"),
       {{At("2026-08-30T10:06:00+02:00"), "S1: Early only."}},
       ""},
  };
  return m;
}

TEST(SummaryRender, OneTranscriptAgainstTwo) {
  Material one = TwoBlockMaterial();
  one.speech.pop_back();
  one.slides = {{2, At("2026-08-30T10:07:00+02:00"), "Roadmap"}};
  // Fixes the order of the whole prompt: instruction, remarks on the material, separator, note,
  // speech, slides. With one transcript there is no number and no heading of its own.
  EXPECT_EQ(one.RenderSingle(),
            "Summarise.\n\nAbout the material below:\n- The transcript is the shared window. C1.\n"
            "- This note is filed in the project folder \"P\": Things" +
                std::string(kProjectContext) + "\n\n" + std::string(kClosing) +
                "\n\n---\n\n# The note\n\nAgenda\n\n# What was said\n\nA: Hello.\n\\# late\n\n"
                "# Text read off the slides\n\n" +
                std::string(kSlidePreface) + "\n\n## Slide 2\nRoadmap\n");

  Material two = TwoBlockMaterial();
  EXPECT_EQ(two.MaterialNotes({}, false),
            "About the material below:\n- Transcript 1 is the shared window. C1.\n"
            "- Transcript 2 is the microphone. C2.\n\n" +
                std::string(kClosing));
  // With two blocks present the numbers match those in the remarks above the separator, which is
  // how the model can tell which caveat belongs to which text.
  EXPECT_EQ(two.SpeechSection({}),
            "# What was said\n\n## Transcript 1\n\nA: Hello.\n\\# late\n\n"
            "## Transcript 2\n\nS1: Early only.\n\n");
  // Filtered to the afternoon only the first block is present: no numbers.
  TimeFilter late = [](SystemTime t) { return t >= At("2026-08-30T12:00:00+02:00"); };
  EXPECT_EQ(two.PresentSpeech(late), 1);
  EXPECT_EQ(two.SpeechSection(late), "# What was said\n\n\\# late\n\n");
  // The remarks take the same filter as the speech, so the microphone's caveat disappears together
  // with its lines.
  EXPECT_EQ(two.MaterialNotes(late, true),
            "About the material below:\n- The transcript is the shared window. C1.\n- " +
                two.project + std::string(kProjectContext) + "\n\n" + std::string(kClosing));
}

TEST(SummaryParts, SplitPolicy) {
  // An override counts only as a pair: 90/0 is ignored as a whole, not completed with a default
  // part length. A full pair also beats the developer switch.
  struct Case {
    int64_t above, part;
    bool dev;
    SplitPolicy want;
  } cases[] = {
      {0, 0, false, {75, 60}},  {0, 0, true, {40, 30}},  {90, 45, true, {90, 45}},
      {90, 0, false, {75, 60}}, {0, 45, true, {40, 30}},
  };
  for (const auto& c : cases) {
    auto p = SplitMinutes(c.above, c.part, c.dev);
    EXPECT_EQ(p.above, c.want.above) << c.above << "/" << c.part;
    EXPECT_EQ(p.part, c.want.part) << c.above << "/" << c.part;
  }
}

TEST(SummaryParts, MinutesTable) {
  const SystemTime t0 = At("2026-08-30T10:00:00+02:00");
  auto span = [&](std::chrono::nanoseconds offset, std::chrono::nanoseconds length) {
    return ShareSpan{t0 + offset, t0 + offset + length};
  };
  auto seconds = [](const std::vector<ShareSpan>& spans) {
    Material m;
    m.shares = spans;
    return m.RecordedSeconds();
  };
  // The number of windows is the length divided by the part length, rounded up: 76 / 60 gives 2 of
  // 38 minutes, and 130 / 60 gives 3 of 43:20. The two shares together last 80 minutes, which is
  // over 75, but each fits one part; they come out in time order and the pause between them
  // belongs to no window. For the odd nanosecond, half the length rounds down to 50 minutes, so
  // the last window takes the span's own end or that instant would be lost.
  struct Case {
    const char* row;
    std::vector<ShareSpan> spans;
    SplitPolicy policy;
    std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> want;  // from, to
  } cases[] = {
      {"75 minutes: one pass", {span(0s, 75min)}, {75, 60}, {}},
      {"76 minutes: 2 x 38", {span(0s, 76min)}, {75, 60}, {{0s, 38min}, {38min, 76min}}},
      {"130 minutes: 3 x 43:20",
       {span(0s, 130min)},
       {75, 60},
       {{0s, 43min + 20s}, {43min + 20s, 86min + 40s}, {86min + 40s, 130min}}},
      {"developer split, 41 minutes: 2 x 20:30",
       {span(0s, 41min)},
       {40, 30},
       {{0s, 20min + 30s}, {20min + 30s, 41min}}},
      {"two shares of 40 minutes, given late first: one window each",
       {span(60min, 40min), span(0s, 40min)},
       {75, 60},
       {{0s, 40min}, {60min, 100min}}},
      {"an odd nanosecond: the last window ends at the span's end",
       {span(0s, 100min + 1ns)},
       {75, 60},
       {{0s, 50min}, {50min, 100min + 1ns}}},
      {"a zero-length share gives no window",
       {span(0s, 0s), span(0s, 76min)},
       {75, 60},
       {{0s, 38min}, {38min, 76min}}},
      {"no shares", {}, {75, 60}, {}},
  };
  for (const auto& c : cases) {
    auto windows = PlanParts(c.spans, c.policy.above, c.policy.part, seconds(c.spans));
    ASSERT_EQ(windows.size(), c.want.size()) << c.row;
    for (size_t i = 0; i < windows.size(); i++) {
      EXPECT_EQ(windows[i].from, t0 + c.want[i].first) << c.row << " #" << i;
      EXPECT_EQ(windows[i].to, t0 + c.want[i].second) << c.row << " #" << i;
    }
  }
  // A slide-only note has no spans and is never split, however long.
  EXPECT_TRUE(PlanParts({}, 75, 60, 10000).empty());
}

// The first two windows touch at 10:40; between the second and third lies a gap from 11:20 to
// 12:00.
std::vector<PartWindow> ThreeWindows() {
  return {{At("2026-08-30T10:00:00+02:00"), At("2026-08-30T10:40:00+02:00")},
          {At("2026-08-30T10:40:00+02:00"), At("2026-08-30T11:20:00+02:00")},
          {At("2026-08-30T12:00:00+02:00"), At("2026-08-30T12:40:00+02:00")}};
}

TEST(SummaryParts, GapAndTieOwnership) {
  auto windows = ThreeWindows();
  // Windows exclude their end, so 10:40 belongs to the second, while 11:20 lies in none and goes
  // to the second as the nearest. At 11:40 both neighbours are 20 minutes away and the earlier
  // wins; one second later the third is nearer.
  struct Case {
    const char* row;
    SystemTime t;
    size_t owner;
  } cases[] = {
      {"zero time", SystemTime{}, 0},
      {"before the first", At("2026-08-30T09:00:00+02:00"), 0},
      {"a window's start", At("2026-08-30T10:40:00+02:00"), 1},
      {"a window's end, before a gap", At("2026-08-30T11:20:00+02:00"), 1},
      {"equal distance in the gap", At("2026-08-30T11:40:00+02:00"), 1},
      {"nearer the later window", At("2026-08-30T11:40:01+02:00"), 2},
      {"after the last", At("2026-08-30T13:00:00+02:00"), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(PartOf(windows, c.t), c.owner) << c.row;
}

TEST(SummaryParts, EmptyWindowsAreDroppedAndPartsRenumbered) {
  Material m = TwoBlockMaterial();
  // It has no time to place it by, so it tests that undated material is still handed to a part
  // instead of being lost.
  m.slides = {{4, SystemTime{}, "Undated slide"}};
  auto parts = m.RenderParts(ThreeWindows());
  // Nothing was said or shown from 10:40 to 11:20, so three windows give two parts, numbered 1 and
  // 2 without a gap.
  ASSERT_EQ(parts.size(), 2u);
  // Labels are in local time, so these expectations hold where local time is two hours ahead of
  // UTC on that date.
  EXPECT_EQ(parts[0].label, "10:00 to 10:40");
  EXPECT_EQ(parts[1].label, "12:00 to 12:40");
  // The undated slide goes to the first part; no project and no note in a part.
  EXPECT_NE(parts[0].prompt.find("## Slide 4\nUndated slide"), std::string::npos);
  // Only the first block speaks in this window, so its transcript is not numbered and the
  // microphone is not mentioned.
  EXPECT_EQ(parts[1].prompt,
            Format(kPartOpening, 2, 2, "from 12:00 to 12:40") + std::string(kPartInstruction) +
                "\n\nAbout the material below:\n- The transcript is the shared window. C1.\n\n" +
                std::string(kClosing) + "\n\n---\n\n# What was said\n\n\\# late\n\n");
  EXPECT_TRUE(parts[0].prompt.starts_with(
      "These are the notes for ONE PART of a longer meeting: part 1 of 2, from 10:00 to 10:40."));
}

TEST(SummaryParts, FinalPrompt) {
  Material m = TwoBlockMaterial();
  // The part prompts "p1" and "p2" must not turn up in the result; the final prompt takes only the
  // labels from here.
  std::vector<SummaryPart> parts = {{"10:00 to 10:40", "p1"}, {"12:00 to 12:40", "p2"}};
  // Each part's notes are trimmed and paired with the label at the same index. The user's note and
  // the project line come in here, having been left out of the parts; the transcripts' caveats do
  // not.
  EXPECT_EQ(m.RenderFinal(parts, {"\n- one\n", "- two  "}),
            "Summarise.\n\n" + std::string(kMergeInstruction) +
                "\n\nAbout the material below:\n- " + m.project + std::string(kProjectContext) +
                "\n\n" + std::string(kClosing) + "\n\n---\n\n# The note\n\nAgenda\n\n" +
                "# Notes written from each part of the meeting\n\n" +
                std::string(kPartNotesPreface) +
                "\n\n## Part 1 of 2, 10:00 to 10:40\n\n- one\n\n"
                "## Part 2 of 2, 12:00 to 12:40\n\n- two\n\n");
  // Without a project there is nothing to list, so the line that introduces the list goes as well.
  m.project.clear();
  EXPECT_EQ(m.FinalNotes(), kClosing);
}

TEST(SummaryInput, AssembleCountsAndPlans) {
  Sources src;
  src.note = "N.md";
  src.body = "Body";
  src.instruction = "Summarise.";
  // 80 minutes recorded, speech only in the first half: one part is left, so
  // the meeting goes in one pass.
  src.transcripts = {
      {"N.assets/transcript/2026-08-30-100000-system.json",
       Record("system", "Shared window", "2026-08-30T10:00:00+02:00", 80 * 60,
              {{60, 70, "A", "Early words."}})},
  };
  auto in = Assemble(src, {75, 60});
  EXPECT_EQ(in.transcripts, 1);
  EXPECT_EQ(in.slides, 0);
  // The count is the prompt's size in bytes, so a letter outside ASCII counts more than once.
  EXPECT_EQ(in.chars, int64_t(in.prompt.size()));
  ASSERT_TRUE(in.material);
  // 80 minutes plan two windows of 40, but the second holds no speech. A single part would only
  // add a merging step, so the list stays empty.
  EXPECT_TRUE(in.parts.empty());

  // Speech in both halves: two parts.
  src.transcripts[0].record.turns.push_back({70 * 60, 70 * 60 + 5, "B", "Late words."});
  in = Assemble(src, {75, 60});
  // The added turn starts 70 minutes in, at 11:10, inside the second window.
  ASSERT_EQ(in.parts.size(), 2u);
  EXPECT_EQ(in.parts[0].label, "10:00 to 10:40");
  EXPECT_EQ(in.parts[1].label, "10:40 to 11:20");

  // A transcript marked empty is counted but rendered nowhere; the note still
  // gets a prompt.
  src.transcripts[0].record.empty = true;
  in = Assemble(src, {75, 60});
  // The count is of transcripts read, which is what decides that the note gets a prompt, even
  // though this one adds no speech or caveat.
  EXPECT_EQ(in.transcripts, 1);
  EXPECT_FALSE(in.prompt.empty());
  EXPECT_EQ(in.prompt.find("# What was said"), std::string::npos);
  EXPECT_EQ(in.prompt.find("transcript is"), std::string::npos);
  EXPECT_TRUE(in.parts.empty());

  // Neither transcripts nor frames: no prompt and no material.
  src.transcripts.clear();
  // Frames that were listed and came to none lead to the same result as no frames at all.
  src.frames = Frames{};
  in = Assemble(src, {75, 60});
  EXPECT_TRUE(in.prompt.empty());
  EXPECT_FALSE(in.material);
  // Only these five keys go into the JSON; the material and the parts stay inside the program.
  EXPECT_EQ(
      Json(in),
      (Json{{"note", "N.md"}, {"prompt", ""}, {"chars", 0}, {"transcripts", 0}, {"slides", 0}}));
}

TEST(SummaryMerge, KeysAndBullets) {
  // The keys decide what counts as the same. Both ignore case, extra spaces, emphasis, brackets
  // and list marks. A heading also reads "&" as "and" and loses its closing colon, while a block
  // keeps both. A rule such as "---" has an empty key.
  struct Key {
    const char* in;
    const char* heading;
    const char* block;
  } keys[] = {
      {"Budget & Costs", "budget and costs", "budget & costs"},
      {"  Next   Steps: ", "next steps", "next steps:"},
      {"Q&A", "q and a", "q&a"},
      {"**Bold** `code` _x_", "bold code x", "bold code x"},
      {"> quote (a) [b]", "quote a b", "quote a b"},
      {"- [Hire] two people", "hire two people", "hire two people"},
      {"---", "", ""},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(HeadingKey(k.in), k.heading) << k.in;
    EXPECT_EQ(BlockKey(k.in), k.block) << k.in;
  }
  // An indented bullet belongs to the one above it, so it must not start a block. A mark needs a
  // space and some text after it, and numbered items are not counted as bullets.
  struct Bullet {
    const char* line;
    bool top;
  } bullets[] = {{"- a", true},    {"* a", true}, {"+ x", true}, {"  - a", false},
                 {"\t* a", false}, {"-x", false}, {"- ", false}, {"1. one", false}};
  for (const auto& b : bullets) EXPECT_EQ(IsTopLevelBullet(b.line), b.top) << b.line;
}

TEST(SummaryMerge, SectionsOfOnePart) {
  // The title opens no section, while "##" and "###" both do. An indented bullet or a following
  // text line stays with its bullet until a blank line; "#nohash" has no space after the sign and
  // is plain text.
  auto sections = SplitSections(
      "# Meeting notes\n\n## Topic  \n- a\n  - a1\n- b\ncontinued\n\npara\n#nohash\n### Empty\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].heading, "Topic");
  EXPECT_EQ(sections[0].blocks,
            (std::vector<std::string>{"- a\n  - a1", "- b\ncontinued", "para\n#nohash"}));
  EXPECT_EQ(sections[1].heading, "Empty");
  EXPECT_TRUE(sections[1].blocks.empty());

  // Text before the first heading is kept under an empty heading instead of being dropped.
  sections = SplitSections("Before any heading\n## After\n- x");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].heading, "");
  EXPECT_EQ(sections[0].blocks, (std::vector<std::string>{"Before any heading"}));
}

TEST(SummaryMerge, MergesSectionsAcrossParts) {
  std::string part1 =
      "# Meeting notes\n\n## Budget & Costs\n- Spend **$1,200** on ads\n- Hire two people\n"
      "- Renew contract\n  - due May\n\nIntro para line\n\n### Open questions\n- Which region?\n";
  // The heading differs from part 1 in case, "and" and the exclamation mark but has the same key.
  // Its first two bullets repeat part 1 apart from emphasis and brackets, and the rule at the end
  // has an empty key.
  std::string part2 =
      "Text before heading\n## budget and costs!\n- Spend $1,200 on ads\n- [Hire] two people\n"
      "- New: *cloud* costs\n## Open Questions\n- Which region?\n- Who pays?\n\n---\n\n\n";
  // The first wording of a heading or block wins, and new blocks join the end of their section.
  // Sections follow the order in which they are first met, so the text without a heading comes
  // last although it opens part 2.
  EXPECT_EQ(MergeNotes({part1, part2}),
            "## Budget & Costs\n\n- Spend **$1,200** on ads\n- Hire two people\n"
            "- Renew contract\n  - due May\nIntro para line\n- New: *cloud* costs\n\n"
            "## Open questions\n\n- Which region?\n- Who pays?\n\n"
            "## \n\nText before heading\n");
  EXPECT_EQ(MergeNotes({"# Title only\n", ""}), "");
}

TEST(SummaryPartCache, HitMissAndCutOffParts) {
  auto tmp = TempDir::Create("summary-cache-");
  ASSERT_TRUE(tmp);
  auto v = vault::Open(tmp->path().native());
  ASSERT_TRUE(v);
  // Pins the name itself: any change to how it is computed would make every stored part a miss,
  // and the model would be run again for all of them.
  EXPECT_EQ(PartCacheName("model-a", "Part prompt"),
            "1eab430884ccb3c333f32b143aba858541a98b3496f16766a77cfab7e5035373.md");

  auto path = PartCachePath(*v, "Team/Weekly.md", "model-a", "Part prompt");
  ASSERT_TRUE(path);
  // The note's whole path, with its ".md", becomes a folder, so notes of the same name in
  // different folders do not share parts.
  EXPECT_EQ(*path, tmp->path() / ".pellinor/summary-parts/Team/Weekly.md" /
                       PartCacheName("model-a", "Part prompt"));
  EXPECT_FALSE(CachedPart(*path)) << "nothing stored yet";

  StorePart(*path, "## Topic\n- as returned  \n");
  // The text comes back byte for byte, trailing spaces included; blankness is tested without
  // trimming what is returned.
  EXPECT_EQ(CachedPart(*path), "## Topic\n- as returned  \n");
  // Another model or another prompt is another file.
  EXPECT_NE(*PartCachePath(*v, "Team/Weekly.md", "model-b", "Part prompt"), *path);
  // One trailing space is enough for another file, so notes are reused only for exactly the same
  // prompt.
  EXPECT_NE(*PartCachePath(*v, "Team/Weekly.md", "model-a", "Part prompt "), *path);

  StorePart(*path, " \n\t");
  // The blank text has overwritten the good notes from above, so this miss comes from the content
  // and not from an absent file.
  EXPECT_FALSE(CachedPart(*path)) << "a blank file is a miss";

  auto cut = *PartCachePath(*v, "Team/Weekly.md", "model-a", "Another part");
  // The stop reason alone decides: the text is not blank and would have been stored with any other
  // reason.
  KeepPart(cut, "- half a", "length");
  EXPECT_FALSE(CachedPart(cut)) << "a part cut off at the token limit is not kept";
  KeepPart(cut, "- whole", "stop");
  EXPECT_EQ(CachedPart(cut), "- whole");

  EXPECT_FALSE(PartCachePath(*v, "../x.md", "m", "p")) << "an escaping note has no cache";
}

TEST(SummaryPartCache, AWriteFailureIsLogged) {
  LogLines log;
  auto tmp = TempDir::Create("summary-cache-");
  ASSERT_TRUE(tmp);
  // The file's place is taken by a folder: the rename fails.
  std::filesystem::create_directories(tmp->path() / "parts" / "x.md" / "inside");
  StorePart(tmp->path() / "parts" / "x.md", "notes");
  auto lines = log.lines();
  // Must stop the test on a wrong count, as the next check reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("summary: could not keep a finished part: ")) << lines[0];

  // A folder that cannot be made: nothing stored, nothing logged.
  ASSERT_TRUE(WriteFileAtomic(tmp->path() / "file", "x"));
  // The parent is a regular file, so no folder can be made under it. The count below stays at the
  // one line left by the failed rename.
  StorePart(tmp->path() / "file" / "y.md", "notes");
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace pellinor::summary
