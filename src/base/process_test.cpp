#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "base/files.h"

namespace pellinor {
namespace {

using namespace std::chrono_literals;

SpawnOptions Sh(std::string script) {
  SpawnOptions o;
  o.args = {"/bin/sh", "-c", std::move(script)};
  return o;
}

RunOptions RunSh(std::string script) {
  RunOptions o;
  o.spawn = Sh(std::move(script));
  return o;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { IgnoreSigpipe(); }
};

TEST_F(ProcessTest, RunCollectsOutputStatusAndEnvironment) {
  setenv("PELLINOR_PROC_TEST_DROP", "x", 1);
  auto o = RunSh(
      "echo out; echo err >&2; echo \"$PELLINOR_PROC_TEST_SET-${PELLINOR_PROC_TEST_DROP:-gone}\"; "
      "exit 3");
  o.spawn.env = {{"PELLINOR_PROC_TEST_SET", "set"}, {"PELLINOR_PROC_TEST_DROP", std::nullopt}};
  auto r = pellinor::Run(Context::Background(), o);
  unsetenv("PELLINOR_PROC_TEST_DROP");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out\nset-gone\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->status.signaled);
  EXPECT_EQ(r->status.Code(), 3);
  EXPECT_EQ(r->status.Text(), "exit status 3");
}

TEST_F(ProcessTest, ArgumentsAreWordsNotShellText) {
  RunOptions o;
  o.spawn.args = {"/bin/echo", "a b", "$HOME;", "'q'"};
  auto r = pellinor::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b $HOME; 'q'\n");
}

TEST_F(ProcessTest, StdinDataReachesTheChildAndSinkGetsStderr) {
  auto o = RunSh("cat; echo oops >&2");
  o.stdin_data = std::string(200000, 'x');  // more than a pipe holds
  std::string sunk;
  o.stderr_sink = [&](std::string_view s) { sunk.append(s); };
  auto r = pellinor::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 200000u);
  EXPECT_EQ(sunk, "oops\n");
  EXPECT_EQ(r->err, "");
}

