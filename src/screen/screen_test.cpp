#include "screen/screen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "helper/scripted_test_support.h"

namespace pellinor::screen {
namespace {

using namespace helper::testing;
using namespace std::chrono_literals;

// Collects the module's log lines.
class LogLines {
 public:
  // The logger belongs to the whole module and captures `this`. Use one collector at a time: a
  // second would take over the lines, and its destructor would leave the first without any.
  LogLines() {
    SetLog([this](std::string_view format, std::span<const FmtArg> args) {
      // Sessions have threads of their own, so lines can arrive while the test is reading.
      std::lock_guard lock(mu_);
      lines_.push_back(FormatArgs(format, args));
    });
  }
  // Removes the logger before the members it writes to are destroyed.
  ~LogLines() { SetLog(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers can go through the lines without holding the lock.
    return lines_;
  }
  bool Has(const std::string& prefix) {
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Waits (bounded) until a line starting with prefix arrives.
  bool WaitFor(const std::string& prefix) {
    // 5000 rounds of 2 ms bound the wait at roughly 10 s; a missing line then fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000; i++) {
      if (Has(prefix)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Helper For(const Scripted& s) {
  Helper h;
  h.path = s.path();
  // Long enough never to pass for a helper that ends by itself; the test of
  // the escalation shortens them.
  h.timings.exit_after_stdin = 30s;
  h.timings.kill_after_term = 30s;
  // A search for a crash report ends after 20 ms, enough for about ten looks.
  // CrashIsNotByUsAndLooksForAReport expects this figure in its log text.
  h.timings.crash_report_wait = 20ms;
  h.timings.crash_report_poll = 2ms;
  return h;
}

// Receive blocks while the queue is open and empty, so this returns only after the session's
// events have ended. The helper must be on its way out by then, or the call waits forever.
std::vector<Event> Drain(Session& s) {
  std::vector<Event> out;
  while (auto e = s.Events().Receive()) out.push_back(*e);
  return out;
}

// Adds the extra fields to a valid event of contract 1: "ready" with granted gives
// {"contract":1,"type":"ready","granted":true}. An extra field of the same name replaces the
// default.
Json Ev(const std::string& type, Json extra = Json::object()) {
  Json e = {{"contract", 1}, {"type", type}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

TEST(ScreenTest, ServeArguments) {
  Scripted s("pn-screen", Steps({Exit(0)}));
  // Zero and false options add no argument. A negative thumbnail interval is the way to send an
  // explicit "0", since 0 itself means to send nothing.
  struct Case {
    ServeOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {{"/out"}, {"serve", "--out-dir", "/out"}},
      {{"/out", 0, 0, -1}, {"serve", "--out-dir", "/out", "--thumb-interval-ms", "0"}},
      {{"/out", 0, 0, 250}, {"serve", "--out-dir", "/out", "--thumb-interval-ms", "250"}},
      {{"/out", 2, 10, 3000, true, true, true, "/a/s.wav", "/a/m.wav"},
       {"serve", "--out-dir", "/out", "--fps", "2", "--max-frames", "10", "--thumb-interval-ms",
        "3000", "--auto", "--audio", "--mic", "--audio-out", "/a/s.wav", "--mic-out", "/a/m.wav"}},
  };
  for (const auto& c : cases) {
    auto session = For(s).Serve(Context::Background(), c.options);
    ASSERT_TRUE(session) << session.error().text();
    Drain(**session);
    EXPECT_EQ(s.Runs().back(), c.want);
  }
  auto none = For(s).Serve(Context::Background(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "pn-screen: invalid_arguments: ServeOptions.OutDir is required");
}

TEST(ScreenTest, ServeThatCannotStart) {
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir);
  // An existing directory makes exec fail with "Permission denied", while the missing path gives
  // "No such file or directory".
  std::string folder = dir->path().string();
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/nonexistent/pn-screen",
       "pn-screen serve: start: exec /nonexistent/pn-screen: No such file or directory"},
      {folder, "pn-screen serve: start: exec " + folder + ": Permission denied"},
  };
  for (const auto& c : cases) {
    Helper h;
    h.path = c.path;
    auto session = h.Serve(Context::Background(), {"/out"});
    ASSERT_FALSE(session) << c.path;
    EXPECT_EQ(session.error().text(), c.want);
    // A plain error, not a helper record.
    EXPECT_FALSE(AsError(session.error())) << c.path;
  }
}

TEST(ScreenTest, CommandsAreWrittenExactly) {
  Scripted s("pn-screen", Json::object());
  LogLines log;
  auto session = For(s).Serve(Context::Background(), {"/out"});
  ASSERT_TRUE(session);
  Session& ss = **session;
  ASSERT_TRUE(ss.Pick());
  ASSERT_TRUE(ss.Shoot());
  ASSERT_TRUE(ss.ShootAsked());
  // The quotes in the path must come out escaped, or the command line would not be valid JSON.
  ASSERT_TRUE(ss.ShootTo("/out/a \"b\".heic"));
  ASSERT_TRUE(ss.SetAuto(false));
  ASSERT_TRUE(ss.SetAudio(true, false, "/s.wav", ""));
  ASSERT_TRUE(ss.SetAudioPaused("microphone", true));
  // Refused before anything is written: the expected lines below go straight from the audio pause
  // to stop.
  auto empty = ss.ShootTo("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "pn-screen: invalid_arguments: ShootTo needs a path; use Shoot for the default");
  ASSERT_TRUE(ss.Stop());
  Drain(ss);
  // Compares raw text, so key order and spacing count. "cmd" comes first, and the empty microphone
  // path is still sent as "micOut":"".
  EXPECT_EQ(s.Stdin(),
            (std::vector<std::string>{
                R"({"cmd":"pick"})",
                R"({"cmd":"shoot"})",
                R"({"cmd":"shoot","asked":true})",
                R"({"cmd":"shoot","out":"/out/a \"b\".heic"})",
                R"({"cmd":"auto","on":false})",
                R"({"cmd":"audio","mic":false,"micOut":"","system":true,"systemOut":"/s.wav"})",
                R"({"cmd":"audio-pause","paused":true,"source":"microphone"})",
                R"({"cmd":"stop"})",
            }));
  EXPECT_FALSE(ss.Err());
  EXPECT_TRUE(log.WaitFor("pn-screen: serve exited cleanly after "));
}

TEST(ScreenTest, EventsAndBadLines) {
  Scripted s(
      "pn-screen",
      Steps({Err("  starting capture  \n"),
             Emit(Ev("ready", {{"granted", true}, {"micAuth", "authorized"}})), Out(""),
             Out("not json"), Emit(Json::object()), Emit({{"contract", 2}, {"type", "capture"}}),
             Emit(Ev("picked", {{"target",
                                 {{"app", "Slides"},
                                  {"title", "Deck"},
                                  {"width", 1440},
                                  {"height", 900},
                                  {"pixelScale", 2.0}}}})),
             Emit(Ev("frames", {{"seen", 10}, {"status", {{"complete", 8}, {"idle", 2}}}})),
             Exit(0)}));
  LogLines log;
  auto session = For(s).Serve(Context::Background(), {"/out"});
  ASSERT_TRUE(session);
  auto events = Drain(**session);
  // The text on stderr and the empty output line make no events. The six left are ready, the line
  // that is not JSON, the empty object, the contract 2 event, picked and frames.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].type, "ready");
  EXPECT_TRUE(events[0].granted);
  // A line that cannot be parsed becomes an error event in its place in the stream, with contract
  // 1, and the events after it still arrive.
  EXPECT_EQ(events[1].type, "error");
  EXPECT_EQ(events[1].contract, 1);
  EXPECT_EQ(events[1].code, "internal_error");
  EXPECT_EQ(events[1].message, "unparseable line on stdout: \"not json\"");
  // The event keeps the contract number the helper sent, here 0 because the object is empty, while
  // its type becomes "error". The "capture" of contract 2 below is replaced the same way.
  EXPECT_EQ(events[2].contract, 0);
  EXPECT_EQ(events[2].message, "helper speaks contract 0, this build expects 1");
  EXPECT_EQ(events[3].contract, 2);
  EXPECT_EQ(events[3].type, "error");
  EXPECT_EQ(events[4].target->title, "Deck");
  EXPECT_DOUBLE_EQ(events[4].target->pixel_scale, 2.0);
  EXPECT_EQ(events[5].status, (std::map<std::string, int64_t>{{"complete", 8}, {"idle", 2}}));
  // Bad lines alone do not fail the session; the helper exited with 0.
  EXPECT_FALSE((*session)->Err());
  // What the helper writes on stderr goes to the log, trimmed of the spaces around it.
  EXPECT_TRUE(log.WaitFor("pn-screen: starting capture"));
}

TEST(ScreenTest, ADeadHelperFailsSendsWithoutCrashing) {
  Scripted s("pn-screen", Steps({Exit(3)}));
  auto session = For(s).Serve(Context::Background(), {"/out"});
  ASSERT_TRUE(session);
  Drain(**session);  // the queue closes once the helper has exited
  auto err = (*session)->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "pn-screen: internal_error: pn-screen serve exited with status 3");
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The send
  // has to come back as an ordinary error instead.
  auto first = (*session)->Pick();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "pn-screen serve: writing command: write: Broken pipe");
  // The text stays the same on a second try. It does not turn into "session is closed", because
  // nobody closed this session.
  auto second = (*session)->Shoot();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), first.error().text());
}

TEST(ScreenTest, CloseTwiceAndCommandsAfterClose) {
  Scripted s("pn-screen", Json::object());
  LogLines log;
  auto session = For(s).Serve(Context::Background(), {"/out"});
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->Close());
  // Closing again is no error, so callers need not keep track of whether they already did.
  EXPECT_TRUE((*session)->Close());
  auto after = (*session)->Pick();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "pn-screen: internal_error: session is closed");
  Drain(**session);
  EXPECT_FALSE((*session)->Err());
  // The refused Pick wrote nothing.
  EXPECT_TRUE(s.Stdin().empty());
  // Shutdown of a closed session sends nothing.
  (*session)->Shutdown(1s);
  EXPECT_TRUE(s.Stdin().empty());
  // The helper left long before the 30 s after which For lets SIGTERM follow.
  EXPECT_FALSE(log.Has("pn-screen: ignored SIGTERM"));
}

