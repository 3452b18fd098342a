#include "services/meeting/share_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/testing/private_home.h"
#include "helper/scripted_test_support.h"
#include "services/meeting/reel_service.h"
#include "vault/vault.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using namespace helper::testing;
using namespace std::chrono_literals;

// The reel and transcription side as a test sets it up; what is not set takes
// nothing (and an unset frame count finds an empty reel).
struct FakeCapture final : CaptureSink {
  // The hooks can run on the service's own thread while the test body goes on, so a hook that
  // collects results locks a mutex of its test or uses atomics.
  std::function<void(const FrameLanded&)> landed;
  std::function<void(const std::string& dir, const std::string& stamp)> live;
  std::function<Result<>(const std::string& stamp, const std::string& note)> staged;
  std::function<void(const std::string& note)> flush;
  // The last argument is the callback that reports the transcription finished. Until the test
  // calls it, the note stays marked as transcribing. Setting this hook also makes Transcribes()
  // answer true.
  std::function<void(std::vector<Recording>, std::string note, SystemTime, std::function<void()>)>
      transcribe;
  std::function<Result<int64_t>(const std::string& note)> frame_count;

  void Landed(const FrameLanded& f) override {
    if (landed) landed(f);
  }
  void SoundOn(const SoundStarted& s) override {
    // The session hook runs before the live one, and its result is dropped, so a test cannot make
    // SoundOn fail through it.
    if (staged) (void)staged(s.stamp, s.note);
    if (live) live(s.dir, s.stamp);
  }
  void SessionOver() override {}
  void Ended(ShareEnded e) override {
    // flush runs at the end of a share whether or not it has recordings, and before e.recordings
    // and e.done are moved out. An end that carries no done callback never reaches transcribe.
    if (flush) flush(e.note);
    if (e.done && transcribe) transcribe(std::move(e.recordings), e.note, e.at, std::move(e.done));
  }
  bool Transcribes() const override { return transcribe != nullptr; }
  Result<> ShowReel(const std::string&) override { return {}; }
  Result<int64_t> ReelFrameCount(const std::string& note) override {
    return frame_count ? frame_count(note) : int64_t(0);
  }
};

// Waits until pred holds; false after a generous ceiling so a broken test
// fails instead of hanging. Never measures anything.
bool WaitUntil(const std::function<bool()>& pred) {
  // The limit runs on the real steady clock. The fake clock stands still unless a test moves it,
  // so a limit taken from it would never pass.
  auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class FakeVault final : public VaultAccess {
 public:
  explicit FakeVault(fs::path root) : root_(std::move(root)) {}
  // Opens the vault from its root on each call, so files a test adds to the folder between two
  // calls are there to be found.
  Result<vault::Vault> Current() override { return vault::Open(root_.string()); }
  std::shared_ptr<index::Index> Ix() override { return nullptr; }

 private:
  fs::path root_;
};

// Timers that run when the test moves the fake clock past their time.
class ManualTimers final : public ShareTimers {
 public:
  // Shares its clock with the service under test, so a call's due time and the time the service
  // reads inside that call agree.
  explicit ManualTimers(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  void After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    // The due time is fixed from the fake clock at the moment of queuing. The running number keeps
    // calls with the same due time in the order they were queued, and a call queued after Stop is
    // dropped, as the interface asks.
    if (!stopped_) items_.push_back({clock_->Now() + delay, order_++, std::move(fn)});
  }
  // Queued calls run on the thread that is inside AdvanceTo. When that same thread stops the
  // service, no call is in progress and clearing the list is enough.
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    items_.clear();
  }
  // Moves the clock to t, running every call due on the way in time order.
  void AdvanceTo(SystemTime t) {
    // The earliest item is looked up afresh each round because a call may queue another that is
    // also due before t. A call that repeats every 60 s from 08:30:20 runs 29 times on the way to
    // 09:00:00, last at 08:59:20.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        auto next =
            std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
              return a.at != b.at ? a.at < b.at : a.order < b.order;
            });
        if (next == items_.end() || next->at > t) break;
        // The call must see its own due time as the present, not t. The max keeps the clock from
        // moving back when a test has already advanced it past that time directly.
        clock_->Set(std::max(clock_->Now(), next->at));
        fn = std::move(next->fn);
        items_.erase(next);
      }
      // Runs with the lock released: the call may use After, which takes the same non-recursive
      // mutex and would deadlock.
      fn();
    }
    // Set without a comparison, so t must not lie before the clock's present time, or the clock
    // would go back.
    clock_->Set(t);
  }

 private:
  struct Item {
    SystemTime at;
    uint64_t order;
    std::function<void()> fn;
  };
  std::shared_ptr<FakeClock> clock_;
  std::mutex mu_;
  std::vector<Item> items_;
  uint64_t order_ = 0;
  bool stopped_ = false;
};