TEST_F(ProcessTest, StartFailuresCarryErrnoCodes) {
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir);
  struct Case {
    std::string path;
    std::string code;
    std::string text;
  } cases[] = {
      {"/nonexistent/pn-x", "not_found", "exec /nonexistent/pn-x: No such file or directory"},
      {dir->path().string(), "permission", "exec " + dir->path().string() + ": Permission denied"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.spawn.args = {c.path};
    auto r = pellinor::Run(Context::Background(), o);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(ProcessTest, SignalDeathCountsAsMinusOne) {
  auto r = pellinor::Run(Context::Background(), RunSh("kill -SEGV $$"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.signaled);
  EXPECT_EQ(r->status.signal, SIGSEGV);
  EXPECT_EQ(r->status.Code(), -1);
  EXPECT_EQ(r->status.Text(), "signal: segmentation fault");
}

TEST_F(ProcessTest, EndedContextFailsTheStart) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto r = pellinor::Run(ctx, RunSh("echo never"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

// Starts a child through Child and waits until it printed its first line.
std::unique_ptr<Child> StartReady(const Context& ctx, ChildOptions o) {
  auto child = Child::Start(ctx, std::move(o));
  EXPECT_TRUE(child) << child.error().text();
  if (!child) return nullptr;
  LineReader lines((*child)->process(), Process::Stream::kStdout, 1024);
  auto first = lines.Next();
  EXPECT_TRUE(first && *first && **first == "ready");
  return std::move(*child);
}

TEST_F(ProcessTest, CancelKillsAtOnceByDefault) {
  auto ctx = Context::WithCancel(Context::Background());
  ChildOptions o;
  o.spawn = Sh("trap '' TERM; echo ready; exec sleep 1000");
  auto child = StartReady(ctx, o);
  ASSERT_TRUE(child);
  ctx.Cancel();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST_F(ProcessTest, TerminateEscalation) {
  struct Case {
    std::string name;
    std::string script;
    bool signaled;
    int code_or_signal;
    std::chrono::milliseconds grace;
  } cases[] = {
      // The grace only runs out for the child that ignores SIGTERM.
      {"honours SIGTERM", "trap 'exit 143' TERM; echo ready; while :; do sleep 0.05; done", false,
       143, 30000ms},
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 1000", true, SIGKILL, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::WithCancel(Context::Background());
    ChildOptions o;
    o.spawn = Sh(c.script);
    o.spawn.drain = 50ms;
    o.on_done = ChildOptions::OnDone::kTerminate;
    o.grace = c.grace;
    auto child = Child::Start(ctx, o);
    ASSERT_TRUE(child);
    LineReader lines((*child)->process(), Process::Stream::kStdout, 1024);
    auto first = lines.Next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "ready");
    ctx.Cancel();
    lines.Discard();
    auto st = (*child)->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signaled, c.signaled);
    EXPECT_EQ(c.signaled ? st->signal : st->code, c.code_or_signal);
  }
}

TEST_F(ProcessTest, GrandchildHoldingThePipeDoesNotHangTheRun) {
  // What the child wrote is still read even with no drain period at all.
  auto o = RunSh("sleep 1000 & echo $!; head -c 100000 /dev/zero");
  o.spawn.drain = 0ms;
  auto r = pellinor::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.Code(), 0);
  EXPECT_EQ(r->out.size(), r->out.find('\n') + 1 + 100000);
  pid_t grandchild = pid_t(std::stol(r->out));
  ASSERT_GT(grandchild, 0);
  kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, SignalAfterReapIsHarmlessAndWritesToADeadChildFail) {
  SpawnOptions o = Sh("exit 0");
  o.pipe_stdin = true;
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p);
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(p->Exited());
  EXPECT_TRUE(p->Signal(SIGKILL));
  // SIGPIPE is ignored, so this is an error value and the test lives on.
  auto w = p->WriteStdin("hello\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write: Broken pipe");
  EXPECT_TRUE(p->CloseStdin());
  EXPECT_TRUE(p->CloseStdin());
}

TEST_F(ProcessTest, ChildGetsDefaultSignalsAndNoStrayDescriptors) {
  UniqueFd stray(open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
  ASSERT_GE(stray.get(), 3);
  auto r = pellinor::Run(Context::Background(),
                         RunSh("grep SigIgn /proc/self/status; ls /proc/self/fd/" +
                               std::to_string(stray.get()) + " 2>/dev/null || echo closed"));
  stray.reset();
  ASSERT_TRUE(r);
  auto line = r->out.substr(0, r->out.find('\n'));
  auto mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
  EXPECT_NE(r->out.find("closed"), std::string::npos);
}

TEST_F(ProcessTest, WaitForReportsRunningThenExited) {
  SpawnOptions o = Sh("read x");
  o.pipe_stdin = true;
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(10ms));
  EXPECT_FALSE(p->Exited());
  ASSERT_TRUE(p->WriteStdin("go\n"));
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code(), 0);
  auto again = p->WaitFor(0ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code(), 0);
}

TEST_F(ProcessTest, ClosePipesEndsABlockedRead) {
  auto p = Process::Spawn(Sh("exec sleep 1000"));
  ASSERT_TRUE(p);
  std::thread closer([&] { p->ClosePipes(); });
  char buf[16];
  auto got = p->Read(Process::Stream::kStdout, buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read: file already closed");
  EXPECT_TRUE(p->Signal(SIGKILL));
  EXPECT_TRUE(p->Wait()->signaled);
}

TEST_F(ProcessTest, LineReaderSplitsLikeAScanner) {
  struct Case {
    std::string output;
    size_t max;
    std::vector<std::string> lines;
    bool too_long;
  } cases[] = {
      {"a\nb\r\n\nlast", 100, {"a", "b", "", "last"}, false},
      {"", 100, {}, false},
      {"short\n" + std::string(50, 'x') + "\nafter\n", 20, {"short"}, true},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.args = {"/usr/bin/printf", "%s", c.output};
    auto p = Process::Spawn(o);
    ASSERT_TRUE(p);
    LineReader reader(*p, Process::Stream::kStdout, c.max);
    std::vector<std::string> got;
    bool too_long = false;
    while (true) {
      auto line = reader.Next();
      if (!line) {
        too_long = line.error().text() == "line too long";
        break;
      }
      if (!*line) break;
      got.push_back(**line);
    }
    reader.Discard();
    EXPECT_EQ(got, c.lines) << c.output;
    EXPECT_EQ(too_long, c.too_long);
    EXPECT_EQ(p->Wait()->Code(), 0);
  }
}

}  // namespace
}  // namespace pellinor
