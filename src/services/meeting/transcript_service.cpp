/*
 * Turns staged WAV recordings into JSON transcripts filed under a note, and lists, reads, deletes
 * and indexes those files. TranscribeSession claims the recordings, then a task runs
 * TranscribeAll, which writes the transcripts, clears audio that is done with and reports what it
 * wrote so the index can follow. Long recordings are handled in windows whose results sit on disk
 * beside the WAV. During a share a live thread fills in finished windows ahead of time, and the
 * final run reuses them. mu_ guards busy_, live_ and shut_down_; contexts for runs and live work
 * derive from life_, so cancelling it reaches both.
 */
#include "services/meeting/transcript_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/exclusive_write.h"
#include "base/files.h"
#include "base/format.h"
#include "base/localtime.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/write_steps.h"
#include "share/share.h"
#include "vault/paths.h"

namespace pellinor::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Seconds of audio from which a recording is worth keeping when the decoder refuses it or reads
// almost nothing from it. The test is inclusive: a refused file of 5.0 s stays, while one of 4.9 s
// that is not marked short is discarded.
constexpr double kKeepAudioSeconds = 5;
// How far a recording may run past its share by the clock: the end of summer
// time sets local stamps an hour back, and clocks get corrected now and then.
constexpr auto kClockSlack = 70min;

// The cast to uint8_t matters: std::tolower on a negative char, as in UTF-8 text, is undefined.
std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

// Matches on the error's text, ignoring case, so a failure is still recognised after callers have
// wrapped it with a source or window number. TranscribeAll treats failures outside these two as
// worth another try and leaves the audio alone.
bool TerminalFailure(const Error& e) {
  std::string t = Lower(e.text());
  return t.find("nospeechdetected") != std::string::npos ||
         t.find("invalidaudiodata") != std::string::npos;
}

// The narrower of the two tests. TranscribeAll asks it after TerminalFailure, to decide whether
// the length of the audio should save the file.
bool DecoderRefused(const Error& e) {
  return Lower(e.text()).find("invalidaudiodata") != std::string::npos;
}

std::string Elapsed(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  return DurationText(std::chrono::round<std::chrono::milliseconds>(d));
}

// The stamp a staged file name begins with: "<stamp>-<source>.wav" and its
// window results; nullopt when the name holds no readable stamp.
std::optional<std::pair<std::string, SystemTime>> StampOf(const fs::path& wav) {
  std::string name = wav.filename().native();
  if (!name.ends_with(".wav")) return std::nullopt;
  name.resize(name.size() - 4);
  // Splits at the last dash, so the stamp may contain dashes itself but the source may not:
  // "a-b-mic.wav" gives the stamp "a-b".
  size_t dash = name.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string stamp = name.substr(0, dash);
  auto at = ParseLocalFileStamp(stamp);
  if (!at) return std::nullopt;
  // The text is returned along with the time so that a transcript's name can repeat the stamp
  // exactly, without formatting it again.
  return std::make_pair(stamp, *at);
}

// Gives a windowed recording the same shape as one transcribed whole, so TranscribeAll can check
// and file both by one path.
audio::Transcript FromJoined(const transcript::Joined& j) {
  audio::Transcript t;
  t.duration = j.duration;
  t.confidence = j.confidence;
  t.text = j.text;
  t.speakers = j.speakers;
  t.engine = j.engine;
  for (const auto& turn : j.turns)
    t.turns.push_back({turn.speaker, turn.start, turn.end, turn.text});
  return t;
}

// Text for the index: one line per turn, without speaker names. The flat text is used when there
// are no turns.
std::string TranscriptText(const transcript::Transcript& t) {
  if (t.turns.empty()) return t.text;
  std::string out;
  for (const auto& turn : t.turns) {
    if (!out.empty()) out += '\n';
    out += turn.text;
  }
  return out;
}

Result<transcript::Transcript> ReadStoreFile(const fs::path& abs) {
  return transcript::ReadStoredTranscript(abs);
}

// Reuses the stored encoding and adds vaultPath, which the file itself does not carry. The key
// goes in just ahead of "empty", or at the end when the encoding has no such key. If the encoding
// does not parse, the result holds vaultPath alone.
Json TranscriptJson(const transcript::Transcript& t, const std::string& vault_path) {
  auto j = ParseJson(transcript::EncodeTranscript(t));
  Json out = j ? *j : Json::object();
  Json with = Json::object();
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (it.key() == "empty") with["vaultPath"] = vault_path;
    with[it.key()] = it.value();
  }
  if (!with.contains("vaultPath")) with["vaultPath"] = vault_path;
  return with;
}

}  // namespace

// ---- Shared rules -----------------------------------------------------------

