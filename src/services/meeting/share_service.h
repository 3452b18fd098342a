// ShareService: records a meeting. It runs at most one pn-screen "serve"
// session at a time, handles its events one at a time in order (frames,
// thumbnails, audio meters, recordings, errors), answers the user's capture
// requests, pauses automatic capture after an hour without activity and
// reports its state to the page and the menu-bar item. The rules it applies
// live in share/; the helper session in screen/. It reaches the vault through
// VaultAccess and NoteGuards only.
//
// The later parts of a meeting hang off the hooks of Extensions (filing frames
// into the reel, transcription, live windows, staged sessions, slide text,
// summaries): without them frames and recordings stay in the vault's staging
// folders, where the launch sweep finds them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "screen/screen.h"
#include "services/vault/note_guards.h"
#include "services/vault/vault_core.h"
#include "share/share.h"

namespace pellinor::services {

// One finished recording file reported by the helper, for transcription.
struct Recording {
  std::string source;  // "system" or "microphone"
  std::string path;    // the WAV file, directly inside .pellinor/audio
  double seconds = 0;  // what the helper says it recorded
  bool is_short = false;
  bool windowed = false;  // set by transcription when it cuts the file
  std::vector<share::PauseSpan> paused;
};

// Where the slides of a new share go; the answer of ShareTargetNow.
struct ShareTarget {
  std::string note;
  std::string title;
  bool ask = false;
  bool fresh = false;
  int64_t frames = 0;
  int64_t transcripts = 0;
  int64_t idle_minutes = 0;
};
void to_json(Json& j, const ShareTarget& t);

// The latest thumbnail; png is null in JSON when there is none.
struct ShareThumb {
  std::shared_ptr<const std::string> png;
  bool stalled = false;
  int64_t seq = 0;
};
void to_json(Json& j, const ShareThumb& t);

// Delayed calls of the share (the 10 s capture timers, the 60 s inactivity
// ticks). Stop cancels what has not run and waits for what runs; After after
// Stop does nothing.
class ShareTimers {
 public:
  virtual ~ShareTimers() = default;
  virtual void After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  virtual void Stop() = 0;
  // One thread that runs each call when its time on the steady clock comes.
  static std::shared_ptr<ShareTimers> Real();
};

class ShareService {
 public:
  // Hooks of the later parts of a meeting; each may be empty.
  struct Extensions {
    // A captured frame into the recorded note's reel (path in the staging
    // folder, captured at, width, height, bytes, asked for by the user).
    std::function<void(const std::string& note, const screen::Event& frame, bool asked)> file_frame;
    // Loads a note's reel for the page.
    std::function<Result<>(const std::string& note)> load_reel;
    // How many frames a note's reel holds (the first frame is taken only into
    // an empty reel). Empty: the note's reel folder is counted.
    std::function<Result<int64_t>(const std::string& note)> reel_frame_count;
    // Transcribes the recordings of a share into the note; done() un-counts
    // the note. Empty: the recordings stay staged and no note is counted.
    std::function<void(std::vector<Recording>, std::string note, SystemTime at,
                       std::function<void()> done)>
        transcribe_session;
    // The live-window transcriber of a share (staging folder, stamp), and its
    // stop, which waits for it.
    std::function<void(const std::string& dir, const std::string& stamp)> start_live_windows;
    std::function<void()> stop_live_windows;
    // The staged-session file naming the note of a recording stamp.
    std::function<Result<>(const std::string& stamp, const std::string& note)> write_staged_session;
    // Indexes the note's postponed slide text when a share ends.
    std::function<void(const std::string& note)> flush_slide_index;
    // A summary is running: a share is refused.
    std::function<bool()> summary_busy;
  };

  struct Deps {
    std::optional<screen::Helper> helper;  // none: no share can start
    std::optional<audio::Helper> audio;    // none: sound is recorded, not transcribed
    std::shared_ptr<VaultAccess> vault;    // null: "no vault is open"
    std::shared_ptr<NoteGuards> guards;
    std::function<void(const share::ShareCapture&)> sink;
    std::function<void()> on_state;
    std::function<void()> on_reel;
    std::shared_ptr<const Clock> clock;   // null: the real clock
    std::shared_ptr<ShareTimers> timers;  // null: ShareTimers::Real()
    // Saves the audio choices as the settings transcribe and transcribeMic.
    // Empty: the settings file.
    std::function<Result<>(bool transcribe, bool mic)> save_audio_choice;
    // How long StopShare waits for the helper to end after "stop" before it
    // closes the session.
    std::chrono::nanoseconds stop_grace = std::chrono::seconds(6);
    Extensions ext;
  };

  explicit ShareService(Deps deps);
  // Shutdown.
  ~ShareService();
  ShareService(const ShareService&) = delete;
  ShareService& operator=(const ShareService&) = delete;

  // Stops a running share, cancels the timers and waits for every task of
  // the service. Later calls start nothing.
  void Shutdown();

