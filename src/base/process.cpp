#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/fd.h"

extern char** environ;

namespace pellinor {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kLateReadLimit = 64 * 1024;

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so the calls go direct.
int pidfd_open(pid_t pid, unsigned flags) { return int(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return int(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

// Pipe ends must not land on 0, 1 or 2: dup2 onto the same number would keep
// FD_CLOEXEC and the child would lose the stream.
UniqueFd AboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Pipe pipe{AboveStdio(UniqueFd(p[0])), AboveStdio(UniqueFd(p[1]))};
  if (!pipe.read.valid() || !pipe.write.valid()) return Fail(ErrnoError("pipe", errno));
  return pipe;
}

int PollTimeoutMs(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : int(ms);
}

std::vector<std::string> BuildEnv(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [key, value] : overrides)
      if (key == name) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides)
    if (value) env.push_back(key + "=" + *value);
  return env;
}

}  // namespace

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

std::string SignalName(int sig) {
  const char* name = strsignal(sig);
  std::string out = name ? name : "signal " + std::to_string(sig);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return out;
}

std::string ExitStatus::Text() const {
  if (signaled) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(code);
}

struct Process::Core {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  UniqueFd abort_fd;
  Duration drain{};

  std::mutex mu;  // reaping and the status
  bool reaped = false;
  ExitStatus status;
  std::mutex in_mu;  // standard input writes and close

  std::atomic<int64_t> exit_at_ns{0};
  std::atomic<bool> aborted{false};
  std::atomic<size_t> late_bytes[2] = {0, 0};  // per stream

  void MarkExited() {
    int64_t expected = 0;
    exit_at_ns.compare_exchange_strong(expected, SteadyNowNs());
  }

