/*
 * Runs one window share at a time through a helper process session. Start opens a session,
 * publishes it as share_, and gives its event stream to a pump task; the pump passes each event to
 * a handler by type and, when the stream ends, EndShare clears the state and hands the recordings
 * on. Public calls, timer callbacks and the pump meet on the state guarded by mu_: they copy what
 * they need under it and call the sink and on_state_ after releasing it. Capture requests are only
 * counted, in asked_, which frames, errors, timeouts and the end of the share bring down again.
 */
#include "services/meeting/share_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <queue>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "config/config.h"
#include "reel/reel.h"
#include "vault/paths.h"

namespace pellinor::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One session and what belongs to it alone; fields set before the session's
// tasks start are read without a lock.
struct ShareService::Share {
  // Callers copy this pointer under mu_ and use it after unlocking, so a session stays alive
  // through a call even if share_ is cleared meanwhile.
  std::shared_ptr<screen::Session> session;
  std::string out_dir;  // the frames the helper names must be directly in here
  // Likewise its recordings; "" while it records no sound. Set at start or
  // when sound comes on; guarded by the service's mu_.
  std::string audio_dir;
  // EndShare falls back on this note when share_ no longer points at this share, since the
  // activity's note may then belong to another one.
  std::string start_note;
  // When each recording file of the share started (its stamp), by path: a
  // shortfall is measured against the start of that recording. Guarded by the
  // service's mu_.
  std::map<std::string, SystemTime> recording_started;
  // StopShare asked this session to end (guarded by the service's mu_): an
  // end by our own signals then is no failure.
  bool stopping = false;
};

void to_json(Json& j, const ShareTarget& t) {
  j = Json{{"note", t.note},
           {"title", t.title},
           {"ask", t.ask},
           {"fresh", t.fresh},
           {"frames", t.frames},
           {"transcripts", t.transcripts},
           {"idleMinutes", t.idle_minutes}};
}

// The png field is null while there is no thumbnail; an empty picture would give an empty string
// instead.
void to_json(Json& j, const ShareThumb& t) {
  static constexpr char kAbc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Json png = nullptr;
  if (t.png) {
    const std::string& in = *t.png;
    std::string out;
    size_t i = 0;
    // Whole groups of three bytes become four characters: "Man" gives "TWFu". The test i + 2 <
    // size keeps all three reads inside the string and leaves one or two bytes for the tail below.
    for (; i + 2 < in.size(); i += 3) {
      // The cast through uint8_t keeps bytes of 0x80 and above from being sign-extended and
      // setting the higher bits of the group.
      uint32_t v =
          uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kAbc[(v >> s) & 63];
    }
    // The tail is padded to four characters. One byte left, "M" (0x4D), gives indices 19 and 16
    // and so "TQ=="; two left, "Ma", give "TWE=".
    if (i < in.size()) {
      uint32_t v = uint32_t(uint8_t(in[i])) << 16;
      if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
      out += kAbc[(v >> 18) & 63];
      out += kAbc[(v >> 12) & 63];
      out += i + 1 < in.size() ? kAbc[(v >> 6) & 63] : '=';
      out += '=';
    }
    png = out;
  }
  j = Json{{"png", png}, {"stalled", t.stalled}, {"seq", t.seq}};
}

namespace {

// One thread runs the callbacks one after another in order of due time, so a slow callback delays
// those behind it. Stop drops what is still queued and waits for a callback in progress, unless
// that callback is itself the caller.
class RealTimers final : public ShareTimers {
 public:
  RealTimers() : thread_([this] { Run(); }) {}
  ~RealTimers() override { Stop(); }

  void After(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    // After Stop a new call is dropped silently, so a callback that re-arms itself during shutdown
    // cannot keep the queue going.
    if (stopped_) return;
    queue_.push({std::chrono::steady_clock::now() + delay, next_++, std::move(fn)});
    cv_.notify_all();
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      queue_ = {};
      cv_.notify_all();
    }
    // A callback may call Stop itself; joining its own thread would then never finish, so the join
    // is skipped there.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point at;
    uint64_t order;
    std::function<void()> fn;
    // With std::greater the priority queue puts the earliest item on top. Equal times fall back on
    // order, so two calls due at the same instant run in the order they were added.
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // The time is copied because the wait releases mu_, and an After during it can change the
      // top of the queue.
      auto at = queue_.top().at;
      // A wake before the due time means a new item, a Stop or a spurious wake; the loop starts
      // over so that an item due sooner is waited for first.
      if (cv_.wait_until(lock, at) != std::cv_status::timeout &&
          std::chrono::steady_clock::now() < at)
        continue;
      // The state is read again after the wait, since Stop may have emptied the queue while mu_
      // was released.
      if (stopped_ || queue_.empty() || queue_.top().at > std::chrono::steady_clock::now())
        continue;
      // The item is taken off before unlocking, and the call runs unlocked, because
      // WatchInactivity calls After from inside its own callback and would otherwise block on mu_.
      auto fn = queue_.top().fn;
      queue_.pop();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  // mu_ guards the fields below; calls run with it released.
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  uint64_t next_ = 0;
  bool stopped_ = false;
  std::thread thread_;  // last: it runs over the fields above
};

bool IsFrameImage(const fs::path& p) { return reel::IsReelPicture(p.extension().native()); }

// Entries of a folder that are not folders and end exactly in ext; 0 when the
// folder cannot be read.
int64_t CountWithExtension(const fs::path& dir, std::string_view ext) {
  std::error_code ec;
  int64_t n = 0;
  // The error_code forms keep a missing or unreadable folder from throwing. An error part of the
  // way through ends the loop and returns the count so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    if (it->path().extension() == ext) n++;
  }
  return n;
}

}  // namespace

std::shared_ptr<ShareTimers> ShareTimers::Real() { return std::make_shared<RealTimers>(); }

