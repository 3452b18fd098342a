/*
 * Reads, changes and writes the user's settings as one JSON file in the folder that Dir() picks. A
 * read runs from ReadSettingsFile through Decode to the Take overloads, and LoadFrom turns its
 * three outcomes (missing, usable, unusable) into a record that callers can work with. Writes go
 * through SaveLocked, which is entered holding SettingsLock(); UpdateIn holds it over the whole
 * load, change and save, while loading alone takes no lock. An unusable file is renamed aside
 * before a new one is written, and a record from a failed load counts as having statistics
 * switched off.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/write_steps.h"
#include "config/config.h"

#ifndef PELLINOR_RELAY_URL
#error "PELLINOR_RELAY_URL is a build setting"
#endif

namespace pellinor::config {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFileName = "settings.json";

// Recursive, so a change callback in UpdateIn may itself call SaveTo or UpdateIn on the same
// thread without deadlock. The outer update still writes its own record last, over what the nested
// call wrote. The lock covers this process only.
std::recursive_mutex& SettingsLock() {
  static std::recursive_mutex mu;
  return mu;
}

// Typed reading of one key. Missing keys and nulls keep the zero value; a value
// of another type fails the whole file, as a partly decoded record must not be used.
Result<> Take(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Format("cannot read %q as a string", key));
  out = it->get<std::string>();
  return {};
}
Result<> Take(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(Format("cannot read %q as a boolean", key));
  out = it->get<bool>();
  return {};
}
Result<> Take(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // An unsigned value above INT64_MAX would turn negative in the conversion, so
  // 9223372036854775808 is refused while 9223372036854775807 passes. A number written as 3.0 is
  // parsed as floating point and is refused too.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = it->get<int64_t>();
    return {};
  }
  return Fail(Format("cannot read %q as an integer", key));
}

// Unknown keys are ignored here and so vanish at the next save. Each field must be exactly a
// std::string, bool or int64_t, because its type picks the Take overload. After the first failure
// the remaining keys are skipped, so the error names the first bad key in the order below.
Result<Settings> Decode(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return Fail(j.error());
  Settings s;
  if (j->is_null()) return s;
  if (!j->is_object()) return Fail("the settings must be a JSON object");
  Result<> r;
  auto take = [&](const char* key, auto& field) {
    if (r) r = Take(*j, key, field);
  };
  take("relayURL", s.relay_url);
  take("transcribe", s.transcribe);
  take("transcribeMic", s.transcribe_mic);
  take("onboardedVersion", s.onboarded_version);
  take("acceptedTermsVersion", s.accepted_terms_version);
  take("acceptedTermsAt", s.accepted_terms_at);
  take("updateStagedVersion", s.update_staged_version);
  take("updateBlockedVersion", s.update_blocked_version);
  take("updateSkippedVersion", s.update_skipped_version);
  take("updateChannel", s.update_channel);
  take("summaryModel", s.summary_model);
  take("feedbackSummaries", s.feedback_summaries);
  take("feedbackIgnored", s.feedback_ignored);
  take("feedbackQuietUntil", s.feedback_quiet_until);
  take("meterTipSeen", s.meter_tip_seen);
  take("statisticsOff", s.statistics_off);
  take("statisticsID", s.statistics_id);
  take("devSplitSummaries", s.dev_split_summaries);
  take("devKeepPrompts", s.dev_keep_prompts);
  take("devMergeParts", s.dev_merge_parts);
  if (!r) return Fail(r.error());
  return s;
}

Settings FailedDefaults() {
  Settings s = Settings{}.WithDefaults();
  s.from_failed_load = true;
  return s;
}

// Reads settings.json: nullopt when it is missing, else the record or the failure.
std::optional<Result<Settings>> ReadSettingsFile(const fs::path& dir) {
  fs::path file = dir / kFileName;
  struct stat st;
  // Only ENOENT means that there is no file yet. Other stat failures, such as a folder without
  // search permission, go on to ReadFile, whose failure is then reported instead of passing for a
  // first start.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto data = ReadFile(file);
  if (!data)
    return Result<Settings>(Fail(ErrorfW(data.error(), "reading settings: %w", data.error())));
  auto decoded = Decode(*data);
  if (!decoded)
    return Result<Settings>(
        Fail(ErrorfW(decoded.error(), "settings.json is not valid JSON: %w", decoded.error())));
  return decoded;
}

// Moves an unreadable settings.json out of the way under a name no other file
// has, so the user's opt-outs and acceptances in it stay on disk.
Result<> KeepBrokenFile(const fs::path& dir, const Error& why, const Clock& clock) {
  fs::path file = dir / kFileName;
  std::string base = std::string(kFileName) + ".broken-" + LocalFileStamp(clock.Now());
  // Tries the plain stamped name, then the suffixes -2 to -100. Only a name that is taken moves on
  // to the next; another error ends the attempt, and SaveLocked then returns without writing.
  for (int n = 1; n <= 100; n++) {
    fs::path kept = dir / (n == 1 ? base : Format("%s-%d", base, n));
    auto moved = RenameNoReplace(file, kept);
    if (moved) {
      DiagLog("settings: %s could not be used (%v); kept it as %s", file.native(), why,
              kept.native());
      return {};
    }
    if (!moved.error().Is(codes::kExists)) {
      DiagLog("settings: %s could not be used (%v) nor moved aside (%v); not saving over it",
              file.native(), why, moved.error());
      return Fail(
          ErrorfW(moved.error(), "keeping the unreadable settings.json: %w", moved.error()));
    }
  }
  return Fail("keeping the unreadable settings.json: no free name");
}

// The statistics opt-out of a settings file that cannot be used as a whole:
// read from the file when it still parses as an object, else unknown.
std::optional<bool> KeptStatisticsOff(const fs::path& dir) {
  auto data = ReadFile(dir / kFileName);
  if (!data) return std::nullopt;
  auto j = ParseJson(*data);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("statisticsOff");
  // ToJson leaves the key out when the switch is not set, so in a parsed object absence means
  // statistics were on. A value of another type settles nothing and ends as unknown.
  if (it == j->end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return std::nullopt;
}

Error SaveError(const Error& e) {
  const char* phrase = "writing settings: %w";
  switch (WriteStepOf(e)) {
    case WriteStep::kCreate:
      phrase = "creating a temporary settings file: %w";
      break;
    case WriteStep::kSync:
      phrase = "syncing settings: %w";
      break;
    case WriteStep::kClose:
      phrase = "closing settings: %w";
      break;
    case WriteStep::kRename:
      phrase = "replacing settings: %w";
      break;
    default:
      break;
  }
  return ErrorfW(e, phrase, e);
}

Result<> SaveLocked(const fs::path& dir, const Settings& settings, const Clock& clock) {
  if (auto made = MakeDirs(dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating %s: %w", dir.native(), made.error()));
  // WithDefaults puts the relay URL into the file, so a later build with another default does not
  // change it for a user who has saved once.
  std::string data = DumpJson(ToJson(settings.WithDefaults()), 2) + "\n";

  // The file is read again here so that a plain SaveTo, which loads nothing first, also sets an
  // unusable file aside. The outer optional says that the file exists, the inner result that it
  // failed.
  if (auto existing = ReadSettingsFile(dir); existing && !*existing) {
    if (auto kept = KeepBrokenFile(dir, existing->error(), clock); !kept) return kept;
  }

  AtomicWriteOptions options;
  options.sync = true;
  options.fixed_mode = 0600;
  if (auto w = WriteFileAtomic(dir / kFileName, data, options); !w)
    return Fail(SaveError(w.error()));
  return {};
}

}  // namespace

std::string DefaultRelayURL() { return PELLINOR_RELAY_URL; }

Settings Settings::WithDefaults() const {
  Settings s = *this;
  if (s.relay_url.empty()) s.relay_url = DefaultRelayURL();
  return s;
}

bool Settings::StatisticsSwitchedOff() const { return statistics_off || from_failed_load; }

bool TermsAccepted(const Settings& settings) {
  return settings.accepted_terms_version >= kCurrentTermsVersion;
}

// The counterpart of Decode: a field must be listed in both, or it is lost at the next save. Five
// keys are written whatever their value, the others only when not empty, zero or false, which a
// missing key stands for when read back. from_failed_load is left out, as it describes one load
// and not a choice of the user.
Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["relayURL"] = s.relay_url;
  j["transcribe"] = s.transcribe;
  j["transcribeMic"] = s.transcribe_mic;
  j["onboardedVersion"] = s.onboarded_version;
  j["acceptedTermsVersion"] = s.accepted_terms_version;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto count = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("acceptedTermsAt", s.accepted_terms_at);
  text("updateStagedVersion", s.update_staged_version);
  text("updateBlockedVersion", s.update_blocked_version);
  text("updateSkippedVersion", s.update_skipped_version);
  text("updateChannel", s.update_channel);
  text("summaryModel", s.summary_model);
  count("feedbackSummaries", s.feedback_summaries);
  count("feedbackIgnored", s.feedback_ignored);
  text("feedbackQuietUntil", s.feedback_quiet_until);
  flag("meterTipSeen", s.meter_tip_seen);
  flag("statisticsOff", s.statistics_off);
  text("statisticsID", s.statistics_id);
  flag("devSplitSummaries", s.dev_split_summaries);
  flag("devKeepPrompts", s.dev_keep_prompts);
  flag("devMergeParts", s.dev_merge_parts);
  return j;
}

Result<fs::path> Dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME decides:
  // /home/u gives /home/u/.config/Pellinor. The folder is not created here.
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "Pellinor";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "Pellinor";
  Error cause("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return Fail(ErrorfW(cause, "locating the user config directory: %w", cause));
}

Loaded LoadFrom(const fs::path& dir) {
  auto read = ReadSettingsFile(dir);
  if (!read) return {Settings{}.WithDefaults(), std::nullopt};
  if (!*read) return {FailedDefaults(), read->error()};
  return {read->value().WithDefaults(), std::nullopt};
}

Loaded Load() {
  auto dir = Dir();
  if (!dir) return {FailedDefaults(), dir.error()};
  return LoadFrom(*dir);
}

// Replaces the whole record, so changes saved since the caller loaded its copy are lost; UpdateIn
// avoids that by loading under the lock.
Result<> SaveTo(const fs::path& dir, const Settings& settings, const Clock& clock) {
  std::lock_guard lock(SettingsLock());
  return SaveLocked(dir, settings, clock);
}

Result<> Save(const Settings& settings) {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  return SaveTo(*dir, settings);
}

Result<Settings> UpdateIn(const fs::path& dir, const std::function<void(Settings&)>& change,
                          const Clock& clock) {
  std::lock_guard lock(SettingsLock());
  Loaded loaded = LoadFrom(dir);
  Settings s = loaded.settings;
  // The rest of an unreadable file is left behind (kept aside by the save), but
  // a user who switched statistics off must never find them on again: when the
  // file no longer says, they stay off rather than being guessed on.
  std::optional<bool> kept_off;
  if (loaded.error) {
    kept_off = KeptStatisticsOff(dir);
    s.statistics_off = kept_off.value_or(true);
  }
  // Runs after the opt-out is restored, so the callback sees it and may still switch statistics on
  // explicitly.
  if (change) change(s);
  if (auto saved = SaveLocked(dir, s, clock); !saved) return Fail(saved.error());
  if (loaded.error && !kept_off && s.statistics_off)
    DiagLog(
        "settings: whether usage statistics were switched off could not be read from the "
        "unusable settings file; they stay off until switched on again");
  s = s.WithDefaults();
  // The record is now on disk, so the flag copied from FailedDefaults no longer applies and
  // statistics_off alone decides.
  s.from_failed_load = false;
  return s;
}

Result<Settings> Update(const std::function<void(Settings&)>& change) {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  return UpdateIn(*dir, change);
}

}  // namespace pellinor::config
