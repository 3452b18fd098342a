// The "serve" session: its reader, standard-error logger, close escalation and
// crash-report look-up.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "screen/screen.h"

namespace pellinor::screen {

namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kLongestEventLine = 8 * 1024 * 1024;
constexpr size_t kLongestStderrLine = 64 * 1024;
constexpr size_t kQueueSize = 32;

std::mutex log_mu;
std::shared_ptr<LogFunc> module_log;

template <class... Args>
void Log(std::string_view format, const Args&... args) {
  std::shared_ptr<LogFunc> log;
  {
    std::lock_guard lock(log_mu);
    log = module_log;
  }
  if (!log || !*log) return;
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  (*log)(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

pellinor::Error Record(std::string code, std::string message) {
  return helper::MakeError("pn-screen", helper::ErrorText::kNamed,
                           {std::move(code), std::move(message), ""});
}

std::string HomeShort(const std::string& path) {
  const char* home = getenv("HOME");
  if (home && *home && path.rfind(home, 0) == 0) return "~" + path.substr(strlen(home));
  return path;
}

}  // namespace

void SetLog(LogFunc log) {
  std::lock_guard lock(log_mu);
  module_log = log ? std::make_shared<LogFunc>(std::move(log)) : nullptr;
}

std::optional<Event> EventQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return e;
}

void EventQueue::Push(Event e) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return items_.size() < capacity_ || abandoned_; });
  if (abandoned_) return;
  items_.push_back(std::move(e));
  cv_.notify_all();
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void EventQueue::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

struct Session::State {
  State(Process p, SessionTimings t) : proc(std::move(p)), timings(std::move(t)) {}

  Process proc;
  SessionTimings timings;
  EventQueue queue{kQueueSize};
  Steady::time_point started_at = Steady::now();

  mutable std::mutex mu;  // stdin writes, closed, send_err, wait_err, threads
  bool closed = false;
  std::optional<pellinor::Error> send_err;
  std::optional<pellinor::Error> wait_err;
  std::thread reader, stderr_logger, escalation, crash_lookup;

  std::atomic<const char*> sent_signal{nullptr};

  std::mutex finish_mu;
  std::condition_variable finish_cv;
  bool finished = false;
  bool stopping = false;  // the session is going away: end the look-up early

  Context ctx = Context::Background();
  uint64_t ctx_callback = 0;

  Result<> Send(const std::string& line) {
    std::lock_guard lock(mu);
    if (closed) return Fail(Record("internal_error", "session is closed"));
    if (send_err) return Fail(*send_err);
    if (auto w = proc.WriteStdin(line + "\n"); !w) {
      send_err = ErrorfW(w.error(), "pn-screen serve: writing command: %w", w.error());
      return Fail(*send_err);
    }
    return {};
  }

