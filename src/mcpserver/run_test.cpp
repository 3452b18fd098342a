#include "mcpserver/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "mcpserver/test_support.h"

using namespace pellinor;
using namespace pellinor::mcpserver;
using namespace pellinor::mcpserver::testing;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  int code;
  std::string err;
};

// Runs RunMCP in this process with standard error caught in a file.
Outcome RunCaught(const Env& env, const std::vector<std::string>& args) {
  fs::path file = env.tmp() / "stderr.txt";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::fflush(stderr);
  UniqueFd saved(::dup(2));
  ::dup2(fd.get(), 2);
  int code = RunMCP(args);
  std::fflush(stderr);
  ::dup2(saved.get(), 2);
  saved.reset();
  fd.reset();
  return {code, ReadFile(file).value_or("")};
}

// Waits until the log holds text (the server writes it once it is ready).
std::string WaitForLog(const Env& env, const std::string& text) {
  for (int i = 0; i < 2000; i++) {
    std::string log = ReadFile(env.LogFile()).value_or("");
    if (log.find(text) != std::string::npos) return log;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "log never got " << text << ": " << ReadFile(env.LogFile()).value_or("");
  return {};
}

#ifdef PELLINOR_BIN
struct StdioRun {
  std::vector<std::string> answers;
  ExitStatus status;
};

// Feeds lines to `pellinor mcp` on standard input, closes it and collects the
// answer lines until the program ends.
StdioRun RunStdio(const std::vector<std::string>& lines) {
  SpawnOptions opts;
  opts.args = {PELLINOR_BIN, "mcp"};
  opts.pipe_stdin = true;
  opts.pipe_stderr = false;
  auto child = Process::Spawn(opts);
  EXPECT_TRUE(child) << child.error().text();
  if (!child) return {};
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  std::thread writer([&] {
    EXPECT_TRUE(child->WriteStdin(input));
    child->CloseStdin();
  });
  StdioRun run;
  LineReader reader(*child, Process::Stream::kStdout, 1 << 20);
  for (;;) {
    auto line = reader.Next();
    if (!line || !*line) break;
    run.answers.push_back(**line);
  }
  writer.join();
  run.status = child->Wait().value_or(ExitStatus{});
  return run;
}

// `pellinor mcp --http` on a free loopback port, stopped by SIGTERM at the end.
class HttpChild {
 public:
  explicit HttpChild(const Env& env) {
    SpawnOptions opts;
    opts.args = {PELLINOR_BIN, "mcp", "--http", "127.0.0.1:0"};
    opts.pipe_stdout = false;
    opts.pipe_stderr = false;
    auto child = Process::Spawn(opts);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return;
    child_ = *child;
    const std::string marker = "http: listening on 127.0.0.1:";
    std::string log = WaitForLog(env, marker);
    if (log.empty()) return;
    port_ = std::stoi(log.substr(log.rfind(marker) + marker.size()));
  }
  ~HttpChild() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    child_->Wait();
  }
  httplib::Result Post(const std::string& body) const {
    httplib::Client cli("127.0.0.1", port_);
    return cli.Post("/", body, "application/json");
  }
  // Ends the server; true when it had kept running and now ends cleanly.
  bool StopCleanly() {
    if (!child_ || child_->Exited()) return false;
    child_->Signal(SIGTERM);
    auto status = child_->Wait();
    child_.reset();
    return status && status->Success();
  }

 private:
  std::optional<Process> child_;
  int port_ = 0;
};
#endif

bool CanBindIPv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

