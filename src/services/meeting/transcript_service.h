// TranscriptService: turns a share's recordings into transcript files beside
// their note and keeps them. It owns the transcript store (write, list, read,
// delete, re-index), the transcription runs through pn-audio (whole files, or
// 30-minute windows for long ones, live during a share and after it), the
// staged-session files that tie a recording to its note, and the launch sweep
// of recordings left behind (launch_sweep.cpp). The file rules live in
// transcript/; the speech helper's client in audio/. It reaches the vault
// through VaultAccess and the meeting's marks through MeetingActivity.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "services/meeting/capture_sink.h"
#include "services/meeting/meeting_activity.h"
#include "services/vault/vault_core.h"
#include "transcript/transcript.h"
#include "transcript/wav.h"

namespace pellinor::services {

// The services' own atomic write: a 0600 temporary file beside path, synced,
// renamed over it; the file keeps 0600. Step errors read "creating temp file",
// "writing transcript", "syncing transcript", "closing transcript"; the
// rename's error comes unwrapped.
Result<> WriteOwnFile(const std::filesystem::path& path, std::string_view data);

// One entry of a note's transcript list.
struct TranscriptInfo {
  std::string vault_path;
  std::string source;
  std::string label;
  std::string recorded_at;
  double duration_seconds = 0;
  int64_t speakers = 0;
  int64_t turns = 0;
  bool empty = false;
};
void to_json(Json& j, const TranscriptInfo& t);

// One stranded stamp as the page lists it.
struct OrphanAudio {
  std::string stamp;
  std::string note;
  std::string recorded_at;
  double seconds = 0;
  std::vector<std::string> sources;
  int64_t deleted_in_days = 0;
};
void to_json(Json& j, const OrphanAudio& o);

// A recording found in the staging folder.
struct StagedRecording {
  Recording rec;  // only source and path
  std::string stamp;
  SystemTime at{};
};

// The vault paths written by one run and its first error.
struct RunResult {
  std::vector<std::string> written;
  std::optional<Error> error;
};

// Staging-folder rules that need no service.
// Files named "<stamp>-<system|microphone>.wav" with a readable stamp, newest first.
Result<std::vector<StagedRecording>> StagedRecordings(const std::filesystem::path& dir);
// The note named by "<stamp>.session.json"; empty when none or unreadable.
std::string ReadStagedSession(const std::filesystem::path& dir, const std::string& stamp);
// Raises the stamp's attempt count on disk before a try; claimed only when the
// count was at most 2 and the write succeeded.
std::pair<int64_t, bool> ClaimSweepAttempt(const std::filesystem::path& dir,
                                           const std::string& stamp);
// Deletes every session file whose stamp has no WAV file left.
void PruneStagedSessions(const std::filesystem::path& dir);
// Deletes a recording's kept window results (errors ignored).
void RemoveWindowResults(const std::filesystem::path& wav);
// The helper's standard error as one line, at most 400 bytes (the end kept).
std::string HelperNarrative(const Error& e);

class TranscriptService {
 public:
  struct Deps {
    std::optional<audio::Helper> audio;  // none: recordings stay staged
    std::shared_ptr<VaultAccess> vault;
    // Whether a share runs, the note it records into and the notes being
    // transcribed; this service counts its own runs there. Null: none of these.
    std::shared_ptr<MeetingActivity> activity;
    std::function<void()> on_reel;
    std::shared_ptr<const Clock> clock;  // null: the real clock
    // How often the live task looks for finished windows.
    std::chrono::nanoseconds live_tick = std::chrono::seconds(30);
    // One deadline per run (after a share, per sweep, per rescue).
    std::chrono::nanoseconds run_deadline = std::chrono::minutes(30);
  };

  explicit TranscriptService(Deps deps);
  ~TranscriptService();
  TranscriptService(const TranscriptService&) = delete;
  TranscriptService& operator=(const TranscriptService&) = delete;

  // Cancels the runs under way (their recordings stay for the next launch),
  // stops the live task and waits for every task.
  void Shutdown();

  // --- Bound (under the share's names) ---
  Result<std::vector<TranscriptInfo>> Transcripts(std::string note);
  Result<Json> ReadTranscript(std::string path);
  Result<> DeleteTranscript(std::string path);
  Result<int64_t> DeleteTranscripts(std::string note);
  std::vector<OrphanAudio> OrphanAudioList();
  Result<> RescueOrphanAudio(std::string stamp, std::string note);
  Result<> DeleteOrphanAudio(std::string stamp);

