// The launch sweep and stranded recordings: what the staging folder still holds
// when a vault opens.
#include <algorithm>
#include <cmath>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "base/localtime.h"
#include "base/log.h"
#include "services/meeting/transcript_service.h"
#include "vault/paths.h"

namespace pellinor::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Age in days after which staged audio is deleted; the countdown shown for orphaned recordings
// uses it too.
constexpr int kExpiryDays = 7;
// Launches that may try one stamp: claims succeed at stored counts 0, 1 and 2, and are refused
// from 3 on.
constexpr int64_t kMaxAttempts = 3;

fs::path SessionFile(const fs::path& dir, const std::string& stamp) {
  return dir / (stamp + ".session.json");
}

}  // namespace

// Lists the WAV files directly in dir whose names give a known source and a readable time, newest
// first. A folder that does not exist fails with kNotFound, which lets the sweep treat it as empty
// while other errors stay errors.
Result<std::vector<StagedRecording>> StagedRecordings(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return Fail(Error(ec.message(), ec == std::errc::no_such_file_or_directory
                                        ? std::string(codes::kNotFound)
                                        : std::string()));
  std::vector<StagedRecording> out;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (it->is_directory(st)) continue;
    std::string name = it->path().filename().native();
    if (!name.ends_with(".wav")) continue;
    std::string rest = name.substr(0, name.size() - 4);
    // Splits at the last dash because the stamp may hold dashes itself: "a-b-system.wav" gives
    // stamp "a-b" and source "system".
    size_t dash = rest.rfind('-');
    if (dash == std::string::npos) continue;
    std::string stamp = rest.substr(0, dash), source = rest.substr(dash + 1);
    if (source != "system" && source != "microphone") continue;
    // A name whose stamp is not a time is left out, so such a file is neither expired, swept nor
    // offered to the user.
    auto at = ParseLocalFileStamp(stamp);
    if (!at) continue;
    StagedRecording s;
    s.rec.source = source;
    s.rec.path = it->path().native();
    s.stamp = stamp;
    s.at = *at;
    out.push_back(std::move(s));
  }
  // SweepOrphans relies on newest first to end up with a group's oldest time.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.at > b.at; });
  return out;
}

// Gives "" for a session file that is absent, unreadable or not a JSON object. Placeable refuses
// an empty note, so these recordings count as unplaceable.
std::string ReadStagedSession(const fs::path& dir, const std::string& stamp) {
  auto data = ReadFile(SessionFile(dir, stamp));
  if (!data) return "";
  auto j = ParseJson(*data);
  if (!j || !j->is_object()) return "";
  return JsonString(*j, "note");
}

// Returns the attempt count and whether the caller may transcribe. A stored 2 is written back as 3
// and gives {3, true}; at the next launch 3 gives {3, false}. If the new count cannot be written
// the claim is refused, since an uncounted try could repeat at each launch.
std::pair<int64_t, bool> ClaimSweepAttempt(const fs::path& dir, const std::string& stamp) {
  auto data = ReadFile(SessionFile(dir, stamp));
  if (!data) return {0, false};
  auto j = ParseJson(*data);
  if (!j || !j->is_object()) return {0, false};
  int64_t attempts = JsonInt(*j, "attempts");
  if (attempts > kMaxAttempts - 1) return {attempts, false};
  attempts++;
  // The record is built anew from these fields, so any other key in the session file is dropped by
  // the rewrite.
  Json record{{"note", JsonString(*j, "note")}, {"startedAt", JsonString(*j, "startedAt")}};
  record["attempts"] = attempts;
  // Counted on disk before any transcription starts, so a crash still counts.
  if (!WriteOwnFile(SessionFile(dir, stamp), DumpJson(record))) return {attempts - 1, false};
  return {attempts, true};
}

// Removes session files whose stamp has no WAV file left. Both kinds of names are collected before
// anything is deleted, because the folder may list a session file before its recordings.
void PruneStagedSessions(const fs::path& dir) {
  std::error_code ec;
  std::set<std::string> live;
  std::vector<fs::path> sessions;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (name.ends_with(".wav")) {
      std::string rest = name.substr(0, name.size() - 4);
      if (size_t dash = rest.rfind('-'); dash != std::string::npos)
        live.insert(rest.substr(0, dash));
    } else if (name.ends_with(".session.json")) {
      sessions.push_back(it->path());
    }
  }
  // After a broken walk the set of live stamps may be incomplete, and a session file still needed
  // would look abandoned.
  if (ec) return;
  for (const auto& s : sessions) {
    std::string name = s.filename().native();
    // 13 is the length of ".session.json", the suffix SessionFile adds to the stamp.
    if (!live.count(name.substr(0, name.size() - 13))) {
      std::error_code rm;
      fs::remove(s, rm);
    }
  }
}

