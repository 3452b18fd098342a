/*
 * Runs the speech client against scripted helper processes and checks what it passes, returns and
 * reports. A scenario is a list of steps, such as output lines, standard error text, signals and
 * exits, which the helper plays when the client starts it. The tables pin the error texts and,
 * above all, which sign of failure wins when several occur in one run. They also show how the two
 * calls differ: Transcribe kills at once on cancellation and reports the signal, while Ensure
 * allows a grace period and returns the context's error. Some tests change environment variables,
 * which are process-wide, and remove them right after the calls that need them.
 */
#include "audio/audio.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "helper/scripted_test_support.h"

namespace pellinor::audio {
namespace {

using namespace helper::testing;
using namespace std::chrono_literals;

// Leaves out "engine", "processingTime", "realtimeFactor", "modelBytes" and "diarizeTime", so each
// successful decode also shows that absent keys are accepted.
const Json kTranscript = {
    {"text", "hello there"},
    {"confidence", 0.8},
    {"duration", 12.5},
    {"speakers", 2},
    {"segments", List({{{"speaker", "S1"}, {"start", 0.0}, {"end", 1.5}, {"quality", 0.9}}})},
    {"turns", List({{{"speaker", "S1"}, {"start", 0.0}, {"end", 1.5}, {"text", "hello there"}}})},
    {"words", List({{{"speaker", "S1"}, {"start", 0.0}, {"end", 0.5}, {"text", "hello"}}})}};

// The grace is cut from three seconds to 100ms because tests with a stubborn helper or a held pipe
// have to wait it out.
Helper For(const Scripted& s) {
  Helper h;
  h.path = s.path();
  h.ensure_grace = 100ms;
  return h;
}

TEST(AudioTest, TranscribeArguments) {
  Scripted s("pn-audio", Steps({Emit(OkEnvelope(kTranscript))}));
  struct Case {
    // Filled in member order: file, diarize, words, model_dir. The second row asks for words
    // without diarize and expects the flag to be left out.
    Options options;
    std::vector<std::string> want;
  } cases[] = {
      {{"/a.wav"}, {"transcribe", "--file", "/a.wav"}},
      {{"/a.wav", false, true}, {"transcribe", "--file", "/a.wav"}},
      {{"/a.wav", true, false}, {"transcribe", "--file", "/a.wav", "--diarize"}},
      {{"/a.wav", true, true, "/m"},
       {"transcribe", "--file", "/a.wav", "--diarize", "--words", "--models", "/m"}},
  };
  for (const auto& c : cases) {
    auto t = For(s).Transcribe(Context::Background(), c.options);
    ASSERT_TRUE(t) << t.error().text();
    // One Scripted serves every row and its list of runs grows, so the newest run is at the back.
    // The program path is not part of the recorded arguments.
    EXPECT_EQ(s.Runs().back(), c.want);
  }
  auto t = For(s).Transcribe(Context::Background(), {"/a.wav"});
  EXPECT_EQ(t->speakers, 2);
  EXPECT_EQ(t->turns[0].text, "hello there");
  EXPECT_DOUBLE_EQ(t->segments[0].quality, 0.9);
  EXPECT_EQ(t->words[0].text, "hello");
  // Refused by the client itself; no helper has to run for this error.
  auto none = For(s).Transcribe(Context::Background(), {""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid_arguments: Options.File is required");
}

TEST(AudioTest, TranscribeContract) {
  // 904 + 4095 + 1 = 5000 bytes. The last 4096 are the b's and the newline; the row using it
  // expects an ellipsis and all the b's, with no a and no newline.
  std::string tail5000 = std::string(904, 'a') + std::string(4095, 'b') + "\n";
  auto marks = TempDir::Create();
  ASSERT_TRUE(marks);
  // Cancelling rows cancel once the helper has touched this file.
  std::string started = (marks->path() / "started").string();
  struct Case {
    std::string name;
    Json scenario;
    // A prefix of the error text, so rows about undecodable output need not repeat the JSON
    // parser's own wording.
    std::string want;
    // Compared with the record's standard error. An error without a record counts as empty here,
    // so "" does not tell the two apart.
    std::string want_stderr;
    bool cancel = false;
  } cases[] = {
      {"error envelope on exit 1",
       Steps({Err("decoder said no\n"),
              Emit(FailEnvelope("transcription_failed", "noSpeechDetected")), Exit(1)}),
       "transcription_failed: noSpeechDetected", "decoder said no"},
      {"two JSON objects on exit 0",
       Steps({Emit(OkEnvelope(kTranscript)), Emit(OkEnvelope(kTranscript))}),
       "pn-audio transcribe: decoding response: ", ""},
      {"events before the envelope",
       Steps({Emit({{"event", "progress"}}), Emit(OkEnvelope(kTranscript))}),
       "pn-audio transcribe: decoding response: ", ""},
      {"a non-JSON line", Steps({Out("hello")}), "pn-audio transcribe: decoding response: ", ""},
      {"exit 3 without stderr", Steps({Exit(3)}), "pn-audio transcribe: exit status 3", ""},
      {"exit 3 with stderr", Steps({Err("crash\n"), Exit(3)}),
       "internal_error: pn-audio transcribe: exit status 3", "crash"},
      {"a signal death", Steps({Signal(SIGKILL)}), "pn-audio transcribe: signal: killed", ""},
      {"an ok envelope on a failed run is not used",
       Steps({Emit(OkEnvelope(kTranscript)), Exit(1)}), "pn-audio transcribe: exit status 1", ""},
      {"contract 2",
       Steps({Err("x\n"), Emit({{"contract", 2}, {"ok", true}, {"data", kTranscript}})}),
       "internal_error: helper speaks contract 2, this build expects 1", "x"},
      {"failure without an error", Steps({Emit({{"contract", 1}, {"ok", false}})}),
       "internal_error: helper reported failure with no error", ""},
      {"data of the wrong shape", Steps({Emit(OkEnvelope({{"turns", "many"}}))}),
       "pn-audio transcribe: decoding data: cannot decode string as a list", ""},
      {"a tail of 5000 bytes", Steps({Err(tail5000), Emit(FailEnvelope("x", "y")), Exit(1)}),
       "x: y", "\u2026" + std::string(4095, 'b')},
      {"exit 0 with no output", Steps({Exit(0)}), "pn-audio transcribe: decoding response: ", ""},
      // A cancelled transcription is killed at once, not asked to stop first:
      // even a helper that would die of SIGTERM ends by SIGKILL.
      {"cancelled during the run", Steps({Touch(started), WaitForever()}),
       "pn-audio transcribe: signal: killed", "", true},
      {"cancelled during the run with stderr",
       Steps({{{"ignore_term", true}}, Err("decoding audio\n"), Touch(started), WaitForever()}),
       "internal_error: pn-audio transcribe: signal: killed", "decoding audio", true},
  };
  for (const auto& c : cases) {
    Scripted s("pn-audio", c.scenario);
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller;
    if (c.cancel) {
      // Transcribe blocks this thread, so another one has to cancel. Waiting for the file ensures
      // that the helper is running and, as Err comes before Touch in the scenario, has already
      // written its standard error.
      canceller = std::thread([&] {
        while (!PathExists(started)) std::this_thread::sleep_for(2ms);
        ctx.Cancel();
      });
    }
    auto t = For(s).Transcribe(ctx, {"/a.wav"});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the program.
    if (canceller.joinable()) canceller.join();
    std::error_code ignored;
    // A leftover file would make the next cancelling row cancel before its helper has started.
    std::filesystem::remove(started, ignored);
    ASSERT_FALSE(t) << c.name;
    // When the text is shorter than the wanted prefix, substr returns all of it and the comparison
    // fails as it should.
    EXPECT_EQ(t.error().text().substr(0, c.want.size()), c.want)
        << c.name << ": " << t.error().text();
    auto rec = AsError(t.error());
    EXPECT_EQ(rec ? rec->stderr_text : "", c.want_stderr) << c.name;
  }
}

TEST(AudioTest, EnsureForwardsProgressInOrder) {
  // Of the four event lines two are forwarded. "half" is not a number, so the second is skipped;
  // the third has contract 0 and still counts as an event; "note" is not progress. The blank line
  // is passed over and the envelope ends the reading.
  Scripted s(
      "pn-audio",
      Steps(
          {Emit({{"event", "progress"}, {"model", "asr"}, {"fraction", 0.25}, {"phase", "fetch"}}),
           Emit({{"event", "progress"}, {"model", "asr"}, {"fraction", "half"}}),
           Emit({{"event", "progress"}, {"contract", 0}, {"model", "asr"}, {"fraction", 1.0}}),
           Emit({{"event", "note"}}), Out(""),
           Emit(OkEnvelope({{"bytes", 300}, {"alreadyComplete", false}, {"seconds", 2.5}}))}));
  std::vector<ModelProgress> seen;
  // The vector needs no lock, because the callback runs in this thread while Ensure is reading.
  auto m = For(s).Ensure(Context::Background(), [&](const ModelProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->bytes, 300);
  // An ASSERT, as the lines below index into the vector.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_DOUBLE_EQ(seen[0].fraction, 0.25);
  EXPECT_EQ(seen[0].phase, "fetch");
  EXPECT_DOUBLE_EQ(seen[1].fraction, 1.0);
  EXPECT_EQ(s.Runs()[0], (std::vector<std::string>{"ensure"}));
}

TEST(AudioTest, EnsureContract) {
  // The rows trace the order of checks in Ensure. The last one combines contract 7, a failure
  // envelope and exit status 0, and the helper's own error must win. The two "exit 3" rows show
  // that the same failure is a plain error without standard error and an "internal_error" record
  // with it.
  struct Case {
    std::string name;
    Json scenario;
    std::string want;  // empty: success
  } cases[] = {
      // Unlike the llm stream, an event line with contract 1 is the envelope.
      {"event line with contract 1", Steps({Emit({{"event", "progress"}, {"contract", 1}})}),
       "internal_error: helper reported failure with no error"},
      {"status 0 and no output", Steps({Exit(0)}),
       "internal_error: pn-audio ensure exited without an envelope"},
      {"contract 2", Steps({Emit({{"contract", 2}, {"ok", true}, {"data", Json::object()}})}),
       "internal_error: helper speaks contract 2, this build expects 1"},
      {"a non-JSON line", Steps({Out("fetching")}),
       "internal_error: ensure: undecodable line: \"fetching\""},
      // Unlike the llm stream, what follows the envelope is drained unread.
      {"output after the envelope", Steps({Emit(OkEnvelope({{"bytes", 1}})), Out("trailing")}), ""},
      {"exit 3 after success without stderr", Steps({Emit(OkEnvelope({{"bytes", 1}})), Exit(3)}),
       "pn-audio ensure: exit status 3"},
      {"exit 3 after success with stderr",
       Steps({Err("boom\n"), Emit(OkEnvelope({{"bytes", 1}})), Exit(3)}),
       "internal_error: pn-audio ensure: exit status 3"},
      {"a signal death", Steps({Signal(SIGSEGV)}), "pn-audio ensure: signal: segmentation fault"},
      {"failure envelope whatever the status",
       Steps({Emit({{"event", "progress"}}),
              Emit({{"contract", 7},
                    {"ok", false},
                    {"error", {{"code", "model_download_failed"}, {"message", "offline"}}}}),
              Exit(0)}),
       "model_download_failed: offline"},
  };
  for (const auto& c : cases) {
    Scripted s("pn-audio", c.scenario);
    // Without a callback progress lines are read and dropped, which the last row exercises.
    auto m = For(s).Ensure(Context::Background(), nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().text();
    } else {
      ASSERT_FALSE(m) << c.name;
      // Compares the whole text, unlike the prefix match for Transcribe.
      EXPECT_EQ(m.error().text(), c.want) << c.name;
    }
  }
}

// A cancelled ensure returns the context's own error (the llm client makes a
// "cancelled" record instead), even after a success envelope.
TEST(AudioTest, EnsureCancelledReturnsTheContextError) {
  struct Case {
    std::string name;
    // Played as the first step, so the reaction to SIGTERM is settled before the progress line
    // makes the callback cancel. The empty object changes nothing and leaves the signal its usual
    // effect.
    Json on_term;
  } cases[] = {
      {"dies on SIGTERM", Json::object()},
      {"ignores SIGTERM", {{"ignore_term", true}}},
  };
  for (const auto& c : cases) {
    Scripted s("pn-audio", Json());
    // The success envelope is followed by an endless wait, so only the cancellation can end the
    // helper. The one that ignores SIGTERM lasts until the 100ms grace is over and it is killed.
    s.SetScenario(
        Steps({c.on_term, Emit({{"event", "progress"}, {"model", "asr"}, {"fraction", 0.5}}),
               Emit(OkEnvelope({{"bytes", 1}})), WaitForever()}));
    auto ctx = Context::WithCancel(Context::Background());
    // Cancelling from inside the callback needs no second thread and proves that the run had
    // started.
    auto m = For(s).Ensure(ctx, [&](const ModelProgress&) { ctx.Cancel(); });
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), "context canceled") << c.name;
    // The context's error passes through unwrapped by Record, so callers must not expect a record
    // after a cancellation.
    EXPECT_FALSE(AsError(m.error())) << c.name;
  }
}

// A helper's child that outlives it and keeps its pipes open must not hold
// the run past the grace period.
TEST(AudioTest, EnsureIsNotHeldByAGrandchildKeepingThePipes) {
  // The failure envelope comes after the grandchild has started, so the client must deliver it
  // although the pipes do not close when the helper exits.
  Scripted s("pn-audio", Steps({Err("fetching models\n"),
                                {{"grandchild", true}},
                                Emit(FailEnvelope("model_download_failed", "offline")),
                                Out("after the envelope"),
                                Exit(1)}));
  auto m = For(s).Ensure(Context::Background(), nullptr);
  std::vector<pid_t> alive;
  for (const auto& e : s.Log()) {
    if (!e.contains("grandchild")) continue;
    pid_t pid = e["grandchild"].get<pid_t>();
    // Signal 0 delivers nothing and only tests whether the process exists. The SIGKILL after it
    // keeps the grandchild from outliving the test, and both come before any ASSERT that could
    // return early.
    if (kill(pid, 0) == 0) alive.push_back(pid);
    kill(pid, SIGKILL);
  }
  // Still there when the call returned, so it did hold the pipes.
  EXPECT_EQ(alive.size(), 1u);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "model_download_failed: offline");
  auto rec = AsError(m.error());
  ASSERT_TRUE(rec);
  // The text written before the helper's exit is kept even though standard error never reached its
  // end.
  EXPECT_EQ(rec->stderr_text, "fetching models");
}

// The built stand-in is shared, so nothing can be written beside it: it is
// scripted through the environment, which the client passes on to the helper.
TEST(AudioTest, StandInScriptedThroughTheEnvironment) {
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir);
  std::string scenario = (dir->path() / "scenario.json").string();
  std::string log = (dir->path() / "standin.log").string();
  // Steps are grouped by command here because one scenario serves both calls. The {{arg:--file}}
  // placeholder is replaced by the value passed with that flag, which gives "/a.wav is silent"
  // below.
  Json script = {
      {"commands",
       {{"transcribe",
         List({Err("scripted\n"),
               Emit(FailEnvelope("transcription_failed", "{{arg:--file}} is silent")), Exit(1)})},
        {"ensure", List({Emit(OkEnvelope({{"bytes", 42}}))})}}}};
  ASSERT_TRUE(WriteFileAtomic(scenario, DumpJson(script), {.sync = false}));
  setenv("PELLINOR_STANDIN_SCENARIO", scenario.c_str(), 1);
  setenv("PELLINOR_STANDIN_LOG", log.c_str(), 1);
  Helper h;
  h.path = PELLINOR_STANDIN;
  h.ensure_grace = 100ms;
  auto t = h.Transcribe(Context::Background(), {"/a.wav", true, true});
  auto m = h.Ensure(Context::Background(), nullptr);
  // Unset before the first assertion, since an early return would leave the scenario in force for
  // later tests in this process.
  unsetenv("PELLINOR_STANDIN_SCENARIO");
  unsetenv("PELLINOR_STANDIN_LOG");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "transcription_failed: /a.wav is silent");
  auto rec = AsError(t.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->stderr_text, "scripted");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->bytes, 42);
  auto lines = ReadFile(log);
  ASSERT_TRUE(lines);
  std::vector<std::vector<std::string>> runs;
  // The empty piece after the final newline does not parse and is skipped, as are log entries
  // without "argv".
  for (const auto& line : Split(*lines, "\n"))
    if (auto j = ParseJson(line); j && j->contains("argv"))
      runs.push_back((*j)["argv"].get<std::vector<std::string>>());
  // The raw log includes the program path as the first argument, which the Runs() lists in the
  // other tests do not.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {PELLINOR_STANDIN, "transcribe", "--file", "/a.wav", "--diarize", "--words"},
                      {PELLINOR_STANDIN, "ensure"}}));
}

