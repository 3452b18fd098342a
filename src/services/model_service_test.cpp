// The language model's single-flight fetch and the prefetch's retries, with
// the fetch scripted in-process or pn-llm scripted by the stand-in.
#include "services/model_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "helper/helper.h"
#include "helper/scripted_test_support.h"
#include "services/vault_test_fixture.h"

namespace pellinor::services {
namespace {

using namespace helper::testing;
using services::testing::WaitUntil;

// Four callers use one service: a starts the fetch, b and q join it, and c comes after it has
// ended and gets a second one. The count n shows in both the bytes and the error text, which tells
// the fetches apart.
TEST(ModelService, JoinersShareOneFetchAndALaterCallStartsAnew) {
  std::atomic<int> fetches = 0;
  std::atomic<bool> release = false;
  ModelService::Deps d;
  d.fetch = [&](const Context&, const std::string&,
                const std::function<void(const llm::Progress&)>& report) {
    const int n = ++fetches;
    // Fetch 1 reports 10 before the hold and 15 after it, so a caller joining during the hold
    // hears only 15.
    report({n * 10, 100});
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    report({n * 10 + 5, 100});
    ModelService::Fetched f;
    f.error = Error("fetch " + std::to_string(n));
    return f;
  };
  ModelService svc(d);

  std::mutex mu;
  std::vector<std::string> seen;
  auto join = [&](const std::string& who, const Context& ctx) {
    return svc.EnsureLanguage(ctx, "", [&, who](const llm::Progress& p) {
      std::lock_guard lock(mu);
      seen.push_back(who + ":" + std::to_string(p.bytes));
    });
  };
  ModelService::Fetched a, b;
  std::thread ta([&] { a = join("a", Context::Background()); });
  ASSERT_TRUE(WaitUntil([&] { return fetches == 1; }));
  std::thread tb([&] { b = join("b", Context::Background()); });
  // A caller that gives up gets its own context's error; the fetch goes on.
  Context quitter = Context::WithCancel(Context::Background());
  quitter.Cancel();
  // The context is already cancelled, yet EnsureLanguage adds the callback before it looks at the
  // context, which is why q:15 turns up below.
  auto q = join("q", quitter);
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->text(), "context canceled");
  // Gives b time to join before the fetch is let go; a late b would start fetch 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release = true;
  ta.join();
  tb.join();
  EXPECT_EQ(fetches, 1);
  {
    // Every joiner hears the progress after it joined; one that gave up
    // still hears it until the fetch ends.
    std::lock_guard lock(mu);
    // Sorted because b and q may join in either order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a:10", "a:15", "b:15", "q:15"}));
  }
  ASSERT_TRUE(a.error && b.error);
  EXPECT_EQ(a.error->text(), "fetch 1");
  EXPECT_EQ(b.error->text(), "fetch 1");