TEST(ScreenTest, HelperIgnoringSigtermIsKilledAfterTheGrace) {
  Scripted s("pn-screen", {{"steps", List({{{"ignore_term", true}}, Emit(Ev("ready"))})},
                           {"on_eof", List({WaitForever()})}});
  LogLines log;
  Helper h = For(s);
  // SIGTERM follows about 50 ms after Close and SIGKILL another 50 ms later.
  h.timings.exit_after_stdin = 50ms;
  h.timings.kill_after_term = 50ms;
  auto session = h.Serve(Context::Background(), {"/out"});
  ASSERT_TRUE(session);
  // SIGTERM is ignored from here on.
  auto ready = (*session)->Events().Receive();
  // Waiting for "ready" matters: the script ignores SIGTERM before it sends that event, so an
  // earlier Close could let SIGTERM end it.
  ASSERT_TRUE(ready);
  ASSERT_TRUE((*session)->Pick());
  ASSERT_TRUE((*session)->Close());
  Drain(**session);
  auto err = (*session)->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "pn-screen: internal_error: pn-screen serve stopped by our SIGKILL from Close");
  // Logged before the kill, so it is there once the queue has closed. The final exit line may come
  // later and is awaited.
  EXPECT_TRUE(log.Has("pn-screen: ignored SIGTERM after 50ms; killing"));
  EXPECT_TRUE(log.WaitFor("pn-screen: serve stopped by our SIGKILL from Close after "));
  // A kill of our own is explained, so no crash report is looked for.
  EXPECT_FALSE(log.Has("pn-screen: no crash report"));
}