Result<> WriteOwnFile(const fs::path& path, std::string_view data) {
  // The mode is fixed at 0600 because the content is private speech. The switch below only words
  // the error by the step that failed; steps it does not name pass through unchanged.
  auto w = WriteFileAtomic(path, data, {.sync = true, .fixed_mode = 0600});
  if (w) return {};
  const Error& e = w.error();
  switch (WriteStepOf(e)) {
    case WriteStep::kCreate:
      return Fail(ErrorfW(e, "creating temp file: %w", e));
    case WriteStep::kWrite:
    case WriteStep::kMode:
      return Fail(ErrorfW(e, "writing transcript: %w", e));
    case WriteStep::kSync:
      return Fail(ErrorfW(e, "syncing transcript: %w", e));
    case WriteStep::kClose:
      return Fail(ErrorfW(e, "closing transcript: %w", e));
    default:
      return Fail(e);
  }
}

void to_json(Json& j, const TranscriptInfo& t) {
  j = Json{{"vaultPath", t.vault_path},
           {"source", t.source},
           {"label", t.label},
           {"recordedAt", t.recorded_at},
           {"durationSeconds", t.duration_seconds},
           {"speakers", t.speakers},
           {"turns", t.turns},
           {"empty", t.empty}};
}

void to_json(Json& j, const OrphanAudio& o) {
  j = Json{{"stamp", o.stamp},     {"note", o.note},       {"recordedAt", o.recorded_at},
           {"seconds", o.seconds}, {"sources", o.sources}, {"deletedInDays", o.deleted_in_days}};
}

// Best effort: a folder that cannot be read ends the loop, and a result that cannot be removed is
// skipped, with no report in either case.
void RemoveWindowResults(const fs::path& wav) {
  std::error_code ec;
  std::string name = wav.filename().native();
  for (fs::directory_iterator it(wav.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().native();
    if (transcript::IsWindowResultOf(name, entry)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// Condenses the audio helper's stderr to one log line: runs of whitespace, newlines included,
// become single spaces and the tail is kept if it is long. An error of another kind, or one
// without stderr, gives "", which the caller takes as nothing to log.
std::string HelperNarrative(const Error& e) {
  auto rec = audio::AsError(e);
  if (!rec || rec->stderr_text.empty()) return "";
  std::string out;
  std::string_view s = rec->stderr_text;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(uint8_t(s[i]))) i++;
    size_t b = i;
    while (i < s.size() && !std::isspace(uint8_t(s[i]))) i++;
    if (i > b) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(b, i - b));
    }
  }
  if (out.size() <= 400) return out;
  // Counts bytes, not characters. With 1000 bytes, from starts at 600 and then moves forward past
  // continuation bytes, so the tail may be slightly under 400 bytes.
  size_t from = out.size() - 400;
  // Never start inside a UTF-8 sequence.
  while (from < out.size() && (uint8_t(out[from]) & 0xC0) == 0x80) from++;
  return "…" + out.substr(from);
}

// ---- The service ------------------------------------------------------------

TranscriptService::TranscriptService(Deps deps)
    : audio_(std::move(deps.audio)),
      vault_(std::move(deps.vault)),
      activity_(std::move(deps.activity)),
      on_reel_(std::move(deps.on_reel)),
      clock_(deps.clock ? std::move(deps.clock) : Clock::Real()),
      live_tick_(deps.live_tick),
      run_deadline_(deps.run_deadline) {}

TranscriptService::~TranscriptService() { Shutdown(); }

// The order matters. Once shut_down_ is set under mu_, StartLiveWindows can no longer create a
// thread that StopLiveWindows would miss. The destructor calls this too, so a second call must
// stay harmless to the live part: it finds live_ already empty.
void TranscriptService::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
  }
  // Comes before the join and the close, so transcription in progress is told to stop rather than
  // being waited out.
  life_.Cancel();
  StopLiveWindows();
  // Closing also refuses a run after a share that passed its check before
  // shut_down_ was set.
  tasks_.Close();
}

void TranscriptService::Reel() {
  if (on_reel_) on_reel_();
}

// Returns the function that ends the mark. Without an activity tracker it is a no-op, so the
// caller can invoke the result without a check.
std::function<void()> TranscriptService::MarkTranscribing(const std::string& note) {
  if (!activity_) return [] {};
  return activity_->MarkTranscribing(note);
}

namespace {
// Normalises the spelling of the path, so "a/./x.wav" and "a/x.wav" share one claim. It works on
// text alone and does not follow symlinks. Take and Release must build their keys the same way.
std::string BusyKey(const std::string& path) { return fs::path(path).lexically_normal().native(); }
}  // namespace

// Claims recordings and returns the ones this caller now owns. A path that is already claimed, or
// that appears twice in the list, fails the insert and is dropped. What comes back must later go
// to Release, or those files stay blocked for the life of the service.
std::vector<Recording> TranscriptService::Take(std::vector<Recording> recordings) {
  std::vector<Recording> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& r : recordings)
      if (busy_.insert(BusyKey(r.path)).second) taken.push_back(std::move(r));
  }
  return taken;
}

