#include "http/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellinor::http {
namespace {

using namespace std::chrono_literals;

// Holds a handler until the test lets it go (or ten seconds pass), so a
// client's time-out or cancellation is what ends the request.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A loopback server with the routes the cases use.
class Loopback {
 public:
  Loopback() {
    server_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      // No length announced: the body runs on until the client hangs up.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         static const std::string block(1 << 16, 'z');
                                         if (sent_ >= kStreamed) {
                                           sink.done();
                                           return true;
                                         }
                                         sent_ += int64_t(block.size());
                                         return sink.write(block.data(), block.size());
                                       });
    });
    server_.Get("/ten", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(std::string(1000, 'm'), "text/plain");
    });
    server_.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("try later", "text/plain");
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      hits_++;
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // The status and a few bytes, then nothing.
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("begun", 5);
                                         gate_.Wait();
                                         sink.done();
                                         return true;
                                       });
    });
    server_.Get("/to-ten",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ten"); });
    server_.Get("/loop",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_ = req;
      res.status = 201;
      res.set_content("stored", "text/plain");
    };
    server_.Put("/echo", echo);
    server_.Post("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get("/echo", echo);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Loopback() {
    gate_.Open();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  Gate& gate() { return gate_; }
  int64_t sent() const { return sent_; }
  int hits() const { return hits_; }
  httplib::Request seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static constexpr int64_t kStreamed = int64_t(64) << 20;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  Gate gate_;
  std::atomic<int64_t> sent_ = 0;
  std::atomic<int> hits_ = 0;
  std::mutex mu_;
  httplib::Request seen_;
};

TEST(Http, BodyCaps) {
  struct Case {
    const char* name;
    const char* path;
    size_t max_body;
    size_t max_error_body;
    Overrun overrun;
    bool use_sink;
    // Empty: the request fails with that text.
    std::string error;
    size_t want_size;
    int want_status;
  } cases[] = {
      {"cut stream", "/stream", 4096, kNoCap, Overrun::kCut, false, "", 4096, 200},
      {"cut stream into a sink", "/stream", 4096, kNoCap, Overrun::kCut, true, "", 4096, 200},
      {"refused stream", "/stream", 4096, kNoCap, Overrun::kFail, false, "more than 4096 bytes", 0,
       0},
      {"refused stream into a sink", "/stream", 1 << 20, kNoCap, Overrun::kFail, true,
       "more than 1048576 bytes", 0, 0},
      {"exactly the cap", "/ten", 10, kNoCap, Overrun::kFail, false, "", 10, 200},
      {"one byte over", "/ten", 9, kNoCap, Overrun::kFail, false, "more than 9 bytes", 0, 0},
      {"error answer has its own cap", "/missing", 1 << 20, 100, Overrun::kCut, false, "", 100,
       404},
      {"2xx cap does not apply to errors", "/missing", 10, kNoCap, Overrun::kFail, false, "", 1000,
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    std::string sunk;
    int64_t last_progress = 0;
    Request req{.url = lb.url(c.path),
                .max_body = c.max_body,
                .max_error_body = c.max_error_body,
                .overrun = c.overrun};
    if (c.use_sink) {
      req.sink = [&](std::string_view chunk) {
        sunk.append(chunk);
        return true;
      };
    }
    req.progress = [&](int64_t n) {
      EXPECT_GT(n, last_progress);
      last_progress = n;
    };
    auto r = Do(Context::Background(), req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_TRUE(r.error().Is(codes::kTooLarge));
      // A sink never sees a byte past the cap.
      EXPECT_LE(sunk.size(), c.max_body);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, c.want_status);
      EXPECT_FALSE(r->body_error) << r->body_error->text();
      EXPECT_EQ((c.use_sink ? sunk : r->body).size(), c.want_size);
      if (c.use_sink) {
        EXPECT_TRUE(r->body.empty());
      }
      EXPECT_EQ(last_progress, int64_t(c.want_size));
    }
    // Stopped near the cap, not after the 64 MiB on offer (socket buffers
    // hold a few megabytes more).
    EXPECT_LT(lb.sent(), int64_t(24) << 20);
  }
}

TEST(Http, SinkThatFailsStopsTheTransfer) {
  Loopback lb;
  auto r = Do(Context::Background(),
              {.url = lb.url("/stream"), .sink = [](std::string_view) { return false; }});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->text(), "Failed writing received data to disk/application");
  EXPECT_LT(lb.sent(), int64_t(24) << 20);
}