Json Ev(const std::string& type, Json extra = Json::object()) {
  Json e = {{"contract", 1}, {"type", type}};
  // Fields in extra are written last, so one named like a base field replaces it.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

Json Picked() {
  // The app and title given here are what the tests later expect as the label "Keynote — Q3".
  return Ev("picked",
            {{"target", {{"app", "Keynote"}, {"title", "Q3"}, {"width", 1440}, {"height", 900}}}});
}

// A frame of the stand-in: written into the folder the program gave it, then reported.
Json FrameSteps(const std::string& name, const std::string& reason) {
  std::string path = "{{arg:--out-dir}}/" + name;
  return List({{{"write_file", {{"path", path}, {"data", "png"}}}},
               Emit(Ev("capture", {{"path", path},
                                   {"reason", reason},
                                   {"width", 1440},
                                   {"height", 900},
                                   {"bytes", 3},
                                   {"capturedAt", "2026-12-17T08:30:29Z"}}))});
}

// Holds one service and all that its callbacks touch. Callbacks from the service write into the
// fixture's vectors, so the service has to be gone before the fixture's members are destroyed;
// TearDown sees to that.
class ShareTest : public ::testing::Test {
 protected:
  // 09:30:20 in Berlin.
  const SystemTime t0_ = UtcTime(2026, 12, 17, 8, 30, 20);

  void SetUp() override {
    auto tmp = TempDir::Create("share-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    root_ = tmp_->path() / "vault";
    fs::create_directories(root_ / "notes");
    ASSERT_TRUE(WriteFileAtomic(root_ / "notes/a.md", "# A\n"));
    clock_ = std::make_shared<FakeClock>(t0_);
    timers_ = std::make_shared<ManualTimers>(clock_);
    guards_ = std::make_shared<NoteGuards>(clock_);
    guards_->Attach(root_);
    // Opening the note makes it the one a new share binds to, which is why the tests expect
    // notes/a.md in states and log lines without naming it to StartShare.
    guards_->Opened("notes/a.md");
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      // Log lines can come from the service's thread as well as the test's, hence the lock. The
      // line is formatted at once because the span only refers to the caller's arguments.
      std::lock_guard lock(mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }

  void TearDown() override {
    // Destroying the service waits for its tasks, which may still log and call back until then. It
    // must come before the log hook is removed, and before the members declared after svc_, such
    // as mu_ and captures_, are destroyed in reverse order.
    svc_.reset();
    SetDiagLog(nullptr);
  }

  // The service over a stand-in pn-screen playing scenario.
  ShareService& Make(const Json& scenario, std::shared_ptr<FakeCapture> capture = nullptr) {
    // The scenario is in place before the service exists, since StartShare launches the helper at
    // once. A test that needs another script for a later session changes it through helper_.
    helper_.emplace("pn-screen", scenario);
    screen::Helper h{.path = helper_->path()};
    // Short waits here and the 200 ms stop grace below keep a test whose helper ignores "stop"
    // from sitting through the default 6 s.
    h.timings.exit_after_stdin = 100ms;
    h.timings.kill_after_term = 5s;
    h.timings.crash_report_wait = 1ms;
    h.timings.crash_report_poll = 1ms;
    // No audio helper is given, so sound can be recorded but the service reports transcription as
    // unavailable. With no summary gate, no summary runs either.
    ShareService::Deps deps{
        .helper = h,
        .vault = std::make_shared<FakeVault>(root_),
        .guards = guards_,
        .activity = activity_,
        .capture = std::move(capture),
        .sink =
            [this](const share::ShareCapture& c) {
              std::lock_guard lock(mu_);
              captures_.push_back(c);
            },
        .on_state =
            [this] {
              std::lock_guard lock(mu_);
              states_++;
            },
        .clock = clock_,
        .timers = timers_,
        .save_audio_choice = [this](bool t, bool m) -> Result<> {
          std::lock_guard lock(mu_);
          saved_.push_back({t, m});
          return {};
        },
        .stop_grace = 200ms,
    };
    svc_ = std::make_unique<ShareService>(std::move(deps));
    return *svc_;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  int LogCount(const std::string& line) {
    // Works on a copy and compares whole lines, so a caller pins the full wording of a message,
    // and a line that differs in one figure counts as absent.
    auto l = Log();
    return int(std::count(l.begin(), l.end(), line));
  }
  std::vector<share::ShareCapture> Captures() {
    std::lock_guard lock(mu_);
    return captures_;
  }
  int States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  int CountStdin(const std::string& line) {
    auto in = helper_->Stdin();
    return int(std::count(in.begin(), in.end(), line));
  }
  bool WaitEnded() {
    // The state can turn inactive before the last end steps are done. Tests that depend on those
    // steps also wait for a log line, a hook or a state event.
    return WaitUntil([this] { return !svc_->State().active; });
  }
  std::string Staging() { return (root_ / ".pellinor/reel-incoming").string(); }

  std::optional<TempDir> tmp_;
  fs::path root_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<ManualTimers> timers_;
  std::shared_ptr<NoteGuards> guards_;
  // As the program wires it: every change reaches the session file.
  std::shared_ptr<MeetingActivity> activity_ =
      std::make_shared<MeetingActivity>([this] { guards_->PublishSession(); });
  std::optional<Scripted> helper_;
  std::unique_ptr<ShareService> svc_;
  // Guards log_, captures_, saved_ and states_, which the service's callbacks fill. Tests read
  // most of them through the accessors above, which return copies.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<share::ShareCapture> captures_;
  std::vector<std::pair<bool, bool>> saved_;
  int states_ = 0;
};

// The microphone choice holds only together with window sound. StartShare(false, true) is
// therefore saved as {false, false}, and the helper is started without any sound arguments.
TEST_F(ShareTest, MicrophoneWithoutWindowSoundRecordsNoSound) {
  auto& svc = Make(Json::object());
  ASSERT_TRUE(svc.StartShare(false, true));
  EXPECT_EQ(saved_, (std::vector<std::pair<bool, bool>>{{false, false}}));
  // StartShare returns before the helper has necessarily read its input. Once the pick line has
  // arrived the process is surely running, so its arguments can be compared.
  ASSERT_TRUE(WaitUntil([&] { return CountStdin(R"({"cmd":"pick"})") == 1; }));
  ASSERT_EQ(helper_->Runs().size(), 1u);
  EXPECT_EQ(helper_->Runs()[0],
            (std::vector<std::string>{"serve", "--out-dir", Staging(), "--thumb-interval-ms",
                                      "3000", "--auto"}));
  auto st = svc.State();
  EXPECT_TRUE(st.active);
  EXPECT_FALSE(st.transcribe);
  EXPECT_FALSE(st.transcribe_mic);
  EXPECT_EQ(st.detail, "Choose a window in the system picker");
  EXPECT_EQ(st.note, "notes/a.md");
  EXPECT_EQ(activity_->RecordingNote(), "notes/a.md");
  EXPECT_TRUE(svc.AudioLevels().empty()) << "no source is metered";
  svc.StopShare();
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(svc.State().detail, "") << "a stop that the helper honoured is no failure";
  EXPECT_EQ(activity_->RecordingNote(), "");
}

// A start during a running share asks the same helper for another pick. The new audio choice is
// saved, but the helper was launched with the first one, so its command line still has "--mic".
TEST_F(ShareTest, SecondStartSendsOnePickAndStartsNoSession) {
  auto& svc = Make(Json::object());
  ASSERT_TRUE(svc.StartShare(true, true));
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return CountStdin(R"({"cmd":"pick"})") == 2; }));
  EXPECT_EQ(helper_->Runs().size(), 1u);
  EXPECT_EQ(saved_, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
  auto args = helper_->Runs()[0];
  EXPECT_NE(std::find(args.begin(), args.end(), "--mic"), args.end())
      << "the running helper keeps its sound settings";
}

TEST_F(ShareTest, AnOldSessionsEndNeverClearsANewerShare) {
  // The first share's helper ends by itself; while its pump is finishing, the
  // test starts a second share and asks it for a capture.
  Json scenario = {{"steps", List({{{"wait_file", "{{arg:--out-dir}}/../end-first"}}, Exit(0)})}};
  // The hook runs again when the fixture ends the second share, after this
  // body has returned, so what it reads lives on the heap.
  struct Seen {
    std::atomic<int> flushes = 0;
    ShareService* svc = nullptr;
  };
  auto seen = std::make_shared<Seen>();
  auto ext = std::make_shared<FakeCapture>();
  ext->flush = [this, seen](const std::string&) {
    // Only the first end may start a share. The end of the second one comes through here too and
    // must not start a third.
    if (seen->flushes++ > 0) return;
    ShareService* svc = seen->svc;
    std::error_code ec;
    fs::remove(root_ / ".pellinor/end-first", ec);
    ASSERT_TRUE(helper_->path().size());
    helper_->SetScenario({{"on_cmd", {{"pick", List({Emit(Picked())})}}}});
    // Called from inside the first share's end steps. This succeeds only if the old session no
    // longer counts as the running one by then.
    ASSERT_TRUE(svc->StartShare(false, false));
    ASSERT_TRUE(WaitUntil([&] { return svc->State().picked; }));
    ASSERT_TRUE(svc->Capture());
  };
  // The pointer has to be stored before StartShare, because the hook reads it from another thread
  // once the first share ends.
  ShareService* svc = seen->svc = &Make(scenario, ext);
  ASSERT_TRUE(svc->StartShare(false, false));
  // The staging folder is .pellinor/reel-incoming, so the path the script waits for, one level
  // above it, is this file. Creating it lets the first helper exit.
  ASSERT_TRUE(WriteFileAtomic(root_ / ".pellinor/end-first", ""));
  ASSERT_TRUE(WaitUntil([&] { return seen->flushes.load() == 1 && helper_->Runs().size() == 2; }))
      << ::testing::PrintToString(Log()) << ::testing::PrintToString(helper_->Log().size());
  // The first pump has now finished its end steps.
  ASSERT_TRUE(WaitUntil([&] { return CountStdin(R"({"cmd":"shoot","asked":true})") == 1; }));
  auto st = svc->State();
  EXPECT_TRUE(st.active);
  EXPECT_TRUE(st.picked);
  EXPECT_EQ(st.label, "Keynote — Q3");
  EXPECT_EQ(activity_->RecordingNote(), "notes/a.md");
  EXPECT_TRUE(Captures().empty()) << "the newer share's request was not failed by the old end";
  // The second share's request was made at t0, so its 10 s timer is due now. That it times out,
  // and only once, shows that it was still outstanding after the old session had finished.
  timers_->AdvanceTo(t0_ + 10s);
  ASSERT_EQ(Captures().size(), 1u);
  EXPECT_EQ(Captures()[0].err_code, "capture_timeout");
}

TEST_F(ShareTest, HelperErrorSetsTheDetailAndRecordingsAreHandedOn) {
  Json scenario = {
      {"steps",
       List({{{"wav", {{"path", "{{arg:--audio-out}}"}, {"seconds", 1}}}},
             Emit(Ev("recorded",
                     {{"source", "system"}, {"path", "{{arg:--audio-out}}"}, {"seconds", 1.0}})),
             Exit(3)})}};
  // Filled on the service's thread and read here, so both sides lock got_mu. The hook holds these
  // locals by reference, which works because the share has ended and handed on its recordings
  // before the body returns.
  std::vector<Recording> got;
  std::string got_note;
  std::function<void()> done;
  std::mutex got_mu;
  auto ext = std::make_shared<FakeCapture>();
  ext->transcribe = [&](std::vector<Recording> r, std::string note, SystemTime,
                               std::function<void()> d) {
    std::lock_guard lock(got_mu);
    got = std::move(r);
    got_note = note;
    done = std::move(d);
  };
  auto& svc = Make(scenario, ext);
  ASSERT_TRUE(svc.StartShare(true, false));
  ASSERT_TRUE(WaitEnded());
  // An inactive state does not yet mean the recordings were handed on, so the test waits for the
  // callback itself before it looks at them.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(got_mu);
    return done != nullptr;
  }));
  auto st = svc.State();
  EXPECT_EQ(st.detail, "Sharing stopped unexpectedly");
  // The test still holds done uncalled, so the transcription counts as running although the share
  // is over.
  EXPECT_TRUE(st.transcribing);
  EXPECT_EQ(st.transcribing_note, "notes/a.md");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "system");
  EXPECT_EQ(fs::path(got[0].path).parent_path(), root_ / ".pellinor/audio");
  EXPECT_EQ(got_note, "notes/a.md");
  EXPECT_EQ(activity_->TranscribingNotes(), (std::vector<std::string>{"notes/a.md"}));
  done();
  done();  // a second call un-counts nothing more
  EXPECT_TRUE(activity_->TranscribingNotes().empty());
  EXPECT_FALSE(svc.State().transcribing);
}

