/*
 * Runs the statistics code against real settings files, with the network replaced where delivery
 * is not the point. The fixture installs a poster and a log sink that collect into vectors, so
 * tests can compare what was handed over and what was logged. Accept writes settings that let
 * events through, and WaitPosted bridges the gap to the detached thread RecordStat posts from. The
 * last two tests also call PostStat directly against a local HTTP server to check what goes over
 * the wire.
 */
#include "services/diagnostics/stats_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/private_home.h"
#include "config/config.h"

namespace pellinor::services {
namespace {

// Collects what the poster was handed and the log lines written meanwhile.
class StatsTest : public ::testing::Test {
 protected:
  // The poster is called from RecordStat's detached threads, so both sinks take mu_. They capture
  // this fixture, so a test has to wait for the events it causes before it ends.
  void SetUp() override {
    SetStatsPoster([this](const std::string& url, const stats::Event& e) {
      std::lock_guard lock(mu_);
      posted_.push_back({url, e});
      cv_.notify_all();
    });
    SetDiagLog([this](std::string_view f, std::span<const FmtArg> args) {
      std::lock_guard lock(mu_);
      log_.push_back(FormatArgs(f, args));
    });
  }
  void TearDown() override {
    SetStatsPoster(nullptr);
    SetDiagLog(nullptr);
  }
  // Writes accepted terms and a loopback relay address, which passes the relay rule. The extra
  // change runs last, so a test can override either value.
  void Accept(std::function<void(config::Settings&)> more = nullptr) {
    ASSERT_TRUE(config::Update([&](config::Settings& s) {
      s.accepted_terms_version = 2;
      s.relay_url = "http://127.0.0.1:9/";
      if (more) more(s);
    }));
  }
  // Waits for the n-th posted event; the barrier after a refused one.
  std::vector<std::pair<std::string, stats::Event>> WaitPosted(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after ten seconds and returns whatever has arrived, so callers check the size
    // themselves. Because the wait is for at least n, a surplus event already collected shows as a
    // size that is too large.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posted_.size() >= n; });
    return posted_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::filesystem::path SettingsFile() { return *config::Dir() / "settings.json"; }

  testing::PrivateHome home_{"stats-test"};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, stats::Event>> posted_;
  std::vector<std::string> log_;
};

// A missing key yields a visible marker, so a failed comparison says so. A value of another type
// makes std::get throw, which fails the test.
std::string Str(const stats::Event& e, const std::string& k) {
  auto it = e.find(k);
  return it == e.end() ? "<absent>" : std::get<std::string>(it->second);
}

// The channel is the one this run follows, as recorded at start.
TEST(StatsChannel, IsTheRunsChannel) {
  struct Case {
    const char* recorded;
    const char* sent;
  } cases[] = {{"alpha", "alpha"}, {"stable", "stable"}, {"", "beta"}, {"gamma", "beta"}};
  for (const auto& c : cases) {
    SetRunningChannel(c.recorded);
    EXPECT_EQ(std::get<std::string>(StatsCommon("00").at("channel")), c.sent) << c.recorded;
  }
  // The channel is process-wide, so it is put back to unrecorded for the tests that follow.
  SetRunningChannel("");
}

TEST_F(StatsTest, FirstEventMakesTheIdAndCarriesTheCommonFields) {
  Accept();
  StatsService svc;
  // Accepting the terms does not create an id; the first event does.
  EXPECT_EQ(svc.Privacy().id, "");
  svc.RateSummary(true, "");
  auto posted = WaitPosted(1);
  ASSERT_EQ(posted.size(), 1u);
  const auto& [url, e] = posted[0];
  // The stored base keeps its trailing "/": the events address is appended as is.
  EXPECT_EQ(url, "http://127.0.0.1:9//v1/events");
  std::vector<std::string> names;
  for (const auto& [k, v] : e) names.push_back(k);
  // Names come out in key order. There is no "model", because RateSummary leaves out an empty one.
  EXPECT_EQ(names, (std::vector<std::string>{"arch", "channel", "install", "kind", "os", "ramGB",
                                             "rating", "version"}));
  EXPECT_EQ(Str(e, "kind"), "summary.rating");
  EXPECT_EQ(Str(e, "rating"), "up");
  std::string id = config::Load().settings.statistics_id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Str(e, "install"), id);
  // This machine's own values, as the kernel reports them.
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(Str(e, "arch"), u.machine);
  std::ifstream meminfo("/proc/meminfo");
  std::string label;
  int64_t kb = 0;
  // The first line of /proc/meminfo is the total memory in kB. The shift drops the fraction:
  // 16384000 kB is 15.625 GiB and is expected as 15.
  meminfo >> label >> kb;
  EXPECT_EQ(std::get<int64_t>(e.at("ramGB")), (kb * 1024) >> 30);
  EXPECT_NE(Str(e, "os"), "");