  Result<> Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      closed = true;
      // Started together with the mark: whoever sees `closed` (the destructor
      // among them) also finds a thread to join.
      escalation = std::thread([this] { Escalate(); });
    }
    return proc.CloseStdin();
  }

  void Escalate() {
    if (proc.WaitFor(timings.exit_after_stdin)) return;
    sent_signal.store("SIGTERM from Close");
    (void)proc.Signal(SIGTERM);
    if (proc.WaitFor(timings.kill_after_term)) return;
    Log("pn-screen: ignored SIGTERM after %s; killing", timings.kill_after_term);
    sent_signal.store("SIGKILL from Close");
    (void)proc.Signal(SIGKILL);
  }

  void LogStderr() {
    LineReader lines(proc, Process::Stream::kStderr, kLongestStderrLine);
    while (true) {
      auto line = lines.Next();
      if (!line || !*line) break;
      std::string text(TrimSpace(**line));
      if (!text.empty()) Log("pn-screen: %s", text);
    }
    // Never let the helper block on a full standard error.
    lines.Discard();
  }

  void Read() {
    LineReader lines(proc, Process::Stream::kStdout, kLongestEventLine);
    std::optional<pellinor::Error> read_err;
    while (true) {
      auto line = lines.Next();
      if (!line) {
        read_err = line.error();
        lines.Discard();
        break;
      }
      if (!*line) break;
      if ((*line)->empty()) continue;
      auto decoded = DecodeEvent(**line);
      Event e;
      if (!decoded) {
        e.contract = helper::kContract;
        e.type = "error";
        e.code = "internal_error";
        e.message = Format("unparseable line on stdout: %.120q", **line);
      } else if (decoded->contract != helper::kContract) {
        e.contract = decoded->contract;
        e.type = "error";
        e.code = "internal_error";
        e.message = Format("helper speaks contract %d, this build expects %d", decoded->contract,
                           helper::kContract);
      } else {
        e = std::move(*decoded);
      }
      queue.Push(std::move(e));
    }

    auto waited = proc.Wait();
    std::optional<ExitState> exit;
    if (waited) exit = ExitState{waited->signaled, waited->code, waited->signal};
    const char* sent = sent_signal.load();
    std::string description = DescribeExit(exit, sent ? sent : "");
    {
      std::lock_guard lock(mu);
      if (read_err)
        wait_err = ErrorfW(*read_err, "reading pn-screen serve: %w", *read_err);
      else if (waited && !waited->Success())
        wait_err = Record("internal_error", "pn-screen serve " + description);
      else if (!waited)
        wait_err = waited.error();
    }
    auto ran = std::chrono::round<std::chrono::milliseconds>(Steady::now() - started_at);
    Log("pn-screen: serve %s after %s", description, ran);
    if (read_err) Log("pn-screen: serve stdout ended with %v", *read_err);
    if (exit && exit->signaled && !sent) {
      auto seen = std::filesystem::file_time_type::clock::now();
      std::lock_guard lock(mu);
      crash_lookup = std::thread([this, seen] { LookForCrashReport(seen); });
    }
    {
      std::lock_guard lock(finish_mu);
      finished = true;
    }
    finish_cv.notify_all();
    queue.Close();
  }

  // Waits for the stopping flag or the timeout; true when stopping.
  bool Sleep(std::chrono::nanoseconds d) {
    std::unique_lock lock(finish_mu);
    return finish_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void LookForCrashReport(std::filesystem::file_time_type seen) {
    namespace fs = std::filesystem;
    const std::string& dir = timings.crash_report_dir;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      Log("pn-screen: no crash reports are kept on this system (%s); could not check why it died",
          dir);
      return;
    }
    const std::string prefix = "core.pn-screen.";
    auto deadline = Steady::now() + timings.crash_report_wait;
    while (true) {
      std::string best;
      fs::file_time_type best_time;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        std::error_code tec;
        auto t = entry.last_write_time(tec);
        if (tec || t < seen - std::chrono::seconds(2)) continue;
        if (best.empty() || t > best_time) {
          best = name;
          best_time = t;
        }
      }
      if (!best.empty()) {
        Log("pn-screen: crash report %s (in %s)", best, HomeShort(dir));
        return;
      }
      if (Steady::now() >= deadline) break;
      if (Sleep(timings.crash_report_poll)) return;
    }
    Log("pn-screen: no crash report for %s within %s \u2014 it was killed by something other than "
        "a fault",
        "pn-screen", timings.crash_report_wait);
  }
};

Session::~Session() {
  State& s = *state_;
  if (s.ctx_callback) s.ctx.RemoveCallback(s.ctx_callback);
  (void)s.Close();
  s.queue.Abandon();
  if (s.reader.joinable()) s.reader.join();
  {
    std::lock_guard lock(s.finish_mu);
    s.stopping = true;
  }
  s.finish_cv.notify_all();
  if (s.stderr_logger.joinable()) s.stderr_logger.join();
  std::lock_guard lock(s.mu);
  if (s.escalation.joinable()) s.escalation.join();
  if (s.crash_lookup.joinable()) s.crash_lookup.join();
}