  bool PidfdReadable(int timeout_ms) {
    pollfd p{pidfd.get(), POLLIN, 0};
    while (true) {
      int rc = poll(&p, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

  // Reaps the child when it has exited; `block` waits for that.
  Result<std::optional<ExitStatus>> Reap(bool block) {
    if (block) {
      while (!PidfdReadable(-1)) {
      }
    }
    std::lock_guard lock(mu);
    if (reaped) return status;
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    while (true) {
      int rc = waitid(P_PIDFD, id_t(pidfd.get()), &info, flags);
      if (rc == 0) break;
      if (errno == EINTR) continue;
      return Fail(ErrnoError("wait", errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.code = info.si_status;
    } else {
      st.signaled = true;
      st.signal = info.si_status;
    }
    status = st;
    reaped = true;
    MarkExited();
    return status;
  }

  ~Core() {
    bool need_reap;
    {
      std::lock_guard lock(mu);
      need_reap = !reaped && pidfd.valid();
    }
    if (need_reap) {
      pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
      (void)Reap(true);
    }
  }
};

Result<Process> Process::Spawn(const SpawnOptions& options) {
  IgnoreSigpipe();
  if (options.args.empty()) return Fail("exec: no program given", std::string(codes::kInvalid));
  const std::string& path = options.args[0];

  auto core = std::make_shared<Core>();
  core->drain = options.drain;
  core->abort_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->abort_fd.valid()) return Fail(ErrnoError("eventfd", errno));

  UniqueFd child_in, child_out, child_err;
  if (options.pipe_stdin) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    child_in = std::move(p->read);
    core->in = std::move(p->write);
    // Our end never blocks, so a write can be given up (see WriteStdin).
    fcntl(core->in.get(), F_SETFL, fcntl(core->in.get(), F_GETFL) | O_NONBLOCK);
  }
  if (options.pipe_stdout) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    core->out = std::move(p->read);
    child_out = std::move(p->write);
  }
  if (options.pipe_stderr) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    core->err = std::move(p->read);
    child_err = std::move(p->write);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_in.valid())
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (child_out.valid())
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (child_err.valid())
    posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors another thread opened without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Ignored signals (SIGPIPE here) survive exec; the child gets defaults back.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = BuildEnv(options.env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  child_in.reset();
  child_out.reset();
  child_err.reset();
  if (rc != 0) return Fail(ErrnoError("exec", path, rc));

  core->pid = pid;
  core->pidfd.reset(pidfd_open(pid, 0));
  if (!core->pidfd.valid()) {
    int e = errno;
    // The child is ours and not yet reaped, so its pid cannot have been reused.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Fail(ErrnoError("pidfd_open", e));
  }
  return Process(std::move(core));
}

pid_t Process::pid() const { return core_->pid; }

Result<size_t> Process::Read(Stream stream, char* buf, size_t n) const {
  Core& c = *core_;
  int fd = stream == Stream::kStdout ? c.out.get() : c.err.get();
  if (fd < 0) return Fail("read: stream is not piped");
  while (true) {
    if (c.aborted.load()) return Fail("read: file already closed");
    int timeout = -1;
    bool late = false;
    int64_t exit_at = c.exit_at_ns.load();
    if (exit_at != 0) {
      Duration left = Duration(exit_at + c.drain.count() - SteadyNowNs());
      // Past the drain period only what already sits in the pipe is read, and
      // no more than a pipe holds, so a writing grandchild cannot keep us here.
      late = left <= Duration::zero();
      if (late && c.late_bytes[int(stream)].load() >= kLateReadLimit) return 0;
      timeout = late ? 0 : PollTimeoutMs(left);
    }
    pollfd fds[3] = {{fd, POLLIN, 0}, {c.abort_fd.get(), POLLIN, 0}, {c.pidfd.get(), POLLIN, 0}};
    nfds_t count = exit_at == 0 ? 3 : 2;
    int rc = poll(fds, count, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (fds[1].revents) {
      c.aborted.store(true);
      continue;
    }
    if (fds[0].revents) {
      ssize_t got = read(fd, buf, n);
      if (got >= 0) {
        if (late) c.late_bytes[int(stream)] += size_t(got);
        return size_t(got);
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (late) return 0;
    if (count == 3 && fds[2].revents) c.MarkExited();
  }
}

Result<> Process::WriteStdin(std::string_view data) const {
  Core& c = *core_;
  std::lock_guard lock(c.in_mu);
  while (!data.empty()) {
    if (!c.in.valid() || c.aborted.load()) return Fail("write: file already closed");
    ssize_t n = write(c.in.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(ErrnoError("write", errno));
    pollfd fds[2] = {{c.in.get(), POLLOUT, 0}, {c.abort_fd.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
    if (fds[1].revents) c.aborted.store(true);
  }
  return {};
}

Result<> Process::CloseStdin() const {
  Core& c = *core_;
  std::lock_guard lock(c.in_mu);
  int err = c.in.Close();
  if (err != 0 && err != EINTR) return Fail(ErrnoError("close", err));
  return {};
}

Result<> Process::Signal(int sig) const {
  if (pidfd_send_signal(core_->pidfd.get(), sig, nullptr, 0) == 0) return {};
  if (errno == ESRCH) return {};
  return Fail(ErrnoError("signal", errno));
}

bool Process::Exited() const {
  if (core_->exit_at_ns.load() != 0) return true;
  if (core_->PidfdReadable(0)) {
    core_->MarkExited();
    return true;
  }
  return false;
}

std::optional<ExitStatus> Process::WaitFor(Duration timeout) const {
  if (!core_->PidfdReadable(PollTimeoutMs(timeout))) return std::nullopt;
  auto st = core_->Reap(false);
  if (!st || !*st) return std::nullopt;
  return **st;
}

Result<ExitStatus> Process::Wait() const {
  auto st = core_->Reap(true);
  if (!st) return Fail(st.error());
  return **st;
}

void Process::ClosePipes() const {
  core_->aborted.store(true);
  uint64_t one = 1;
  (void)!write(core_->abort_fd.get(), &one, sizeof one);
}

Result<std::optional<std::string>> LineReader::Next() {
  while (true) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_line_) return Fail("line too long");
      return line;
    }
    if (buf_.size() > max_line_) return Fail("line too long");
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[65536];
    auto got = process_.Read(stream_, chunk, sizeof chunk);
    if (!got) return Fail(got.error());
    if (*got == 0)
      eof_ = true;
    else
      buf_.append(chunk, *got);
  }
}

void LineReader::Discard() {
  buf_.clear();
  char chunk[65536];
  while (!eof_) {
    auto got = process_.Read(stream_, chunk, sizeof chunk);
    if (!got || *got == 0) eof_ = true;
  }
}

struct Child::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool ctx_done = false;
  bool finished = false;
  std::string err_text;
};

Result<std::unique_ptr<Child>> Child::Start(const Context& ctx, ChildOptions options) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto p = Process::Spawn(options.spawn);
  if (!p) return Fail(p.error());
  auto shared = std::make_shared<Shared>();
  std::unique_ptr<Child> child(new Child(*p, shared));
  child->ctx_ = ctx;

  if (options.spawn.pipe_stderr) {
    child->stderr_thread_ = std::thread([proc = *p, shared, sink = options.stderr_sink] {
      char chunk[16384];
      while (true) {
        auto got = proc.Read(Process::Stream::kStderr, chunk, sizeof chunk);
        if (!got || *got == 0) return;
        if (sink) {
          sink(std::string_view(chunk, *got));
        } else {
          std::lock_guard lock(shared->mu);
          shared->err_text.append(chunk, *got);
        }
      }
    });
  }

  if (options.on_done == ChildOptions::OnDone::kKill) {
    child->ctx_callback_ = ctx.OnDone([proc = *p] { (void)proc.Signal(SIGKILL); });
  } else {
    child->supervisor_ = std::thread([proc = *p, shared, grace = options.grace] {
      {
        std::unique_lock lock(shared->mu);
        shared->cv.wait(lock, [&] { return shared->ctx_done || shared->finished; });
        if (shared->finished) return;
      }
      (void)proc.Signal(SIGTERM);
      if (!proc.WaitFor(grace)) {
        (void)proc.Signal(SIGKILL);
        proc.ClosePipes();
      }
    });
    child->ctx_callback_ = ctx.OnDone([shared] {
      std::lock_guard lock(shared->mu);
      shared->ctx_done = true;
      shared->cv.notify_all();
    });
  }
  return child;
}

void Child::Finish() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->finished = true;
  }
  shared_->cv.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (ctx_callback_) ctx_.RemoveCallback(ctx_callback_);
  ctx_callback_ = 0;
}

Result<ExitStatus> Child::Wait() {
  if (waited_) return *waited_;
  waited_ = process_.Wait();
  Finish();
  return *waited_;
}

Child::~Child() {
  if (!waited_) {
    (void)process_.Signal(SIGKILL);
    (void)Wait();
  }
}

std::string Child::StderrText() const {
  std::lock_guard lock(shared_->mu);
  return shared_->err_text;
}

Result<RunOutput> Run(const Context& ctx, const RunOptions& options) {
  ChildOptions co;
  co.spawn = options.spawn;
  co.spawn.pipe_stdin = options.stdin_data.has_value();
  co.spawn.pipe_stdout = true;
  co.stderr_sink = options.stderr_sink;
  co.on_done = ChildOptions::OnDone::kKill;
  auto child = Child::Start(ctx, std::move(co));
  if (!child) return Fail(child.error());
  const Process& proc = (*child)->process();

  std::thread writer;
  if (options.stdin_data) {
    writer = std::thread([proc, data = *options.stdin_data] {
      (void)proc.WriteStdin(data);
      (void)proc.CloseStdin();
    });
  }
  RunOutput result;
  char chunk[65536];
  while (true) {
    auto got = proc.Read(Process::Stream::kStdout, chunk, sizeof chunk);
    if (!got || *got == 0) break;
    result.out.append(chunk, *got);
  }
  auto st = (*child)->Wait();
  if (writer.joinable()) {
    // A grandchild may hold standard input without reading it.
    proc.ClosePipes();
    writer.join();
  }
  if (!st) return Fail(st.error());
  result.status = *st;
  result.err = (*child)->StderrText();
  return result;
}

}  // namespace pellinor
