#include "httpserve/httpserve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "httpserve/testing/raw.h"

using namespace pellinor::httpserve;
using namespace std::chrono_literals;
using pellinor::testing::RawConn;

namespace {

class GateTest : public ::testing::Test {
 protected:
  void Start(Limits limits = {}) {
    server_ = std::make_unique<Server>(std::move(limits));
    server_->set_payload_max_length(100);
    server_->Get("/hi", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hi", "text/plain");
    });
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("[" + req.body + "]", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    if (!server_) return;
    while (!server_->is_running()) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace

TEST_F(GateTest, AnswersPipelinedRequestsInOrderWithBodiesSplitAcrossWrites) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /hi HTTP/1.1\r\nHost: a\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhel"));
  ASSERT_TRUE(c.Send("loPOST /echo HTTP/1.1\r\nHost: a\r\ncontent-length: 2\r\n\r\nok"));
  std::string got = c.ReadUntil("[ok]", 10s);
  size_t hi = got.find("\r\n\r\nhi");
  size_t hello = got.find("[hello]");
  size_t ok = got.find("[ok]");
  ASSERT_NE(hi, std::string::npos) << got;
  ASSERT_NE(hello, std::string::npos) << got;
  ASSERT_NE(ok, std::string::npos) << got;
  EXPECT_LT(hi, hello);
  EXPECT_LT(hello, ok);
}

// A client that sends its requests and then shuts its sending side (a script
// piping into a socket) is still owed an answer to each of them.
TEST_F(GateTest, AnswersEveryPipelinedRequestOfAClientThatStoppedSending) {
  Start();
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /hi HTTP/1.1\r\nHost: a\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\none"
                     "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\ntwo"));
  ASSERT_TRUE(c.ShutWrite());
  EXPECT_TRUE(c.WaitClosed(10s));
  std::string got = c.ReadUntil("", 0ms);
  EXPECT_NE(got.find("\r\n\r\nhi"), std::string::npos) << got;
  EXPECT_NE(got.find("[one]"), std::string::npos) << got;
  EXPECT_NE(got.find("[two]"), std::string::npos) << got;
}

TEST_F(GateTest, RefusesBodiesWithoutALengthOrTooLongAndClosesTheConnection) {
  Start();
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 411 "},
      // Read to its end and dropped, so the client sees the answer.
      {"too long", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'),
       "HTTP/1.1 413 "},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request)) << c.what;
    EXPECT_TRUE(conn.WaitClosed(10s)) << c.what;
    EXPECT_TRUE(conn.ReadUntil("", 0ms).starts_with(c.status)) << c.what << ": " << conn.ReadUntil("", 0ms);
  }
}

TEST_F(GateTest, AHeadLargerThanTheLimitIsClosedUnanswered) {
  Start(Limits{.max_head = 64});
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /hi HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(100, 'x')));
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_EQ(c.ReadUntil("", 0ms), "");
}

// Bodies are read before anyone checks who sent them: the gate holds at most
// max_buffered of them at once, refuses one that does not fit, and takes new
// ones again once a thread has taken the request that held the room.
TEST_F(GateTest, ABodyBeyondWhatTheGateHasLeftIsRefusedUntilRoomFrees) {
  Start(Limits{.max_buffered = 150});
  auto post = [](size_t length, std::string_view body) {
    return "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(body);
  };
  RawConn holder(port_);
  ASSERT_TRUE(holder.Send(post(100, std::string(10, 'a'))));

  RawConn refused(port_);
  ASSERT_TRUE(refused.Send(post(60, std::string(60, 'b'))));
  EXPECT_TRUE(refused.WaitClosed(10s));
  EXPECT_TRUE(refused.ReadUntil("", 0ms).starts_with("HTTP/1.1 503 ")) << refused.ReadUntil("", 0ms);

  // What is left still takes a body that fits, and one without a body.
  RawConn small(port_);
  ASSERT_TRUE(small.Send(post(50, std::string(50, 'c')) + "GET /hi HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(small.ReadUntil("\r\n\r\nhi", 10s).find("[" + std::string(50, 'c') + "]"), std::string::npos);

  ASSERT_TRUE(holder.Send(std::string(90, 'a')));
  EXPECT_NE(holder.ReadUntil("[" + std::string(100, 'a') + "]", 10s).find("HTTP/1.1 200 "), std::string::npos);

  RawConn later(port_);
  ASSERT_TRUE(later.Send(post(60, std::string(60, 'd'))));
  std::string got = later.ReadUntil("[" + std::string(60, 'd') + "]", 10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
}

// A client that keeps its socket full holds up no other client, and its
// request ends at its deadline however fast its bytes come. An endless head
// under a large max_head fills the socket faster than the gate empties it (each
// read looks for the head's end again); a body too long is dropped as it comes.
TEST_F(GateTest, AClientStreamingWithoutPauseHoldsUpNobodyAndEndsAtItsDeadline) {
  struct Case {
    const char* what;
    std::string head;
    std::string chunk;
  } cases[] = {
      {"endless head", "POST /echo HTTP/1.1\r\nHost: a\r\n", [] {
         std::string lines;
         while (lines.size() < 256 * 1024) lines += "X-Slow: 1\r\n";
         return lines;
       }()},
      {"refused body", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999999999\r\n\r\n",
       std::string(256 * 1024, 'x')},
  };
  Start(Limits{.request_time = 3s, .max_head = size_t(1) << 30});
  for (const auto& c : cases) {
    RawConn flood(port_);
    ASSERT_TRUE(flood.Send(c.head)) << c.what;
    std::atomic<bool> stop{false}, ended{false};
    std::atomic<size_t> sent{0};
    std::thread pump([&] {
      while (!stop && flood.Send(c.chunk)) sent += c.chunk.size();
      ended = true;
    });
    // Well under way before the other client comes.
    EXPECT_TRUE(pellinor::testing::WaitFor([&] { return ended || sent >= (size_t(8) << 20); })) << c.what;

    RawConn other(port_);
    ASSERT_TRUE(other.Send("GET /hi HTTP/1.1\r\nHost: a\r\n\r\n")) << c.what;
    std::string got = other.ReadUntil("\r\n\r\nhi", 10s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << c.what << ": " << got;

    EXPECT_TRUE(flood.WaitClosed(10s)) << c.what;
    stop = true;
    flood.ShutWrite();  // wakes the pump if it is blocked in send
    pump.join();
  }
}