// Activity, clock, timers and the saving of the audio choice get defaults when not supplied.
// Helper, vault, guards, capture, summary, sink and on_state may stay empty, so code using them
// has to test them first.
ShareService::ShareService(Deps deps)
    : helper_(std::move(deps.helper)),
      audio_(std::move(deps.audio)),
      vault_(std::move(deps.vault)),
      guards_(std::move(deps.guards)),
      activity_(deps.activity ? std::move(deps.activity) : std::make_shared<MeetingActivity>()),
      capture_(std::move(deps.capture)),
      summary_(std::move(deps.summary)),
      sink_(std::move(deps.sink)),
      on_state_(std::move(deps.on_state)),
      on_reel_(std::move(deps.on_reel)),
      clock_(deps.clock ? std::move(deps.clock) : Clock::Real()),
      timers_(deps.timers ? std::move(deps.timers) : ShareTimers::Real()),
      save_audio_choice_(deps.save_audio_choice ? std::move(deps.save_audio_choice)
                                                : [](bool transcribe, bool mic) -> Result<> {
        auto saved = config::Update([&](config::Settings& s) {
          s.transcribe = transcribe;
          s.transcribe_mic = mic;
        });
        if (!saved) return Fail(saved.error());
        return {};
      }),
      stop_grace_(deps.stop_grace) {}

ShareService::~ShareService() { Shutdown(); }

// The order matters: shut_down_ makes a Start in progress refuse to publish its share, StopShare
// ends the running one, and the timers stop while the object their callbacks point to still
// exists. A repeated call, such as the destructor's after an explicit one, does nothing.
void ShareService::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  StopShare();
  timers_->Stop();
  // Closing also refuses the pump of a share that passed its check before
  // shut_down_ was set, which would otherwise run on after this returns.
  tasks_.Close();
}

// ---- Small helpers ----------------------------------------------------------

void ShareService::Changed() {
  // Call this with mu_ released: a listener that asks for State() straight away needs that lock.
  if (on_state_) on_state_();
}

std::string ShareService::NoteTag() { return share::NoteTag(activity_->RecordingNote()); }

std::shared_ptr<screen::Session> ShareService::CurrentSession() {
  std::lock_guard lock(mu_);
  return share_ ? share_->session : nullptr;
}

Result<std::string> ShareService::OutDir() {
  if (!vault_) return NoVaultOpen();
  auto dir = vault_->ReelStagingDir();
  if (!dir) return Fail(dir.error());
  return dir->string();
}

