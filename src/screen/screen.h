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
  std::string OutDir;  // required: where frames are written
  int64_t FPS = 0;
  int64_t MaxFrames = 0;
  int64_t ThumbIntervalMs = 0;  // 0 sends nothing, a negative value sends "0"
  bool Auto = false;
  bool Audio = false;       // record the shared window's sound
  bool Microphone = false;  // record the microphone
  std::string AudioOut;
  std::string MicOut;
};

// The window or display being captured.
struct Target {
  std::string App;
  std::string Title;
  int64_t Width = 0;
  int64_t Height = 0;
  double PointX = 0;
  double PointY = 0;
  double PointWidth = 0;
  double PointHeight = 0;
  double PixelScale = 0;
};

// One line of the helper's standard output.
struct Event {
  int64_t Contract = 0;
  std::string Type;
  std::optional<screen::Target> Target;
  int64_t Seq = 0;
  std::string Path;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bytes = 0;
  std::string CapturedAt;
  std::string Reason;
  int64_t Tiles = 0;
  std::string Image;
  bool Stalled = false;
  bool Granted = false;
  bool CapturesAudio = false;
  bool CapturesMicrophone = false;
  std::string Source;
  int64_t Samples = 0;
  double Peak = 0;
  double RMS = 0;
  double Seconds = 0;
  bool Paused = false;
  std::string MicAuth;
  bool AskedFor = false;
  int64_t Seen = 0;
  int64_t Usable = 0;
  int64_t Kept = 0;
  int64_t SuppressedTiles = 0;
  int64_t TotalTiles = 0;
  std::map<std::string, int64_t> Status;
  std::string LastStatus;
  double QuietFor = 0;
  double IdleFor = 0;
  std::string Code;
  std::string Message;
  std::string OsDomain;
  int64_t OsCode = 0;
};
Result<Event> DecodeEvent(std::string_view line);

// Data of "convert" and "permission".
struct Converted {
  std::string Path;
  std::string Format;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bytes = 0;
};
struct Permission {
  bool Granted = false;
  bool Requested = false;
};

// The package logger, none by default; the entry point installs the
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

// The session's event queue: 32 events; a slow reader holds back the helper.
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
  std::string Path;
  SessionTimings Timings;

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
