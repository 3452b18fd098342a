// The language model's single-flight fetch, the speech model's fetch and the
// prefetch's retries, with the fetch scripted in-process or pn-llm and
// pn-audio scripted by the stand-in.
#include "services/summaries/model_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "helper/helper.h"
#include "helper/scripted_test_support.h"
#include "services/vault/vault_test_fixture.h"

namespace pellinor::services {
namespace {

using namespace helper::testing;
using services::testing::WaitUntil;

// The scripted fetch is held open on release so that several callers can overlap it. Its running
// number n goes into both the progress values and the error, so each caller's result shows which
// fetch it shared.
TEST(ModelService, JoinersShareOneFetchAndALaterCallStartsAnew) {
  std::atomic<int> fetches = 0;
  std::atomic<bool> release = false;
  ModelService::Deps d;
  d.fetch = [&](const Context&, const std::string&,
                const std::function<void(const llm::Progress&)>& report) {
    const int n = ++fetches;
    // Fetch 1 reports 10 and then 15, while fetch 2 would report 20 and 25, so an unwanted second
    // fetch would show in the values heard.
    report({n * 10, 100});
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // This second report comes after release, when every caller has joined; it is the one that b
    // and q are expected to hear.
    report({n * 10 + 5, 100});
    ModelService::Fetched f;
    f.error = Error("fetch " + std::to_string(n));
    return f;
  };
  ModelService svc(d);

  std::mutex mu;
  std::vector<std::string> seen;
  auto join = [&](const std::string& who, const Context& ctx) {
    // who is captured by value because the progress callback can outlive this call: q's call
    // returns at once, yet its callback still runs when the fetch reports 15.
    return svc.EnsureLanguage(ctx, "", [&, who](const llm::Progress& p) {
      std::lock_guard lock(mu);
      seen.push_back(who + ":" + std::to_string(p.bytes));
    });
  };
  ModelService::Fetched a, b;
  std::thread ta([&] { a = join("a", Context::Background()); });
  // Starting b only once the fetch count is 1 makes a the caller that begins the fetch and b a
  // joiner.
  ASSERT_TRUE(WaitUntil([&] { return fetches == 1; }));
  std::thread tb([&] { b = join("b", Context::Background()); });
  // A caller that gives up gets its own context's error; the fetch goes on.
  Context quitter = Context::WithCancel(Context::Background());
  // The context is cancelled before q even calls, yet the call still registers q's progress
  // callback, which is why q:15 is expected below.
  quitter.Cancel();
  auto q = join("q", quitter);
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->text(), "context canceled");
  // q no longer counts as waiting, though its callback stays. Both a and b must be counted before
  // release is set, or b could arrive after the fetch ended and start fetch 2.
  EXPECT_TRUE(WaitUntil([&] { return svc.WaitingCallers() == 2; })) << "a and b wait";
  release = true;
  ta.join();
  tb.join();
  EXPECT_EQ(fetches, 1);
  {
    // Every joiner hears the progress after it joined; one that gave up
    // still hears it until the fetch ends.
    std::lock_guard lock(mu);
    // Only who heard which value matters here, not the order in which callers heard the same
    // report, so the list is sorted before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a:10", "a:15", "b:15", "q:15"}));
  }
  ASSERT_TRUE(a.error && b.error);
  EXPECT_EQ(a.error->text(), "fetch 1");
  EXPECT_EQ(b.error->text(), "fetch 1");