// Creates the folder when needed, so the helper gets a path it can write to; a failure here keeps
// Start from opening a session with sound.
Result<std::string> ShareService::AudioDir() {
  if (!vault_) return NoVaultOpen();
  auto root = vault_->Root();
  if (!root) return Fail(root.error());
  fs::path dir = *root / vault::kStateDir / "audio";
  if (auto made = MakeDirs(dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating the audio staging directory: %w", made.error()));
  return dir.string();
}

// A reel that does not load is only logged, and the share goes on.
void ShareService::LoadReel(const std::string& note) {
  if (!capture_) return;
  if (auto loaded = capture_->ShowReel(note); !loaded)
    DiagLog("reel: could not load %s: %v", note, loaded.error());
}

void ShareService::SoundOn(const std::string& dir, const std::string& stamp,
                           const std::string& note) {
  if (capture_) capture_->SoundOn({.dir = dir, .stamp = stamp, .note = note});
}

// The caller holds mu_. A non-empty mic_dropped_ is the flag that the microphone was lost, so set
// or clear it before calling this.
void ShareService::SeedLevelsLocked(SystemTime now) {
  share::SeedLevels(
      levels_, share::MeteredSources(transcribe_, transcribe_mic_, !mic_dropped_.empty()), now);
}

// The caller holds mu_. try_emplace keeps the first time: with sound on at 10:00 and switched on
// again at 10:20, the entry stays 10:00. OnRecorded uses it only for a file whose own start is not
// known.
void ShareService::MarkAudioStartedLocked(SystemTime now) {
  if (transcribe_) audio_since_.try_emplace(std::string(share::kSystem), now);
  if (transcribe_mic_ && mic_dropped_.empty())
    audio_since_.try_emplace(std::string(share::kMicrophone), now);
}

std::string ShareService::HelperPath() { return helper_ ? helper_->path : ""; }

// Sets the choice in memory only; unlike StartShare it does not call save_audio_choice_.
void ShareService::RestoreTranscribe(bool transcribe, bool mic) {
  std::lock_guard lock(mu_);
  transcribe_ = transcribe;
  transcribe_mic_ = transcribe && mic;
}

void ShareService::SetDisplayReader(std::function<std::vector<share::Display>()> reader) {
  std::lock_guard lock(mu_);
  displays_ = std::move(reader);
}

// ---- Starting and stopping --------------------------------------------------

Result<> ShareService::StartShare(bool transcribe, bool mic) {
  {
    std::lock_guard lock(mu_);
    transcribe_ = transcribe;
    // The microphone counts only together with transcription, so a request for (false, true) is
    // kept as (false, false).
    transcribe_mic_ = transcribe && mic;
  }
  // The choice is stored before the checks below, so it holds even when the share is then refused.
  if (auto saved = save_audio_choice_(transcribe, transcribe && mic); !saved) return saved;
  if (summary_ && summary_->Busy())
    return Fail("a summary is running — it needs the whole machine. Cancel it first.");
  // With a share already running this opens the picker again on the same session rather than
  // starting a second one.
  if (auto session = CurrentSession()) return session->Pick();
  return Start();
}

// Opens the session first and takes mu_ only afterwards to publish it, so two calls can get that
// far together; the check under the lock lets one through and closes the other's session.
Result<> ShareService::Start() {
  if (!helper_) return Fail("the screen helper is unavailable");
  auto out_dir = OutDir();
  if (!out_dir) return Fail(out_dir.error());
  bool sound, mic;
  {
    std::lock_guard lock(mu_);
    sound = transcribe_;
    mic = transcribe_ && transcribe_mic_;
  }
  auto share = std::make_shared<Share>();
  share->out_dir = *out_dir;
  std::string stamp, sound_dir;
  screen::ServeOptions options{
      .out_dir = *out_dir, .thumb_interval_ms = 3000, .auto_capture = true};
  if (sound) {
    auto audio_dir = AudioDir();
    if (!audio_dir) return Fail(audio_dir.error());
    share->audio_dir = *audio_dir;
    sound_dir = *audio_dir;
    // One time serves both the stamp in the file names and recording_started, so the name and the
    // start used for measuring a shortfall agree.
    SystemTime at = Now();
    stamp = LocalFileStamp(at);
    options.audio = true;
    options.audio_out = *audio_dir + "/" + stamp + "-system.wav";
    if (mic) {
      options.microphone = true;
      options.mic_out = *audio_dir + "/" + stamp + "-microphone.wav";
      share->recording_started[options.mic_out] = at;
    }
    share->recording_started[options.audio_out] = at;
  }
  auto session = helper_->Serve(Context::Background(), options);
  if (!session) return Fail(session.error());
  share->session = std::shared_ptr<screen::Session>(std::move(*session));

  // The note may be empty: the share still runs, but Landed then files no frames.
  std::string note = guards_ ? guards_->OpenNote() : "";
  if (guards_ && !note.empty()) guards_->ClaimNote(note);
  share->start_note = note;

  std::function<std::vector<share::Display>()> displays;
  {
    std::lock_guard lock(mu_);
    if (shut_down_ || share_) {
      // Quitting, or another call started a share meanwhile: this one goes.
      (void)share->session->Close();
      return Fail(shut_down_ ? "the program is quitting" : "a share is already running");
    }
    SystemTime now = Now();
    // From here other calls see this share as the running one. What is left from the last share is
    // reset in the same locked step, so no reader sees old levels or an old thumbnail with the new
    // share.
    share_ = share;
    seq_ = 0;
    thumb_.reset();
    last_active_ = now;
    // A default SystemTime means that automatic capture is not paused; State and PrimeReel test
    // for exactly this value.
    paused_at_ = {};
    paused_by_user_ = false;
    mic_dropped_.clear();
    audio_short_.clear();
    levels_.clear();
    // The clears must come first: seeding reads mic_dropped_, and MarkAudioStartedLocked would
    // keep an old start time still found in audio_since_.
    SeedLevelsLocked(now);
    audio_since_.clear();
    MarkAudioStartedLocked(now);
    pauses_.Clear();
    state_ = share::ShareState{.active = true, .detail = std::string(share::kChooseWindow)};
    // The reader is copied here and called after the lock is released, so it may take its time or
    // call back into the service.
    displays = displays_;
  }
  activity_->ShareStarted(note);
  if (displays)
    DiagLog("share: starting (note %s) — %s", note, share::FormatDisplays(displays()));
  else
    DiagLog("share: starting (note %s) — displays: not known", note);
  if (sound) SoundOn(sound_dir, stamp, note);
  LoadReel(note);
  Changed();
  // The pump starts once share_, the activity's note and the reel are set up, because the handlers
  // read them from the first event on.
  if (!tasks_.Start([this, share] { Pump(share); })) {
    (void)share->session->Close();
    return Fail("the program is quitting");
  }
  WatchInactivity(share);
  // The picker opens with the pump already receiving, so its "picked" or "cancelled" event is
  // handled. If it fails, closing the session leaves it to the pump, through EndShare, to clear
  // share_.
  if (auto picked = share->session->Pick(); !picked) {
    (void)share->session->Close();
    return picked;
  }
  return {};
}

// Only asks the session to end; share_ stays set until the pump has drained the events and called
// EndShare. The stopping flag goes up before the session is told, so EndShare cannot take the exit
// for an unexpected one.
void ShareService::StopShare() {
  std::shared_ptr<Share> share;
  {
    std::lock_guard lock(mu_);
    share = share_;
    if (share) share->stopping = true;
  }
  if (share) share->session->Shutdown(stop_grace_);
}

// Handles the events of one session in order on one task. Receive gives nothing once the stream is
// over, which ends the loop; EndShare therefore runs after the last event, with the recordings
// already collected.
void ShareService::Pump(std::shared_ptr<Share> share) {
  while (auto e = share->session->Events().Receive()) Handle(share, *e);
  if (capture_) capture_->SessionOver();
  EndShare(share);
}

// Runs on the pump's task. When share_ no longer points at this share, the state, the activity and
// the open requests are left alone, and only the recordings are handed over.
void ShareService::EndShare(const std::shared_ptr<Share>& share) {
  auto err = share->session->Err();
  bool current, any;
  {
    std::lock_guard lock(mu_);
    current = share_ == share;
    any = !recordings_.empty();  // only this pump adds to them
  }
  // Without a note or a transcriber nothing can file the text: the
  // recordings stay staged for the launch sweep and no note is counted. The
  // activity ends before share_ is cleared, so no new share's note is lost.
  bool transcribe = any && capture_ && capture_->Transcribes();
  MeetingActivity::Ended ended;
  if (current) {
    ended = activity_->ShareEnded(transcribe);
  } else {
    ended.note = share->start_note;
    if (transcribe && !ended.note.empty()) ended.done = activity_->MarkTranscribing(ended.note);
  }
  std::vector<Recording> recordings;
  std::string label;
  int64_t unanswered = 0;
  {
    std::lock_guard lock(mu_);
    // Taking the list out under the lock leaves it empty for the next share.
    recordings = std::exchange(recordings_, {});
    // Pause spans are kept by source, so a recording gets the spans of its own source and one that
    // was never paused gets none.
    auto spans = pauses_.TakeSpans(Now());
    for (auto& r : recordings)
      if (auto it = spans.find(r.source); it != spans.end()) r.paused = it->second;
    if (current) {
      // Taken here, not after the lock: a share started meanwhile owns the
      // requests made since.
      unanswered = std::exchange(asked_, 0);
      // The label must be copied before state_ is cleared, because the failure reports below still
      // name the window.
      label = state_.label;
      share_.reset();
      state_ = {};
      thumb_.reset();
      paused_at_ = {};
      levels_.clear();
      // This has to follow the reset of state_, which would wipe the message. It is the one thing
      // of the ended share's state_ that stays visible.
      if (err && !share->stopping) state_.detail = std::string(share::kStoppedUnexpectedly);
    }
  }
  // An empty done means that no transcription was announced for the note, so the recordings are
  // held back from capture_ and their files are left where they are.
  if (!ended.done && !recordings.empty()) {
    DiagLog("share: %d recordings stay in the staging folder for the launch sweep%s",
            recordings.size(), share::NoteTag(ended.note));
    recordings.clear();
  }
  // Called for a note even without recordings, so the capture side also learns of the end of a
  // silent share.
  if (capture_ && !ended.note.empty())
    capture_->Ended({.note = ended.note,
                     .recordings = std::move(recordings),
                     .at = Now(),
                     .done = std::move(ended.done)});
  // Each open request gets its own failure: with two outstanding the sink is called twice.
  if (sink_)
    for (int64_t i = 0; i < unanswered; i++)
      sink_({.ok = false,
             .window = label,
             .error = "the share ended before the capture arrived",
             .err_code = "capture_failed"});
  Changed();
}

// ---- Events -----------------------------------------------------------------

namespace {

share::FrameCounts CountsOf(const screen::Event& e) {
  return {.seen = e.seen,
          .usable = e.usable,
          .kept = e.kept,
          .status = e.status,
          .last_status = e.last_status,
          .quiet_for = e.quiet_for,
          .idle_for = e.idle_for,
          .suppressed_tiles = e.suppressed_tiles,
          .total_tiles = e.total_tiles};
}

}  // namespace

// Maps the helper's event types to handlers. To support a new event, add its handler here; the
// table is built once, on the first call.
const std::map<std::string, ShareService::Handler, std::less<>>& ShareService::Handlers() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"audio", &ShareService::OnAudio},         {"cancelled", &ShareService::OnCancelled},
      {"capture", &ShareService::OnCapture},     {"error", &ShareService::OnError},
      {"frames", &ShareService::OnFrames},       {"level", &ShareService::OnLevel},
      {"mic", &ShareService::OnMic},             {"picked", &ShareService::OnPicked},
      {"recorded", &ShareService::OnRecorded},   {"resumed", &ShareService::OnResumed},
      {"skipped", &ShareService::OnSkipped},     {"stalled", &ShareService::OnStalled},
      {"stopped", &ShareService::OnStopped},     {"thumb", &ShareService::OnThumb},
  };
  return table;
}