TEST_F(ShareTest, WithoutANoteNoTranscriptionRunsAndNoEmptyNoteIsCounted) {
  // With its only open note removed, the share has no note to bind to. The recording then has
  // nowhere to be filed and must neither be transcribed nor counted under an empty note name.
  guards_->Removed("notes/a.md");
  Json scenario = {
      {"steps",
       List({{{"wav", {{"path", "{{arg:--audio-out}}"}, {"seconds", 1}}}},
             Emit(Ev("recorded",
                     {{"source", "system"}, {"path", "{{arg:--audio-out}}"}, {"seconds", 1.0}})),
             Exit(0)})}};
  std::atomic<int> runs = 0;
  auto ext = std::make_shared<FakeCapture>();
  ext->transcribe = [&](auto, auto, auto, auto) { runs++; };
  auto& svc = Make(scenario, ext);
  ASSERT_TRUE(svc.StartShare(true, false));
  ASSERT_TRUE(WaitEnded());
  // This line is logged when the service decides to leave the recording where it is. Waiting for
  // it makes the zero count below meaningful rather than merely early.
  ASSERT_TRUE(WaitUntil([&] {
    return LogCount(
               "share: 1 recordings stay in the staging folder for the launch sweep (no note "
               "bound)") == 1;
  }));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(activity_->TranscribingNotes().empty());
  EXPECT_FALSE(svc.State().transcribing);
  EXPECT_EQ(svc.State().detail, "");
}