  // No result is kept from the ended fetch, so c causes a new one. release is still true, which
  // lets that fetch run through without another thread's help.
  auto c = join("c", Context::Background());
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(c.error->text(), "fetch 2");
}

// Each fetch writes a start and an end entry to a shared list, so any overlap of the two downloads
// would show as "start second" ahead of "end first".
TEST(ModelService, AnotherModelWaitsForTheDownloadInFlight) {
  std::atomic<bool> release = false;
  std::mutex mu;
  std::vector<std::string> order;
  ModelService::Deps d;
  d.fetch = [&](const Context&, const std::string& model,
                const std::function<void(const llm::Progress&)>&) {
    {
      // The lock covers only this push. Held through the wait below, it would block the test's own
      // look at order, and release would never be set.
      std::lock_guard lock(mu);
      order.push_back("start " + model);
    }
    while (model == "first" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    order.push_back("end " + model);
    return ModelService::Fetched{};
  };
  ModelService svc(d);
  std::thread t([&] { svc.EnsureLanguage(Context::Background(), "first", nullptr); });
  // The "start first" entry proves that the first fetch is running before the second caller
  // appears.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !order.empty();
  }));
  std::thread u([&] { svc.EnsureLanguage(Context::Background(), "second", nullptr); });
  // The count covers both kinds of waiting: the first caller waits for its own fetch, the second
  // for its turn.
  EXPECT_TRUE(WaitUntil([&] { return svc.WaitingCallers() == 2; })) << "second waits for first";
  release = true;
  t.join();
  u.join();
  EXPECT_EQ(order,
            (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
}

// pn-llm fails every download: the prefetch pauses 60, 300 and 900 s between
// four attempts, then gives up with the text for next time.
TEST(ModelService, PrefetchRetriesThreeTimesThenGivesUp) {
  // One model is recommended, fits and is not installed, so with an empty choice the prefetch has
  // "m" to download.
  const Json probe = {{"recommended", "m"},
                      {"candidates", List({{{"id", "m"}, {"fits", true}}})},
                      {"installed", Json::array()}};
  // Each ensure run reports 5 of 10 bytes, then a failure with a code and a text, and exits with
  // 1. The same steps serve all four attempts.
  Json scenario = {
      {"commands",
       {{"probe", List({Emit(OkEnvelope(probe))})},
        {"ensure", List({Emit({{"event", "progress"}, {"bytes", 5}, {"totalBytes", 10}}),
                         Emit(FailEnvelope("download_failed", "hub said 503")), Exit(1)})}}}};
  Scripted pn("pn-llm", scenario);
  std::mutex mu;
  std::vector<std::string> log;
  // The callback refers to locals of this test, so it has to be removed again before they go out
  // of scope.
  SetDiagLog([&](std::string_view format, std::span<const FmtArg> args) {
    std::lock_guard lock(mu);
    log.push_back(FormatArgs(format, args));
  });
  std::vector<int64_t> pauses;
  std::vector<std::string> stats;
  std::atomic<bool> finished = false;
  ModelService::Deps d;
  d.locate_llm = [&]() -> Result<llm::Helper> {
    llm::Helper h;
    h.path = pn.path();
    return h;
  };
  // A speech helper that can't be found is not retried, so the pauses and stats collected below
  // come from the language attempts alone.
  d.locate_audio = []() -> Result<audio::Helper> { return Fail("pn-audio not found"); };
  d.chosen_model = [] { return std::string(); };
  // Returning true tells the prefetch that the pause is over, so 1260 seconds of pauses take no
  // real time. Returning false would end the retries.
  d.wait = [&](const Context&, std::chrono::seconds s) {
    pauses.push_back(s.count());
    return true;
  };
  d.record_stat = [&](const std::string& kind, const std::map<std::string, stats::Value>& f) {
    std::lock_guard lock(mu);
    // at and std::get throw when a field is missing or of another type, so this line also checks
    // the shape of the recorded stat.
    stats.push_back(kind + ":" + std::get<std::string>(f.at("outcome")) + ":" +
                    std::get<std::string>(f.at("code")));
  };
  ModelService svc(d);
  svc.StartPrefetch(Context::Background());
  // The test waits for the final text, not for the phase, because the phase is already "failed"
  // between attempts, with a different text.
  ASSERT_TRUE(WaitUntil([&] {
    return svc.ModelStateOf().language.error ==
           "Download failed. It will try again when it is next needed.";
  }));
  // pauses has no lock of its own, and stats and log are read below without theirs, so the
  // prefetch has to be shut down first.
  svc.Shutdown();
  SetDiagLog(nullptr);
  EXPECT_EQ(pauses, (std::vector<int64_t>{60, 300, 900}));
  EXPECT_EQ(svc.ModelStateOf().language.phase, "failed");
  // Every failed attempt is counted, not just the last one, which gives four equal entries.
  EXPECT_EQ(stats, std::vector<std::string>(4, "model.download:failed:download_failed"));
  int ensures = 0;
  // Runs also holds the probe calls; the first word of a run is its command, so only "ensure" runs
  // count as download attempts.
  for (const auto& run : pn.Runs())
    if (run[0] == "ensure") ++ensures;
  EXPECT_EQ(ensures, 4);
  // The logged line carries the helper's name, code and text, while the page's state above shows
  // only the plain sentence.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "models: language prefetch gave up after 4 attempts: pn-llm: "
                      "download_failed: hub said 503"),
            log.end());
}