// Pass only what Take returned. Releasing a recording that Take refused would drop another run's
// claim and let two runs work on the same file.
void TranscriptService::Release(const std::vector<Recording>& recordings) {
  std::lock_guard lock(mu_);
  for (const auto& r : recordings) busy_.erase(BusyKey(r.path));
}

// ---- The store --------------------------------------------------------------

Result<fs::path> TranscriptService::ResolveTranscript(std::string_view path) {
  // Reading, deleting and indexing all turn a vault path into a disk path here, so the rule on
  // which files they may touch lives in one place.
  if (!vault_) return NoVaultOpen();
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  if (!transcript::IsTranscriptPath(path)) return Fail(Format("not a transcript: %s", path));
  auto abs = v->AbsChecked(path);
  if (!abs) return Fail(abs.error());
  // ".." may climb from a transcript folder to any JSON file of the vault.
  if (!transcript::IsTranscriptPath(CleanPath(path)))
    return Fail(Format("not a transcript: %s", path));
  return abs;
}

Result<std::string> TranscriptService::WriteTranscript(const fs::path& root,
                                                       const std::string& note,
                                                       const Recording& rec,
                                                       const audio::Transcript& t, SystemTime at) {
  // The folder is derived from the note's path, so without a note there is nowhere to write.
  if (note.empty()) return Fail("no note to file a transcript into");
  std::string dir_rel = transcript::FolderOf(note);
  fs::path dir = root / dir_rel;
  if (auto made = MakeDirs(dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "making %s: %w", dir.native(), made.error()));

  // The stamp in the file name wins over the time passed in, so a recording picked up later still
  // carries the time it began. The time passed in serves for names without a readable stamp.
  auto stamp = StampOf(rec.path);
  SystemTime started = stamp ? stamp->second : at;
  std::string stamp_text = stamp ? stamp->first : LocalFileStamp(at);
  transcript::Build in{
      .source = rec.source,
      .recorded_at = started,
      .duration = t.duration,
      .confidence = t.confidence,
      .speakers = t.speakers,
      .text = t.text,
      .windowed = rec.windowed,
      .paused_sentence = std::string(TrimSpace(share::PausedNote(rec.source, rec.paused))),
      .engine =
          t.engine == "stand-in" ? transcript::Engine::kStandIn : transcript::Engine::kSpeechModel};
  for (const auto& turn : t.turns)
    in.turns.push_back({turn.start, turn.end, turn.speaker, turn.text});
  std::string data = transcript::EncodeTranscript(transcript::BuildTranscript(in));
  // Placed without replacing: two recordings of one source in one run, or a
  // run repeated after a crash, each keep their own file.
  for (int n = 1;; n++) {
    // If the name for n = 1 exists, n = 2 is tried, and so on up to 1000 names. An error other
    // than "exists" ends the loop at once, since another name would not help.
    std::string name = transcript::TranscriptFileName(stamp_text, rec.source, n);
    auto w = WriteFileNoReplace(dir / name, data, 0600);
    if (w) return dir_rel + "/" + name;
    if (!w.error().Is(codes::kExists) || n >= 1000)
      return Fail(ErrorfW(w.error(), "writing transcript: %w", w.error()));
  }
}

// Having nothing to show is not an error here: an empty note, no open vault or a folder that
// cannot be resolved gives an empty list. Callers therefore cannot tell those cases apart from a
// note without transcripts.
Result<std::vector<TranscriptInfo>> TranscriptService::Transcripts(std::string note) {
  std::vector<TranscriptInfo> out;
  if (note.empty()) return out;
  if (!vault_) return out;
  auto v = vault_->Current();
  if (!v) return out;
  std::string dir_rel = transcript::FolderOf(note);
  auto dir = v->AbsChecked(dir_rel);
  if (!dir) return out;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_directory(st)) continue;
    std::string name = it->path().filename().native();
    if (!name.ends_with(".json")) continue;
    auto t = ReadStoreFile(it->path());
    // A file that does not parse is passed over, so one damaged transcript does not hide the
    // others.
    if (!t) continue;
    out.push_back({.vault_path = dir_rel + "/" + name,
                   .source = t->source,
                   .label = t->label,
                   .recorded_at = t->recorded_at,
                   .duration_seconds = t->duration_seconds,
                   .speakers = t->speakers,
                   .turns = int64_t(t->turns.size()),
                   .empty = t->empty});
  }
  // Directory order is unspecified, so the sort makes the listing repeatable. The entries share
  // one folder, which leaves the file name to decide, in descending order.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.vault_path > b.vault_path; });
  return out;
}

// The answer carries the path as the caller wrote it, not the cleaned or absolute form.
Result<Json> TranscriptService::ReadTranscript(std::string path) {
  auto abs = ResolveTranscript(path);
  if (!abs) return Fail(abs.error());
  auto t = ReadStoreFile(*abs);
  if (!t) return Fail(t.error());
  return TranscriptJson(*t, path);
}

