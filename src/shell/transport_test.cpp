#include "shell/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "httpserve/testing/raw.h"

using namespace pellinor;
using namespace pellinor::shell;
using namespace std::chrono_literals;
using pellinor::testing::RawConn;
using pellinor::testing::Tricklers;
using pellinor::testing::WaitFor;

namespace {

class Echo {
 public:
  Result<std::string> Say(std::string s) {
    if (s.empty()) return Fail("nothing to say");
    return "you said " + s;
  }
};

constexpr std::string_view kPage = "<!doctype html><title>Pellinor</title>";

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BindMethod(bridge_, "Echo", "Say", std::make_shared<Echo>(), &Echo::Say));
    AssetTable assets{{"/index.html", Asset{"text/html; charset=utf-8", kPage}}};
    transport_ = std::make_unique<Transport>(bridge_, hub_, assets, Transport::Options{});
    transport_->SetMiddleware([](const AssetRequest& r) -> std::optional<AssetResponse> {
      if (!r.path.starts_with("/vault-file/")) return std::nullopt;
      if (r.path.starts_with("/vault-file/echo/")) return AssetResponse{.body = r.path};
      return AssetResponse{.status = 404, .body = "no vault is open"};
    });
    ASSERT_TRUE(transport_->Start());
  }
  void TearDown() override { transport_->Stop(); }

  httplib::Headers Auth() const {
    return {{"Authorization", "Bearer " + transport_->secret()}, {"Host", Host()}};
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(transport_->port()); }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", transport_->port()); }
  std::string CallBody(std::string_view arg) const {
    return DumpJson(Json{{"id", Fnv1a32("pellinor/services.Echo.Say")}, {"args", Json::array({arg})}});
  }

  Bridge bridge_;
  EventHub hub_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace

TEST_F(TransportTest, RefusesRequestsWithoutTheSecretOrFromElsewhere) {
  auto cli = Client();
  std::string host = Host();
  struct Case {
    std::string what;
    httplib::Headers headers;
    std::string path;
  } cases[] = {
      {"no secret", {{"Host", host}}, "/"},
      {"no secret, vault file", {{"Host", host}}, "/vault-file/a.png"},
      {"no secret, events", {{"Host", host}}, "/events"},
      {"wrong secret", {{"Host", host}, {"Authorization", "Bearer nope"}}, "/"},
      {"wrong host", {{"Host", "localhost:" + std::to_string(transport_->port())}, {"Authorization", "Bearer " + transport_->secret()}}, "/"},
      {"foreign origin", {{"Host", host}, {"Origin", "http://evil.example"}, {"Authorization", "Bearer " + transport_->secret()}}, "/"},
      {"wrong token", {{"Host", host}}, "/?token=abc"},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
  }
  auto post = cli.Post("/bridge", {{"Host", host}}, CallBody("hi"), "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
}

TEST_F(TransportTest, TokenSetsCookieAndPageCarriesPolicy) {
  auto cli = Client();
  auto res = cli.Get("/?token=" + transport_->secret(), {{"Host", Host()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, "pellinor=" + transport_->secret() + "; HttpOnly; SameSite=Strict; Path=/");
  auto page = cli.Get("/", {{"Host", Host()}, {"Cookie", "pellinor=" + transport_->secret()}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kPage);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), Transport::ContentSecurityPolicy());
  auto same_origin = cli.Get("/", {{"Host", Host()}, {"Origin", transport_->Origin()},
                                   {"Cookie", "pellinor=" + transport_->secret()}});
  ASSERT_TRUE(same_origin);
  EXPECT_EQ(same_origin->status, 200);
}

TEST_F(TransportTest, BridgeAnswersResultsOrErrorText) {
  auto cli = Client();
  auto ok = cli.Post("/bridge", Auth(), CallBody("hi"), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "\"you said hi\"");
  auto failed = cli.Post("/bridge", Auth(), CallBody(""), "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 422);
  EXPECT_EQ(failed->body, "nothing to say");
  auto unknown = cli.Post("/bridge", Auth(), R"({"id":1,"args":[]})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 422);
  auto garbage = cli.Post("/bridge", Auth(), "{", "application/json");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
}

// The browser offers "gzip, deflate, br" on every call; the answers still go
// out as they are, successes and failures alike.
TEST_F(TransportTest, BridgeAnswersAreNotCompressedWhateverTheRequestAccepts) {
  auto cli = Client();
  cli.set_decompress(false);
  const std::string long_text(64 * 1024, 'a');
  struct Case {
    std::string what, arg;
    int status;
    std::string body;
  } cases[] = {
      {"result", long_text, 200, DumpJson(Json("you said " + long_text))},
      {"error", "", 422, "nothing to say"},
  };
  for (const auto& c : cases) {
    for (const char* accepts : {"gzip, deflate, br", "gzip", "br", "*"}) {
      httplib::Headers headers = Auth();
      headers.emplace("Accept-Encoding", accepts);
      auto res = cli.Post("/bridge", headers, CallBody(c.arg), "application/json");
      ASSERT_TRUE(res) << c.what << " " << accepts;
      EXPECT_EQ(res->status, c.status) << c.what << " " << accepts;
      EXPECT_FALSE(res->has_header("Content-Encoding")) << c.what << " " << accepts;
      EXPECT_EQ(res->body, c.body) << c.what << " " << accepts;
    }
  }
}

// An answer's header and body are two writes; with Nagle's rule the body
// would wait for the browser's delayed acknowledgement of the header. The
// server runs in this process, so its end of the connection is one of ours.
TEST_F(TransportTest, ServedConnectionsSendWithoutNaglesDelay) {
  auto cli = Client();
  cli.set_keep_alive(true);
  auto res = cli.Post("/bridge", Auth(), CallBody("hi"), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  int served = 0, nodelay_on = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().native());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
      continue;
    sockaddr_in peer{};
    len = sizeof peer;
    // The listening socket has no peer; the client's end has the other port.
    if (ntohs(local.sin_port) != transport_->port() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      continue;
    served++;
    int on = 0;
    len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    if (on) nodelay_on++;
  }
  EXPECT_GE(served, 1);
  EXPECT_EQ(nodelay_on, served);
}

TEST_F(TransportTest, BridgeRefusesDeeplyNestedArgsAndKeepsServing) {
  auto cli = Client();
  const int depth = 100000;
  std::string body = R"({"id":)" + std::to_string(Fnv1a32("pellinor/services.Echo.Say")) +
                     R"(,"args":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
  auto deep = cli.Post("/bridge", Auth(), body, "application/json");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400);
  // The body and "args" take two levels, so the 63rd bracket inside is one too deep.
  size_t at = body.find("[[") + 63;
  EXPECT_EQ(deep->body, "bad bridge call: parsing JSON: JSON nested deeper than 64 levels at byte " +
                            std::to_string(at));
  auto after = cli.Post("/bridge", Auth(), CallBody("hi"), "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(TransportTest, MiddlewareSeesVaultFileRequestsFirst) {
  auto cli = Client();
  auto res = cli.Get("/vault-file/a%20b.png", Auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "no vault is open");
  // Decoded exactly once: "%2520" names a file called "%20".
  auto echoed = cli.Get("/vault-file/echo/a%2520b%20c.png", Auth());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "/vault-file/echo/a%20b c.png");
  // Found or not, no other origin may load what the route answers.
  for (const auto* answer : {&res, &echoed})
    EXPECT_EQ((*answer)->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
  auto missing = cli.Get("/nothing.js", Auth());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(TransportTest, EventsArriveInOrder) {
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto cli = Client();
    cli.Get("/events", Auth(), [&](const char* data, size_t len) {
      received.append(data, len);
      if (received.find("event: third") != std::string::npos) {
        done = true;
        return false;
      }
      return true;
    });
  });
  // Emit only once the stream is connected, so nothing is missed.
  while (hub_.subscriber_count() == 0) std::this_thread::yield();
  hub_.Emit("first", Json(1));
  hub_.Emit("second", Json{{"path", "a.md"}});
  hub_.Emit("third", nullptr);
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(received,
            "event: first\ndata: 1\n\nevent: second\ndata: {\"path\":\"a.md\"}\n\nevent: third\ndata: null\n\n");
}

TEST(EventHub, TypedEventsRefuseOtherPayloadTypes) {
  EventHub hub;
  hub.RegisterType("share:state", "ShareStateEvent");
  auto sub = hub.Subscribe();
  EXPECT_FALSE(hub.Emit("share:state", Json::object(), "Change"));
  EXPECT_TRUE(hub.Emit("share:state", Json::object(), "ShareStateEvent"));
  EXPECT_TRUE(hub.Emit("vault:changed", Json::object(), "Change"));
  EXPECT_EQ(*sub->Next(std::chrono::milliseconds(0)), "event: share:state\ndata: {}\n\n");
  EXPECT_EQ(*sub->Next(std::chrono::milliseconds(0)), "event: vault:changed\ndata: {}\n\n");
  hub.Unsubscribe(sub);
  EXPECT_FALSE(sub->Next(std::chrono::milliseconds(0)).has_value());
}

TEST(PercentDecode, DecodesOnceAndRefusesMalformed) {
  EXPECT_EQ(*PercentDecode("/a%20b"), "/a b");
  EXPECT_EQ(*PercentDecode("%252e"), "%2e");
  EXPECT_FALSE(PercentDecode("%2"));
  EXPECT_FALSE(PercentDecode("%zz"));
}

// Each stream would otherwise hold one of the few threads that answer calls.
TEST_F(TransportTest, OpenStreamsLeaveTheBridgeAnsweringAndAClosedOneIsDroppedAtOnce) {
  std::string request = "GET /events HTTP/1.1\r\nHost: " + Host() +
                        "\r\nAuthorization: Bearer " + transport_->secret() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> conns, open;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(std::make_unique<RawConn>(transport_->port()));
    ASSERT_TRUE(conns.back()->Send(request));
  }
  size_t refused = 0;
  auto end = std::chrono::steady_clock::now() + 30s;
  for (auto& conn : conns) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::string head = conn->ReadUntil("\r\n\r\n", std::max(left, 0ms));
    if (head.starts_with("HTTP/1.1 200 ")) {
      open.push_back(std::move(conn));
    } else if (head.starts_with("HTTP/1.1 503 ")) {
      ++refused;
    }
  }
  // A page opens one stream; a few dozen are served, more are refused.
  ASSERT_EQ(open.size(), 64u);
  EXPECT_EQ(refused, 136u);
  ASSERT_TRUE(WaitFor([&] { return hub_.subscriber_count() == open.size(); }));

  auto cli = Client();
  cli.set_read_timeout(30s);
  auto call = cli.Post("/bridge", Auth(), CallBody("hi"), "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);

  // Well before the stream's next keep-alive write would find the page gone.
  open.back()->Close();
  EXPECT_TRUE(WaitFor([&] { return hub_.subscriber_count() == 63; }, 10s));
}

// Pictures being decoded for the page hold threads of their own: with more of
// them in progress than the server has workers, a bridge call still answers.
TEST_F(TransportTest, VaultFilesInProgressLeaveTheBridgeAnswering) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false, gave_up = false;
  transport_->SetMiddleware([&](const AssetRequest& r) -> std::optional<AssetResponse> {
    if (!r.path.starts_with("/vault-file/")) return std::nullopt;
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    // Only a guard against a hang: the test releases them.
    if (!cv.wait_for(lock, 20s, [&] { return released; })) gave_up = true;
    return AssetResponse{.body = r.path};
  });
  std::vector<std::thread> pictures;
  for (int i = 0; i < 12; ++i)
    pictures.emplace_back([&, i] {
      auto cli = Client();
      cli.set_read_timeout(60s);
      cli.Get("/vault-file/frame-" + std::to_string(i) + ".heic", Auth());
    });
  {
    // The picture lane holds four; were pictures served by the bridge's
    // workers, all eight would be taken before the call below.
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return entered >= 4; });
    cv.wait_for(lock, 2s, [&] { return entered >= 8; });
  }

  auto cli = Client();
  cli.set_read_timeout(60s);
  auto call = cli.Post("/bridge", Auth(), CallBody("hi"), "application/json");
  {
    std::lock_guard lock(mu);
    released = true;
    EXPECT_FALSE(gave_up) << "the bridge call waited for the pictures";
  }
  cv.notify_all();
  for (auto& t : pictures) t.join();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_EQ(entered, 12);
}