// The first half follows one successful download from the helper's output to the state, the stats
// and the caller's progress. The second half has no helper to start with.
TEST(ModelService, HumanTextsAndReadyState) {
  const Json probe = {{"recommended", "m"},
                      {"candidates", List({{{"id", "m"}, {"fits", true}}})},
                      {"installed", Json::array()}};
  // The only progress event says 4 of 8 bytes and success follows directly, so the checks can tell
  // the last reported amount from the final values.
  Json scenario = {
      {"commands",
       {{"probe", List({Emit(OkEnvelope(probe))})},
        {"ensure", List({Emit({{"event", "progress"}, {"bytes", 4}, {"totalBytes", 8}}),
                         Emit(OkEnvelope({{"id", "m"}, {"path", "/x"}}))})}}}};
  Scripted pn("pn-llm", scenario);
  std::vector<std::string> stats;
  std::vector<int64_t> progress;
  ModelService::Deps d;
  d.locate_llm = [&]() -> Result<llm::Helper> { return llm::Helper{.path = pn.path()}; };
  d.chosen_model = [] { return std::string(); };
  d.record_stat = [&](const std::string& kind, const std::map<std::string, stats::Value>& f) {
    stats.push_back(kind + ":" + std::get<std::string>(f.at("outcome")));
    // The size counted is 8, the announced total, although the last progress event said 4.
    EXPECT_EQ(std::get<int64_t>(f.at("bytes")), 8);
  };
  ModelService svc(d);
  auto r = svc.EnsureLanguage(Context::Background(), "",
                              [&](const llm::Progress& p) { progress.push_back(p.bytes); });
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.helper);
  auto s = svc.ModelStateOf().language;
  EXPECT_EQ(s.phase, "ready");
  // The last progress stood at 4 / 8 = 0.5; becoming ready sets the fraction to 1 without a
  // closing progress event.
  EXPECT_EQ(s.fraction, 1);
  // The caller hears exactly what pn-llm reported: success does not add a final call of its own.
  EXPECT_EQ(progress, std::vector<int64_t>{4});
  EXPECT_EQ(stats, std::vector<std::string>{"model.download:ok"});

  // No pn-llm: unavailable, and the finder's error.
  ModelService::Deps none;
  none.locate_llm = []() -> Result<llm::Helper> {
    return Fail(helper::MakeError("pn-llm", helper::ErrorText::kNamed,
                                  {"unavailable", "pn-llm was never located", ""}));
  };
  ModelService missing(none);
  auto m = missing.EnsureLanguage(Context::Background(), "", nullptr);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(missing.ModelStateOf().language.phase, "unavailable");
}

// These ids are written out in full because the service turns an id into a readable name in its
// refusal text, which a test below compares.
const std::string kE4B = "mlx-community/gemma-4-e4b-it-4bit";
const std::string kQwen = "mlx-community/Qwen3.5-9B-4bit";

// E4B is what writes the summaries; Qwen would fit too.
Json TwoModels() {
  // Nothing is installed, so a request for either model leads to a download.
  return {{"recommended", kE4B},
          {"candidates", List({{{"id", kE4B}, {"fits", true}}, {{"id", kQwen}, {"fits", true}}})},
          {"installed", Json::array()}};
}

// Dependencies for tests in which only the language model matters: the speech helper is missing,
// no model is chosen and stats are dropped. The path is copied into the callback, so the result
// holds no reference to pn, but pn must still exist while the service runs it.
ModelService::Deps ScriptedLlm(const Scripted& pn) {
  ModelService::Deps d;
  d.locate_llm = [path = pn.path()]() -> Result<llm::Helper> { return llm::Helper{.path = path}; };
  d.locate_audio = []() -> Result<audio::Helper> { return Fail("pn-audio not found"); };
  d.chosen_model = [] { return std::string(); };
  d.record_stat = [](const std::string&, const std::map<std::string, stats::Value>&) {};
  return d;
}