// The same missing program is reported in two ways: Ensure turns it into an "unavailable" record,
// while Transcribe wraps the exec error under its own prefix.
TEST(AudioTest, UnavailableHelper) {
  Helper missing;
  missing.path = "/nonexistent/pn-audio";
  auto m = missing.Ensure(Context::Background(), nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error().text(),
      "unavailable: /nonexistent/pn-audio: exec /nonexistent/pn-audio: No such file or directory");
  auto t = missing.Transcribe(Context::Background(), {"/a.wav"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "pn-audio transcribe: exec /nonexistent/pn-audio: No such file or directory");
  // A path that does not exist must make Locate fail, and the failure is a plain error without a
  // record.
  setenv("PELLINOR_PN_AUDIO", "/nonexistent/pn-audio", 1);
  auto located = Locate();
  unsetenv("PELLINOR_PN_AUDIO");
  ASSERT_FALSE(located);
  EXPECT_FALSE(AsError(located.error()));
}

TEST(AudioTest, PlainStandInTranscribesFromAPreparedFile) {
  Scripted s("pn-audio", Json());
  std::string wav = s.File("talk.wav");
  // A tiny WAV: the stand-in only needs it readable.
  std::string header = std::string(
      "RIFF\x28\0\0\0WAVEfmt "
      "\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x04\0\0\0\0\0\0\0",
      48);
  // The header string is built with an explicit length of 48 because it contains NUL bytes, at
  // which a plain C string would end.
  ASSERT_TRUE(WriteFileAtomic(wav, header, {.sync = false}));
  auto none = For(s).Transcribe(Context::Background(), {wav, true, true});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "transcription_failed: noSpeechDetected");
  // Placing talk.json beside talk.wav is what changes the answer from "noSpeechDetected" to a
  // transcript.
  ASSERT_TRUE(WriteFileAtomic(s.File("talk.json"), DumpJson(kTranscript), {.sync = false}));
  auto t = For(s).Transcribe(Context::Background(), {wav, true, false});
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->text, "hello there");
  // The prepared file does contain a word, but the run did not ask for words, so none may come
  // back.
  EXPECT_TRUE(t->words.empty());
  auto m = For(s).Ensure(Context::Background(), nullptr);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->already_complete);
}

}  // namespace
}  // namespace pellinor::audio
