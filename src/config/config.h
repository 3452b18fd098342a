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

// One flat record; members are named by their JSON keys, written in this order.
struct Settings {
  std::string relayURL;
  bool transcribe = false;
  bool transcribeMic = false;
  int64_t onboardedVersion = 0;
  int64_t acceptedTermsVersion = 0;
  std::string acceptedTermsAt;
  std::string updateStagedVersion;
  std::string updateBlockedVersion;
  std::string updateSkippedVersion;
  std::string updateChannel;
  std::string summaryModel;
  int64_t feedbackSummaries = 0;
  int64_t feedbackIgnored = 0;
  std::string feedbackQuietUntil;
  bool meterTipSeen = false;
  bool statisticsOff = false;
  std::string statisticsID;
  bool devSplitSummaries = false;
  bool devKeepPrompts = false;
  bool devMergeParts = false;

  // Not stored. Set when this record stands in for a settings file that could
  // not be found, read or parsed: the user's opt-outs in it are unknown.
  bool fromFailedLoad = false;

  // A copy with the built-in relay endpoint when relayURL is empty.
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
// fromFailedLoad set) together with the error. A missing file is no failure.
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
