// share: the rules of a screen share that need no helper, vault or window: the
// texts that describe the capture helper's frame counters, the audio meters
// (running RMS, background level, staleness) and the pauses of one source, the
// shortfall of a recording, the share's state record with its JSON key order,
// capture-request outcomes and the idle pause, displays, and which helper-named
// files are accepted. The share service holds the state and the locks; this
// module only computes. Depends on base.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace pellinor::share {

inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kMicrophone = "microphone";

// ---- Frame accounting -------------------------------------------------------

// The counters of a "frames" or "stalled" event.
struct FrameCounts {
  int64_t seen = 0;
  int64_t usable = 0;
  int64_t kept = 0;
  std::map<std::string, int64_t> status;
  std::string last_status;
  double quiet_for = 0;
  double idle_for = 0;
  int64_t suppressed_tiles = 0;
  int64_t total_tiles = 0;
};

// "c 5, a 2, b 2": by count descending, then name ascending; "" for none.
std::string StatusCounts(const std::map<std::string, int64_t>& status);
// "frames seen=10 usable=8 kept=3 (complete 8, idle 2) last=complete quiet=2.0s",
// with " idle=…" when it differs from quiet and " suppressed=a/b[ ALL-SUPPRESSED]"
// when tiles are counted.
std::string FrameAccounting(const FrameCounts& c);
// Why no usable frame arrives, as the user reads it in the share's detail.
std::string StallDetail(const FrameCounts& c);

// ---- Audio meters -----------------------------------------------------------

// 20·log10(x); -120 for x ≤ 0.000001.
double Dbfs(double x);

// One meter reading; JSON keys in this order.
struct AudioLevel {
  std::string source;
  double level = 0;
  double seconds = 0;
  int64_t quiet_for_ms = 0;
  double above_quiet_db = 0;
  double peak_above_quiet_db = 0;
  bool live = false;
};
Json ToJson(const AudioLevel& l);

// The meter of one source, fed by the helper's "audio" (recording progress)
// and "level" (fast reading) events. Not locked: its owner's lock guards it.
class LevelTracker {
 public:
  static constexpr size_t kHistory = 300;
  static constexpr auto kLiveFor = std::chrono::milliseconds(500);
  static constexpr auto kStaleAfter = std::chrono::seconds(3);
  static constexpr auto kSilenceWarning = std::chrono::seconds(30);

  LevelTracker() = default;
  explicit LevelTracker(SystemTime started) : started_at_(started) {}

  // "audio": samples is the helper's running count, rms the running RMS over
  // all of them; level becomes the RMS of the samples new since the last event.
  void Observe(int64_t samples, double rms, double seconds, SystemTime now);
  // "level": a fast reading in full-scale units.
  void ObserveLevel(double peak, double rms, SystemTime now);
  // The background level: the 10th percentile of the fast history above
  // -120 dBFS; nullopt when there is none.
  std::optional<double> QuietDb() const;
  AudioLevel Snapshot(std::string source, SystemTime now) const;
  // True once, the first time a reading has been quiet for 30 s or more.
  bool TakeSilenceWarning(const AudioLevel& reading);

 private:
  int64_t samples_ = 0;
  double sum_sq_ = 0;
  double level_ = 0;
  double seconds_ = 0;
  std::optional<SystemTime> started_at_, sound_at_, seen_at_, fast_at_;
  bool warned_ = false;
  double fast_db_ = 0;
  double fast_peak_db_ = 0;
  std::vector<double> history_;
};

// The sources that get a meter: "system" with window sound, "microphone" with
// the microphone unless the helper dropped it.
std::vector<std::string> MeteredSources(bool transcribe, bool transcribe_mic, bool mic_dropped);
// Keeps the trackers of wanted sources (with their history), drops the others
// and starts a new tracker at now for each wanted source that has none.
void SeedLevels(std::map<std::string, LevelTracker>& levels, const std::vector<std::string>& wanted,
                SystemTime now);

struct Shortfall {
  bool is_short = false;
  double expected = 0;  // seconds the source should have been recording
};
// A recording is short when it is at least 60 s and a quarter below the time
// since its own start; without a start (or a non-positive span) it is not.
Shortfall ShortfallOf(std::optional<SystemTime> since, SystemTime now, double recorded);

// One listed shortfall; JSON keys source, seconds, expected.
struct AudioShortfall {
  std::string source;
  double seconds = 0;
  double expected = 0;
};

// ---- Audio pauses -----------------------------------------------------------

struct PauseSpan {
  SystemTime from;
  SystemTime to;
};

// Why a pause of source cannot be set, checked in this order; nullopt when it
// can: "no window is being shared", "this share is not recording the window's
// audio", "this share is not recording the microphone", "unknown audio source %q".
std::optional<std::string> PauseRefusal(bool has_session, bool transcribe, bool transcribe_mic,
                                        std::string_view source);