  auto c = join("c", Context::Background());
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(c.error->text(), "fetch 2");
}

TEST(ModelService, AnotherModelWaitsForTheDownloadInFlight) {
  std::atomic<bool> release = false;
  std::mutex mu;
  std::vector<std::string> order;
  ModelService::Deps d;
  d.fetch = [&](const Context&, const std::string& model,
                const std::function<void(const llm::Progress&)>&) {
    {
      std::lock_guard lock(mu);
      // Both fetches write to one list, so an overlap would show as "start second" ahead of "end
      // first".
      order.push_back("start " + model);
    }
    while (model == "first" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    order.push_back("end " + model);
    return ModelService::Fetched{};
  };
  ModelService svc(d);
  std::thread t([&] { svc.EnsureLanguage(Context::Background(), "first", nullptr); });
  // The first fetch has to be running before u starts, or second might take the flight first.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !order.empty();
  }));
  std::thread u([&] { svc.EnsureLanguage(Context::Background(), "second", nullptr); });
  // Meant to let u reach its wait on the first flight, so that the ordering is put to the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release = true;
  t.join();
  u.join();
  EXPECT_EQ(order,
            (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
}

// pn-llm fails every download: the prefetch pauses 60, 300 and 900 s between
// four attempts, then gives up with the text for next time.
TEST(ModelService, PrefetchRetriesThreeTimesThenGivesUp) {
  // One fitting, recommended candidate and no chosen model: the fetch needs a non-empty name out
  // of this, or it stops at unavailable and never runs ensure.
  const Json probe = {{"recommended", "m"},
                      {"candidates", List({{{"id", "m"}, {"fits", true}}})},
                      {"installed", Json::array()}};
  Json scenario = {
      {"commands",
       {{"probe", List({Emit(OkEnvelope(probe))})},
        {"ensure", List({Emit({{"event", "progress"}, {"bytes", 5}, {"totalBytes", 10}}),
                         Emit(FailEnvelope("download_failed", "hub said 503")), Exit(1)})}}}};
  Scripted pn("pn-llm", scenario);
  std::mutex mu;
  std::vector<std::string> log;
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
  // Set so that the test doesn't read settings through config::Load.
  d.chosen_model = [] { return std::string(); };
  // Notes the pause and returns at once; true tells the retry loop to go on. pauses is filled on
  // the prefetch task without a lock, so it must be read after Shutdown has joined that task.
  d.wait = [&](const Context&, std::chrono::seconds s) {
    pauses.push_back(s.count());
    return true;
  };
  d.record_stat = [&](const std::string& kind, const std::map<std::string, stats::Value>& f) {
    std::lock_guard lock(mu);
    stats.push_back(kind + ":" + std::get<std::string>(f.at("outcome")) + ":" +
                    std::get<std::string>(f.at("code")));
  };
  ModelService svc(d);
  svc.StartPrefetch(Context::Background());
  // This text replaces "Download failed. Will retry." after the last attempt, so seeing it means
  // the retries are used up.
  ASSERT_TRUE(WaitUntil([&] {
    return svc.ModelStateOf().language.error ==
           "Download failed. It will try again when it is next needed.";
  }));
  // Joins the prefetch before the log hook, which captures locals, is taken off and the vectors
  // are read.
  svc.Shutdown();
  SetDiagLog(nullptr);
  EXPECT_EQ(pauses, (std::vector<int64_t>{60, 300, 900}));
  EXPECT_EQ(svc.ModelStateOf().language.phase, "failed");
  // Each attempt records its own failure, not just the last one: four attempts, four stats.
  EXPECT_EQ(stats, std::vector<std::string>(4, "model.download:failed:download_failed"));
  int ensures = 0;
  for (const auto& run : pn.Runs())
    if (run[0] == "ensure") ++ensures;
  EXPECT_EQ(ensures, 4);
  // The log keeps the helper's raw error, while the state carries the plain text.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "models: language prefetch gave up after 4 attempts: pn-llm: "
                      "download_failed: hub said 503"),
            log.end());
}

// Covers success and a helper that can't be found, both through EnsureLanguage directly, so
// nothing retries.
TEST(ModelService, HumanTextsAndReadyState) {
  const Json probe = {{"recommended", "m"},
                      {"candidates", List({{{"id", "m"}, {"fits", true}}})},
                      {"installed", Json::array()}};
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
    // The recorded size is the reported total, 8, not the 4 bytes received at the last report.
    EXPECT_EQ(std::get<int64_t>(f.at("bytes")), 8);
  };
  ModelService svc(d);
  auto r = svc.EnsureLanguage(Context::Background(), "",
                              [&](const llm::Progress& p) { progress.push_back(p.bytes); });
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.helper);
  auto s = svc.ModelStateOf().language;
  EXPECT_EQ(s.phase, "ready");
  // Ready sets the fraction to 1 outright; the last report alone would have left 4 / 8 = 0.5.
  EXPECT_EQ(s.fraction, 1);
  EXPECT_EQ(progress, std::vector<int64_t>{4});
  EXPECT_EQ(stats, std::vector<std::string>{"model.download:ok"});

  // No pn-llm: unavailable, and the finder's error.
  ModelService::Deps none;
  // The finder fails before any probe, and its error goes back to the caller as it is.
  none.locate_llm = []() -> Result<llm::Helper> {
    return Fail(helper::MakeError("pn-llm", helper::ErrorText::kNamed,
                                  {"unavailable", "pn-llm was never located", ""}));
  };
  ModelService missing(none);
  auto m = missing.EnsureLanguage(Context::Background(), "", nullptr);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(missing.ModelStateOf().language.phase, "unavailable");
}

}  // namespace
}  // namespace pellinor::services
