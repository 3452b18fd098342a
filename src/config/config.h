// config: the per-user files in the configuration folder ($XDG_CONFIG_HOME/Pellinor,
// default ~/.config/Pellinor): the settings file settings.json here, and the window
// program's prefs.json (config/prefs.h). Settings are never cached: callers load the
// whole record, change their own fields and save it, through Update so that two
// changes in one process never lose each other. Depends on base only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace pellinor::config {

// The built-in capture relay endpoint (a build setting).
std::string DefaultRelayURL();

// One flat record; each member stands for the camel-case JSON key of the same
// words (relay_url is "relayURL"), written in this order.
struct Settings {
  std::string relay_url;
  bool transcribe = false;
  bool transcribe_mic = false;
  int64_t onboarded_version = 0;
  int64_t accepted_terms_version = 0;
  std::string accepted_terms_at;
  std::string update_staged_version;
  std::string update_blocked_version;
  std::string update_skipped_version;
  std::string update_channel;
  std::string summary_model;
  int64_t feedback_summaries = 0;
  int64_t feedback_ignored = 0;
  std::string feedback_quiet_until;
  bool meter_tip_seen = false;
  bool statistics_off = false;
  std::string statistics_id;
  bool dev_split_summaries = false;
  bool dev_keep_prompts = false;
  bool dev_merge_parts = false;

  // Not stored. Set when this record stands in for a settings file that could
  // not be found, read or parsed: the user's opt-outs in it are unknown.
  bool from_failed_load = false;

  // A copy with the built-in relay endpoint when relay_url is empty.
  Settings WithDefaults() const;
  // Usage statistics count as off when the user switched them off, and also
  // while the record came from a failed load.
  bool StatisticsSwitchedOff() const;

  bool operator==(const Settings&) const = default;
};

// The version of the terms of use this build asks the user to accept.
inline constexpr int kCurrentTermsVersion = 2;

// Whether the settings record the acceptance of the current terms. A record
// from a failed load holds version 0: not accepted.
bool TermsAccepted(const Settings& settings);

// The file's JSON: keys in table order, empty optional keys left out.
Json ToJson(const Settings& settings);

// The configuration folder. Failure: "locating the user config directory: %w".
Result<std::filesystem::path> Dir();

// Loading always yields a usable record: on any failure the defaults (with
// from_failed_load set) together with the error. A missing file is no failure.
struct Loaded {
  Settings settings;
  std::optional<Error> error;
};
Loaded Load();
Loaded LoadFrom(const std::filesystem::path& dir);

// Writes settings.json (indented, flushed, mode 0600) through a temporary file
// and a rename, under the process-wide settings lock. A settings.json that
// exists but cannot be read or parsed is first moved aside to
// "settings.json.broken-<local stamp>" and logged; when that fails the save is
// refused, so an unreadable file is never replaced.
Result<> Save(const Settings& settings);
Result<> SaveTo(const std::filesystem::path& dir, const Settings& settings,
                const Clock& clock = *Clock::Real());

// Load, change, save under the process-wide settings lock: the way every caller
// changes a setting. A failed load goes on from the defaults (the unreadable
// file is moved aside by the save), except for the statistics opt-out: it is
// taken from the unreadable file when that still says it, and is on (statistics
// off, logged) when it does not. Returns the record as saved.
Result<Settings> Update(const std::function<void(Settings&)>& change);
Result<Settings> UpdateIn(const std::filesystem::path& dir,
                          const std::function<void(Settings&)>& change,
                          const Clock& clock = *Clock::Real());

}  // namespace pellinor::config