// A note given by a session file or by the page must be an existing ".md"
// note inside the vault, reached without leaving it through a link.
bool TranscriptService::Placeable(const vault::Vault& v, const std::string& note) {
  if (note.empty() || !vault::IsNotePath(note)) return false;
  auto abs = v.AbsChecked(note);
  if (!abs) return false;
  std::error_code ec;
  // fs::status follows links, so the target is what must exist, and a directory whose name ends in
  // ".md" is refused.
  auto st = fs::status(*abs, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Deletes recordings older than the limit and returns the number of shares, not files: system and
// microphone audio under one stamp count once.
int64_t TranscriptService::ExpireOldAudio(const fs::path& dir) {
  auto list = StagedRecordings(dir);
  if (!list || list->empty()) return 0;
  SystemTime cutoff = Now() - std::chrono::hours(24 * kExpiryDays);
  std::set<std::string> marked;
  for (const auto& s : *list) {
    // Strictly older: a recording exactly seven days old is kept.
    if (!(s.at < cutoff)) continue;
    std::error_code ec;
    fs::remove(s.rec.path, ec);
    // A file that is already gone counts as deleted, so its window results and session file are
    // still cleared away.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      DiagLog("transcribe: could not delete %s: %v", fs::path(s.rec.path).filename().native(),
              ec.message());
      continue;
    }
    RemoveWindowResults(s.rec.path);
    marked.insert(s.stamp);
  }
  for (const auto& stamp : marked) {
    std::error_code ec;
    fs::remove(SessionFile(dir, stamp), ec);
    DiagLog(
        "transcribe: %s was recorded more than %d days ago and was never transcribed; its audio "
        "has been deleted (§14)",
        stamp, kExpiryDays);
  }
  return int64_t(marked.size());
}