// The open pauses and closed spans of each source.
class AudioPauses {
 public:
  void Pause(const std::string& source, SystemTime now);
  void Resume(const std::string& source, SystemTime now);
  std::vector<std::string> Paused() const;
  // Closes every open pause at now and hands over all spans, leaving none.
  std::map<std::string, std::vector<PauseSpan>> TakeSpans(SystemTime now);
  void Clear();

 private:
  std::map<std::string, SystemTime> from_;
  std::map<std::string, std::vector<PauseSpan>> spans_;
};

// " The microphone was paused from 10:15:00 to 10:17:30, …, so nothing it heard
// then was kept." (local times of day); "" without spans.
std::string PausedNote(std::string_view source, const std::vector<PauseSpan>& spans);

// ---- Share state ------------------------------------------------------------

// What the page and the menu-bar item show of the share. The service stores the
// first eight fields and fills the rest when asked.
struct ShareState {
  bool active = false;
  bool picked = false;
  std::string picked_at;  // left out of the JSON when empty
  std::string label;
  int64_t width = 0;
  int64_t height = 0;
  bool stalled = false;
  std::string detail;
  std::string note;
  std::string note_title;
  bool paused = false;
  int64_t paused_for_ms = 0;
  bool paused_by_user = false;
  std::vector<std::string> paused_audio;  // null in the JSON when empty
  bool transcribe = false;
  bool transcribe_mic = false;
  bool transcribing = false;
  std::string transcribing_note;
  std::string audio_unavailable;
  std::vector<AudioShortfall> audio_short;  // null in the JSON when empty
  std::string mic_dropped;
};
Json ToJson(const ShareState& s);

inline constexpr std::string_view kChooseWindow = "Choose a window in the system picker";
inline constexpr std::string_view kStoppedUnexpectedly = "Sharing stopped unexpectedly";
inline constexpr std::string_view kAudioUnavailable =
    "The transcription helper is missing from this build; audio will be recorded but not "
    "transcribed.";

// The picked time: UTC, whole seconds, "2026-12-17T09:30:20.000Z".
std::string PickedAt(SystemTime t);
// "App — Title", "App", or "Shared window · 1440×900" without an app name.
std::string TargetLabel(std::string_view app, std::string_view title, int64_t width,
                        int64_t height);
// " (note a/b.md)" or " (no note bound)": appended to the share's log lines.
std::string NoteTag(std::string_view note);

// ---- Capture requests and the idle pause ------------------------------------

inline constexpr auto kCaptureTimeout = std::chrono::seconds(10);
inline constexpr auto kIdleTick = std::chrono::seconds(60);
inline constexpr auto kIdlePauseAfter = std::chrono::hours(1);

// The outcome of one capture request, handed to the capture sink.
struct ShareCapture {
  bool ok = false;
  std::string path;
  std::string vault_path;
  std::string window;
  int64_t width = 0;
  int64_t height = 0;
  std::string reason;
  std::string captured_at;
  std::string error;
  std::string err_code;
};
Json ToJson(const ShareCapture& c);

// The failure text of a request that got no frame within kCaptureTimeout.
std::string CaptureTimeoutMessage(bool stalled, std::string_view detail);
// Automatic capture pauses once an hour has passed since the last activity and
// it is not paused already.
bool IdlePauseDue(SystemTime now, SystemTime last_active, std::optional<SystemTime> paused_at);

// ---- Displays ---------------------------------------------------------------

// One connected display: bounds in points, size in pixels.
struct Display {
  std::string name;
  bool primary = false;
  int64_t x = 0, y = 0, width = 0, height = 0;
  int64_t pixel_width = 0, pixel_height = 0;
  double scale = 1;
};
Json ToJson(const Display& d);
// "\"Name\" 1440x900 pt, 2880x1800 px, scale 2.00, primary".
std::string DisplayText(const Display& d);
// "displays: 2 — [1] …; [2] …", or "displays: none reported".
std::string FormatDisplays(const std::vector<Display>& displays);

// ---- Files the helper names -------------------------------------------------

// The one file name the helper's path names in folder, the folder the program
// gave it: the path must be that folder, "/" and a name, as written. Nothing
// is cleaned, since the system would look up every other element: a ".."
// after a link planted in the folder lands anywhere. The error says why it
// was refused.
Result<std::string> NameDirectlyIn(const std::string& folder, std::string_view path);
// The helper's path as folder "/" name, accepted only when NameDirectlyIn
// gives its name and that name, looked up from the folder without following
// any link, is a regular file.
Result<std::string> FileDirectlyIn(const std::string& folder, std::string_view path);

// Standard Base64 with padding; nullopt for empty or invalid text.
std::optional<std::string> DecodeBase64(std::string_view text);

// For nlohmann's conversions (bound methods return these records).
inline void to_json(Json& j, const AudioLevel& v) { j = ToJson(v); }
inline void to_json(Json& j, const ShareState& v) { j = ToJson(v); }
inline void to_json(Json& j, const ShareCapture& v) { j = ToJson(v); }
inline void to_json(Json& j, const Display& v) { j = ToJson(v); }

}  // namespace pellinor::share
