// ShareService: records a meeting. It runs at most one pn-screen "serve"
// session at a time, handles its events one at a time in order (frames,
// thumbnails, audio meters, recordings, errors), answers the user's capture
// requests, pauses automatic capture after an hour without activity and
// reports its state to the page and the menu-bar item. The rules it applies
// live in share/; the helper session in screen/. It reaches the vault through
// VaultAccess and NoteGuards only, and records what the meeting is doing in
// MeetingActivity.
//
// The later parts of a meeting take what it hands on through CaptureSink
// (frames for the reel, sound and recordings for transcription): without one
// frames and recordings stay in the vault's staging folders, where the launch
// sweep finds them.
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
#include "base/thread_annotations.h"
#include "screen/screen.h"
#include "services/meeting/capture_sink.h"
#include "services/meeting/meeting_activity.h"
#include "services/meeting/summary_gate.h"
#include "services/vault/note_guards.h"
#include "services/vault/vault_core.h"
#include "share/share.h"

namespace pellinor::services {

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
  struct Deps {
    std::optional<screen::Helper> helper;  // none: no share can start
    std::optional<audio::Helper> audio;    // none: sound is recorded, not transcribed
    std::shared_ptr<VaultAccess> vault;    // null: NoVaultOpen()
    std::shared_ptr<NoteGuards> guards;
    std::shared_ptr<MeetingActivity> activity;  // null: one of its own
    std::shared_ptr<CaptureSink> capture;       // null: everything stays staged
    std::shared_ptr<SummaryGate> summary;       // null: no summary ever runs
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
  void SetDisplayReader(std::function<std::vector<share::Display>()> reader);

 private:
  struct Share;  // one session and what belongs to it alone

  Result<> Start();
  void Pump(std::shared_ptr<Share> share);
  void EndShare(const std::shared_ptr<Share>& share);
  // One handler per helper event type; Handle looks them up by name.
  using Handler = void (ShareService::*)(const std::shared_ptr<Share>&, const screen::Event&);
  static const std::map<std::string, Handler, std::less<>>& Handlers();
  void Handle(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnMic(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnLevel(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnThumb(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnAudio(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnError(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnFrames(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnPicked(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnSkipped(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnStalled(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnStopped(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnCapture(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnResumed(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnRecorded(const std::shared_ptr<Share>& share, const screen::Event& e);
  void OnCancelled(const std::shared_ptr<Share>& share, const screen::Event& e);
  void Landed(const screen::Event& e);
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
  void SoundOn(const std::string& dir, const std::string& stamp, const std::string& note);
  void SeedLevelsLocked(SystemTime now) REQUIRES(mu_);
  void MarkAudioStartedLocked(SystemTime now) REQUIRES(mu_);
  std::string NoteTag();
  SystemTime Now() const { return clock_->Now(); }
  void Changed();
  Result<std::string> OutDir();
  Result<std::string> AudioDir();
  std::shared_ptr<screen::Session> CurrentSession();

  const std::optional<screen::Helper> helper_;
  const std::optional<audio::Helper> audio_;
  const std::shared_ptr<VaultAccess> vault_;
  const std::shared_ptr<NoteGuards> guards_;
  const std::shared_ptr<MeetingActivity> activity_;
  const std::shared_ptr<CaptureSink> capture_;
  const std::shared_ptr<SummaryGate> summary_;
  const std::function<void(const share::ShareCapture&)> sink_;
  const std::function<void()> on_state_;
  const std::function<void()> on_reel_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<ShareTimers> timers_;
  const std::function<Result<>(bool, bool)> save_audio_choice_;
  const std::chrono::nanoseconds stop_grace_;

  // mu_ guards every field below, and the fields of the running Share that
  // say so. It is held only for short reads and writes, never while calling
  // the helper session, the vault, the settings, the log, the sinks, on_state
  // or on_reel. Lock order: mu_, then the activity's own lock, which is a
  // leaf, for reads only; the activity is changed with mu_ released, since it
  // announces the change. The timers' lock is never taken under mu_ either:
  // After only queues, and the calls it runs take mu_ themselves.
  std::mutex mu_;
  std::shared_ptr<Share> share_ GUARDED_BY(mu_);  // the running session; null when none runs
  share::ShareState state_ GUARDED_BY(mu_);       // only the first eight fields
  std::shared_ptr<const std::string> thumb_ GUARDED_BY(mu_);
  int64_t seq_ GUARDED_BY(mu_) = 0;
  int64_t asked_ GUARDED_BY(mu_) = 0;
  bool paused_by_user_ GUARDED_BY(mu_) = false;
  bool transcribe_ GUARDED_BY(mu_) = false;
  bool transcribe_mic_ GUARDED_BY(mu_) = false;  // only ever true together with transcribe_
  std::vector<Recording> recordings_ GUARDED_BY(mu_);
  std::map<std::string, SystemTime> audio_since_ GUARDED_BY(mu_);
  std::string mic_dropped_ GUARDED_BY(mu_);
  share::AudioPauses pauses_ GUARDED_BY(mu_);
  std::vector<share::AudioShortfall> audio_short_ GUARDED_BY(mu_);
  std::map<std::string, share::LevelTracker> levels_ GUARDED_BY(mu_);
  SystemTime last_active_ GUARDED_BY(mu_){};
  SystemTime paused_at_ GUARDED_BY(mu_){};  // zero while automatic capture runs
  std::function<std::vector<share::Display>()> displays_ GUARDED_BY(mu_);
  bool shut_down_ GUARDED_BY(mu_) = false;

  // Pumps of sessions; joined by Shutdown. Declared last: its tasks use the
  // fields above.
  TaskGroup tasks_;
};

}  // namespace pellinor::services