Result<> TranscriptService::DeleteTranscript(std::string path) {
  auto abs = ResolveTranscript(path);
  if (!abs) return Fail(abs.error());
  std::error_code ec;
  // fs::remove returns false without setting ec when the file was not there. That case is reported
  // as ENOENT, so deleting the same transcript twice fails the second time.
  if (!fs::remove(*abs, ec) || ec) {
    Error e = ec ? Error(ec.message()) : ErrnoError("remove", abs->native(), ENOENT);
    return Fail(ErrorfW(e, "deleting the transcript: %w", e));
  }
  DiagLog("transcript deleted: %s", path);
  // For a path inside a note's asset folder the note is worked out from the text:
  // "Work/Plan.assets/transcript/x.json" gives "Work/Plan.md". Other layouts keep the answer of
  // NoteOf.
  std::string note = vault::NoteOf(path);
  if (size_t at = path.find(".assets/transcript/"); at != std::string::npos)
    note = path.substr(0, at) + ".md";
  if (!note.empty()) IndexTranscripts(note);
  Reel();
  return {};
}

// Refuses while the note is being recorded into or transcribed, because a run ending after the
// listing would add a file that this call never saw. Returns how many files went; a note without
// transcripts gives 0, not an error.
Result<int64_t> TranscriptService::DeleteTranscripts(std::string note) {
  if (note.empty()) return Fail("no note given");
  if (activity_ && activity_->RecordingNote() == note)
    return Fail(Format(
        "%s is being recorded into right now. Stop the share first, or its audio will become a "
        "new transcript after these are gone",
        vault::TitleOf(note)));
  if (activity_) {
    auto busy = activity_->TranscribingNotes();
    if (std::find(busy.begin(), busy.end(), note) != busy.end())
      return Fail(
          Format("%s's transcript is still being written. Wait for it to finish, then delete",
                 vault::TitleOf(note)));
  }
  auto list = Transcripts(note);
  int64_t removed = 0;
  // The first failure stops the loop but is returned only after the index and the listeners have
  // been told about the files already removed.
  std::optional<Error> failed;
  for (const auto& info : list ? *list : std::vector<TranscriptInfo>{}) {
    auto abs = ResolveTranscript(info.vault_path);
    if (!abs) {
      failed = abs.error();
      break;
    }
    std::error_code ec;
    if (!fs::remove(*abs, ec) || ec) {
      Error e = ec ? Error(ec.message()) : ErrnoError("remove", abs->native(), ENOENT);
      failed = ErrorfW(e, "deleting %s: %w", abs->filename().native(), e);
      break;
    }
    removed++;
  }
  // Runs after a partial failure too; otherwise the index would go on offering transcripts that
  // are gone.
  if (removed > 0) {
    DiagLog("transcripts deleted: %d from %s", removed, note);
    IndexTranscripts(note);
    Reel();
  }
  if (failed) return Fail(*failed);
  return removed;
}

// Rebuilds the note's segments from the files on disk rather than patching single entries, so it
// serves after writing and after deleting alike. When the last transcript is gone it still passes
// the empty list on. The index is secondary to the files: without one this does nothing, and a
// failed update is ignored.
void TranscriptService::IndexTranscripts(const std::string& note) {
  if (note.empty() || !vault_) return;
  auto idx = vault_->Ix();
  if (!idx) return;
  auto list = Transcripts(note);
  if (!list) return;
  std::vector<index::Transcript> segments;
  for (const auto& info : *list) {
    auto abs = ResolveTranscript(info.vault_path);
    if (!abs) continue;
    auto t = ReadStoreFile(*abs);
    if (!t) continue;
    segments.push_back({note, info.vault_path, t->source, TranscriptText(*t)});
  }
  (void)idx->PutTranscripts(note, segments);
}

// ---- Windows ----------------------------------------------------------------