// Gives the model of each download in the order the runs were made. The third word of an ensure
// run is the model id, and probe runs are left out.
std::vector<std::string> Ensured(const Scripted& pn) {
  std::vector<std::string> out;
  for (const auto& run : pn.Runs())
    if (run[0] == "ensure") out.push_back(run[2]);
  return out;
}

// A caller naming the model that a fetch of "the effective model" resolved to
// joins it; a caller for another model waits for it to end and then gets a
// download of its own, not the other one's result; with kRefuse it is refused.
TEST(ModelService, NamedModelsJoinOrWaitTheirTurn) {
  // The scripted helper is made without a scenario first, because the gate's path comes from pn
  // itself and the scenario needs that path.
  Scripted pn("pn-llm", nullptr);
  const std::string gate = pn.File("gate");
  // The run stops between 1 and 9 bytes until the gate file exists. The second model's download
  // uses the same steps, but by then the file is there and it passes straight through.
  pn.SetScenario({{"commands",
                   {{"probe", List({Emit(OkEnvelope(TwoModels()))})},
                    {"ensure", List({Emit({{"event", "progress"}, {"bytes", 1}, {"totalBytes", 9}}),
                                     Json{{"wait_file", gate}},
                                     Emit({{"event", "progress"}, {"bytes", 9}, {"totalBytes", 9}}),
                                     Emit(OkEnvelope({{"id", "x"}, {"path", "/m"}}))})}}}});
  ModelService svc(ScriptedLlm(pn));
  std::mutex mu;
  std::vector<std::string> heard;
  auto hear = [&](const std::string& who) {
    return [&, who](const llm::Progress& p) {
      std::lock_guard lock(mu);
      heard.push_back(who + ":" + std::to_string(p.bytes));
    };
  };
  ModelService::Fetched effective, named, other;
  std::thread te(
      [&] { effective = svc.EnsureLanguage(Context::Background(), "", hear("effective")); });
  // The unnamed request has to be downloading already, so that it is the fetch in flight when the
  // callers naming a model arrive.
  ASSERT_TRUE(WaitUntil([&] { return svc.ModelStateOf().language.phase == "downloading"; }));
  std::thread tn([&] { named = svc.EnsureLanguage(Context::Background(), kE4B, hear("named")); });
  std::thread to([&] { other = svc.EnsureLanguage(Context::Background(), kQwen, hear("other")); });
  // This call is made on the test's own thread while the gate is still closed, so waiting in place
  // of refusing would block here and the gate would never be written.
  auto refused =
      svc.EnsureLanguage(Context::Background(), kQwen, nullptr, ModelService::WhileOther::kRefuse);
  EXPECT_TRUE(refused.refused);
  ASSERT_TRUE(refused.error);
  // The text names the model being downloaded, not the one this caller asked for.
  EXPECT_EQ(refused.error->text(),
            "Gemma 4 E4B is being downloaded right now; try again when it has finished");
  // The two callers reach their wait before the download ends.
  EXPECT_TRUE(WaitUntil([&] { return svc.WaitingCallers() == 3; }));
  // The three waiting callers are effective, named and other, since the refused call has already
  // returned. Creating the file now lets the held download finish.
  ASSERT_TRUE(WriteFileAtomic(gate, "", {.sync = false}));
  te.join();
  tn.join();
  to.join();
  EXPECT_FALSE(effective.error);
  EXPECT_FALSE(named.error);
  EXPECT_FALSE(other.error);
  // Three callers lead to two downloads: named shares the first, and other gets its own after that
  // one ends.
  EXPECT_EQ(Ensured(pn), (std::vector<std::string>{kE4B, kQwen}));
  {
    std::lock_guard lock(mu);
    // The list is not sorted, so the order counts too: named joined after the first report and
    // hears only 9, and other hears nothing of the first download.
    EXPECT_EQ(heard, (std::vector<std::string>{"effective:1", "effective:9", "named:9", "other:1",
                                               "other:9"}));
  }
  // The other model is not the one the page's footer shows.
  EXPECT_EQ(svc.ModelStateOf().language.phase, "ready");
}