  // The next event reuses the id; a long model is cut to 80 bytes.
  svc.RateSummary(false, std::string(100, 'm'));
  // The count includes the first event, so the second one sits at index 1.
  posted = WaitPosted(2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(Str(posted[1].second, "install"), id);
  EXPECT_EQ(Str(posted[1].second, "model"), std::string(80, 'm'));
  EXPECT_EQ(Str(posted[1].second, "rating"), "down");
}

TEST_F(StatsTest, GatesSendNothingAndMakeNoId) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string id_after;  // what statisticsID holds afterwards
  };
  const std::string kept(32, 'a');
  // Each case closes one gate: terms that are too old, then the opt-out without and with a stored
  // id. The last shows that a refused event does not erase an id either.
  const Case cases[] = {
      {"terms version 1",
       [&] {
         ASSERT_TRUE(config::Update([](config::Settings& s) { s.accepted_terms_version = 1; }));
       },
       ""},
      {"switched off, no id", [&] { Accept([](config::Settings& s) { s.statistics_off = true; }); },
       ""},
      {"switched off keeps its id",
       [&] {
         Accept([&](config::Settings& s) {
           s.statistics_off = true;
           s.statistics_id = kept;
         });
       },
       kept},
  };
  StatsService svc;
  for (const auto& c : cases) {
    // Starting without a file keeps one case's opt-out or id from leaking into the next.
    std::filesystem::remove(SettingsFile());
    c.setup();
    RecordStat("summary", {{"outcome", std::string("ok")}});
    EXPECT_EQ(config::Load().settings.statistics_id, c.id_after) << c.name;
  }
  // A settings file that does not parse: no event, and the file is left as it is.
  ASSERT_TRUE(
      WriteFileAtomic(SettingsFile(), "{\"acceptedTermsVersion\": 2, \"statisticsOff\": fal"));
  RecordStat("summary", {{"outcome", std::string("ok")}});
  // The text breaks off inside "false"; finding it unchanged shows that no id was saved over
  // settings that could not be parsed.
  EXPECT_EQ(*ReadFile(SettingsFile()), "{\"acceptedTermsVersion\": 2, \"statisticsOff\": fal");
  EXPECT_FALSE(svc.Privacy().id.size());