// Transcribes what earlier runs left in the staging folder and returns the transcripts written.
// Old audio is expired first, then each recording is placed, taken and claimed, and finally the
// groups run note by note. The early returns before the folder is known leave the disk as it is.
std::vector<std::string> TranscriptService::SweepOrphans() {
  if (activity_ && activity_->Sharing()) {
    DiagLog("transcribe: launch sweep skipped — a share is running");
    return {};
  }
  if (!audio_) {
    DiagLog("transcribe: launch sweep skipped — no pn-audio in this build");
    return {};
  }
  auto v = vault_ ? vault_->Current() : Result<vault::Vault>(NoVaultOpen());
  if (!v) {
    DiagLog("transcribe: launch sweep skipped — no vault: %v", v.error());
    return {};
  }
  fs::path dir = v->Root() / vault::kStateDir / "audio";
  // Prunes on every return from here on. Declared before held, it is destroyed after it, so the
  // recordings are given back before the session files are cleaned up.
  struct Prune {
    fs::path dir;
    ~Prune() { PruneStagedSessions(dir); }
  } prune{dir};

  // Expiry comes before the listing, so audio past the limit is not transcribed any more.
  if (int64_t n = ExpireOldAudio(dir); n > 0)
    DiagLog("transcribe: %d share(s) of audio passed the %d-day limit and were deleted", n,
            kExpiryDays);
  auto list = StagedRecordings(dir);
  if (!list && !list.error().Is(codes::kNotFound)) {
    DiagLog("transcribe: launch sweep could not read %s: %v", dir.native(), list.error());
    return {};
  }
  std::vector<StagedRecording> staged = list ? *list : std::vector<StagedRecording>{};
  DiagLog("transcribe: launch sweep found %d unfinished recording(s)", staged.size());
  if (staged.empty()) return {};

  struct Group {
    std::vector<Recording> recordings;
    SystemTime at{};
  };
  // Keyed by note: several shares of one note become a single transcription run, dated by the
  // oldest of them.
  std::map<std::string, Group> groups;
  // One claim per stamp and sweep, so the system and microphone files of a share use up one
  // attempt together, not two.
  std::map<std::string, bool> claims;
  int64_t unplaceable = 0;
  // Every recording this sweep transcribes is taken first, and given back at
  // the end, so the run after a share (or another sweep) keeps its own.
  struct Held {
    TranscriptService* ts;
    std::vector<Recording> recordings;
    ~Held() { ts->Release(recordings); }
  } held{this, {}};
  for (const auto& s : staged) {
    std::string note = ReadStagedSession(dir, s.stamp);
    // Checked before taking and claiming, so a recording without a usable note costs no attempt
    // and stays free for a rescue.
    if (!Placeable(*v, note)) {
      unplaceable++;
      continue;
    }
    // Busy before the stamp is claimed, so a try that never happens is not
    // counted against it.
    if (Take({s.rec}).empty()) {
      DiagLog("transcribe: %s is being transcribed already; the launch sweep leaves it",
              fs::path(s.rec.path).filename().native());
      continue;
    }
    // Noted before the claim is looked at, so a recording whose claim is refused is released at
    // the end too.
    held.recordings.push_back(s.rec);
    auto claim = claims.find(s.stamp);
    if (claim == claims.end()) {
      auto [attempts, claimed] = ClaimSweepAttempt(dir, s.stamp);
      claim = claims.emplace(s.stamp, claimed).first;
      if (!claimed)
        DiagLog(
            "transcribe: %s was tried at %d launch(es) without finishing; its audio is kept in "
            ".pellinor/audio and not retried",
            s.stamp, attempts);
    }
    if (!claim->second) continue;
    auto& g = groups[note];
    g.recordings.push_back(s.rec);
    g.at = s.at;  // newest first: the last one seen is the oldest
  }
  // Comes ahead of the recoveries and of the return for no groups, so it happens even when nothing
  // can be transcribed.
  if (unplaceable > 0) {
    DiagLog(
        "transcribe: %d unfinished recording(s) cannot be placed; the user is offered them at "
        "launch",
        unplaceable);
    Reel();
  }
  std::vector<std::string> written;
  if (groups.empty()) return written;
  // One deadline covers the whole sweep: time spent on the first note is gone for the later ones.
  auto ctx = Context::WithTimeout(life_, run_deadline_);
  for (auto& [note, g] : groups) {
    DiagLog("transcribe: recovering %d unfinished recording(s) for %s", g.recordings.size(), note);
    auto undo = MarkTranscribing(note);
    // Moving the group's list away is fine for the release, because held keeps its own copies.
    auto run = TranscribeAll(ctx, v->Root(), note, std::move(g.recordings), g.at);
    undo();
    // An error does not stop the loop: transcripts written before it are still reported, and the
    // next note gets its turn.
    if (run.error) DiagLog("transcribe: recovery failed: %v", *run.error);
    for (const auto& p : run.written) {
      DiagLog("transcribe: recovered %s", p);
      written.push_back(p);
    }
  }
  ctx.Cancel();
  if (!written.empty()) Reel();
  return written;
}

void TranscriptService::StartSweep() {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
  }
  // The returned list is dropped here; the sweep has already logged each path it recovered.
  tasks_.Start([this] { SweepOrphans(); });
}

// Lists the recordings the sweep cannot place, one entry per stamp with its sources merged. It
// only reads: nothing is taken, claimed or deleted.
std::vector<OrphanAudio> TranscriptService::OrphanAudioList() {
  std::vector<OrphanAudio> out;
  if (!vault_) return out;
  auto v = vault_->Current();
  if (!v) return out;
  fs::path dir = v->Root() / vault::kStateDir / "audio";
  auto list = StagedRecordings(dir);
  if (!list) return out;
  std::map<std::string, size_t> seen;
  std::map<std::string, bool> placeable;
  for (const auto& s : *list) {
    // The session file is read once per stamp. The note is set only on that first pass, which is
    // also the pass that creates the entry, so the entry gets the note as read even though later
    // files of the stamp see an empty one.
    auto p = placeable.find(s.stamp);
    std::string note;
    if (p == placeable.end()) {
      note = ReadStagedSession(dir, s.stamp);
      p = placeable.emplace(s.stamp, Placeable(*v, note)).first;
    }
    if (p->second) continue;
    auto it = seen.find(s.stamp);
    if (it == seen.end()) {
      auto left = (s.at + std::chrono::hours(24 * kExpiryDays)) - Now();
      // Whole hours are cut to days and one is added, so a started day counts: with 115 hours left
      // 115 / 24 is 4 and the page gets 5, and with 5 hours left it gets 1.
      int64_t hours = std::chrono::duration_cast<std::chrono::hours>(left).count();
      out.push_back({.stamp = s.stamp,
                     .note = note,
                     .recorded_at = FormatRFC3339Local(s.at),
                     .seconds = 0,
                     .sources = {},
                     .deleted_in_days = hours / 24 + 1});
      it = seen.emplace(s.stamp, out.size() - 1).first;
    }
    // Bound after the push_back above, which may move the elements; a reference taken earlier
    // could dangle.
    OrphanAudio& o = out[it->second];
    // The sources ran side by side, so the longest one gives the length, not the sum. A WAV file
    // whose length cannot be read counts as 0.
    o.seconds = std::max(o.seconds, transcript::WavSeconds(s.rec.path).value_or(0));
    o.sources.push_back(transcript::LabelOf(s.rec.source));
  }
  // The files of a stamp come in directory order, which is not fixed; sorting keeps the labels
  // steady.
  for (auto& o : out) std::sort(o.sources.begin(), o.sources.end());
  return out;
}

