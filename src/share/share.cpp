/*
 * Turns numbers and names reported about a screen share into log lines, user texts, JSON records
 * and yes-or-no decisions. Nothing here reads a clock: the caller passes the time in, so results
 * follow from the arguments and the few fields kept by LevelTracker and AudioPauses. For meters,
 * SeedLevels makes the trackers, Observe and ObserveLevel feed them, and a Snapshot reading then
 * goes to TakeSilenceWarning. For pauses, Pause and Resume build up spans, TakeSpans empties them
 * out, and PausedNote words one source's list. Of the path checks, NameDirectlyIn judges the text
 * alone and FileDirectlyIn then asks the file system.
 */
#include "share/share.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/fd.h"
#include "base/format.h"
#include "base/text.h"

namespace pellinor::share {

namespace {

// Truncates toward zero and is negative when to lies before from, so a caller that needs a length
// clamps it.
int64_t WholeMs(SystemTime from, SystemTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::string StatusCounts(const std::map<std::string, int64_t>& status) {
  std::vector<std::pair<std::string, int64_t>> entries(status.begin(), status.end());
  // The map yields names in ascending order and a stable sort keeps that order among equal counts;
  // a plain sort could shuffle the ties.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [name, count] : entries) {
    if (!out.empty()) out += ", ";
    out += Format("%s %d", name, count);
  }
  return out;
}

std::string FrameAccounting(const FrameCounts& c) {
  std::string out = Format("frames seen=%d usable=%d kept=%d", c.seen, c.usable, c.kept);
  if (auto counts = StatusCounts(c.status); !counts.empty()) out += Format(" (%s)", counts);
  out += Format(" last=%s", c.last_status.empty() ? std::string("unknown") : c.last_status);
  out += Format(" quiet=%.1fs", c.quiet_for);
  if (c.idle_for != c.quiet_for) out += Format(" idle=%.1fs", c.idle_for);
  if (c.total_tiles > 0) {
    out += Format(" suppressed=%d/%d", c.suppressed_tiles, c.total_tiles);
    if (c.suppressed_tiles >= c.total_tiles) out += " ALL-SUPPRESSED";
  }
  return out;
}

std::string StallDetail(const FrameCounts& c) {
  if (c.seen == 0) return "no frames are arriving from the shared window";
  // Images did arrive earlier in this branch, so the last status tells the cases apart: empty or
  // "complete" means the flow simply ended, anything else is quoted as the reason.
  if (c.usable > 0) {
    if (c.last_status.empty() || c.last_status == "complete") return "frames have stopped arriving";
    return Format("frames stopped carrying images (%s)", c.last_status);
  }
  return Format("frames are arriving but none carry an image (%s)",
                c.last_status.empty() ? std::string("unknown") : c.last_status);
}

// The floor keeps zero and negative input away from log10 and leaves no jump, since
// 20·log10(0.000001) is itself -120. Half scale, 0.5, gives about -6.
double Dbfs(double x) { return x <= 0.000001 ? -120 : 20 * std::log10(x); }

Json ToJson(const AudioLevel& l) {
  Json j = Json::object();
  j["source"] = l.source;
  j["level"] = l.level;
  j["seconds"] = l.seconds;
  j["quietForMs"] = l.quiet_for_ms;
  j["aboveQuietDb"] = l.above_quiet_db;
  j["peakAboveQuietDb"] = l.peak_above_quiet_db;
  j["live"] = l.live;
  return j;
}

void LevelTracker::Observe(int64_t samples, double rms, double seconds, SystemTime now) {
  // A default-built tracker has no start, so its first event becomes the point from which quiet is
  // counted.
  if (!started_at_) started_at_ = now;
  // A lower count can't continue the old one; without the reset, fresh would be negative and the
  // old energy would be subtracted from a new recording.
  if (samples < samples_) {  // the helper restarted its count
    samples_ = 0;
    sum_sq_ = 0;
  }
  int64_t fresh = samples - samples_;
  // A running RMS times itself times the count gives back the sum of squares, and the difference
  // of two sums is the energy of the new samples. With 100 samples at 0.1 the sum is 1; at 200
  // samples and 0.2 it is 8, so the new 100 have level sqrt(7/100), about 0.26. The max guards
  // sqrt against a difference that is slightly negative from rounding, and no new samples give
  // level 0.
  double total_sq = rms * rms * double(samples);
  level_ = fresh < 1 ? 0 : std::sqrt(std::max(0.0, total_sq - sum_sq_) / double(fresh));
  samples_ = samples;
  sum_sq_ = total_sq;
  seconds_ = seconds;
  seen_at_ = now;
  if (level_ > 0.000001) sound_at_ = now;
}

// Feeds the fast fields and the background history, but not sound_at_: how long a source has been
// quiet is decided by Observe alone.
void LevelTracker::ObserveLevel(double peak, double rms, SystemTime now) {
  fast_db_ = Dbfs(rms);
  fast_peak_db_ = Dbfs(peak);
  fast_at_ = now;
  history_.push_back(fast_db_);
  if (history_.size() > kHistory) history_.erase(history_.begin(), history_.end() - kHistory);
}

// Readings at the -120 floor are left out, since a stretch of digital silence would otherwise pull
// the background down and make ordinary noise look loud.
std::optional<double> LevelTracker::QuietDb() const {
  std::vector<double> above;
  for (double v : history_)
    if (v > -120) above.push_back(v);
  if (above.empty()) return std::nullopt;
  std::sort(above.begin(), above.end());
  // The index is rounded down: 300 readings give 29.9, hence index 29, the 30th lowest, and ten or
  // fewer give the lowest.
  return above[size_t(double(above.size() - 1) * 0.1)];
}

AudioLevel LevelTracker::Snapshot(std::string source, SystemTime now) const {
  AudioLevel r;
  r.source = std::move(source);
  r.level = level_;
  r.seconds = seconds_;
  r.live = fast_at_ && now - *fast_at_ <= kLiveFor;
  // Both distances stay 0 unless the fast reading is recent and a background exists. With a
  // background of -50 and a reading of -30 the distance is 20; a reading below the background is
  // clamped to 0.
  if (auto quiet = QuietDb(); r.live && quiet) {
    r.above_quiet_db = std::max(0.0, fast_db_ - *quiet);
    r.peak_above_quiet_db = std::max(0.0, fast_peak_db_ - *quiet);
  }
  // The last level would otherwise stand forever once events stop; seconds keeps its last value.
  if (seen_at_ && now - *seen_at_ > kStaleAfter) r.level = 0;
  // Quiet runs from the last sound, or from the start if there was none; with neither it stays 0.
  // The clamp covers a now earlier than that moment.
  if (auto from = sound_at_ ? sound_at_ : started_at_)
    r.quiet_for_ms = std::max<int64_t>(0, WholeMs(*from, now));
  return r;
}

bool LevelTracker::TakeSilenceWarning(const AudioLevel& reading) {
  if (warned_ || reading.quiet_for_ms < WholeMs(SystemTime{}, SystemTime{} + kSilenceWarning))
    return false;
  // Nothing in the class resets this, so a second warning for the same source needs a new tracker.
  warned_ = true;
  return true;
}

std::vector<std::string> MeteredSources(bool transcribe, bool transcribe_mic, bool mic_dropped) {
  std::vector<std::string> out;
  if (transcribe) out.emplace_back(kSystem);
  if (transcribe_mic && !mic_dropped) out.emplace_back(kMicrophone);
  return out;
}

void SeedLevels(std::map<std::string, LevelTracker>& levels, const std::vector<std::string>& wanted,
                SystemTime now) {
  // A tracker dropped here loses its history and its warned state; if the source is wanted again
  // later, it starts afresh.
  std::erase_if(levels, [&](const auto& entry) {
    return std::find(wanted.begin(), wanted.end(), entry.first) == wanted.end();
  });
  for (const auto& source : wanted)
    if (!levels.contains(source)) levels.emplace(source, LevelTracker(now));
}

Shortfall ShortfallOf(std::optional<SystemTime> since, SystemTime now, double recorded) {
  // A default-constructed time counts as no start; otherwise the span would be measured from the
  // clock's epoch.
  if (!since || *since == SystemTime{}) return {};
  double expected = std::chrono::duration<double>(now - *since).count();
  if (expected <= 0) return {};
  // Both tests must hold. Of 200 s expected, 130 recorded is short (70 missing, under 150); of 100
  // s, 50 is not (only 50 missing); of 1000 s, 800 is not (above 750).
  return {expected - recorded >= 60 && recorded < 0.75 * expected, expected};
}

std::optional<std::string> PauseRefusal(bool has_session, bool transcribe, bool transcribe_mic,
                                        std::string_view source) {
  if (!has_session) return "no window is being shared";
  if (source == kSystem) {
    if (!transcribe) return "this share is not recording the window's audio";
    return std::nullopt;
  }
  if (source == kMicrophone) {
    if (!transcribe_mic) return "this share is not recording the microphone";
    return std::nullopt;
  }
  return Format("unknown audio source %q", source);
}

void AudioPauses::Pause(const std::string& source, SystemTime now) {
  // try_emplace leaves an open pause alone, so pausing twice keeps the earlier start.
  from_.try_emplace(source, now);
}

void AudioPauses::Resume(const std::string& source, SystemTime now) {
  auto it = from_.find(source);
  // Resuming a source that isn't paused adds no span.
  if (it == from_.end()) return;
  spans_[source].push_back({it->second, now});
  from_.erase(it);
}

std::vector<std::string> AudioPauses::Paused() const {
  std::vector<std::string> out;
  for (const auto& [source, from] : from_) out.push_back(source);
  return out;
}

// Open pauses end here too: afterwards Paused() is empty, and a source that should stay paused has
// to be paused again.
std::map<std::string, std::vector<PauseSpan>> AudioPauses::TakeSpans(SystemTime now) {
  for (const auto& [source, from] : from_) spans_[source].push_back({from, now});
  from_.clear();
  return std::exchange(spans_, {});
}

void AudioPauses::Clear() {
  from_.clear();
  spans_.clear();
}

// The leading space lets the sentence follow other text directly. Any source but the microphone is
// worded as the window's audio.
std::string PausedNote(std::string_view source, const std::vector<PauseSpan>& spans) {
  if (spans.empty()) return "";
  std::string joined;
  for (const auto& span : spans) {
    if (!joined.empty()) joined += ", ";
    joined += FormatLocal(span.from, "%H:%M:%S") + " to " + FormatLocal(span.to, "%H:%M:%S");
  }
  std::string subject = source == kMicrophone ? "The microphone" : "The shared window's audio";
  return " " + subject + " was paused from " + joined + ", so nothing it heard then was kept.";
}

Json ToJson(const ShareState& s) {
  Json j = Json::object();
  j["active"] = s.active;
  j["picked"] = s.picked;
  if (!s.picked_at.empty()) j["pickedAt"] = s.picked_at;
  j["label"] = s.label;
  j["width"] = s.width;
  j["height"] = s.height;
  j["stalled"] = s.stalled;
  j["detail"] = s.detail;
  j["note"] = s.note;
  j["noteTitle"] = s.note_title;
  j["paused"] = s.paused;
  j["pausedForMs"] = s.paused_for_ms;
  j["pausedByUser"] = s.paused_by_user;
  j["pausedAudio"] = s.paused_audio.empty() ? Json(nullptr) : Json(s.paused_audio);
  j["transcribe"] = s.transcribe;
  j["transcribeMic"] = s.transcribe_mic;
  j["transcribing"] = s.transcribing;
  j["transcribingNote"] = s.transcribing_note;
  j["audioUnavailable"] = s.audio_unavailable;
  // Starts as null and becomes an array at the first push_back, which is how an empty list ends up
  // as null.
  Json shorts = nullptr;
  for (const auto& a : s.audio_short)
    shorts.push_back(Json{{"source", a.source}, {"seconds", a.seconds}, {"expected", a.expected}});
  j["audioShort"] = shorts;
  j["micDropped"] = s.mic_dropped;
  return j;
}

std::string PickedAt(SystemTime t) {
  // Fractions are dropped, not rounded, and the milliseconds are a fixed text: 20.750 s prints as
  // 20.000.
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return FormatUTC(SystemTime(whole), "%Y-%m-%dT%H:%M:%S") + ".000Z";
}

std::string TargetLabel(std::string_view app, std::string_view title, int64_t width,
                        int64_t height) {
  // Without an app name the title is ignored, even when there is one.
  if (app.empty()) return Format("Shared window · %d×%d", width, height);
  std::string label(app);
  if (!title.empty()) label += " — " + std::string(title);
  return label;
}

std::string NoteTag(std::string_view note) {
  return note.empty() ? std::string(" (no note bound)") : " (note " + std::string(note) + ")";
}

Json ToJson(const ShareCapture& c) {
  // The JSON library reads a list of pairs that each begin with a string as an object, so every
  // entry must keep that shape.
  return Json{{"ok", c.ok},
              {"path", c.path},
              {"vaultPath", c.vault_path},
              {"window", c.window},
              {"width", c.width},
              {"height", c.height},
              {"reason", c.reason},
              {"capturedAt", c.captured_at},
              {"error", c.error},
              {"errCode", c.err_code}};
}

std::string CaptureTimeoutMessage(bool stalled, std::string_view detail) {
  if (!stalled) return "no frame arrived from the shared window — the capture was not saved";
  return "the shared window is not sending frames: " +
         (detail.empty() ? std::string("frames have stopped arriving") : std::string(detail)) +
         ". The capture was not saved.";
}

bool IdlePauseDue(SystemTime now, SystemTime last_active, std::optional<SystemTime> paused_at) {
  // As in ShortfallOf, a default-constructed time means unset, here not paused.
  if (paused_at && *paused_at != SystemTime{}) return false;
  return now - last_active >= kIdlePauseAfter;
}

Json ToJson(const Display& d) {
  return Json{{"name", d.name},
              {"primary", d.primary},
              {"x", d.x},
              {"y", d.y},
              {"width", d.width},
              {"height", d.height},
              {"pixelWidth", d.pixel_width},
              {"pixelHeight", d.pixel_height},
              {"scale", d.scale}};
}

std::string DisplayText(const Display& d) {
  std::string out = Format("%dx%d pt, %dx%d px, scale %.2f", d.width, d.height, d.pixel_width,
                           d.pixel_height, d.scale);
  // A blank name is left out, but any other is quoted untrimmed.
  if (!TrimSpace(d.name).empty()) out = Format("%q %s", d.name, out);
  if (d.primary) out += ", primary";
  return out;
}

std::string FormatDisplays(const std::vector<Display>& displays) {
  if (displays.empty()) return "displays: none reported";
  std::string entries;
  for (size_t i = 0; i < displays.size(); i++) {
    if (i) entries += "; ";
    entries += Format("[%d] %s", i + 1, DisplayText(displays[i]));
  }
  return Format("displays: %d — %s", displays.size(), entries);
}

Result<std::string> NameDirectlyIn(const std::string& folder, std::string_view path) {
  std::string_view dir = folder;
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  std::string_view name = path;
  // The slash after the prefix matters: for folder /tmp/cap, the path /tmp/capture/a.png also
  // starts with the folder's text but is refused. An empty folder accepts nothing.
  if (!dir.empty() && path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/')
    name.remove_prefix(dir.size() + 1);
  else
    name = {};
  // Refusing a slash also stops /tmp/cap/../a.png, whose rest is "../a.png". A NUL byte would cut
  // the name short when it is passed on as a C string.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(Errorf("%q is not directly inside %s", path, folder));
  return std::string(name);
}

Result<std::string> FileDirectlyIn(const std::string& folder, std::string_view path) {
  auto name = NameDirectlyIn(folder, path);
  if (!name) return name;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The name is looked up relative to the opened folder. Any failure to open or stat, including
  // missing permission, is reported as not existing.
  if (!dir.valid() || ::fstatat(dir.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(Errorf("%q does not exist", path));
  // Because the lookup doesn't follow links, st describes a symbolic link itself, which fails this
  // test along with folders and devices.
  if (!S_ISREG(st.st_mode)) return std::unexpected(Errorf("%q is not a regular file", path));
  std::string_view base = folder;
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + *name;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Checked beforehand because EVP_DecodeBlock skips whitespace at the ends of its input, which
  // would upset the length arithmetic below.
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Padding may stand only at the end: "T=Q=" has pad 1 but its first '=' at index 1, before 3, so
  // it is refused. Without any '=' find gives npos, which passes.
  if (text.find('=') < text.size() - pad) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3, and taking off pad 2
  // leaves the single byte "M".
  out.resize(size_t(n) - pad);
  return out;
}

}  // namespace pellinor::share
