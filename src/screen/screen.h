// screen: the client of pn-screen, the screen, window and audio capture helper
// outside this system: the long-lived "serve" session of a share (commands as
// JSON lines on its standard input, events as JSON lines on its standard
// output), and the one-shot "convert" and "permission" runs. Depends on base
// and helper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "helper/helper.h"

namespace pellinor::screen {

// The record inside an error of this client (a failure reported by pn-screen
// or made here); nullopt for other errors. Such an error reads
// "pn-screen: code: message" with " (stderr: ...)" when a failed run wrote any.
std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e);

struct ServeOptions {
  std::string out_dir;  // required: where frames are written
  int64_t fps = 0;
  int64_t max_frames = 0;
  int64_t thumb_interval_ms = 0;  // 0 sends nothing, a negative value sends "0"
  bool auto_capture = false;
  bool audio = false;       // record the shared window's sound
  bool microphone = false;  // record the microphone
  std::string audio_out;
  std::string mic_out;
};

// The window or display being captured.
struct Target {
  std::string app;
  std::string title;
  int64_t width = 0;
  int64_t height = 0;
  double point_x = 0;
  double point_y = 0;
  double point_width = 0;
  double point_height = 0;
  double pixel_scale = 0;
};

// One line of the helper's standard output.
struct Event {
  int64_t contract = 0;
  std::string type;
  std::optional<Target> target;
  int64_t seq = 0;
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes = 0;
  std::string captured_at;
  std::string reason;
  int64_t tiles = 0;
  std::string image;
  bool stalled = false;
  bool granted = false;
  bool captures_audio = false;
  bool captures_microphone = false;
  std::string source;
  int64_t samples = 0;
  double peak = 0;
  double rms = 0;
  double seconds = 0;
  bool paused = false;
  std::string mic_auth;
  bool asked_for = false;
  int64_t seen = 0;
  int64_t usable = 0;
  int64_t kept = 0;
  int64_t suppressed_tiles = 0;
  int64_t total_tiles = 0;
  std::map<std::string, int64_t> status;
  std::string last_status;
  double quiet_for = 0;
  double idle_for = 0;
  std::string code;
  std::string message;
  std::string os_domain;
  int64_t os_code = 0;
};
Result<Event> DecodeEvent(std::string_view line);

// Data of "convert" and "permission".
struct Converted {
  std::string path;
  std::string format;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes = 0;
};
struct Permission {
  bool granted = false;
  bool requested = false;
};

// The module's logger, none by default; the entry point installs the
// diagnostic log (SetLog(DiagLogArgs)).
using LogFunc = std::function<void(std::string_view format, std::span<const FmtArg> args)>;
void SetLog(LogFunc log);

// How a session's end reads: "exited cleanly", "exited with status 3",
// "stopped by our SIGTERM from Close", "killed by signal 11 (segmentation
// fault) — NOT by us", "ended, exit status unknown".
struct ExitState {
  bool signaled = false;
  int code = 0;
  int signal = 0;
};
std::string DescribeExit(const std::optional<ExitState>& exit, const std::string& sent_signal);

// The waits of a session, replaceable in tests.
struct SessionTimings {
  // After Close has closed standard input: SIGTERM after this long, SIGKILL
  // kill_after_term later.
  std::chrono::nanoseconds exit_after_stdin = std::chrono::seconds(5);
  std::chrono::nanoseconds kill_after_term = std::chrono::seconds(4);
  // After an unexplained signal death: how long and how often to look for the
  // system's crash report (systemd-coredump's files "core.pn-screen.*").
  std::chrono::nanoseconds crash_report_wait = std::chrono::seconds(8);
  std::chrono::nanoseconds crash_report_poll = std::chrono::milliseconds(500);
  std::string crash_report_dir = "/var/lib/systemd/coredump";
};

// The session's bounded event queue: a slow reader holds back the helper.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for the next event; nullopt once the queue is closed and empty.
  std::optional<Event> Receive();

  // The reader's side.
  void Push(Event e);
  void Close();
  // Nobody will read any more: pushes stop waiting.
  void Abandon();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// One running "serve" helper. Destroying the session closes it and waits for
// the helper and the session's threads to end.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  EventQueue& Events();
  // The session's final error: none while the helper runs and after a clean exit.
  std::optional<pellinor::Error> Err() const;

  Result<> Pick();
  Result<> Shoot();
  Result<> ShootAsked();
  Result<> ShootTo(const std::string& path);
  Result<> Stop();
  Result<> SetAuto(bool on);
  Result<> SetAudio(bool system, bool mic, const std::string& system_out,
                    const std::string& mic_out);
  Result<> SetAudioPaused(const std::string& source, bool paused);

  // Sends stop, waits up to d for the helper to exit, then closes.
  void Shutdown(std::chrono::nanoseconds d);
  // Closes standard input and escalates in the background (SIGTERM, then
  // SIGKILL); the error of closing standard input, none when already closed.
  Result<> Close();

  struct State;

 private:
  friend struct Helper;
  explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Helper {
  std::string path;
  SessionTimings timings;

  // Starts "serve". The helper is not bound to ctx; when ctx ends the session
  // is closed.
  Result<std::unique_ptr<Session>> Serve(const Context& ctx, const ServeOptions& options) const;
  // "convert" "--in" A "--out" B; killed at once when ctx ends.
  Result<Converted> Convert(const Context& ctx, const std::string& in,
                            const std::string& out) const;
  // "permission", with "--request" to ask rather than only report.
  Result<screen::Permission> Permission(const Context& ctx, bool request) const;
};

// PELLINOR_PN_SCREEN, then beside the executable; failures are plain errors.
Result<Helper> Locate();

}  // namespace pellinor::screen