Result<transcript::WindowWords> TranscriptService::TranscribeWindowAt(
    const Context& ctx, const fs::path& wav, const transcript::WindowBounds& b, int window,
    const transcript::WavLayout& layout) {
  auto started = std::chrono::steady_clock::now();
  std::string base = wav.filename().native();
  auto silent = transcript::DigitalSilence(wav, layout, b.cut_from, b.cut_to);
  if (silent && *silent) {
    Error fixed("transcription_failed: noSpeechDetected");
    return Fail(ErrorfW(fixed, "%w (%.0f–%.0f s of %s is digital silence; not sent to the model)",
                        fixed, b.cut_from, b.cut_to, base));
  }
  if (!audio_) return Fail("this build has no transcriber");
  // Private audio: a 0700 folder of our own, gone on every way out.
  auto tmp = TempDir::Create("pellinor-window-");
  if (!tmp) return Fail(tmp.error());
  // The cut range goes to the model, with word times switched on. KeepWindowWords then gets the
  // bounds to settle which of those words belong to this window.
  fs::path cut = tmp->path() / Format("w%d.wav", window);
  if (auto c = transcript::CutWindow(wav, layout, cut, b.cut_from, b.cut_to); !c)
    return Fail(c.error());
  auto t = audio_->Transcribe(ctx, {.file = cut.native(), .diarize = true, .words = true});
  if (!t) return Fail(t.error());
  std::vector<transcript::Word> words;
  for (const auto& w : t->words) words.push_back({w.speaker, w.start, w.end, w.text});
  auto kept = transcript::KeepWindowWords(window, b, t->confidence, words);
  kept.engine = t->engine;
  DiagLog("transcribe: %s window %d (%.0f–%.0f s) — %d words in %s", base, window + 1, b.cut_from,
          b.cut_to, kept.words.size(), Elapsed(started));
  // Saved at once, so a later run can resume from the windows already done. A failed save is only
  // logged: the words are in hand, and the cost is transcribing this window again if another run
  // needs it.
  if (auto w = WriteOwnFile(transcript::WindowResultPath(wav, window),
                            transcript::EncodeWindowWords(kept));
      !w)
    DiagLog("transcribe: could not keep window %d of %s: %v", window + 1, base, w.error());
  return kept;
}