// Types this build does not know are ignored: a newer helper may send more.
void ShareService::Handle(const std::shared_ptr<Share>& share, const screen::Event& e) {
  const auto& table = Handlers();
  if (auto it = table.find(e.type); it != table.end()) (this->*it->second)(share, e);
}

void ShareService::OnMic(const std::shared_ptr<Share>&, const screen::Event& e) {
  DiagLog("share: microphone %s (%s)%s", e.mic_auth.empty() ? std::string("unknown") : e.mic_auth,
          e.asked_for ? "asked" : "did not ask", NoteTag());
}

void ShareService::OnLevel(const std::shared_ptr<Share>&, const screen::Event& e) {
  NoteAudio(e, true);
}

void ShareService::OnAudio(const std::shared_ptr<Share>&, const screen::Event& e) {
  NoteAudio(e, false);
}

void ShareService::OnThumb(const std::shared_ptr<Share>&, const screen::Event& e) {
  // A picture that does not decode leaves the last thumbnail and its number in place. A new string
  // is made each time because Thumbnail hands out the old pointer, which a reader may still be
  // using.
  if (auto bytes = share::DecodeBase64(e.image)) {
    std::lock_guard lock(mu_);
    thumb_ = std::make_shared<const std::string>(std::move(*bytes));
    seq_++;
  }
}

void ShareService::OnFrames(const std::shared_ptr<Share>&, const screen::Event& e) {
  DiagLog("share: %s%s", share::FrameAccounting(CountsOf(e)), NoteTag());
}

void ShareService::OnSkipped(const std::shared_ptr<Share>&, const screen::Event& e) {
  DiagLog("reel: skipped (%s)", e.reason);
}

void ShareService::OnStalled(const std::shared_ptr<Share>&, const screen::Event& e) {
  auto counts = CountsOf(e);
  std::string detail = share::StallDetail(counts);
  DiagLog("share: no usable frame for %.0fs — %s (%s)%s", e.quiet_for, detail,
          share::FrameAccounting(counts), NoteTag());
  SetStalled(true, detail);
}

// Only logs. The share ends when the event stream does, in EndShare.
void ShareService::OnStopped(const std::shared_ptr<Share>&, const screen::Event& e) {
  DiagLog("share: stopped (%s)%s", e.reason, NoteTag());
}

void ShareService::OnResumed(const std::shared_ptr<Share>&, const screen::Event&) {
  DiagLog("share: stream resumed%s", NoteTag());
  SetStalled(false, "");
}

void ShareService::OnCapture(const std::shared_ptr<Share>& share, const screen::Event& e) {
  // A refused frame never reaches Landed and so answers no request; an asked-for one stays counted
  // until a timeout, an error or the end of the share.
  auto accepted = share::FileDirectlyIn(share->out_dir, e.path);
  if (!accepted) {
    DiagLog("reel: ignored a frame the helper named outside its folder: %v", accepted.error());
    return;
  }
  DiagLog("reel: kept %s (%s, %dx%d, %d bytes)%s", fs::path(e.path).filename().string(),
          e.reason.empty() ? std::string("unknown") : e.reason, e.width, e.height, e.bytes,
          NoteTag());
  // Only the checked path goes on: the reel links and removes what it names.
  screen::Event checked = e;
  checked.path = std::move(*accepted);
  Landed(checked);
}