// Clients that send their request a byte at a time wait on their own, and are
// cut off once the whole request has taken too long.
TEST(TransportSlowClients, DoNotHoldUpOthersAndAreCutOff) {
  Bridge bridge;
  EventHub hub;
  ASSERT_TRUE(BindMethod(bridge, "Echo", "Say", std::make_shared<Echo>(), &Echo::Say));
  Transport transport(bridge, hub, {}, Transport::Options{.request_time = 500ms});
  ASSERT_TRUE(transport.Start());
  Tricklers slow(transport.port(), 64, 50ms);

  httplib::Client cli("127.0.0.1", transport.port());
  cli.set_read_timeout(30s);
  auto call = cli.Post("/bridge",
                       {{"Authorization", "Bearer " + transport.secret()},
                        {"Host", "127.0.0.1:" + std::to_string(transport.port())}},
                       DumpJson(Json{{"id", Fnv1a32("pellinor/services.Echo.Say")}, {"args", {"hi"}}}),
                       "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_TRUE(WaitFor([&] { return slow.closed() == 64; }, 30s));
}

// A window that fails just after its transport started still stops it: the
// stop may come before the listening thread has begun to accept.
TEST(TransportLifetime, StopsRightAfterStart) {
  struct Run {
    Bridge bridge;
    EventHub hub;
    std::atomic<int> stopped{0};
  };
  auto run = std::make_shared<Run>();
  constexpr int kRounds = 20;
  // On a thread of its own, so a stop that never returns fails the test
  // instead of hanging it.
  std::thread([run] {
    for (int i = 0; i < kRounds; i++) {
      Transport transport(run->bridge, run->hub, {}, Transport::Options{});
      if (!transport.Start()) return;
      transport.Stop();
      run->stopped++;
    }
  }).detach();
  EXPECT_TRUE(WaitFor([&] { return run->stopped == kRounds; }, 30s)) << run->stopped << " stopped";
}