TEST_F(ShareTest, AStopHonouredOnlyAfterSigtermIsNotAFailure) {
  // The helper ignores "stop" and the end of its input; SIGTERM ends it.
  Json scenario = {{"steps", List({{{"term_exit", 143}}})},
                   {"on_cmd", {{"stop", List({})}}},
                   {"on_eof", List({WaitForever()})}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return CountStdin(R"({"cmd":"pick"})") == 1; }));
  // The "stop" line has no effect here, so the 200 ms grace runs out and the session is closed.
  // The helper ends with 143, a code that without a requested stop would not be a normal end.
  svc.StopShare();
  ASSERT_TRUE(WaitEnded());
  // The start announces the first state and the end another. Waiting for the second makes sure the
  // detail read below is the one left by the end.
  ASSERT_TRUE(WaitUntil([&] { return States() >= 2; }));
  EXPECT_EQ(svc.State().detail, "");
}

TEST_F(ShareTest, FrameAccountingStallsAndTheirStateEvents) {
  Json frames = Ev("frames", {{"seen", 10},
                              {"usable", 8},
                              {"kept", 3},
                              {"status", {{"complete", 8}, {"idle", 2}}},
                              {"lastStatus", "complete"},
                              {"quietFor", 2.0},
                              {"idleFor", 2.0}});
  Json stalled = Ev("stalled", {{"seen", 10},
                                {"usable", 8},
                                {"lastStatus", "complete"},
                                {"quietFor", 12.0},
                                {"idleFor", 12.0}});
  Json scenario = {{"on_cmd",
                    {{"pick", List({Emit(Picked()), Emit(frames), Emit(stalled), Emit(stalled),
                                    Emit(Ev("resumed")), Emit(Ev("frames", {{"seen", 1}}))})}}}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(false, false));
  // Events are handled in order and this line belongs to the last one, so the earlier ones are
  // done as well. It also shows the defaults for missing fields: zero counts, "unknown" as the
  // last status and 0.0s quiet.
  ASSERT_TRUE(WaitUntil([&] {
    return LogCount(
               "share: frames seen=1 usable=0 kept=0 last=unknown quiet=0.0s (note notes/a.md)") ==
           1;
  }));
  EXPECT_EQ(LogCount("share: frames seen=10 usable=8 kept=3 (complete 8, idle 2) last=complete "
                     "quiet=2.0s (note notes/a.md)"),
            1);
  // Both stall reports are logged, but only the first changes the state. The script leaves "kept"
  // out of them, hence kept=0 here after 3 in the frame report.
  EXPECT_EQ(
      LogCount("share: no usable frame for 12s — frames have stopped arriving (frames seen=10 "
               "usable=8 kept=0 last=complete quiet=12.0s) (note notes/a.md)"),
      2);
  // start, picked, one for both stalls, one for resumed
  EXPECT_EQ(States(), 4);
  auto st = svc.State();
  EXPECT_FALSE(st.stalled);
  EXPECT_EQ(st.detail, "");
  // The time comes from the service's clock, still at t0, and is given in UTC with milliseconds.
  EXPECT_EQ(st.picked_at, "2026-12-17T08:30:20.000Z");
}

