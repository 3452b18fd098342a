#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/fd.h"
#include "httpserve/testing/raw.h"
#include "mcpserver/http_transport.h"
#include "mcpserver/loopback.h"
#include "mcpserver/records.h"
#include "mcpserver/stdio_transport.h"

using namespace pellinor;
using namespace pellinor::mcpserver;
using namespace std::chrono_literals;

namespace {

const Record kOut{"Out", {{"text", Kind::kString}}};

std::unique_ptr<ProtocolServer> EchoServer(std::string instructions = "hi") {
  auto s = std::make_unique<ProtocolServer>(Implementation{"pellinor", "0.1.0"},
                                            std::move(instructions));
  s->AddTool({"echo", "echo", {}, &records::kEmpty, &kOut, [](const Json&) -> Result<Json> {
                return Json{{"text", "caf\xc3\xa9"}};
              }});
  return s;
}

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
  void CloseRead() { r.reset(); }
  void CloseWrite() { w.reset(); }
  void Write(std::string_view s) {
    ASSERT_EQ(::write(w.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string ReadLine() {
    std::string out;
    char c;
    while (::read(r.get(), &c, 1) == 1 && c != '\n') out += c;
    return out;
  }
};

}  // namespace

TEST(Stdio, AnswersLineByLineUntilTheInputEnds) {
  Pipe in, out;
  auto server = EchoServer();
  in.Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
           "\n");
  in.Write("\n   \n");  // blank lines are not messages
  in.Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
           "\r\n");
  in.Write("{oops\n");
  // The last message may come without a line feed before the end of input.
  in.Write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
  in.CloseWrite();
  auto r = ServeStdio(Context::Background(), *server, in.r.get(), out.w.get());
  out.CloseWrite();
  ASSERT_TRUE(r) << r.error().text();
  std::string text = out.ReadAll();
  std::vector<Json> replies;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    replies.push_back(Json::parse(text.substr(start, nl - start)));
  EXPECT_EQ(start, text.size()) << "every answer ends with a line feed";
  ASSERT_EQ(replies.size(), 3u) << text;
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["text"], "caf\xc3\xa9");
}

TEST(Stdio, EndsWhenTheContextIsCanceled) {
  Pipe in, out;
  auto server = EchoServer();
  Context ctx = Context::WithCancel(Context::Background());
  auto done = std::async(std::launch::async,
                         [&] { return ServeStdio(ctx, *server, in.r.get(), out.w.get()); });
  in.Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
           "\n");
  // The answer proves the loop is running and blocked on input again.
  EXPECT_NE(out.ReadLine().find("\"id\":1"), std::string::npos);
  ctx.Cancel();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(codes::kCanceled));
}

TEST(Stdio, AFailedWriteEndsTheRun) {
  Pipe in, out;
  auto server = EchoServer();
  out.CloseRead();
  in.Write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
           "\n");
  in.CloseWrite();
  signal(SIGPIPE, SIG_IGN);
  auto r = ServeStdio(Context::Background(), *server, in.r.get(), out.w.get());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("writing to standard output"), std::string::npos);
}