TEST(RunMCP, UsageErrorsAndStartupFailures) {
  Env env;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } usage[] = {
      {{"--http"}, 2, "--http needs an address, e.g. --http 127.0.0.1:8787\n"},
      {{"--http", "127.0.0.1:8787", "--http"},
       2,
       "--http needs an address, e.g. --http 127.0.0.1:8787\n"},
      {{"--verbose"}, 2, "unknown argument \"--verbose\"\n"},
      {{"--http", "127.0.0.1:1", "x\ty"}, 2, "unknown argument \"x\\ty\"\n"},
  };
  for (const auto& c : usage) {
    Outcome o = RunCaught(env, c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_FALSE(fs::exists(env.LogFile())) << "usage errors are not logged";

  // No remembered vault: the same text on standard error and in the log.
  for (const char* prefs : {"", "{}", R"({"lastVault":""})", "not json"}) {
    if (*prefs) {
      env.WriteConfig("prefs.json", prefs);
    }
    Outcome o = RunCaught(env, {});
    EXPECT_EQ(o.code, 1) << prefs;
    EXPECT_EQ(o.err, "pellinor mcp: no vault is configured; open one in Pellinor first\n") << prefs;
  }
  std::string log = ReadFile(env.LogFile()).value_or("");
  EXPECT_NE(log.find("  startup failed: no vault is configured; open one in Pellinor first\n"),
            std::string::npos)
      << log;

  env.WriteConfig("prefs.json", Json{{"lastVault", (env.tmp() / "gone").native()}}.dump());
  Outcome gone = RunCaught(env, {});
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(gone.err.starts_with("pellinor mcp: opening vault: ")) << gone.err;

  env.WriteConfig("prefs.json",
                  Json{{"lastVault", env.vault().native()}, {"lastNote", "a.md"}}.dump());
  struct Addr {
    const char* address;
    std::string err;
  } refused[] = {
      {"0.0.0.0:8787",
       "pellinor mcp: refusing to bind \"0.0.0.0\": the HTTP transport is loopback-only (127.0.0.1 "
       "or "
       "localhost). Exposing a vault reader off this machine is rejected by decisions/014\n"},
      {"192.168.1.2:8787",
       "pellinor mcp: refusing to bind \"192.168.1.2\": the HTTP transport is loopback-only "
       "(127.0.0.1 or localhost). Exposing a vault reader off this machine is rejected by "
       "decisions/014\n"},
      {"127.0.0.1",
       "pellinor mcp: address must be host:port, e.g. 127.0.0.1:8787: address 127.0.0.1: missing "
       "port "
       "in address\n"},
      {"127.0.0.1:http", "pellinor mcp: listen tcp 127.0.0.1:http: invalid port \"http\"\n"},
  };
  for (const auto& a : refused) {
    Outcome o = RunCaught(env, {"--http", a.address});
    EXPECT_EQ(o.code, 1) << a.address;
    EXPECT_EQ(o.err, a.err);
  }
}

TEST(ServeHTTP, LoopbackAddressesAreServed) {
  Env env;
  Server s = env.Open();
  struct Case {
    std::string address;
    std::string bound_prefix;
  };
  std::vector<Case> cases = {
      {"LOCALHOST:0", "127.0.0.1:"}, {"127.0.0.2:0", "127.0.0.2:"}, {":0", "127.0.0.1:"}};
  if (CanBindIPv6Loopback()) cases.push_back({"[::1]:0", "[::1]:"});
  for (const auto& c : cases) {
    Context ctx = Context::WithCancel(Context::Background());
    auto served = std::async(std::launch::async, [&] { return s.ServeHTTP(ctx, c.address); });
    std::string marker = "http: listening on " + c.bound_prefix;
    std::string log = WaitForLog(env, marker);
    // The line names the port that was chosen.
    size_t at = log.rfind(marker) + marker.size();
    int port = std::stoi(log.substr(at));
    EXPECT_GT(port, 0) << c.address;
    EXPECT_NE(log.find(" vault=\"" + env.vault().native() + "\" terms=true\n", at),
              std::string::npos);
    std::string host = c.bound_prefix.starts_with("[")
                           ? "::1"
                           : c.bound_prefix.substr(0, c.bound_prefix.size() - 1);
    httplib::Client cli(host, port);
    auto r = cli.Post("/", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json");
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(r->status, 200);
    ctx.Cancel();
    auto result = served.get();
    EXPECT_TRUE(result) << c.address << ": " << result.error().text();
    fs::remove(env.LogFile());
  }
}

#ifdef PELLINOR_BIN
TEST(RunMCP, SignalsEndBothTransportsWithStatusZero) {
  Env env;
  env.WriteConfig("prefs.json", Json{{"lastVault", env.vault().native()}}.dump());
  struct Case {
    std::vector<std::string> args;
    std::string ready;
    int signal;
  } cases[] = {
      // An empty --http value means standard input and output; the last --http wins.
      {{PELLINOR_BIN, "mcp", "--http", "127.0.0.1:8787", "--http", ""}, "stdio: pid=", SIGTERM},
      {{PELLINOR_BIN, "mcp"}, "stdio: pid=", SIGINT},
      {{PELLINOR_BIN, "mcp", "--http", "127.0.0.1:0"}, "http: listening on 127.0.0.1:", SIGTERM},
      {{PELLINOR_BIN, "mcp", "--http", "localhost:0"}, "http: listening on 127.0.0.1:", SIGINT},
  };
  for (const auto& c : cases) {
    fs::remove(env.LogFile());
    SpawnOptions opts;
    opts.args = c.args;
    opts.pipe_stdin = true;  // held open: stdio serves until the signal
    auto child = Process::Spawn(opts);
    ASSERT_TRUE(child) << child.error().text();
    WaitForLog(env, c.ready + (c.ready.starts_with("stdio") ? std::to_string(child->pid())
                                                            : std::string()));
    ASSERT_TRUE(child->Signal(c.signal));
    auto status = child->Wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success()) << c.args.back() << ": " << status->Text();
    if (c.ready.starts_with("stdio")) WaitForLog(env, "stdio: exiting: context canceled");
  }

  // Standard input closed by the client: a clean end.
  SpawnOptions opts;
  opts.args = {PELLINOR_BIN, "mcp"};
  auto child = Process::Spawn(opts);
  ASSERT_TRUE(child);
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Text();
  EXPECT_NE(ReadFile(env.LogFile()).value_or("").find("stdio: exiting: <nil>"), std::string::npos);
}

TEST(RunMCP, DeeplyNestedParamsAreRefusedAndTheServerKeepsAnswering) {
  Env env;
  env.WriteConfig("prefs.json", Json{{"lastVault", env.vault().native()}}.dump());
  const int depth = 200000;
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                     std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: parsing JSON: )"
      R"(JSON nested deeper than 64 levels at byte 118"}})";

  StdioRun run = RunStdio({deep, ping});
  EXPECT_TRUE(run.status.Success()) << run.status.Text();
  ASSERT_EQ(run.answers.size(), 2u);
  EXPECT_EQ(run.answers[0], refused);
  EXPECT_EQ(run.answers[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");

  HttpChild http(env);
  auto answer = http.Post(deep);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, refused);
  auto after = http.Post(ping);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_TRUE(http.StopCleanly());
}

TEST(RunMCP, IdsComeBackExactlyAsSentOverBothTransports) {
  Env env;
  env.WriteConfig("prefs.json", Json{{"lastVault", env.vault().native()}}.dump());
  std::vector<std::string> requests, answers;
  for (std::string id : {"123456789012345678901234567890", "-1.50e3", "7", R"("a\"b")"}) {
    requests.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    answers.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
  }
  requests.push_back(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  answers.push_back(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");

  StdioRun run = RunStdio(requests);
  EXPECT_TRUE(run.status.Success()) << run.status.Text();
  EXPECT_EQ(run.answers, answers);

  HttpChild http(env);
  for (size_t i = 0; i < requests.size(); i++) {
    auto r = http.Post(requests[i]);
    ASSERT_TRUE(r) << requests[i];
    EXPECT_EQ(r->body, answers[i]);
  }
}
#endif