  // --- Bound ---
  Result<> StartShare(bool transcribe, bool mic);
  // Asks the helper to stop (6 s grace, then closing); returns when it ended
  // or was closed. The pump then ends the share.
  void StopShare();
  share::ShareState State();
  ShareTarget ShareTargetNow();
  std::vector<share::AudioLevel> AudioLevels();
  Result<> SetAudioPaused(std::string source, bool paused);
  // Switches window sound and the microphone during a share (a new stamp each
  // time sound comes on) or, between shares, only saves the choice.
  Result<> SetShareAudio(bool transcribe, bool mic);
  Result<> Capture();
  Result<> PauseAutoCapture();
  Result<> ResumeAutoCapture();
  void Touch();
  Result<> RecordHere(std::string note);
  ShareThumb Thumbnail();
  std::string HelperPath();

  // --- For the entry point and other services ---
  // The audio choices read from the settings at start.
  void RestoreTranscribe(bool transcribe, bool mic);
  // The note being recorded into while a session runs, else "".
  std::string RecordingNote();
  // The notes being transcribed, sorted.
  std::vector<std::string> TranscribingNotes();
  // Counts one more transcription run for the note; the returned function
  // undoes it (once).
  std::function<void()> MarkTranscribing(const std::string& note);
  void SetDisplayReader(std::function<std::vector<share::Display>()> reader);

 private:
  struct Share;  // one session and what belongs to it alone

  Result<> Start();
  void Pump(std::shared_ptr<Share> share);
  void Handle(const std::shared_ptr<Share>& share, const screen::Event& e);
  void HandleError(const screen::Event& e);
  void HandlePicked(const std::shared_ptr<Share>& share, const screen::Event& e);
  void HandleRecorded(const std::shared_ptr<Share>& share, const screen::Event& e);
  void Landed(const std::shared_ptr<Share>& share, const screen::Event& e);
  void SetStalled(bool stalled, const std::string& detail);
  void SetMicDropped(const std::string& message);
  void CheckRecordingReachedDisk(const std::string& source, const std::string& path,
                                 double claimed);
  void NoteAudio(const screen::Event& e, bool fast);
  void FailOne(const std::string& path, const std::string& message, const std::string& code);
  void FailPending(const std::string& message, const std::string& code);
  void TimeOutCapture();
  Result<> SetAuto(screen::Session& session, bool on);
  void WatchInactivity(std::shared_ptr<Share> share);
  void PrimeReel(const std::shared_ptr<Share>& share);
  void LoadReel(const std::string& note);
  void UnmarkTranscribing(const std::string& note);
  void SeedLevelsLocked(SystemTime now);
  void MarkAudioStartedLocked(SystemTime now);
  std::string NoteTag();
  SystemTime Now() const { return clock_->Now(); }
  void Changed();
  void PublishSession();
  Result<std::string> OutDir();
  Result<std::string> AudioDir();
  std::shared_ptr<screen::Session> CurrentSession();

  const std::optional<screen::Helper> helper_;
  const std::optional<audio::Helper> audio_;
  const std::shared_ptr<VaultAccess> vault_;
  const std::shared_ptr<NoteGuards> guards_;
  const std::function<void(const share::ShareCapture&)> sink_;
  const std::function<void()> on_state_;
  const std::function<void()> on_reel_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<ShareTimers> timers_;
  const std::function<Result<>(bool, bool)> save_audio_choice_;
  const std::chrono::nanoseconds stop_grace_;
  const Extensions ext_;
  // Later parts add here: the reel store, the summary run and the model
  // service, with their own locks.

  // mu_ guards every field below. It is held only for short reads and writes,
  // never while calling the helper session, the vault, the settings, the log,
  // the sink, on_state or on_reel, or an extension hook; no other lock is taken
  // under it.
  std::mutex mu_;
  std::shared_ptr<Share> share_;  // the running session; null when none runs
  share::ShareState state_;       // only the first eight fields
  std::shared_ptr<const std::string> thumb_;
  int64_t seq_ = 0;
  int64_t asked_ = 0;
  bool paused_by_user_ = false;
  bool transcribe_ = false;
  bool transcribe_mic_ = false;  // only ever true together with transcribe_
  std::vector<Recording> recordings_;
  std::map<std::string, int> transcribing_notes_;
  std::map<std::string, SystemTime> audio_since_;
  std::string mic_dropped_;
  share::AudioPauses pauses_;
  std::vector<share::AudioShortfall> audio_short_;
  std::map<std::string, share::LevelTracker> levels_;
  std::string note_;
  SystemTime last_active_{};
  SystemTime paused_at_{};  // zero while automatic capture runs
  std::function<std::vector<share::Display>()> displays_;
  bool shut_down_ = false;

  // Pumps of sessions; joined by Shutdown. Declared last: its tasks use the
  // fields above.
  TaskGroup tasks_;
};

}  // namespace pellinor::services