TEST(Loopback, HostsAddressesAndOrigins) {
  for (const char* yes : {"", "localhost", "LOCALHOST", "127.0.0.1", "127.0.0.2", "127.255.255.254",
                          "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(IsLoopback(yes)) << yes;
  for (const char* no : {"0.0.0.0", "192.168.1.2", "::", "128.0.0.1", "localhost.example.com",
                         "example.com", "::ffff:10.0.0.1", "fe80::1", "127.0.0.1.nip.io"})
    EXPECT_FALSE(IsLoopback(no)) << no;

  struct Split {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } splits[] = {
      {"127.0.0.1:8787", "127.0.0.1", "8787", ""},
      {":8787", "", "8787", ""},
      {"[::1]:8787", "::1", "8787", ""},
      {"LOCALHOST:0", "LOCALHOST", "0", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:8787", "", "", "address ::1:8787: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:8787", "", "", "address [::1:8787: missing ']' in address"},
  };
  for (const auto& s : splits) {
    auto r = SplitHostPort(s.in);
    if (*s.error) {
      ASSERT_FALSE(r) << s.in;
      EXPECT_EQ(r.error().text(), s.error);
    } else {
      ASSERT_TRUE(r) << s.in << ": " << r.error().text();
      EXPECT_EQ(r->host, s.host);
      EXPECT_EQ(r->port, s.port);
    }
  }

  EXPECT_EQ(HostOfHeader("localhost:8787"), "localhost");
  EXPECT_EQ(HostOfHeader("[::1]:8787"), "::1");
  EXPECT_EQ(HostOfHeader("127.0.0.1"), "127.0.0.1");
  for (const char* yes : {"http://127.0.0.1:8787", "http://localhost:3000", "https://[::1]:1",
                          "HTTP://LOCALHOST", "http://127.0.0.1:8787/"})
    EXPECT_TRUE(IsLoopbackOrigin(yes)) << yes;
  for (const char* no : {"null", "https://evil.example", "http://127.0.0.1.evil.example", "file://",
                         "chrome-extension://abc", "http://evil@127.0.0.1", "http://", "127.0.0.1"})
    EXPECT_FALSE(IsLoopbackOrigin(no)) << no;
}

TEST(Http, RequestsMustComeFromThisComputer) {
  using O = std::optional<std::string_view>;
  struct Case {
    const char* method;
    O host;
    O origin;
    const char* type;
    int status;  // 0: accepted
  } cases[] = {
      {"POST", "127.0.0.1:8787", std::nullopt, "application/json", 0},
      {"POST", "localhost:8787", "http://localhost:5173", "application/json; charset=utf-8", 0},
      {"POST", "[::1]:8787", std::nullopt, "Application/JSON", 0},
      {"POST", "evil.example:8787", std::nullopt, "application/json", 403},
      {"POST", std::nullopt, std::nullopt, "application/json", 403},
      {"POST", "", std::nullopt, "application/json", 403},
      {"POST", "0.0.0.0:8787", std::nullopt, "application/json", 403},
      {"POST", "127.0.0.1:8787", "https://evil.example", "application/json", 403},
      {"POST", "127.0.0.1:8787", "null", "application/json", 403},
      {"GET", "127.0.0.1:8787", std::nullopt, "", 405},
      {"DELETE", "127.0.0.1:8787", std::nullopt, "", 405},
      {"GET", "evil.example", std::nullopt, "", 403},
      {"POST", "127.0.0.1:8787", std::nullopt, "text/plain", 415},
      {"POST", "127.0.0.1:8787", std::nullopt, "", 415},
      {"POST", "127.0.0.1:8787", std::nullopt, "application/jsonx", 415},
  };
  for (const auto& c : cases) {
    auto r = CheckLocalRequest(c.method, c.host, c.origin, c.type);
    EXPECT_EQ(r ? r->status : 0, c.status) << c.method << " " << c.host.value_or("<none>") << " "
                                           << c.origin.value_or("<none>") << " " << c.type;
  }
}

TEST(Http, ServesStatelessJsonRpcOnLoopback) {
  std::atomic<int> built{0};
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<std::string> bound;
  auto served = std::async(std::launch::async, [&] {
    return ServeHttp(
        ctx, "", 0,
        [&] {
          built++;
          return EchoServer();
        },
        [&](const std::string& addr) { bound.set_value(addr); });
  });
  std::string addr = bound.get_future().get();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  int port = std::stoi(addr.substr(10));
  ASSERT_GT(port, 0);

  httplib::Client cli("127.0.0.1", port);
  auto post = [&](const std::string& body, httplib::Headers h = {}) {
    return cli.Post("/mcp", h, body, "application/json");
  };
  auto init = post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  EXPECT_EQ(init->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(init->has_header("Mcp-Session-Id"));
  EXPECT_EQ(Json::parse(init->body)["result"]["protocolVersion"], "2025-06-18");

  // Any path answers; no session is needed before a call.
  auto call =
      cli.Post("/", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})",
               "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(Json::parse(call->body)["result"]["structuredContent"]["text"], "caf\xc3\xa9");

  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  EXPECT_TRUE(note->body.empty());

  auto bad = post("{nope");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(Json::parse(bad->body)["error"]["code"], -32700);

  auto get = cli.Get("/mcp");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  auto del = cli.Delete("/mcp");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);

  auto foreign =
      post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  httplib::Client rebound("127.0.0.1", port);
  auto rebinding = rebound.Post("/mcp", {{"Host", "evil.example"}},
                                R"({"jsonrpc":"2.0","id":4,"method":"ping"})", "application/json");
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);
  auto text = cli.Post("/mcp", R"({"jsonrpc":"2.0","id":5,"method":"ping"})", "text/plain");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 415);

  std::string big = R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"pad":")" +
                    std::string(kMaxBody, 'x') + "\"}}";
  httplib::Client big_cli("127.0.0.1", port);
  auto huge = big_cli.Post("/mcp", big, "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  std::string fits = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":")";
  fits += std::string(kMaxBody - fits.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(fits.size(), kMaxBody);
  httplib::Client fit_cli("127.0.0.1", port);
  auto ok = fit_cli.Post("/mcp", fits, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  // A fresh protocol server for every POST that reached the protocol.
  EXPECT_EQ(built.load(), 5);

  ctx.Cancel();
  auto r = served.get();
  EXPECT_TRUE(r) << r.error().text();
}

TEST(Http, ACanceledContextEndsServingEvenBeforeTheFirstRequest) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto r = ServeHttp(
      ctx, "127.0.0.1", 0, [] { return EchoServer(); }, nullptr);
  EXPECT_TRUE(r);
}

TEST(Http, APortInUseIsReportedWithTheSystemsReason) {
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<std::string> bound;
  auto served = std::async(std::launch::async, [&] {
    return ServeHttp(
        ctx, "127.0.0.1", 0, [] { return EchoServer(); },
        [&](const std::string& a) { bound.set_value(a); });
  });
  std::string addr = bound.get_future().get();
  int port = std::stoi(addr.substr(10));
  auto second = ServeHttp(
      ctx, "127.0.0.1", port, [] { return EchoServer(); }, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "listen tcp " + addr + ": bind: Address already in use");
  ctx.Cancel();
  EXPECT_TRUE(served.get());
}

// Clients that send their request a byte at a time wait on their own, and are
// cut off once the whole request has taken too long.
TEST(Http, SlowClientsDoNotHoldUpOthersAndAreCutOff) {
  Context ctx = Context::WithCancel(Context::Background());
  std::promise<std::string> bound;
  auto served = std::async(std::launch::async, [&] {
    return ServeHttp(
        ctx, "", 0, [] { return EchoServer(); },
        [&](const std::string& a) { bound.set_value(a); }, 500ms);
  });
  int port = std::stoi(bound.get_future().get().substr(10));
  {
    pellinor::testing::Tricklers slow(port, 64, 50ms);
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30s);
    auto ping = cli.Post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json");
    EXPECT_TRUE(ping);
    if (ping) {
      EXPECT_EQ(ping->status, 200);
    }
    EXPECT_TRUE(pellinor::testing::WaitFor([&] { return slow.closed() == 64; }));
  }
  ctx.Cancel();
  EXPECT_TRUE(served.get());
}