// Cancelling the first pick ends the session, since there is nothing to watch. Cancelling a later
// one keeps the window picked before.
void ShareService::OnCancelled(const std::shared_ptr<Share>& share, const screen::Event&) {
  bool picked;
  {
    std::lock_guard lock(mu_);
    picked = share_ == share && state_.picked;
  }
  if (!picked) (void)share->session->Close();
}

void ShareService::OnError(const std::shared_ptr<Share>&, const screen::Event& e) {
  if (!e.os_domain.empty())
    DiagLog("share: [%s] %s (%s %d)%s", e.code, e.message, e.os_domain, e.os_code, NoteTag());
  else
    DiagLog("share: [%s] %s%s", e.code, e.message, NoteTag());
  // The code decides who hears of the error. A lost microphone and the sound and writing errors
  // leave the capture requests alone, even when they carry a path; otherwise a path fails one
  // request, and no path fails all of them.
  if (e.code == "mic_unavailable") {
    SetMicDropped(e.message);
  } else if (e.code == "write_failed" || e.code == "audio_stalled" ||
             e.code == "audio_read_failed" || e.code == "audio_format_unsupported") {
    // The share goes on; no capture request is failed.
  } else if (!e.path.empty()) {
    FailOne(e.path, e.message, e.code);
  } else {
    FailPending(e.message, e.code);
  }
}

void ShareService::OnPicked(const std::shared_ptr<Share>& share, const screen::Event& e) {
  {
    std::lock_guard lock(mu_);
    // A late event of a share that has been replaced must not change the state of the current one.
    if (share_ != share) return;
    state_.picked = true;
    state_.picked_at = share::PickedAt(Now());
    // Removes the prompt to choose a window that Start put there.
    state_.detail.clear();
    if (e.target) {
      state_.width = e.target->width;
      state_.height = e.target->height;
      state_.label =
          share::TargetLabel(e.target->app, e.target->title, e.target->width, e.target->height);
    }
  }
  Changed();
  if (e.target)
    DiagLog("share: picked %dx%d px (%.0fx%.0f pt at %.2f, origin %.0f,%.0f)%s", e.target->width,
            e.target->height, e.target->point_width, e.target->point_height, e.target->pixel_scale,
            e.target->point_x, e.target->point_y, NoteTag());
  // Must follow the setting of state_.picked and run without mu_, which PrimeReel takes itself.
  PrimeReel(share);
}

// Accepts a finished recording if it lies directly in the share's audio folder, works out whether
// it falls short, and queues it for EndShare. A short recording is kept too, marked as such.
void ShareService::OnRecorded(const std::shared_ptr<Share>& share, const screen::Event& e) {
  std::string audio_dir;
  {
    std::lock_guard lock(mu_);
    // Read under mu_, since SetShareAudio can set the folder while the share runs.
    audio_dir = share->audio_dir;
  }
  auto accepted = audio_dir.empty() ? Result<std::string>(Fail("this share records no sound"))
                                    : share::FileDirectlyIn(audio_dir, e.path);
  if (!accepted) {
    DiagLog("share: ignored a recording the helper named outside its folder: %v", accepted.error());
    return;
  }
  share::Shortfall s;
  std::string tag;
  {
    std::lock_guard lock(mu_);
    std::optional<SystemTime> since;
    // The file's own start comes first, the source's second. For sound switched on again at 10:20
    // in a share from 10:00, the new file is measured from 10:20.
    if (auto it = share->recording_started.find(*accepted); it != share->recording_started.end())
      since = it->second;
    else if (auto it = audio_since_.find(e.source); it != audio_since_.end())
      since = it->second;
    s = share::ShortfallOf(since, Now(), e.seconds);
    recordings_.push_back(
        {.source = e.source, .path = *accepted, .seconds = e.seconds, .is_short = s.is_short});
    if (s.is_short) {
      auto list = audio_short_;  // replaced, never changed in place
      list.push_back({e.source, e.seconds, s.expected});
      audio_short_ = std::move(list);
    }
  }
  tag = NoteTag();
  if (s.is_short) {
    // Cut to whole seconds: 1200.5 s delivered of 1800 expected is logged as 599 s missing.
    auto missing = std::chrono::seconds(int64_t(s.expected - e.seconds));
    DiagLog(
        "share: recorded %s, %.1fs of a %.0fs share — it stopped delivering %s before the share "
        "ended%s",
        e.source, e.seconds, s.expected, missing, tag);
  } else {
    DiagLog("share: recorded %s, %.1fs%s", e.source, e.seconds, tag);
  }
  CheckRecordingReachedDisk(e.source, *accepted, e.seconds);
}

// Compares the seconds the helper claims with those the file can hold, and logs the result; it
// changes neither the file nor recordings_.
void ShareService::CheckRecordingReachedDisk(const std::string& source, const std::string& path,
                                             double claimed) {
  // The WAV length: data bytes over the byte rate of its header. Transcription
  // repairs headers; this only reports.
  std::optional<double> held;
  // A plain WAV header takes 44 bytes, with the little-endian byte rate at offset 28. At 32000
  // bytes a second, a file of 320044 bytes holds 10 s. A zero rate leaves held empty, which also
  // avoids the division.
  if (auto data = ReadFile(path); data && data->size() >= 44) {
    auto u32 = [&](size_t at) {
      return uint32_t(uint8_t((*data)[at])) | uint32_t(uint8_t((*data)[at + 1])) << 8 |
             uint32_t(uint8_t((*data)[at + 2])) << 16 | uint32_t(uint8_t((*data)[at + 3])) << 24;
    };
    uint32_t byte_rate = u32(28);
    if (data->compare(0, 4, "RIFF") == 0 && byte_rate > 0)
      held = double(data->size() - 44) / byte_rate;
  }
  std::string tag = NoteTag();
  if (!held) {
    DiagLog("share: %s claims %.1fs but its file could not be read at all%s", source, claimed, tag);
  } else if (claimed - *held > 60 && *held < 0.75 * claimed) {
    DiagLog(
        "share: ⚠️ %s claims %.1fs but only %.1fs reached the file — %.0f%% of the audio was "
        "counted "
        "as written and is not on disk. The loss happened inside the writer; whatever the file "
        "does "
        "hold goes to the transcriber as usual%s",
        source, claimed, *held, (1 - *held / claimed) * 100, tag);
  } else {
    DiagLog("share: %s wrote %.1fs and the file holds %.1fs%s", source, claimed, *held, tag);
  }
}