// Requests are counted, not matched to frames. Two are made, at 0 s and 5 s, and the frame at 9 s
// settles one. The timer of the first request then finds one outstanding at 10 s and fails it,
// although that request is only 5 s old. At 15 s none is left, and a frame that comes later is
// still reported as saved.
TEST_F(ShareTest, TwoRequestsFiveSecondsApartAndTheTenSecondTimeout) {
  // The stand-in answers each "auto" line with one asked frame, so the test
  // decides when frames arrive (shoot commands are left unanswered).
  Json scenario = {{"on_cmd",
                    {{"pick", List({Emit(Picked())})},
                     {"shoot", List({})},
                     {"auto", FrameSteps("frame.png", "asked")}}}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return svc.State().picked; }));
  ASSERT_TRUE(svc.Capture());
  timers_->AdvanceTo(t0_ + 5s);
  ASSERT_TRUE(svc.Capture());
  timers_->AdvanceTo(t0_ + 9s);
  ASSERT_TRUE(svc.ResumeAutoCapture());  // the first frame
  ASSERT_TRUE(WaitUntil([&] { return Captures().size() == 1; }));
  EXPECT_TRUE(Captures()[0].ok);
  EXPECT_EQ(Captures()[0].window, "Keynote — Q3");
  timers_->AdvanceTo(t0_ + 10s);
  ASSERT_EQ(Captures().size(), 2u) << "the first timer fails the second, younger request";
  EXPECT_FALSE(Captures()[1].ok);
  EXPECT_EQ(Captures()[1].err_code, "capture_timeout");
  EXPECT_EQ(Captures()[1].error,
            "no frame arrived from the shared window — the capture was not saved");
  timers_->AdvanceTo(t0_ + 15s);
  EXPECT_EQ(Captures().size(), 2u) << "nothing is outstanding at the second timer";
  ASSERT_TRUE(svc.ResumeAutoCapture());  // the second frame, late
  ASSERT_TRUE(WaitUntil([&] { return Captures().size() == 3; }));
  EXPECT_TRUE(Captures()[2].ok);
  EXPECT_EQ(LogCount("capture requested (outstanding: 2, stalled: false) (note notes/a.md)"), 1);
}

// Inactivity is checked on 60 s ticks counted from the start at 08:30:20 UTC, not at the exact
// hour. After the touch at 09:00:00, the tick at 09:59:20 sees 59m20s and does nothing. The next
// one, at 10:00:20, sees 1h0m20s and pauses.
TEST_F(ShareTest, AutomaticCapturePausesAtTheFirstTickAnHourAfterActivity) {
  Json scenario = {{"on_cmd", {{"pick", List({Emit(Picked())})}}}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return svc.State().picked; }));
  timers_->AdvanceTo(UtcTime(2026, 12, 17, 9, 0, 0));  // 10:00 local
  svc.Touch();
  timers_->AdvanceTo(UtcTime(2026, 12, 17, 10, 0, 19));
  EXPECT_FALSE(svc.State().paused);
  EXPECT_EQ(CountStdin(R"({"cmd":"auto","on":false})"), 0);
  timers_->AdvanceTo(UtcTime(2026, 12, 17, 10, 0, 20));
  auto st = svc.State();
  EXPECT_TRUE(st.paused);
  EXPECT_FALSE(st.paused_by_user);
  EXPECT_EQ(LogCount("reel: auto-capture paused after 1h0m0s with no activity"), 1);
  ASSERT_TRUE(WaitUntil([&] { return CountStdin(R"({"cmd":"auto","on":false})") == 1; }));
  timers_->AdvanceTo(UtcTime(2026, 12, 17, 10, 30, 0));
  EXPECT_EQ(CountStdin(R"({"cmd":"auto","on":false})"), 1) << "already paused";
  // Measured from the tick that paused, not from the last activity: 10:00:20 to 10:30:00 is 29 min
  // 40 s.
  EXPECT_EQ(svc.State().paused_for_ms, 29 * 60 * 1000 + 40 * 1000);
}

TEST_F(ShareTest, CaptureNamingAFileOutsideTheIncomingFolderIsIgnored) {
  // The staging folder must exist before the share starts, so that the link can be put into it.
  fs::create_directories(Staging());
  ASSERT_TRUE(WriteFileAtomic(root_ / "notes/secret.png", "x"));
  ASSERT_EQ(::symlink((root_ / "notes/secret.png").c_str(), (Staging() + "/link.png").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(root_ / ".pellinor/x.png", "x"));
  Json outside =
      List({Emit(Ev("capture", {{"path", "{{arg:--out-dir}}/link.png"}, {"reason", "asked"}})),
            Emit(Ev("capture", {{"path", "{{arg:--out-dir}}/../x.png"}, {"reason", "asked"}})),
            Emit(Ev("capture", {{"path", "../x.png"}, {"reason", "asked"}}))});
  // The valid frame comes last. Once it has been reported, the three events before it have been
  // handled, and they have not used up the single request.
  for (const auto& step : FrameSteps("ok.png", "asked")) outside.push_back(step);
  Json scenario = {{"on_cmd", {{"pick", List({Emit(Picked())})}, {"shoot", outside}}}};
  std::vector<std::string> filed;
  std::mutex filed_mu;
  auto ext = std::make_shared<FakeCapture>();
  ext->landed = [&](const FrameLanded& f) {
    std::lock_guard lock(filed_mu);
    filed.push_back(f.note + " " + fs::path(f.path).filename().string() + (f.asked ? " asked" : ""));
  };
  // A reel that already holds a frame gets no automatic first shot. With an empty one the service
  // would send its own "shoot" after the pick, the script would play twice and the counts below
  // would double.
  ext->frame_count = [](const std::string&) -> Result<int64_t> { return 1; };
  auto& svc = Make(scenario, ext);
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return svc.State().picked; }));
  ASSERT_TRUE(svc.Capture());
  ASSERT_TRUE(WaitUntil([&] { return Captures().size() == 1; }));
  EXPECT_TRUE(Captures()[0].ok);
  EXPECT_EQ(fs::path(Captures()[0].path).filename(), "ok.png");
  std::lock_guard lock(filed_mu);
  EXPECT_EQ(filed, (std::vector<std::string>{"notes/a.md ok.png asked"}));
  int ignored = 0;
  for (const auto& line : Log())
    if (line.rfind("reel: ignored a frame the helper named outside its folder: ", 0) == 0)
      ignored++;
  EXPECT_EQ(ignored, 3);
}

