#include "httpserve/httpserve.h"

#include <gtest/gtest.h>

#include <thread>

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