TEST(ScreenTest, ShutdownSendsStopAndClosesAfterTheWait) {
  struct Case {
    std::string name;
    Json scenario;
    // Whether the helper outlasts the wait. The second scenario does nothing on "stop" and exits
    // only when its input is closed, so it gets 20 ms instead of 10 s.
    bool late;
  } cases[] = {
      {"exits on stop", Json::object(), false},
      {"ignores stop", {{"on_cmd", {{"stop", List({})}}}}, true},
  };
  for (const auto& c : cases) {
    Scripted s("pn-screen", c.scenario);
    LogLines log;
    auto session = For(s).Serve(Context::Background(), {"/out"});
    ASSERT_TRUE(session);
    (*session)->Shutdown(c.late ? 20ms : 10s);
    Drain(**session);
    // Closing the input after the wait still lets the helper exit with 0, so neither case ends
    // with an error.
    EXPECT_FALSE((*session)->Err()) << c.name;
    EXPECT_EQ(s.Stdin(), (std::vector<std::string>{R"({"cmd":"stop"})"})) << c.name;
    EXPECT_EQ(log.Has("pn-screen: did not exit within 20ms of `stop`; closing stdin"), c.late)
        << c.name;
  }
}

TEST(ScreenTest, ContextEndClosesTheSession) {
  Scripted s("pn-screen", Json::object());
  auto ctx = Context::WithCancel(Context::Background());
  auto session = For(s).Serve(ctx, {"/out"});
  ASSERT_TRUE(session);
  ctx.Cancel();
  // The cancellation closes the session from another thread. Draining first makes sure this has
  // happened before Pick is tried.
  Drain(**session);
  // The end of the context closes standard input rather than killing at once, so the exit is
  // clean.
  EXPECT_FALSE((*session)->Err());
  auto after = (*session)->Pick();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "pn-screen: internal_error: session is closed");
}