// The share and the reel together, as the program wires them: a capture event
// naming a path through a link planted in the staging folder, and a frame
// swapped for a link after the share checked it, leave the user's files where
// they are and put nothing into the reel.
TEST_F(ShareTest, CapturesNeverFileOrRemoveAFileOutsideTheStagingFolder) {
  const fs::path ssh = tmp_->path() / "home/.ssh";
  fs::create_directories(ssh / "keys");
  ASSERT_TRUE(WriteFileAtomic(ssh / "id_rsa", "private key"));
  fs::create_directories(Staging());
  ASSERT_EQ(::symlink((ssh / "keys").c_str(), (Staging() + "/L").c_str()), 0);
  // What the path seems to name when read as text.
  ASSERT_TRUE(WriteFileAtomic(fs::path(Staging()) / "id_rsa", "decoy"));

  // Read as text, L/../id_rsa is the decoy in the staging folder. The file system follows L to
  // .ssh/keys first, so ".." leads to .ssh and the path names the user's id_rsa.
  Json shots = List({Emit(Ev("capture", {{"path", "{{arg:--out-dir}}/L/../id_rsa"},
                                         {"reason", "asked"},
                                         {"capturedAt", "2026-12-17T08:30:29Z"}}))});
  for (const auto& step : FrameSteps("swapped.png", "asked")) shots.push_back(step);
  for (const auto& step : FrameSteps("ok.png", "asked")) shots.push_back(step);
  Json scenario = {{"on_cmd", {{"pick", List({Emit(Picked())})}, {"shoot", shots}}}};

  // The hook takes this by reference, and it is filled only after Make. That is early enough,
  // since no frame can land before StartShare.
  std::shared_ptr<ReelService> reel;
  auto ext = std::make_shared<FakeCapture>();
  ext->landed = [&](const FrameLanded& f) {
    // Runs after the service has accepted the path and before the reel opens it, so the reel has
    // to notice the change by its own check.
    if (fs::path(f.path).filename() == "swapped.png") {
      fs::remove(f.path);
      fs::create_symlink(ssh / "id_rsa", f.path);
    }
    reel->RecordReelFrame(f.note, f.path, f.captured_at, f.width, f.height, f.bytes, f.asked);
  };
  ext->frame_count = [](const std::string&) -> Result<int64_t> { return 1; };
  auto& svc = Make(scenario, ext);
  reel = std::make_shared<ReelService>(ReelService::Deps{
      .vault = std::make_shared<FakeVault>(root_),
      .guards = guards_,
      .activity = activity_,
      .clock = clock_,
  });
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return svc.State().picked; }));
  ASSERT_TRUE(svc.Capture());
  // ok.png is the last of the three shots, so by the time it is reported the other two have been
  // dealt with.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& c : Captures())
      if (fs::path(c.path).filename() == "ok.png") return true;
    return false;
  }));
  svc.StopShare();
  ASSERT_TRUE(WaitEnded());
  // The destructor waits for the service's tasks. After it nothing moves files any more, and the
  // hook's references to reel are no longer used.
  svc_.reset();

  EXPECT_EQ(ReadFile(ssh / "id_rsa").value_or("<gone>"), "private key");
  EXPECT_TRUE(fs::is_empty(ssh / "keys"));
  std::vector<std::string> filed;
  for (const auto& entry : fs::directory_iterator(root_ / "notes/a.assets/reel")) {
    EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
    filed.push_back(ReadFile(entry.path()).value_or("<unreadable>"));
  }
  EXPECT_EQ(filed, std::vector<std::string>{"png"}) << "only the helper's own frame";
}

TEST_F(ShareTest, FirstFrameOnlyIntoAnEmptyReel) {
  Json scenario = {{"on_cmd", {{"pick", List({Emit(Picked())})}}}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return CountStdin(R"({"cmd":"shoot"})") == 1; }));
  svc.StopShare();
  ASSERT_TRUE(WaitEnded());

  // Puts a frame straight into the note's reel folder, so the second share finds the reel already
  // started.
  fs::create_directories(root_ / "notes/a.assets/reel");
  ASSERT_TRUE(WriteFileAtomic(root_ / "notes/a.assets/reel/2026-12-17-093000.heic", "x"));
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return svc.State().picked; }));
  ASSERT_TRUE(svc.PauseAutoCapture());  // a line after the pick's handling
  ASSERT_TRUE(WaitUntil([&] { return CountStdin(R"({"cmd":"auto","on":false})") == 1; }));
  // The count covers both sessions, so the one line is the first share's. Lines arrive in the
  // order sent, so a shot caused by the second pick would have come before the "auto" line awaited
  // above.
  EXPECT_EQ(CountStdin(R"({"cmd":"shoot"})"), 1) << "a reel with a frame gets none";
}