// Limits the length a WAV claims to what the clock allows, because a damaged header could
// otherwise ask for hours of windows that do not exist. The start is the stamp in the name, or the
// time passed in when there is none.
Result<transcript::Measured> TranscriptService::Measure(const fs::path& wav, SystemTime at) const {
  auto m = transcript::RecordedSeconds(wav);
  if (!m) return m;
  auto stamp = StampOf(wav);
  const SystemTime began = stamp ? stamp->second : at;
  // The end is the earlier of now and the file's last modification. If stat fails, now stands.
  SystemTime ended = Now();
  struct stat st {};
  if (::stat(wav.c_str(), &st) == 0)
    ended = std::min(ended, SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                                std::chrono::seconds(st.st_mtim.tv_sec) +
                                std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
  // For a start at 10:00 and a last write at 10:30 this allows 1800 + 4200 = 6000 s, so a header
  // claiming 50000 s is cut to 6000. If the clock went back and the end lies before the start, the
  // difference counts as 0 and the slack of 4200 s remains.
  const double most = std::max(0.0, std::chrono::duration<double>(ended - began).count()) +
                      std::chrono::duration<double>(kClockSlack).count();
  if (m->seconds > most) {
    DiagLog(
        "transcribe: %s holds %.0f s of audio by its header, longer than its share can have "
        "lasted; only its first %.0f s are read",
        wav.filename().native(), m->seconds, most);
    m->seconds = most;
  }
  return m;
}

Result<audio::Transcript> TranscriptService::TranscribeInWindows(const Context& ctx,
                                                                 const fs::path& wav,
                                                                 SystemTime at) {
  // For callers that have not measured the file; TranscribeAll has, and goes straight to
  // TranscribeMeasured.
  auto m = Measure(wav, at);
  if (!m) return Fail(m.error());
  return TranscribeMeasured(ctx, wav, *m);
}

Result<audio::Transcript> TranscriptService::TranscribeMeasured(const Context& ctx,
                                                                const fs::path& wav,
                                                                const transcript::Measured& m) {
  // Collects windows in order from the start of the recording, taking each from disk when a usable
  // result exists and transcribing it otherwise. The bounds depend on the measured length, so one
  // measurement must serve the whole loop.
  std::vector<transcript::WindowWords> windows;
  for (int i = 0;; i++) {
    auto b = transcript::BoundsOf(i, m.seconds);
    // Ends the loop once a window would start at or past the end of the audio. Written as a
    // negated "greater than" so that a length that is not a number ends it too.
    if (!(m.seconds > b.keep_from)) break;
    // An open window runs to the end of the recording and is stored with -1 as its end. A saved
    // result counts only if both bounds match exactly, so one saved as open is not taken for a
    // window that has since gained a fixed end.
    double to = b.open() ? -1 : b.keep_to;
    std::optional<transcript::WindowWords> kept;
    if (auto data = ReadFile(transcript::WindowResultPath(wav, i)))
      if (auto w = transcript::ParseWindowWords(*data); w && w->from == b.keep_from && w->to == to)
        kept = std::move(*w);
    if (!kept) {
      auto w = TranscribeWindowAt(ctx, wav, b, i, m.layout);
      if (!w) return Fail(ErrorfW(w.error(), "window %d: %w", i + 1, w.error()));
      kept = std::move(*w);
    }
    windows.push_back(std::move(*kept));
    // An open window already covers the rest of the recording, so nothing can follow it.
    if (b.open()) break;
  }
  return FromJoined(transcript::JoinWindows(windows, m.seconds));
}

// ---- One run ----------------------------------------------------------------

RunResult TranscriptService::TranscribeAll(const Context& ctx, const fs::path& root,
                                           const std::string& note,
                                           std::vector<Recording> recordings, SystemTime at) {
  // The order by source fixes which error is reported first and the order of the written paths,
  // whichever thread finishes first. Recordings of the same source keep their given order.
  std::stable_sort(recordings.begin(), recordings.end(),
                   [](const Recording& a, const Recording& b) { return a.source < b.source; });
  // Short recordings: only against another recording of the same run.
  if (recordings.size() >= 2) {
    std::vector<double> lengths;
    double longest = 0;
    for (auto& r : recordings) {
      // The measured length stands as the recording's own, so the outcome log reports it.
      if (r.seconds == 0)
        if (auto w = transcript::WavSeconds(r.path)) r.seconds = *w;
      lengths.push_back(r.seconds);
      longest = std::max(longest, r.seconds);
    }
    // Short means at least 60 s behind the longest and under three quarters of it. Against 3600 s,
    // 2000 s is short. Against 1000 s, 800 s is not, being over 750; against 100 s, 50 s is not,
    // being less than 60 s behind.
    if (longest > 0)
      for (size_t i = 0; i < recordings.size(); i++)
        if (!recordings[i].is_short && lengths[i] <= longest - 60 && lengths[i] < 0.75 * longest)
          recordings[i].is_short = true;
  }

  // One slot per recording, sized up front. Each thread writes only its own index and the slots
  // are read after the joins, so they need no lock.
  std::vector<Result<audio::Transcript>> slots(recordings.size(),
                                               Result<audio::Transcript>(Fail("not run")));
  {
    std::vector<std::thread> runs;
    for (size_t i = 0; i < recordings.size(); i++)
      runs.emplace_back([&, i] {
        Recording& rec = recordings[i];
        auto started = std::chrono::steady_clock::now();
        // Must come before Measure, which takes the length from the header this may restore. A
        // failed check is logged and the recording is still tried.
        auto regained = transcript::RepairWavHeader(rec.path);
        if (!regained)
          DiagLog("transcribe: could not check %s's header: %v", rec.source, regained.error());
        else if (*regained > 0)
          DiagLog(
              "transcribe: %s carried no length in its header; recovered %.1f MB of audio that "
              "would otherwise have been discarded as unreadable",
              rec.source, double(*regained) / 1048576);
        // If measuring fails, the file is sent whole and the transcriber's own answer decides what
        // happens to it.
        auto m = Measure(rec.path, at);
        if (m && m->seconds > transcript::kWholeLimitSeconds) {
          rec.windowed = true;
          slots[i] = TranscribeMeasured(ctx, rec.path, *m);
        } else if (audio_) {
          // Word times are requested only for windows, where they are needed to divide speech
          // between neighbours.
          slots[i] = audio_->Transcribe(ctx, {.file = rec.path, .diarize = true, .words = false});
        } else {
          slots[i] = Fail("this build has no transcriber");
        }
        DiagLog("transcribe: %s took %s of wall clock", rec.source, Elapsed(started));
      });
    for (auto& t : runs) t.join();
  }

  RunResult out;
  // Keeps the first error in source order; later ones appear in the log at most. A run can return
  // an error and written paths together.
  auto contribute = [&](Error e) {
    if (!out.error) out.error = std::move(e);
  };
  // The WAV and its window results go together, since the results are of no use without the
  // recording they were cut from.
  auto remove = [](const Recording& rec) {
    std::error_code ec;
    fs::remove(rec.path, ec);
    RemoveWindowResults(rec.path);
  };
  for (size_t i = 0; i < recordings.size(); i++) {
    const Recording& rec = recordings[i];
    auto& slot = slots[i];
    // Read again here because the header may have been repaired since. A file whose length cannot
    // be read counts as 0 s.
    double audio_seconds = transcript::WavSeconds(rec.path).value_or(0);
    if (!slot) {
      const Error& e = slot.error();
      if (auto story = HelperNarrative(e); !story.empty())
        DiagLog("transcribe: pn-audio said, on %s: %s", rec.source, story);
      // The recording and its finished windows stay on disk in this case, so another run can pick
      // up where this one stopped.
      if (!TerminalFailure(e)) {
        contribute(ErrorfW(e, "%s: %w", rec.source, e));
      } else if (rec.is_short) {
        DiagLog(
            "transcribe: %s stopped early (%.1fs) and had no speech in it; its audio has been KEPT "
            "as the only evidence of why it stopped: %v",
            rec.source, rec.seconds, e);
        contribute(ErrorfW(e, "%s: %w", rec.source, e));
      } else if (DecoderRefused(e) && audio_seconds >= kKeepAudioSeconds) {
        DiagLog(
            "transcribe: %s cannot be transcribed but holds %.1fs of audio; KEEPING the recording "
            "rather than discarding it: %v",
            rec.source, audio_seconds, e);
        contribute(ErrorfW(e, "%s: %.0f s of audio could not be read; the recording has been kept",
                           rec.source, audio_seconds));
      } else {
        DiagLog(
            "transcribe: %s cannot be transcribed and its file holds no audio to keep (%.1fs); "
            "discarded: %v",
            rec.source, audio_seconds, e);
        remove(rec);
        contribute(ErrorfW(e, "%s: %w", rec.source, e));
      }
      continue;
    }
    const audio::Transcript& t = *slot;
    // All three signs are needed. 40 s of audio read as 0.3 s without text is kept as a misread;
    // 40 s read as 40 s without text is accepted and filed as an empty transcript.
    if (TrimSpace(t.text).empty() && t.duration < 1 && audio_seconds >= kKeepAudioSeconds) {
      DiagLog(
          "transcribe: %s holds %.0f s of audio that read as %.1f s with no text; keeping the "
          "recording rather than deleting it",
          rec.source, audio_seconds, t.duration);
      contribute(
          Errorf("%s: %.0f s of audio was read as %.1f s and produced no text; the recording has "
                 "been kept",
                 rec.source, audio_seconds, t.duration));
      continue;
    }
    auto written = WriteTranscript(root, note, rec, t, at);
    // Leaving the loop body here skips the removal, so a full disk costs the transcript but not
    // the audio.
    if (!written) {
      contribute(ErrorfW(written.error(), "%s: %w", rec.source, written.error()));
      continue;
    }
    // The transcript is on disk (synced) before its audio goes.
    remove(rec);
    out.written.push_back(*written);
  }
  return out;
}

// Starts the run in the background and returns. When done is set it is called on each way out:
// after shutdown, when the task is refused, and at the end of a run, even one that gave up early.
void TranscriptService::TranscribeSession(std::vector<Recording> recordings, std::string note,
                                          SystemTime at, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) {
      if (done) done();
      return;
    }
  }
  // Taken here, before the task starts, so a launch sweep that begins
  // meanwhile already sees them as busy.
  size_t offered = recordings.size();
  recordings = Take(std::move(recordings));
  if (recordings.size() < offered)
    DiagLog("transcribe: %d recording(s) for %s are being transcribed already",
            offered - recordings.size(), note);
  // The list moves into the task, so this copy is what allows the claims to be released if the
  // task is refused.
  auto taken = recordings;
  bool running = tasks_.Start([this, recordings = std::move(recordings), note, at, done]() mutable {
    auto started = std::chrono::steady_clock::now();
    DiagLog("transcribe: starting on %d recording(s) for %s", recordings.size(), note);
    // Another copy, because the list moves on into TranscribeAll while the claims must still be
    // released at the end.
    const std::vector<Recording> held = recordings;
    struct Finally {
      std::function<void()> fn;
      ~Finally() { fn(); }
    } finally{[&] {
      // The claims are released before done runs, so a callback that offers the same recordings
      // again is not turned away.
      Release(held);
      if (done) done();
      DiagLog("transcribe: finished %s in %s", note, Elapsed(started));
    }};
    if (!audio_) {
      DiagLog("transcribe: pn-audio is unavailable; %d recording(s) left in .pellinor/audio",
              recordings.size());
      return;
    }
    auto root = vault_ ? vault_->Root() : Result<fs::path>(NoVaultOpen());
    if (!root) {
      DiagLog("transcribe: no vault: %v", root.error());
      return;
    }
    // One deadline covers the whole run, not each recording, and shutdown cuts it short through
    // life_.
    auto ctx = Context::WithTimeout(life_, run_deadline_);
    auto run = TranscribeAll(ctx, *root, note, std::move(recordings), at);
    ctx.Cancel();
    if (run.error) DiagLog("transcribe: %v", *run.error);
    for (const auto& p : run.written) DiagLog("transcribe: wrote %s", p);
    // Judged by what was written, not by the error, so a run in which one source failed still gets
    // its other transcripts indexed.
    if (!run.written.empty()) {
      IndexTranscripts(note);
      Reel();
    }
  });
  if (!running) {
    // Shut down meanwhile: the recordings stay staged for the next launch.
    Release(taken);
    if (done) done();
  }
}