// The download of a model other than the summaries' one is stopped when its
// last caller gives up; the summaries' own goes on (see the joiners' test).
TEST(ModelService, AnotherModelsDownloadStopsWhenNobodyWaits) {
  // The scripted download never finishes by itself, so it can end only by being stopped.
  Scripted pn("pn-llm",
              {{"commands",
                {{"probe", List({Emit(OkEnvelope(TwoModels()))})},
                 {"ensure", List({Emit({{"event", "progress"}, {"bytes", 1}, {"totalBytes", 9}}),
                                  WaitForever()})}}}});
  std::mutex mu;
  std::vector<std::string> log;
  SetDiagLog([&](std::string_view format, std::span<const FmtArg> args) {
    std::lock_guard lock(mu);
    log.push_back(FormatArgs(format, args));
  });
  std::vector<std::string> stats;
  auto d = ScriptedLlm(pn);
  // The kind of any stat is noted, so the empty list checked below shows that a stopped download
  // is not counted as a failure.
  d.record_stat = [&](const std::string& kind, const std::map<std::string, stats::Value>&) {
    std::lock_guard lock(mu);
    stats.push_back(kind);
  };
  ModelService svc(d);
  Context caller = Context::WithCancel(Context::Background());
  std::atomic<bool> moving = false;
  ModelService::Fetched got;
  std::thread t([&] {
    got = svc.EnsureLanguage(caller, kQwen, [&](const llm::Progress&) { moving = true; });
  });
  // A progress call proves that pn-llm is running, so the cancel below stops a real download and
  // not one still being prepared.
  ASSERT_TRUE(WaitUntil([&] { return moving.load(); }));
  caller.Cancel();
  t.join();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->text(), "context canceled");
  // The caller returns with its context's error without waiting for the download to end, so the
  // log line may come later and has to be waited for.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.starts_with("models: download of " + kQwen + " stopped: ");
    });
  }));
  SetDiagLog(nullptr);
  EXPECT_TRUE(stats.empty());
  // The phase stays empty because this state follows the summaries' own model, and the model
  // downloaded here is another one.
  EXPECT_EQ(svc.ModelStateOf().language.phase, "");
}