// A recent note's reel counts as the share's when it holds the screen
// helper's frames; phone photos beside them do not count.
TEST_F(ShareTest, TheShareTargetCountsOnlyTheScreenHelpersFrames) {
  auto& svc = Make(Json::object());
  fs::create_directories(root_ / "notes/a.assets/reel");
  // Of these five files the three .heic ones count as the helper's frames and the two .jpg ones do
  // not, which gives frames == 3.
  for (const char* name :
       {"2026-12-17-093000.heic", "2026-12-17-093001.heic", "2026-12-17-093002.heic",
        "2026-12-17-093003.jpg", "2026-12-17-093004-c0a1f.jpg"})
    ASSERT_TRUE(WriteFileAtomic(root_ / "notes/a.assets/reel" / name, "x"));
  ShareTarget t = svc.ShareTargetNow();
  EXPECT_EQ(t.note, "notes/a.md");
  EXPECT_FALSE(t.fresh);
  EXPECT_EQ(t.frames, 3);
  EXPECT_EQ(t.transcripts, 0);
  EXPECT_TRUE(t.ask);
}

// Each mark returns its own release function, and a note stays listed until all its marks are
// released. b/x.md has two: calling first twice takes away one, and second takes away the other.
// Notes are listed in sorted order, the state shows the first, and an empty name marks nothing.
TEST_F(ShareTest, TranscribingMarksCountPerNote) {
  auto& svc = Make(Json::object());
  auto first = activity_->MarkTranscribing("b/x.md");
  auto second = activity_->MarkTranscribing("b/x.md");
  auto other = activity_->MarkTranscribing("a/y.md");
  auto none = activity_->MarkTranscribing("");
  EXPECT_EQ(activity_->TranscribingNotes(), (std::vector<std::string>{"a/y.md", "b/x.md"}));
  EXPECT_EQ(svc.State().transcribing_note, "a/y.md");
  other();
  first();
  first();
  none();
  EXPECT_EQ(activity_->TranscribingNotes(), (std::vector<std::string>{"b/x.md"}));
  second();
  EXPECT_TRUE(activity_->TranscribingNotes().empty());
}

// Shutdown waits for the service's tasks, so the failed request and the inactive state can be
// checked without polling. The request fails with capture_failed, not capture_timeout, since its
// timer never ran.
TEST_F(ShareTest, ShutdownEndsTheShareAndFailsOutstandingRequests) {
  Json scenario = {{"on_cmd", {{"pick", List({Emit(Picked())})}, {"shoot", List({})}}}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(false, false));
  ASSERT_TRUE(WaitUntil([&] { return svc.State().picked; }));
  ASSERT_TRUE(svc.Capture());
  svc.Shutdown();
  ASSERT_EQ(Captures().size(), 1u);
  EXPECT_EQ(Captures()[0].error, "the share ended before the capture arrived");
  EXPECT_EQ(Captures()[0].err_code, "capture_failed");
  EXPECT_FALSE(svc.State().active);
  EXPECT_FALSE(svc.StartShare(false, false)) << "nothing starts after shutdown";
}

// The microphone delivers a level first and then drops out, so its meter has to be removed again,
// not merely never created. Window sound carries on and keeps its own meter.
TEST_F(ShareTest, MetersPausesAndTheDroppedMicrophone) {
  Json scenario = {
      {"on_cmd",
       {{"pick",
         List({Emit(Picked()),
               Emit(Ev("audio", {{"source", "microphone"},
                                 {"samples", 16000},
                                 {"rms", 0.1},
                                 {"peak", 0.5},
                                 {"seconds", 1.0}})),
               Emit(Ev("error", {{"code", "mic_unavailable"}, {"message", "no microphone"}}))})}}}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(true, true));
  ASSERT_TRUE(WaitUntil([&] { return svc.State().mic_dropped == "no microphone"; }));
  auto levels = svc.AudioLevels();
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].source, "system");
  auto st = svc.State();
  EXPECT_TRUE(st.transcribe);
  EXPECT_FALSE(st.transcribe_mic);
  // Follows from Make giving the service no audio helper. It is a notice only, as the share still
  // runs with sound.
  EXPECT_EQ(st.audio_unavailable,
            "The transcription helper is missing from this build; audio will be recorded but not "
            "transcribed.");

  auto refused = svc.SetAudioPaused("speaker", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unknown audio source \"speaker\"");
  ASSERT_TRUE(svc.SetAudioPaused("system", true));
  EXPECT_EQ(svc.State().paused_audio, (std::vector<std::string>{"system"}));
  ASSERT_TRUE(WaitUntil(
      [&] { return CountStdin(R"({"cmd":"audio-pause","paused":true,"source":"system"})") == 1; }));
}