// A stall stores its detail. Its end clears the detail if none is given or if it is still the same
// one, so a message set since by something else can be kept. Listeners are told only when the flag
// flips.
void ShareService::SetStalled(bool stalled, const std::string& detail) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    bool was = state_.stalled;
    state_.stalled = stalled;
    if (stalled)
      state_.detail = detail;
    else if (detail.empty() || detail == state_.detail)
      state_.detail.clear();
    changed = was != stalled;
  }
  if (changed) Changed();
}

void ShareService::SetMicDropped(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    mic_dropped_ = message;
    // Seeded after mic_dropped_ is set, because the choice of metered sources depends on it.
    SeedLevelsLocked(Now());
  }
  Changed();
}

// ---- Audio meters and pauses ------------------------------------------------

void ShareService::NoteAudio(const screen::Event& e, bool fast) {
  if (e.source.empty()) return;
  std::lock_guard lock(mu_);
  auto& tracker = levels_[e.source];
  if (fast)
    tracker.ObserveLevel(e.peak, e.rms, Now());
  else
    tracker.Observe(e.samples, e.rms, e.seconds, Now());
}

std::vector<share::AudioLevel> ShareService::AudioLevels() {
  SystemTime now = Now();
  std::vector<share::AudioLevel> out;
  std::vector<std::string> warn;
  std::string tag;
  {
    std::lock_guard lock(mu_);
    for (auto& [source, tracker] : levels_) {
      out.push_back(tracker.Snapshot(source, now));
      // Warnings are collected under the lock and logged after it, so logging does not hold up the
      // pump's next level.
      if (tracker.TakeSilenceWarning(out.back())) warn.push_back(source);
    }
  }
  tag = NoteTag();
  for (const auto& source : warn)
    DiagLog("share: no audio from the %s for %s%s", source, share::LevelTracker::kSilenceWarning,
            tag);
  return out;
}

// Changes the sound of a running share, or only the stored choice when there is none. Each switch
// to sound names new files with a new stamp; with transcription off both paths stay empty.
Result<> ShareService::SetShareAudio(bool transcribe, bool mic) {
  std::shared_ptr<Share> share;
  std::string note;
  {
    std::lock_guard lock(mu_);
    transcribe_ = transcribe;
    transcribe_mic_ = transcribe && mic;
    share = share_;
    note = activity_->RecordingNote();
    if (share) {
      SystemTime now = Now();
      SeedLevelsLocked(now);
      MarkAudioStartedLocked(now);
    }
  }
  if (auto saved = save_audio_choice_(transcribe, transcribe && mic); !saved) return saved;
  if (!share) {
    Changed();
    return {};
  }
  std::string system_out, mic_out;
  if (transcribe) {
    auto dir = AudioDir();
    if (!dir) return Fail(dir.error());
    SystemTime at = Now();
    std::string stamp = LocalFileStamp(at);
    system_out = *dir + "/" + stamp + "-system.wav";
    if (mic) mic_out = *dir + "/" + stamp + "-microphone.wav";
    {
      // The folder and starts are recorded before the session is told, so that OnRecorded finds
      // them when the pump gets an event for these files.
      std::lock_guard lock(mu_);
      share->audio_dir = *dir;
      share->recording_started[system_out] = at;
      if (mic) share->recording_started[mic_out] = at;
    }
    // Starts the live task when the share began silent, else adds the stamp.
    SoundOn(*dir, stamp, note);
  }
  if (auto sent = share->session->SetAudio(transcribe, transcribe && mic, system_out, mic_out);
      !sent)
    return sent;
  DiagLog("share: audio now system=%v mic=%v (note %s)", transcribe, transcribe && mic, note);
  Changed();
  return {};
}

// The helper is told first and pauses_ changes only if that worked, so the spans EndShare attaches
// to the recordings match pauses the helper took on.
Result<> ShareService::SetAudioPaused(std::string source, bool paused) {
  std::shared_ptr<screen::Session> session;
  bool transcribe, mic;
  {
    std::lock_guard lock(mu_);
    session = share_ ? share_->session : nullptr;
    transcribe = transcribe_;
    mic = transcribe_mic_;
  }
  // The session is used without a null test below, so PauseRefusal has to refuse whenever its
  // first argument is false.
  if (auto refused = share::PauseRefusal(session != nullptr, transcribe, mic, source))
    return Fail(*refused);
  if (auto sent = session->SetAudioPaused(source, paused); !sent) return sent;
  {
    std::lock_guard lock(mu_);
    if (paused)
      pauses_.Pause(source, Now());
    else
      pauses_.Resume(source, Now());
  }
  if (paused)
    DiagLog("share: %s paused — silence is being recorded for it", source);
  else
    DiagLog("share: %s resumed", source);
  Changed();
  return {};
}

// ---- Capture requests and automatic capture ---------------------------------