TEST(Http, TimeOutsAndCancellation) {
  struct Case {
    const char* name;
    const char* path;
    std::chrono::milliseconds timeout;
    LowSpeed low_speed;
    // 0: none; 1: a deadline of 200 ms; 2: canceled once the server has the request.
    int ctx_kind;
    std::string want;
    std::string_view code;
    bool after_status;
  } cases[] = {
      {"own time-out", "/slow", 200ms, {}, 0, "Timeout was reached", kTimeout, false},
      {"context deadline first",
       "/slow",
       30s,
       {},
       1,
       "context deadline exceeded",
       codes::kDeadline,
       false},
      {"deadline without a time-out",
       "/slow",
       0ms,
       {},
       1,
       "context deadline exceeded",
       codes::kDeadline,
       false},
      {"canceled in flight", "/slow", 0ms, {}, 2, "context canceled", codes::kCanceled, false},
      {"too slow after the status",
       "/stall",
       0ms,
       {.bytes_per_second = 1, .time = 1s},
       0,
       "Timeout was reached",
       kTimeout,
       true},
      {"time-out while reading", "/stall", 300ms, {}, 0, "Timeout was reached", kTimeout, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    Context ctx = Context::Background();
    std::thread canceler;
    if (c.ctx_kind == 1) ctx = Context::WithTimeout(Context::Background(), 200ms);
    if (c.ctx_kind == 2) {
      ctx = Context::WithCancel(Context::Background());
      canceler = std::thread([&] {
        while (lb.hits() == 0) std::this_thread::sleep_for(1ms);
        ctx.Cancel();
      });
    }
    auto r = Do(ctx, {.url = lb.url(c.path), .timeout = c.timeout, .low_speed = c.low_speed});
    if (canceler.joinable()) canceler.join();
    std::optional<Error> err;
    if (c.after_status) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "begun");
      err = r->body_error;
    } else {
      ASSERT_FALSE(r);
      err = r.error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.want);
    EXPECT_TRUE(err->Is(c.code)) << err->code();
  }
}

TEST(Http, AnEndedContextSendsNothing) {
  Loopback lb;
  auto canceled = Context::WithCancel(Context::Background());
  canceled.Cancel();
  auto r = Do(canceled, {.url = lb.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  auto past = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  r = Do(past, {.url = lb.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_EQ(lb.hits(), 0);
}

TEST(Http, Redirects) {
  struct Case {
    const char* name;
    const char* path;
    Redirects redirects;
    int want_status;
    std::string want_body;
    std::string want_error;  // of the body: the redirect was refused
  } cases[] = {
      {"not followed", "/to-ten", {.follow = false}, 302, "", ""},
      {"followed", "/to-ten", {.follow = true}, 200, "0123456789", ""},
      {"scheme not allowed",
       "/to-ten",
       {.follow = true, .protocols = "https"},
       302,
       "",
       "Unsupported protocol"},
      {"too many",
       "/loop",
       {.follow = true, .max = 3},
       302,
       "",
       "Number of redirects hit maximum amount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    auto r = Do(Context::Background(), {.url = lb.url(c.path), .redirects = c.redirects});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.want_status);
    if (c.want_error.empty()) {
      EXPECT_FALSE(r->body_error) << r->body_error->text();
      EXPECT_EQ(r->body, c.want_body);
    } else {
      ASSERT_TRUE(r->body_error);
      EXPECT_EQ(r->body_error->text(), c.want_error);
    }
  }
}

TEST(Http, StatusesAndTransportErrors) {
  Loopback lb;
  auto ctx = Context::Background();
  auto busy = Do(ctx, {.url = lb.url("/busy")});
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->status_line, "503 Service Unavailable");
  EXPECT_EQ(busy->body, "try later");
  auto bad = CheckStatus(*busy);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unexpected status 503");
  EXPECT_TRUE(bad.error().Is(kStatus));
  for (int ok : {200, 201, 204, 299}) EXPECT_TRUE(CheckStatus({.status = ok})) << ok;
  for (int no : {0, 199, 300, 302, 404}) EXPECT_FALSE(CheckStatus({.status = no})) << no;

  auto not_allowed = Do(ctx, {.url = lb.url("/ten"), .protocols = "https"});
  ASSERT_FALSE(not_allowed);
  EXPECT_EQ(not_allowed.error().text(), "Unsupported protocol");

  int port;
  {
    Loopback gone;
    port = gone.port();
  }
  auto refused = Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Couldn't connect to server");
  EXPECT_FALSE(refused.error().Is(kTimeout));
}

TEST(Http, UploadsCarryTheirBodyAndHeaders) {
  Loopback lb;
  const std::string payload("\0abc", 4);
  struct Case {
    const char* method;
    std::optional<std::string_view> body;
    std::string want_length;
  } cases[] = {
      {"PUT", payload, "4"},        {"POST", payload, "4"},    {"PUT", std::string_view(), "0"},
      {"DELETE", std::nullopt, ""}, {"GET", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = Do(Context::Background(), {.method = c.method,
                                        .url = lb.url("/echo"),
                                        .headers = {{"Content-Type", "application/octet-stream"},
                                                    {"Authorization", "Bearer secret"}},
                                        .body = c.body});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "stored");
    auto seen = lb.seen();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body ? std::string(*c.body) : "");
    EXPECT_EQ(seen.get_header_value("Content-Length"), c.want_length);
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer secret");
    // The body goes at once, without waiting for a 100 Continue.
    EXPECT_FALSE(seen.has_header("Expect"));
  }
}

TEST(Http, SplitUrl) {
  struct Case {
    const char* url;
    std::optional<UrlParts> want;
  } cases[] = {
      {"HTTPS://Relay.Example/base/", UrlParts{"https", "relay.example"}},
      {"http://127.0.0.1:9", UrlParts{"http", "127.0.0.1"}},
      {"http://[::1]:9/x", UrlParts{"http", "[::1]"}},
      {"relay.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SplitUrl(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got) {
      EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
      EXPECT_EQ(got->host, c.want->host) << c.url;
    }
  }
}

}  // namespace
}  // namespace pellinor::http