TEST_F(ShareTest, ARecordingShortOfItsOwnLengthIsListed) {
  // The stand-in reports its recording when the test sends "auto".
  Json recorded =
      List({{{"wav", {{"path", "{{arg:--audio-out}}"}, {"seconds", 1}}}},
            Emit(Ev("recorded",
                    {{"source", "system"}, {"path", "{{arg:--audio-out}}"}, {"seconds", 200.0}}))});
  Json scenario = {{"on_cmd", {{"auto", recorded}}}};
  auto& svc = Make(scenario);
  ASSERT_TRUE(svc.StartShare(true, false));
  // The fake clock gives the share its length of 300 s. The recording reports 200 s, so 100 s are
  // missing, logged as 1m40s.
  timers_->AdvanceTo(t0_ + 300s);
  ASSERT_TRUE(svc.ResumeAutoCapture());
  // The line is logged after the state changes, so waiting for it sees both.
  ASSERT_TRUE(WaitUntil([&] {
    return LogCount("share: recorded system, 200.0s of a 300s share — it stopped delivering 1m40s "
                    "before the share ended (note notes/a.md)") == 1;
  }));
  auto shorts = svc.State().audio_short;
  ASSERT_EQ(shorts.size(), 1u);
  EXPECT_EQ(shorts[0].source, "system");
  EXPECT_EQ(shorts[0].seconds, 200);
  EXPECT_EQ(shorts[0].expected, 300);
}

TEST_F(ShareTest, SoundSwitchedOnAfterASilentStartGetsItsStampAndLiveWindows) {
  Json scenario = {{"on_cmd", {{"pick", List({Emit(Picked())})}}}};
  std::mutex calls_mu;
  std::vector<std::string> live, sessions;
  auto ext = std::make_shared<FakeCapture>();
  ext->live = [&](const std::string& dir, const std::string& stamp) {
    std::lock_guard lock(calls_mu);
    live.push_back(dir + "|" + stamp);
  };
  ext->staged = [&](const std::string& stamp, const std::string& note) -> Result<> {
    std::lock_guard lock(calls_mu);
    sessions.push_back(stamp + "|" + note);
    return {};
  };
  auto& svc = Make(scenario, ext);
  ASSERT_TRUE(svc.StartShare(false, false));
  EXPECT_TRUE(live.empty()) << "a silent share has no live task";

  // Moves only the clock, without running timers. The new stamp is the local time at which sound
  // came on, not the start of the share.
  clock_->Advance(5min);  // 09:35:20 in Berlin
  ASSERT_TRUE(svc.SetShareAudio(true, true));
  std::string dir = (root_ / ".pellinor/audio").string();
  {
    // SetShareAudio has made both calls by the time it returns, so the lists are compared without
    // waiting.
    std::lock_guard lock(calls_mu);
    EXPECT_EQ(live, (std::vector<std::string>{dir + "|2026-12-17-093520"}));
    EXPECT_EQ(sessions, (std::vector<std::string>{"2026-12-17-093520|notes/a.md"}));
  }
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(WaitUntil([&] {
    return CountStdin(DumpJson(Json{{"cmd", "audio"},
                                    {"mic", true},
                                    {"micOut", dir + "/2026-12-17-093520-microphone.wav"},
                                    {"system", true},
                                    {"systemOut", dir + "/2026-12-17-093520-system.wav"}})) == 1;
  }));

  // Off sends both sources off with empty paths and writes no session file.
  clock_->Advance(1min);
  // Asks for the microphone alone, which counts as no sound at all, as it does at the start of a
  // share. This is why both flags go out as false and {false, false} is saved.
  ASSERT_TRUE(svc.SetShareAudio(false, true));
  ASSERT_TRUE(WaitUntil([&] {
    return CountStdin(DumpJson(Json{{"cmd", "audio"},
                                    {"mic", false},
                                    {"micOut", ""},
                                    {"system", false},
                                    {"systemOut", ""}})) == 1;
  }));
  {
    std::lock_guard lock(calls_mu);
    // Switching sound off creates no new stamp, so both lists keep the one entry from switching it
    // on.
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_EQ(live.size(), 1u);
  }
  EXPECT_EQ(saved_,
            (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}, {false, false}}));
  EXPECT_EQ(LogCount("share: audio now system=false mic=false (note notes/a.md)"), 1);
  svc.StopShare();
  ASSERT_TRUE(WaitEnded());

  // Between shares only the choice is saved.
  ASSERT_TRUE(svc.SetShareAudio(true, false));
  EXPECT_EQ(saved_.back(), (std::pair<bool, bool>{true, false}));
  std::lock_guard lock(calls_mu);
  EXPECT_EQ(live.size(), 1u);
}

// The text names the panel's own start button, so the user can find it.
TEST(ShareCapture, WithoutAShareNamesTheButtonThatStartsOne) {
  // With all dependencies empty the service can still be built. Capture is refused because no
  // share is running.
  ShareService svc(ShareService::Deps{});
  auto r = svc.Capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no window is being shared — click “Watch a window” first");
}

TEST(ShareAudioChoice, AnUnreadableSettingsFileIsNeverSavedOver) {
  auto tmp = TempDir::Create("share-settings-");
  ASSERT_TRUE(tmp);
  // Points the settings at the temporary folder. It has to happen before the service saves
  // anything, or the test would write into the real home folder.
  pellinor::testing::UsePrivateHome(tmp->path());
  fs::path dir = tmp->path() / "config" / "Pellinor";
  fs::create_directories(dir);
  ASSERT_TRUE(WriteFileAtomic(dir / "settings.json", "{ not json"));
  // No save_audio_choice is given, so this service takes the path that writes the settings file
  // itself.
  ShareService svc(ShareService::Deps{});
  ASSERT_TRUE(svc.SetShareAudio(true, true));
  // The user's file is set aside whole before the choice is saved.
  int kept = 0;
  // Checks the content as well as the name, so a set-aside file that was emptied or rewritten
  // would not count.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with("settings.json.broken-"))
      kept += ReadFile(e.path()).value_or("") == "{ not json";
  EXPECT_EQ(kept, 1);
  auto saved = ReadFile(dir / "settings.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"transcribeMic\": true"), std::string::npos) << *saved;
}

}  // namespace
}  // namespace pellinor::services