Result<> ShareService::Capture() {
  std::shared_ptr<screen::Session> session;
  int64_t n;
  bool stalled;
  std::string tag;
  {
    std::lock_guard lock(mu_);
    if (!share_ || !state_.picked)
      return Fail("no window is being shared — click “Watch a window” first");
    session = share_->session;
    // Counted before the request is sent, because the frame can arrive on the pump before
    // ShootAsked returns. Here n is the count before this request, hence n + 1 in the log.
    n = asked_++;
    stalled = state_.stalled;
  }
  tag = NoteTag();
  if (auto sent = session->ShootAsked(); !sent) {
    std::lock_guard lock(mu_);
    // The request never went out, so its count is taken back. The test is needed because an error
    // or the end of the share may have set asked_ to zero meanwhile.
    if (asked_ > 0) asked_--;
    return sent;
  }
  DiagLog("capture requested (outstanding: %d, stalled: %v)%s", n + 1, stalled, tag);
  timers_->After(share::kCaptureTimeout, [this] { TimeOutCapture(); });
  return {};
}

void ShareService::Landed(const screen::Event& e) {
  // Only frames with the reason "asked" answer a request; automatic ones go to the reel without
  // touching asked_ or the sink.
  bool asked = e.reason == "asked";
  std::string label;
  {
    std::lock_guard lock(mu_);
    label = state_.label;
    if (asked && asked_ > 0) asked_--;
  }
  // The note goes with the frame: it is filed where it was captured for, even
  // when the share ends or moves to another note before the reel gets to it.
  std::string note = activity_->RecordingNote();
  if (!note.empty() && capture_)
    capture_->Landed({.note = note,
                      .path = e.path,
                      .captured_at = e.captured_at,
                      .width = e.width,
                      .height = e.height,
                      .bytes = e.bytes,
                      .asked = asked});
  // An asked-for frame is reported even when no note is open and nothing was filed.
  if (asked && sink_)
    sink_({.ok = true,
           .path = e.path,
           .window = label,
           .width = e.width,
           .height = e.height,
           .reason = e.reason,
           .captured_at = e.captured_at});
}

void ShareService::TimeOutCapture() {
  std::string detail, tag;
  int64_t asked;
  bool stalled;
  {
    std::lock_guard lock(mu_);
    detail = state_.detail;
    asked = asked_;
    stalled = state_.stalled;
  }
  tag = NoteTag();
  // The timer is not cancelled when a frame arrives, so finding nothing outstanding is the normal
  // case.
  if (asked <= 0) return;
  DiagLog("capture timed out after %s (stalled: %v)%s", share::kCaptureTimeout, stalled, tag);
  FailOne("", share::CaptureTimeoutMessage(stalled, detail), "capture_timeout");
}

void ShareService::FailOne(const std::string& path, const std::string& message,
                           const std::string& code) {
  int64_t n;
  std::string label;
  {
    std::lock_guard lock(mu_);
    n = asked_;
    if (asked_ > 0) asked_--;
    label = state_.label;
  }
  // n is the count before the decrement. At zero nobody is waiting, as when an automatic frame
  // fails, and the sink hears nothing.
  if (n > 0 && sink_)
    sink_({.ok = false, .path = path, .window = label, .error = message, .err_code = code});
}

void ShareService::FailPending(const std::string& message, const std::string& code) {
  int64_t n;
  std::string label;
  {
    std::lock_guard lock(mu_);
    // Taking the count and zeroing it in one locked step keeps a timeout on another thread from
    // reporting the same requests again. With three open, the sink gets three failures.
    n = std::exchange(asked_, 0);
    label = state_.label;
  }
  if (!sink_) return;
  for (int64_t i = 0; i < n; i++)
    sink_({.ok = false, .window = label, .error = message, .err_code = code});
}

// The pause marks are cleared only after the session accepted the change. For switching off, the
// caller sets them, since a pause by the user and one for idleness are marked differently.
Result<> ShareService::SetAuto(screen::Session& session, bool on) {
  if (auto set = session.SetAuto(on); !set) return set;
  if (on) {
    std::lock_guard lock(mu_);
    paused_at_ = {};
    paused_by_user_ = false;
  }
  return {};
}

Result<> ShareService::PauseAutoCapture() {
  auto session = CurrentSession();
  if (!session) return Fail("no window is being shared");
  if (auto set = SetAuto(*session, false); !set) return set;
  {
    std::lock_guard lock(mu_);
    paused_at_ = Now();
    // RecordHere reads this mark and leaves capture paused when the user asked for the pause.
    paused_by_user_ = true;
  }
  DiagLog("reel: auto-capture paused by the user");
  Changed();
  return {};
}

Result<> ShareService::ResumeAutoCapture() {
  std::shared_ptr<screen::Session> session;
  {
    std::lock_guard lock(mu_);
    session = share_ ? share_->session : nullptr;
    // Resets the idle clock, or the next idle check could pause capture again at once.
    last_active_ = Now();
  }
  std::string note = activity_->RecordingNote();
  if (!session) return Fail("no window is being shared");
  if (auto set = SetAuto(*session, true); !set) return set;
  LoadReel(note);
  Changed();
  return {};
}

// Only moves the idle clock forward; it does not resume capture that is already paused.
void ShareService::Touch() {
  std::lock_guard lock(mu_);
  last_active_ = Now();
}

// Checks once per kIdleTick by arming a one-shot timer again at the end of each run. The weak
// pointer keeps a waiting timer from holding an ended share alive, and the chain stops once share_
// is no longer this share.
void ShareService::WatchInactivity(std::shared_ptr<Share> share) {
  timers_->After(share::kIdleTick, [this, weak = std::weak_ptr<Share>(share)] {
    auto share = weak.lock();
    std::shared_ptr<screen::Session> session;
    SystemTime idle_since;
    bool due;
    {
      std::lock_guard lock(mu_);
      if (!share || share_ != share) return;  // the share this watch was for has ended
      session = share->session;
      idle_since = last_active_;
      due = share::IdlePauseDue(Now(), last_active_, paused_at_);
    }
    if (due) {
      if (auto set = SetAuto(*session, false); !set) {
        DiagLog("reel: could not pause auto-capture: %v", set.error());
      } else {
        SystemTime now = Now();
        {
          std::lock_guard lock(mu_);
          // Sets the time but not paused_by_user_, so that RecordHere may lift this pause.
          paused_at_ = now;
        }
        auto idle = std::chrono::round<std::chrono::minutes>(now - idle_since);
        DiagLog("reel: auto-capture paused after %s with no activity", idle);
        Changed();
      }
    }
    WatchInactivity(share);
  });
}