TEST(ScreenTest, CrashIsNotByUsAndLooksForAReport) {
  Scripted s("pn-screen", Steps({Emit(Ev("ready")), Signal(SIGSEGV)}));
  auto reports = TempDir::Create();
  ASSERT_TRUE(reports);
  struct Case {
    std::string name;
    bool with_report;
    std::string want_log;
  } cases[] = {
      {"no report", false,
       "pn-screen: no crash report for pn-screen within 20ms \u2014 it was killed by something "
       "other than a fault"},
      {"a report", true,
       "pn-screen: crash report core.pn-screen.0.abc.42.1 (in " + reports->path().string() + ")"},
  };
  // The order of the cases matters: they share one directory, and the report written for the
  // second would also be found by the first.
  for (const auto& c : cases) {
    if (c.with_report) std::ofstream(reports->path() / "core.pn-screen.0.abc.42.1") << "x";
    // A dump of another program, present in both cases, must not be taken for the helper's.
    std::ofstream(reports->path() / "core.other.0.abc.42.1") << "x";
    LogLines log;
    Helper h = For(s);
    h.timings.crash_report_dir = reports->path().string();
    auto session = h.Serve(Context::Background(), {"/out"});
    ASSERT_TRUE(session);
    auto events = Drain(**session);
    // The crash adds no event of its own; it shows up in Err and in the log.
    ASSERT_EQ(events.size(), 1u);
    auto err = (*session)->Err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(),
              "pn-screen: internal_error: pn-screen serve killed by signal 11 (segmentation fault) "
              "\u2014 NOT by us");
    EXPECT_TRUE(log.WaitFor(c.want_log)) << c.name;
  }
}

TEST(ScreenTest, DescribeExit) {
  // The fourth case has a signal sent but a normal exit, which reads as clean. The third was
  // killed with nothing sent, so it is not by us.
  struct Case {
    std::optional<ExitState> exit;
    std::string sent;
    std::string want;
  } cases[] = {
      {std::nullopt, "", "ended, exit status unknown"},
      {ExitState{true, 0, SIGTERM}, "SIGTERM from Close", "stopped by our SIGTERM from Close"},
      {ExitState{true, 0, SIGKILL}, "", "killed by signal 9 (killed) \u2014 NOT by us"},
      {ExitState{false, 0, 0}, "SIGTERM from Close", "exited cleanly"},
      {ExitState{false, 2, 0}, "", "exited with status 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeExit(c.exit, c.sent), c.want);
}

TEST(ScreenTest, ConvertAndPermission) {
  Scripted s(
      "pn-screen",
      {{"commands",
        {{"convert", List({Emit(OkEnvelope({{"path", "/b.png"},
                                            {"format", "png"},
                                            {"width", 4},
                                            {"height", 2},
                                            {"bytes", 99}}))})},
         {"permission", List({Emit(OkEnvelope({{"granted", true}, {"requested", true}}))})}}}});
  auto c = For(s).Convert(Context::Background(), "/a.heic", "/b.png");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->format, "png");
  EXPECT_EQ(c->bytes, 99);
  auto p = For(s).Permission(Context::Background(), true);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->requested);
  (void)For(s).Permission(Context::Background(), false);
  // One entry per run in order of the calls. The permission run without a request has no flag at
  // all.
  EXPECT_EQ(s.Runs(), (std::vector<std::vector<std::string>>{
                          {"convert", "--in", "/a.heic", "--out", "/b.png"},
                          {"permission", "--request"},
                          {"permission"}}));
  EXPECT_EQ(For(s).Convert(Context::Background(), "", "/b.png").error().text(),
            "pn-screen: invalid_arguments: Convert needs both an input and an output path");
  // The helper reports a failure and also exits with 1. The code and message come from its report,
  // and the stderr text is added at the end without its newline.
  s.SetScenario(Steps(
      {Err("no such picture\n"), Emit(FailEnvelope("image_unreadable", "cannot read")), Exit(1)}));
  EXPECT_EQ(For(s).Convert(Context::Background(), "/a.heic", "/b.png").error().text(),
            "pn-screen: image_unreadable: cannot read (stderr: no such picture)");
}