EventQueue& Session::Events() { return state_->queue; }

std::optional<pellinor::Error> Session::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->wait_err;
}

Result<> Session::Pick() { return state_->Send(R"({"cmd":"pick"})"); }
Result<> Session::Shoot() { return state_->Send(R"({"cmd":"shoot"})"); }
Result<> Session::ShootAsked() { return state_->Send(R"({"cmd":"shoot","asked":true})"); }
Result<> Session::Stop() { return state_->Send(R"({"cmd":"stop"})"); }

Result<> Session::ShootTo(const std::string& path) {
  if (path.empty())
    return Fail(Record("invalid_arguments", "ShootTo needs a path; use Shoot for the default"));
  return state_->Send(DumpJson(Json{{"cmd", "shoot"}, {"out", path}}));
}

Result<> Session::SetAuto(bool on) {
  return state_->Send(DumpJson(Json{{"cmd", "auto"}, {"on", on}}));
}

Result<> Session::SetAudio(bool system, bool mic, const std::string& system_out,
                           const std::string& mic_out) {
  return state_->Send(DumpJson(Json{{"cmd", "audio"},
                                    {"mic", mic},
                                    {"micOut", mic_out},
                                    {"system", system},
                                    {"systemOut", system_out}}));
}

Result<> Session::SetAudioPaused(const std::string& source, bool paused) {
  return state_->Send(
      DumpJson(Json{{"cmd", "audio-pause"}, {"paused", paused}, {"source", source}}));
}

void Session::Shutdown(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
  }
  (void)Stop();
  if (!state_->proc.WaitFor(d))
    Log("pn-screen: did not exit within %s of `stop`; closing stdin", d);
  (void)Close();
}

Result<> Session::Close() {
  auto closed = state_->Close();
  if (!closed)
    return Fail(ErrorfW(closed.error(), "pn-screen serve: closing stdin: %w", closed.error()));
  return {};
}

Result<std::unique_ptr<Session>> Helper::Serve(const Context& ctx, const ServeOptions& o) const {
  if (o.out_dir.empty())
    return Fail(Record("invalid_arguments", "ServeOptions.OutDir is required"));
  SpawnOptions spawn;
  spawn.args = {path, "serve", "--out-dir", o.out_dir};
  auto add = [&](std::initializer_list<std::string> words) {
    spawn.args.insert(spawn.args.end(), words);
  };
  if (o.fps > 0) add({"--fps", std::to_string(o.fps)});
  if (o.max_frames > 0) add({"--max-frames", std::to_string(o.max_frames)});
  if (o.thumb_interval_ms > 0) add({"--thumb-interval-ms", std::to_string(o.thumb_interval_ms)});
  if (o.thumb_interval_ms < 0) add({"--thumb-interval-ms", "0"});
  if (o.auto_capture) add({"--auto"});
  if (o.audio) add({"--audio"});
  if (o.microphone) add({"--mic"});
  if (!o.audio_out.empty()) add({"--audio-out", o.audio_out});
  if (!o.mic_out.empty()) add({"--mic-out", o.mic_out});
  spawn.pipe_stdin = true;
  auto proc = Process::Spawn(spawn);
  if (!proc) return Fail(ErrorfW(proc.error(), "pn-screen serve: start: %w", proc.error()));

  auto state = std::make_shared<Session::State>(*proc, timings);
  std::unique_ptr<Session> session(new Session(state));
  Session::State* s = state.get();
  s->stderr_logger = std::thread([s] { s->LogStderr(); });
  {
    std::lock_guard lock(s->mu);
    s->reader = std::thread([s] { s->Read(); });
  }
  s->ctx = ctx;
  std::weak_ptr<Session::State> weak = state;
  s->ctx_callback = ctx.OnDone([weak] {
    if (auto st = weak.lock()) (void)st->Close();
  });
  return session;
}

}  // namespace pellinor::screen