// A download being stopped (its caller cancelled, pn-llm not yet gone) is not
// joined: asking for the same model again starts a fresh download rather than
// taking the stopped one's failure.
TEST(ModelService, AskingAgainWhileADownloadStopsStartsAfresh) {
  std::atomic<int> fetches = 0;
  // These two flags hold a download in the middle of stopping: stopping says the fetch has seen
  // its cancellation, and let_end decides when it may return.
  std::atomic<bool> stopping = false, let_end = false;
  ModelService::Deps d;
  d.fetch = [&](const Context& ctx, const std::string&,
                const std::function<void(const llm::Progress&)>& report) {
    const int n = ++fetches;
    report({1, 9});
    ModelService::Fetched f;
    // Only the fetch numbered 1 plays the download being stopped; any later one succeeds at once
    // with an empty error.
    if (n > 1) return f;
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stopping = true;
    while (!let_end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.error = Error("signal: terminated");
    return f;
  };
  ModelService svc(d);
  Context first = Context::WithCancel(Context::Background());
  std::thread t([&] { svc.EnsureLanguage(first, "x", nullptr); });
  ASSERT_TRUE(WaitUntil([&] { return fetches == 1; }));
  first.Cancel();
  t.join();
  // From here on the first fetch has been told to stop but has not returned, which is the state
  // the next caller must meet.
  ASSERT_TRUE(WaitUntil([&] { return stopping.load(); }));

  // Both modes must give the same result: a stopping download of the same model is waited out even
  // with kRefuse, which turns callers away only for another model.
  for (auto other : {ModelService::WhileOther::kWait, ModelService::WhileOther::kRefuse}) {
    SCOPED_TRACE(other == ModelService::WhileOther::kWait ? "waiting" : "refusing");
    // The held fetch is number 1, so setting the count to 1 makes the next fetch number 2, the
    // kind that succeeds.
    fetches = 1;
    let_end = false;
    ModelService::Fetched again;
    std::thread u([&] { again = svc.EnsureLanguage(Context::Background(), "x", nullptr, other); });
    // Only the new caller is counted, because the one that cancelled has already left.
    EXPECT_TRUE(WaitUntil([&] { return svc.WaitingCallers() == 1; })) << "waits out the stop";
    let_end = true;
    u.join();
    EXPECT_FALSE(again.refused);
    EXPECT_FALSE(again.error) << again.error->text();
    // A count of 2 shows that a fresh fetch was made; taking over the stopped one would leave it
    // at 1 and return its error.
    EXPECT_EQ(fetches, 2);
    // The next round's first fetch stops again before it ends, and stays
    // stopping until that round lets it end.
    stopping = false;
    let_end = false;
    // Going back to 0 makes the next fetch number 1 again, so it takes the branch that waits for a
    // cancel. No fetch is running here, as u has been joined.
    fetches = 0;
    Context next = Context::WithCancel(Context::Background());
    std::thread w([&] { svc.EnsureLanguage(next, "x", nullptr); });
    ASSERT_TRUE(WaitUntil([&] { return fetches == 1; }));
    next.Cancel();
    w.join();
    ASSERT_TRUE(WaitUntil([&] { return stopping.load(); }));
  }
  // The last round leaves a fetch held in its stopping state. It refers to locals of this test and
  // has to be let go before they end.
  let_end = true;
}

// The speech model: its progress scaled over the recogniser and the models
// after it, then ready; a model already on disk is logged and not counted.
TEST(ModelService, SpeechEnsure) {
  Scripted pn_audio("pn-audio", nullptr);
  std::mutex mu;
  std::vector<std::string> log, stats;
  std::vector<double> fractions;
  SetDiagLog([&](std::string_view format, std::span<const FmtArg> args) {
    std::lock_guard lock(mu);
    log.push_back(FormatArgs(format, args));
  });
  // The clock is never moved, so the log is expected to say "in 0s"; the 3.5 seconds the helper
  // reports is not what gets logged.
  auto clock = std::make_shared<FakeClock>(SystemTime{});
  ModelService::Deps d;
  d.locate_llm = []() -> Result<llm::Helper> {
    return Fail(helper::MakeError("pn-llm", helper::ErrorText::kNamed,
                                  {"unavailable", "pn-llm was never located", ""}));
  };
  d.locate_audio = [&]() -> Result<audio::Helper> {
    return audio::Helper{.path = pn_audio.path()};
  };
  d.clock = clock;
  d.record_stat = [&](const std::string& kind, const std::map<std::string, stats::Value>& f) {
    std::lock_guard lock(mu);
    stats.push_back(kind + ":" + std::get<std::string>(f.at("model")) + ":" +
                    std::get<std::string>(f.at("outcome")) + ":" +
                    std::to_string(std::get<int64_t>(f.at("bytes"))));
  };
  auto progress = [](const std::string& model, double f) {
    return Emit({{"event", "progress"}, {"model", model}, {"fraction", f}, {"phase", "download"}});
  };
  // Each case sets whether the helper says the model was already complete, and what log line and
  // stats must follow. 1234000000 bytes are logged as 1234 MB, counting a million bytes to the
  // megabyte.
  struct Case {
    const char* name;
    bool already;
    std::string log;
    std::vector<std::string> stats;
  } cases[] = {
      {"downloaded",
       false,
       "models: speech ready, 1234 MB in 0s",
       {"model.download:speech:ok:1234000000"}},
      {"already on disk", true, "models: speech already on disk, 1234 MB", {}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      log.clear();
      stats.clear();
      fractions.clear();
    }
    pn_audio.SetScenario(
        {{"commands",
          {{"ensure", List({progress("asr", 0.5), progress("asr", 1), progress("diarizer", 0.5),
                            Emit(OkEnvelope({{"bytes", 1234000000},
                                             {"alreadyComplete", c.already},
                                             {"seconds", 3.5}}))})}}}});
    // The state callback needs the service, but the dependencies are handed over before the
    // service exists. The pointer is filled in after construction and before StartPrefetch.
    ModelService* self = nullptr;
    d.on_state = [&] {
      // Reading the state from inside its own callback works because the service releases its lock
      // before calling back. It is read before mu is taken, so the two locks are not nested here.
      auto s = self->ModelStateOf().speech;
      std::lock_guard lock(mu);
      if (s.phase == "downloading") fractions.push_back(s.fraction);
    };
    ModelService svc(d);
    self = &svc;
    svc.StartPrefetch(Context::Background());
    ASSERT_TRUE(WaitUntil([&] { return svc.ModelStateOf().speech.phase == "ready"; })) << c.name;
    // Shutdown comes before mu is taken, because a callback still running needs that lock to
    // finish.
    svc.Shutdown();
    std::lock_guard lock(mu);
    // The recogniser fills the first 95 percent and the diarizer the rest: 0.5 * 0.95 = 0.475, 1 *
    // 0.95 = 0.95, and 0.95 + 0.5 * 0.05 = 0.975.
    const std::vector<double> want = {0.475, 0.95, 0.975};
    ASSERT_EQ(fractions.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(fractions[i], want[i], 1e-12) << c.name;
    EXPECT_EQ(svc.ModelStateOf().speech.fraction, 1) << c.name;
    EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end()) << c.name;
    EXPECT_EQ(stats, c.stats) << c.name;
  }
  SetDiagLog(nullptr);
}

// The speech download fails four times: pauses of 60, 300 and 900 s, each
// failure counted with its code, then the text for next time. A missing
// pn-audio is "unavailable" at once, without retries.
TEST(ModelService, SpeechPrefetchRetriesThenGivesUp) {
  // The failure holds only a code and the text "HTTP 503", so the number 503 expected in the stats
  // has to be taken from that text.
  Scripted pn_audio(
      "pn-audio",
      {{"commands",
        {{"ensure", List({Emit(FailEnvelope("model_download_failed", "HTTP 503")), Exit(1)})}}}});
  std::mutex mu;
  std::vector<int64_t> pauses;
  std::vector<std::string> stats;
  ModelService::Deps d;
  d.locate_llm = []() -> Result<llm::Helper> {
    return Fail(helper::MakeError("pn-llm", helper::ErrorText::kNamed,
                                  {"unavailable", "pn-llm was never located", ""}));
  };
  d.locate_audio = [&]() -> Result<audio::Helper> {
    return audio::Helper{.path = pn_audio.path()};
  };
  d.wait = [&](const Context&, std::chrono::seconds s) {
    std::lock_guard lock(mu);
    pauses.push_back(s.count());
    return true;
  };
  d.record_stat = [&](const std::string& kind, const std::map<std::string, stats::Value>& f) {
    std::lock_guard lock(mu);
    stats.push_back(kind + ":" + std::get<std::string>(f.at("outcome")) + ":" +
                    std::get<std::string>(f.at("code")) + ":" +
                    std::to_string(std::get<int64_t>(f.at("http"))));
  };
  ModelService svc(d);
  svc.StartPrefetch(Context::Background());
  ASSERT_TRUE(WaitUntil([&] {
    return svc.ModelStateOf().speech.error ==
           "Download failed. It will try again when it is next needed.";
  }));
  svc.Shutdown();
  EXPECT_EQ(svc.ModelStateOf().speech.phase, "failed");
  EXPECT_EQ(svc.ModelStateOf().language.phase, "unavailable");
  EXPECT_EQ(pauses, (std::vector<int64_t>{60, 300, 900}));
  EXPECT_EQ(stats, std::vector<std::string>(4, "model.download:failed:model_download_failed:503"));
  // All runs are compared here, not just ensure, so the speech prefetch makes no other helper call
  // such as a probe.
  EXPECT_EQ(pn_audio.Runs().size(), 4u);

  // One failure shows the retry text until the next attempt.
  pauses.clear();
  // A wait that returns false ends the prefetch after its first failure, which freezes the state
  // as it stands between two attempts.
  ModelService::Deps once = d;
  once.wait = [&](const Context&, std::chrono::seconds) { return false; };
  ModelService first(once);
  first.StartPrefetch(Context::Background());
  ASSERT_TRUE(WaitUntil([&] { return first.ModelStateOf().speech.phase == "failed"; }));
  first.Shutdown();
  EXPECT_EQ(first.ModelStateOf().speech.error, "Download failed. Will retry.");

  ModelService::Deps none = d;
  // This copy keeps the wait that records pauses. The list was cleared above, so its staying empty
  // proves that a missing helper is never waited for.
  none.locate_audio = []() -> Result<audio::Helper> { return Fail("pn-audio not found"); };
  ModelService missing(none);
  missing.StartPrefetch(Context::Background());
  ASSERT_TRUE(WaitUntil([&] { return missing.ModelStateOf().speech.phase == "unavailable"; }));
  missing.Shutdown();
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(missing.ModelStateOf().speech.error, "");
}

}  // namespace
}  // namespace pellinor::services