TEST(ScreenTest, PlainStandInServesConvertsAndAnswers) {
  Scripted s("pn-screen", Json());
  auto out = TempDir::Create();
  ASSERT_TRUE(out);
  std::string wav = (out->path() / "system.wav").string();
  ServeOptions options{out->path().string()};
  options.audio = true;
  options.audio_out = wav;
  auto session = For(s).Serve(Context::Background(), options);
  ASSERT_TRUE(session);
  auto ready = (*session)->Events().Receive();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->type, "ready");
  ASSERT_TRUE((*session)->Pick());
  auto picked = (*session)->Events().Receive();
  ASSERT_TRUE(picked && picked->target);
  ASSERT_TRUE((*session)->ShootAsked());
  std::optional<Event> capture;
  // Skips other events until the capture. If the queue closes first the loop ends with `capture`
  // empty, and the assertion below reports it.
  while (auto e = (*session)->Events().Receive()) {
    if (e->type == "capture") {
      capture = e;
      break;
    }
  }
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->reason, "asked");
  EXPECT_EQ(capture->path.substr(capture->path.size() - 5), ".heic");
  EXPECT_TRUE(PathExists(capture->path));
  (*session)->Shutdown(10s);
  std::optional<Event> recorded;
  for (const auto& e : Drain(**session))
    if (e.type == "recorded") recorded = e;
  // The streamed text is evaluated only when the check fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE((*session)->Err()) << (*session)->Err()->text();
  // The recording's header is finished once the helper stops.
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->source, "system");
  EXPECT_EQ(recorded->path, wav);
  auto bytes = ReadFile(wav);
  ASSERT_TRUE(bytes);
  // Guards the header reads at offsets 40 to 43 and the subtraction of 44, which would wrap around
  // for a shorter recording.
  ASSERT_GE(bytes->size(), 44u);
  EXPECT_EQ(bytes->substr(0, 4), "RIFF");
  // Reads the little-endian length of the sound data: bytes 00 7D 00 00 give 32000. Going through
  // uint8_t prevents sign extension, and the top byte is widened to uint32_t so that its shift
  // cannot overflow an int.
  uint32_t declared = uint8_t((*bytes)[40]) | uint8_t((*bytes)[41]) << 8 |
                      uint8_t((*bytes)[42]) << 16 | uint32_t(uint8_t((*bytes)[43])) << 24;
  EXPECT_EQ(declared, bytes->size() - 44);
  // At 2 bytes a sample and 16000 samples a second, 32000 bytes are 1 second.
  EXPECT_DOUBLE_EQ(recorded->seconds, double(declared) / 2 / 16000);

  std::string png = (out->path() / "frame.png").string();
  // Convert starts a run of its own, so it works after the session has ended.
  auto converted = For(s).Convert(Context::Background(), capture->path, png);
  ASSERT_TRUE(converted) << converted.error().text();
  EXPECT_EQ(converted->format, "png");
  EXPECT_EQ(converted->width, capture->width);
  auto permission = For(s).Permission(Context::Background(), false);
  ASSERT_TRUE(permission);
  EXPECT_TRUE(permission->granted);
  EXPECT_FALSE(permission->requested);
}

TEST(ScreenTest, Locate) {
  setenv("PELLINOR_PN_SCREEN", "/nonexistent/pn-screen", 1);
  auto h = Locate();
  // The variable is process-wide, so it is removed before the assertions, one of which could leave
  // the test early and pass it on to others.
  unsetenv("PELLINOR_PN_SCREEN");
  ASSERT_FALSE(h);
  EXPECT_FALSE(AsError(h.error()));
  EXPECT_EQ(h.error().text(),
            "PELLINOR_PN_SCREEN=/nonexistent/pn-screen: stat /nonexistent/pn-screen: No such file "
            "or directory");
}

}  // namespace
}  // namespace pellinor::screen