  // The barrier: one event that passes, and it is the only one posted.
  std::filesystem::remove(SettingsFile());
  Accept();
  // Posting happens on other threads, so the absence of an event cannot be waited for directly.
  // This one uses "failed" where the refused ones used "ok", which tells them apart.
  RecordStat("summary", {{"outcome", std::string("failed")}});
  auto posted = WaitPosted(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Str(posted[0].second, "outcome"), "failed");
}

TEST_F(StatsTest, AnEventTheSchemaRefusesIsLoggedNotSent) {
  Accept();
  RecordStat("summary", {{"note", std::string("x")}});
  RecordStat("summary", {{"outcome", std::string("cancelled")}});
  RecordStat("summary", {{"seconds", std::numeric_limits<double>::quiet_NaN()}});
  // Validation and its log line happen inside RecordStat on the calling thread, so the log can be
  // compared at once and in call order.
  EXPECT_EQ(Log(),
            (std::vector<std::string>{
                "statistics: not sent: stats: summary may not carry \"note\"",
                "statistics: not sent: stats: summary.outcome: cancelled is not one of [ok failed]",
                "statistics: not sent: stats: summary.seconds: want a finite number"}));
  // A whole number is accepted for seconds as well as a double, and zero counts as a value. The
  // count of one also covers the three refused events.
  RecordStat("summary", {{"seconds", int64_t(0)}});
  EXPECT_EQ(WaitPosted(1).size(), 1u);
}

TEST_F(StatsTest, PrivacySwitchAndReset) {
  // Starts with an id already stored, to show that switching off keeps it and that removing it
  // takes the separate reset.
  Accept([](config::Settings& s) { s.statistics_id = std::string(32, 'b'); });
  StatsService svc;
  auto off = svc.SetStatistics(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->id, std::string(32, 'b'));
  auto reset = svc.ResetStatisticsID();
  ASSERT_TRUE(reset);
  // The reset touches just the id: statistics stay off.
  EXPECT_FALSE(reset->enabled);
  EXPECT_EQ(reset->id, "");
  // Off: an event makes no new id.
  RecordStat("summary", {{"outcome", std::string("ok")}});
  EXPECT_EQ(config::Load().settings.statistics_id, "");
  auto on = svc.SetStatistics(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  // Switching back on does not create an id; that waits for the next event.
  EXPECT_EQ(svc.Privacy().id, "");

  // Unreadable settings: the switch is refused and the file stays.
  ASSERT_TRUE(WriteFileAtomic(SettingsFile(), "not json"));
  // ChangeStats returns the load error before it reaches Update, so the unreadable text is not
  // overwritten.
  auto refused = svc.SetStatistics(false);
  EXPECT_FALSE(refused);
  EXPECT_EQ(*ReadFile(SettingsFile()), "not json");
  auto shown = svc.Privacy();
  // Privacy falls back to the default state here, which is not evidence of what the user chose.
  EXPECT_TRUE(shown.enabled);
  EXPECT_EQ(shown.id, "");
}

// The relay's answer: 4xx and 5xx log one line, 2xx and no relay none.
TEST_F(StatsTest, PostStatLogsOnlyRefusals) {
  httplib::Server server;
  std::string body, type;
  int answer = 0;
  // The handler runs on the server's thread. PostStat waits for the response, so each answer is
  // set before the request that reads it.
  server.Post("/v1/events", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    type = req.get_header_value("Content-Type");
    res.status = answer;
  });
  // The system picks a free port, and binding before the thread starts makes the number known
  // here.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/events";
  stats::Event e{{"kind", "summary"}, {"outcome", "ok"}, {"seconds", 2.5}};
  // Two statuses on each side of the 400 limit: 404 and 500 log a line, 204 and 202 stay silent.
  for (int status : {404, 500, 204, 202}) {
    answer = status;
    PostStat(url, e);
  }
  server.stop();
  t.join();
  PostStat(url, e);  // nothing listens any more
  EXPECT_EQ(Log(), (std::vector<std::string>{"statistics: relay refused summary with 404",
                                             "statistics: relay refused summary with 500"}));
  // Holds the body of the last request that reached the server, with keys in order and the double
  // written as 2.5.
  EXPECT_EQ(body, R"({"kind":"summary","outcome":"ok","seconds":2.5})");
  EXPECT_EQ(type, "application/json");
}

// Events carry the install id: they go only to an https relay, or over http to
// this computer. 0.0.0.0 reaches a local listener yet is no loopback address.
TEST_F(StatsTest, EventsGoOnlyWhereTheRelayRuleAllows) {
  httplib::Server server;
  std::atomic<int> received = 0;
  server.Post("/v1/events", [&](const httplib::Request&, httplib::Response& res) {
    received++;
    res.status = 204;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  // Stops and joins even when an ASSERT leaves the test early, since destroying a joinable
  // std::thread ends the process. It is declared after the server and thread it refers to, so it
  // is destroyed before them. The stop has to come first, because the listening call returns only
  // then.
  struct Stop {
    httplib::Server& server;
    std::thread& t;
    ~Stop() {
      server.stop();
      t.join();
    }
  } stop{server, t};
  while (!server.is_running()) std::this_thread::yield();
  const std::string p = std::to_string(port);
  // A private network address and a plain http host name are refused, and so is ftp even to
  // loopback. The accepted ones are https and the three spellings of loopback over http.
  struct Case {
    std::string relay;
    bool sent;
  } cases[] = {
      {"http://0.0.0.0:" + p, false},      {"http://0.0.0.0:" + p + "/", false},
      {"http://192.168.1.20:" + p, false}, {"http://relay.example", false},
      {"ftp://127.0.0.1:" + p, false},     {"https://relay.example/", true},
      {"http://127.0.0.1:" + p, true},     {"http://localhost:" + p, true},
      {"http://[::1]:" + p, true},
  };
  // Events pile up in posted_ across the cases, so this counts the accepted ones so far: it ends
  // at 4.
  size_t want_posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    Accept([&](config::Settings& s) { s.relay_url = c.relay; });
    // The log also accumulates, so each case compares against its size beforehand: one more line
    // if refused, none if sent.
    size_t logged = Log().size();
    RecordStat("summary", {{"outcome", std::string("ok")}});
    auto log = Log();
    if (c.sent) {
      auto posted = WaitPosted(++want_posted);
      ASSERT_EQ(posted.size(), want_posted);
      EXPECT_EQ(posted.back().first, c.relay + "/v1/events");
      EXPECT_EQ(log.size(), logged);
    } else {
      ASSERT_EQ(log.size(), logged + 1);
      EXPECT_EQ(log.back(),
                "statistics: not sent: relay address \"" + c.relay + "\" must use https");
    }
  }
  // The sender holds to the same rule whoever hands it an address.
  stats::Event e{{"kind", "summary"}, {"outcome", "ok"}};
  PostStat("http://0.0.0.0:" + p + "/v1/events", e);
  // The fixture's poster caught the events from the loop, so the server has seen none of them.
  // This address would reach the listener, so a count of zero shows that PostStat's own check
  // stopped it.
  EXPECT_EQ(received, 0);
  PostStat("http://127.0.0.1:" + p + "/v1/events", e);
  // PostStat returns after the exchange, so the count can be read without waiting.
  EXPECT_EQ(received, 1);
}

}  // namespace
}  // namespace pellinor::services