// Leaves a small file beside the staged audio that ties a stamp to its note, so the recordings can
// be filed correctly even if this process does not get to them. An empty note writes nothing and
// counts as success.
Result<> TranscriptService::WriteStagedSession(const std::string& stamp, const std::string& note) {
  if (note.empty()) return {};
  if (!vault_) return NoVaultOpen();
  auto root = vault_->Root();
  if (!root) return Fail(root.error());
  fs::path dir = *root / vault::kStateDir / "audio";
  if (auto made = MakeDirs(dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "making %s: %w", dir.native(), made.error()));
  // A stamp that cannot be read still gets its file, with the present time as the start.
  auto at = ParseLocalFileStamp(stamp);
  Json j{{"note", note}, {"startedAt", FormatRFC3339Local(at ? *at : Now())}};
  auto w = WriteOwnFile(dir / (stamp + ".session.json"), DumpJson(j));
  if (!w) DiagLog("transcribe: could not record the note for %s: %v", stamp, w.error());
  return w;
}

// ---- Live windows -----------------------------------------------------------

struct TranscriptService::Live {
  // The folder identifies the share: StartLiveWindows compares it to tell a further stamp from a
  // different share.
  fs::path dir;
  // A stand-alone context until StartLiveWindows replaces it with a child of life_, which it does
  // before the thread starts.
  Context ctx = Context::WithCancel(Context::Background());
  std::thread thread;
  // mu guards stamps and gave_up; never held while transcribing.
  std::mutex mu;
  std::vector<std::string> stamps;
  // Windows that failed live, keyed as "<path>#<window index>" with the index from 0. They are not
  // tried again by this live task.
  std::set<std::string> gave_up;
};