namespace {

// Collects the recordings of one stamp and their common time. A folder that cannot be listed ends
// in the same failure as a stamp with no files.
Result<std::pair<std::vector<Recording>, SystemTime>> StagedFor(const fs::path& dir,
                                                                const std::string& stamp) {
  auto list = StagedRecordings(dir);
  std::vector<Recording> recs;
  SystemTime at{};
  if (list)
    for (const auto& s : *list)
      if (s.stamp == stamp) {
        recs.push_back(s.rec);
        at = s.at;
      }
  if (recs.empty()) return Fail("no recording left with that time");
  return std::make_pair(std::move(recs), at);
}

}  // namespace

// Transcribes one stamp into the note the user chose. It does not go through ClaimSweepAttempt, so
// the launch limit does not apply. The note and the transcriber are checked before anything is
// taken.
Result<> TranscriptService::RescueOrphanAudio(std::string stamp, std::string note) {
  if (!vault_) return NoVaultOpen();
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  if (!Placeable(*v, note)) return Fail(Format("%s is not a note in this vault", note));
  if (!audio_) return Fail("this build has no transcriber");
  fs::path dir = v->Root() / vault::kStateDir / "audio";
  auto staged = StagedFor(dir, stamp);
  if (!staged) return Fail(staged.error());
  // Kept before the list is moved into Take, to see below whether all of it was obtained.
  size_t offered = staged->first.size();
  auto taken = Take(std::move(staged->first));
  struct Held {
    TranscriptService* ts;
    std::vector<Recording> recordings;
    ~Held() { ts->Release(recordings); }
  } held{this, taken};
  // All or nothing: with two files offered and one taken, the rescue fails instead of writing half
  // the meeting, and held gives the one back.
  if (taken.size() < offered)
    return Fail(Format("the recordings of %s are being transcribed already", stamp));
  // held was built from a copy, so moving taken here does not empty the list it releases.
  staged->first = std::move(taken);
  DiagLog("transcribe: rescuing %d recording(s) from %s into %s", staged->first.size(), stamp,
          note);
  auto undo = MarkTranscribing(note);
  auto ctx = Context::WithTimeout(life_, run_deadline_);
  auto run = TranscribeAll(ctx, v->Root(), note, std::move(staged->first), staged->second);
  for (const auto& p : run.written) DiagLog("transcribe: rescued %s", p);
  if (run.error) {
    ctx.Cancel();
    undo();
    return Fail(*run.error);
  }
  // Indexed only when something was written; a run without error can still produce no transcript.
  if (!run.written.empty()) {
    IndexTranscripts(note);
    Reel();
  }
  // Runs after the transcription so that session files whose recordings are gone by then are
  // removed with it.
  PruneStagedSessions(dir);
  ctx.Cancel();
  undo();
  return {};
}

Result<> TranscriptService::DeleteOrphanAudio(std::string stamp) {
  if (!vault_) return NoVaultOpen();
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  fs::path dir = v->Root() / vault::kStateDir / "audio";
  auto staged = StagedFor(dir, stamp);
  if (!staged) return Fail(staged.error());
  for (const auto& r : staged->first) {
    std::error_code ec;
    fs::remove(r.path, ec);
    // An absent file is what was wanted. Any other error stops before the session file is removed,
    // so the remaining recordings can still be listed and the deletion tried again.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Fail(Format("deleting %s: %s", fs::path(r.path).filename().native(), ec.message()));
    RemoveWindowResults(r.path);
  }
  std::error_code ec;
  // The outcome is ignored: a session file left behind has no WAV file any more, so the next prune
  // removes it.
  fs::remove(SessionFile(dir, stamp), ec);
  DiagLog("transcribe: deleted %d unplaceable recording(s) from %s at the user's request",
          staged->first.size(), stamp);
  Reel();
  return {};
}

}  // namespace pellinor::services