// Moves the running share to another note without a new pick. It lifts an idle pause but respects
// one the user made.
Result<> ShareService::RecordHere(std::string note) {
  if (note.empty()) return Fail("no note is open");
  auto session = CurrentSession();
  if (!session) return Fail("no window is being shared");
  if (guards_) guards_->ClaimNote(note);
  bool by_user;
  std::shared_ptr<Share> share;
  {
    std::lock_guard lock(mu_);
    last_active_ = Now();
    by_user = paused_by_user_;
    share = share_;
  }
  // Must come before PrimeReel, which asks the activity for the note to check.
  activity_->RecordInto(note);
  if (!by_user)
    if (auto set = SetAuto(*session, true); !set) return set;
  LoadReel(note);
  if (share) PrimeReel(share);
  Changed();
  return {};
}

// Takes one frame for a note whose reel is still empty, so it does not have to wait for automatic
// capture. It does nothing while capture is paused or without a note.
void ShareService::PrimeReel(const std::shared_ptr<Share>& share) {
  std::string note;
  {
    std::lock_guard lock(mu_);
    if (share_ != share || paused_at_ != SystemTime{}) return;
    note = activity_->RecordingNote();
  }
  if (note.empty()) return;
  Result<int64_t> frames = int64_t(0);
  if (capture_) {
    frames = capture_->ReelFrameCount(note);
  } else if (!vault_) {
    frames = NoVaultOpen();
  } else if (auto root = vault_->Root(); !root) {
    frames = Fail(root.error());
  } else {
    std::error_code ec;
    int64_t n = 0;
    fs::path dir = *root / vault::ReelPath(note);
    // A reel folder that does not exist yet counts as zero frames, so the first frame is taken; a
    // vault without a root is an error and takes none.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && IsFrameImage(it->path())) n++;
    frames = n;
  }
  if (!frames) {
    DiagLog("reel: could not check %s before priming: %v", note, frames.error());
    return;
  }
  if (*frames > 0) return;
  // Shoot rather than ShootAsked: nobody requested this frame, so asked_ is not raised and no
  // timeout is set.
  if (auto shot = share->session->Shoot(); !shot)
    DiagLog("reel: could not take the first frame for %s: %v", note, shot.error());
}

ShareThumb ShareService::Thumbnail() {
  std::lock_guard lock(mu_);
  // Hands out the shared pointer, not a copy of the picture; seq tells a caller whether it has
  // changed.
  return {thumb_, state_.stalled, seq_};
}

// ---- State ------------------------------------------------------------------

share::ShareState ShareService::State() {
  std::lock_guard lock(mu_);
  share::ShareState s = state_;
  s.transcribe = transcribe_;
  // Reports the microphone as off once it is lost, while the stored choice stays as it was.
  s.transcribe_mic = transcribe_mic_ && mic_dropped_.empty();
  s.mic_dropped = mic_dropped_;
  auto transcribing = activity_->TranscribingNotes();
  s.transcribing = !transcribing.empty();
  if (s.transcribing) s.transcribing_note = transcribing.front();
  if (transcribe_ && !audio_) s.audio_unavailable = std::string(share::kAudioUnavailable);
  // EndShare does not clear this list, so shortfalls stay visible until the next share starts.
  s.audio_short = audio_short_;
  s.note = activity_->RecordingNote();
  if (!s.note.empty()) s.note_title = vault::TitleOf(s.note);
  if (share_) s.paused_audio = pauses_.Paused();
  if (paused_at_ != SystemTime{}) {
    s.paused = true;
    s.paused_for_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Now() - paused_at_).count();
    s.paused_by_user = paused_by_user_;
  }
  return s;
}

// Describes the note a share would go to now. Fresh is set when no note is open or the open one
// was left for over 15 minutes; ask is set when a recent note already has frames or transcripts.
ShareTarget ShareService::ShareTargetNow() {
  ShareTarget t;
  std::string note = guards_ ? guards_->OpenNote() : "";
  if (note.empty()) {
    t.fresh = true;
    return t;
  }
  t.note = note;
  t.title = vault::TitleOf(note);
  if (!vault_) return t;
  auto root = vault_->Root();
  if (!root) return t;
  struct stat st {};
  // A note that cannot be examined is returned with its title alone, neither fresh nor to be asked
  // about.
  if (::stat((*root / note).c_str(), &st) != 0) return t;
  SystemTime modified = SystemTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
                        std::chrono::duration_cast<SystemTime::duration>(
                            std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto age = Now() - modified;
  // Minutes are cut, not rounded: 14 min 50 s gives 14. A file time ahead of the clock gives 0
  // instead of a negative number.
  t.idle_minutes = age > SystemTime::duration::zero()
                       ? std::chrono::duration_cast<std::chrono::minutes>(age).count()
                       : 0;
  // The comparison uses the exact age, not the cut minutes: 15 min 10 s is already fresh although
  // idle_minutes says 15. The counts then stay 0 and ask stays off.
  if (age > 15min) {
    t.fresh = true;
    return t;
  }
  fs::path sidecar = *root / vault::SidecarPath(note);
  t.frames = CountWithExtension(*root / vault::ReelPath(note), reel::kScreenFrameExt);
  t.transcripts = CountWithExtension(sidecar / "transcript", ".json");
  t.ask = t.frames > 0 || t.transcripts > 0;
  return t;
}

}  // namespace pellinor::services