  // --- For the share, the vault and the entry point ---
  // Re-reads the note's transcript files into the search index.
  void IndexTranscripts(const std::string& note);
  // The run after a share, as a task of its own; done() un-counts the note.
  void TranscribeSession(std::vector<Recording> recordings, std::string note, SystemTime at,
                         std::function<void()> done);
  // Names the note a stamp's recordings belong to; nothing for an empty note.
  Result<> WriteStagedSession(const std::string& stamp, const std::string& note);
  // Starts the live task of a share, or adds the stamp to the running one.
  void StartLiveWindows(const std::string& dir, const std::string& stamp);
  // Ends the live task and waits for it.
  void StopLiveWindows();
  // Transcribes the staged recordings of the opened vault whose note exists,
  // expires old audio and reports the rest; returns the vault paths written.
  std::vector<std::string> SweepOrphans();
  // SweepOrphans as a task of this service (the vault-opened hook's step).
  void StartSweep();

  // One run over a note's recordings; recordedAt of each transcript is the
  // start of its own recording (its stamp), at when the name has none.
  RunResult TranscribeAll(const Context& ctx, const std::filesystem::path& root,
                          const std::string& note, std::vector<Recording> recordings,
                          SystemTime at);
  // Writes one transcript file; a name already taken gets the next number.
  Result<std::string> WriteTranscript(const std::filesystem::path& root, const std::string& note,
                                      const Recording& rec, const audio::Transcript& t,
                                      SystemTime at);
  // A long recording in windows, reusing the kept ones; at is its share's
  // start when its name holds no stamp.
  Result<audio::Transcript> TranscribeInWindows(const Context& ctx,
                                                const std::filesystem::path& wav, SystemTime at);

 private:
  struct Live;

  Result<std::filesystem::path> ResolveTranscript(std::string_view path);
  // The recording's length by its header, but never longer than its share can
  // have lasted: from its stamp (at, without one) to its last write or now,
  // whichever came first, give or take the clock's slack. Logged when cut.
  Result<transcript::Measured> Measure(const std::filesystem::path& wav, SystemTime at) const;
  Result<audio::Transcript> TranscribeMeasured(const Context& ctx, const std::filesystem::path& wav,
                                               const transcript::Measured& m);
  Result<transcript::WindowWords> TranscribeWindowAt(const Context& ctx,
                                                     const std::filesystem::path& wav,
                                                     const transcript::WindowBounds& b, int window,
                                                     const transcript::WavLayout& layout);
  void LiveLoop(std::shared_ptr<Live> live);
  void LiveFile(const std::shared_ptr<Live>& live, const std::filesystem::path& wav);
  int64_t ExpireOldAudio(const std::filesystem::path& dir);
  bool Placeable(const vault::Vault& v, const std::string& note);
  std::function<void()> MarkTranscribing(const std::string& note);
  // Marks recordings as worked on by one run: returns those no other run
  // holds (the rest are left out), which Release gives back. The run after a
  // share, the launch sweep and a rescue all take their recordings first, so
  // no two of them transcribe one file.
  std::vector<Recording> Take(std::vector<Recording> recordings);
  void Release(const std::vector<Recording>& recordings);
  void Reel();
  SystemTime Now() const { return clock_->Now(); }

  const std::optional<audio::Helper> audio_;
  const std::shared_ptr<VaultAccess> vault_;
  const std::shared_ptr<MeetingActivity> activity_;
  const std::function<void()> on_reel_;
  const std::shared_ptr<const Clock> clock_;
  const std::chrono::nanoseconds live_tick_;
  const std::chrono::nanoseconds run_deadline_;
  // Cancelled by Shutdown; every run's context descends from it.
  const Context life_ = Context::WithCancel(Context::Background());

  // mu_ guards live_, busy_ and shut_down_. It is held only to read or change
  // them, never while transcribing, touching files or calling a Deps function.
  std::mutex mu_;
  std::shared_ptr<Live> live_;
  std::set<std::string> busy_;  // recordings taken by a run, by normalised path
  bool shut_down_ = false;

  TaskGroup tasks_;  // declared last: its tasks use the fields above
};

}  // namespace pellinor::services