// Starts the live thread, or hands a further stamp to the one already running for the same folder.
// Locks are taken in the order mu_, then the live task's mu; the live thread takes only the
// latter.
void TranscriptService::StartLiveWindows(const std::string& dir, const std::string& stamp) {
  if (!audio_) return;
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  if (live_ && live_->dir == fs::path(dir)) {
    // Sound switched on again, or on for the first time after a silent start.
    std::lock_guard live_lock(live_->mu);
    if (std::find(live_->stamps.begin(), live_->stamps.end(), stamp) == live_->stamps.end())
      live_->stamps.push_back(stamp);
    return;
  }
  if (live_) return;  // one live task per share
  auto live = std::make_shared<Live>();
  live->dir = dir;
  live->ctx = Context::WithCancel(life_);
  live->stamps.push_back(stamp);
  // The thread holds its own reference to the Live object, so the object outlives live_ being
  // cleared until the loop has returned.
  live->thread = std::thread([this, live] { LiveLoop(live); });
  live_ = live;
}

void TranscriptService::StopLiveWindows() {
  std::shared_ptr<Live> live;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out under the lock means only one caller gets to join. The join itself
    // happens outside mu_, so other calls are not held up while a window winds down.
    live = std::exchange(live_, nullptr);
  }
  if (!live) return;
  live->ctx.Cancel();
  if (live->thread.joinable()) live->thread.join();
}

void TranscriptService::LiveLoop(std::shared_ptr<Live> live) {
  // The wait comes first, so nothing is scanned until one tick has passed, and a cancelled context
  // ends the loop.
  while (!live->ctx.WaitFor(live_tick_)) {
    std::vector<std::string> stamps;
    {
      std::lock_guard lock(live->mu);
      // Works from a copy, so StartLiveWindows can add a stamp during a long pass without waiting;
      // the new stamp is seen on the next tick.
      stamps = live->stamps;
    }
    for (const auto& stamp : stamps) {
      std::error_code ec;
      std::vector<fs::path> files;
      // Listed afresh on each tick, because a source's file may appear after the share has begun.
      for (fs::directory_iterator it(live->dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (name.starts_with(stamp + "-") && name.ends_with(".wav")) files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        if (live->ctx.Done()) return;
        LiveFile(live, f);
      }
    }
  }
}

// Transcribes the windows of a still growing recording that already have a fixed end. The words
// are not collected here: TranscribeWindowAt leaves them on disk, where the final run looks for
// them.
void TranscriptService::LiveFile(const std::shared_ptr<Live>& live, const fs::path& wav) {
  auto m = Measure(wav, Now());
  if (!m) return;
  for (int i = 0;; i++) {
    auto b = transcript::BoundsOf(i, m->seconds);
    // An open window would still change as audio arrives, so it is left. A recording too short to
    // have a closed window gets no live work at all.
    if (b.open()) return;
    std::string key = Format("%s#%d", wav.native(), i);
    {
      std::lock_guard lock(live->mu);
      if (live->gave_up.count(key)) continue;
    }
    // A result that no longer parses is treated as missing and made again.
    if (auto data = ReadFile(transcript::WindowResultPath(wav, i)))
      if (transcript::ParseWindowWords(*data)) continue;
    auto w = TranscribeWindowAt(live->ctx, wav, b, i, m->layout);
    if (w) continue;
    // A window interrupted by cancellation has not failed, so it is neither marked nor logged.
    if (live->ctx.Done()) return;
    {
      std::lock_guard lock(live->mu);
      live->gave_up.insert(key);
    }
    DiagLog("transcribe: live window %d of %s failed, left for the end of the share: %v", i + 1,
            wav.filename().native(), w.error());
  }
}

}  // namespace pellinor::services
