// Usage statistics on the sending side: recordStat's two gates (accepted
// terms, the user's opt-out read under the statistics lock, and never from a
// settings file that failed to load), the install id, the common fields, and
// the post to the relay in a task of its own; StatsService is what the
// privacy dialog and the rating nudge call.
//
// Lock: the statistics lock serialises every load-change-save of the
// statistics keys (statisticsID, statisticsOff); it is taken before the
// process-wide settings lock inside config::Update, never the other way.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "stats/stats.h"

namespace pellinor::services {

// Called once per event in a task of its own with the events address.
using StatsPoster = std::function<void(const std::string& url, const stats::Event& event)>;
// Replaces the poster (tests); an empty function restores PostStat.
void SetStatsPoster(StatsPoster poster);

// Records one event of kind with the kind's own fields; never waits for the
// network. Free text ("model", "code") is cut to 80 bytes by the caller. A
// relay address that is not https (or http to loopback) sends nothing and logs
// "statistics: not sent: %v".
void RecordStat(const std::string& kind, const std::map<std::string, stats::Value>& fields);

// The default poster: one POST, no retry; a status of 400 or more logs
// "statistics: relay refused %s with %d", anything else is silent. An address
// the relay rule refuses (https, or http to loopback only) is dropped unsent.
void PostStat(const std::string& url, const stats::Event& event);

// The update channel this run follows, recorded at start for the statistics'
// "channel". Empty, unknown or never recorded: "beta".
void SetRunningChannel(const std::string& channel);
std::string RunningChannel();

// install, version, channel, os, arch, ramGB.
std::map<std::string, stats::Value> StatsCommon(const std::string& install_id);
// 32 lower-case hex digits from the random source.
std::string NewStatsID();

struct PrivacyState {
  bool enabled = true;
  std::string id;
};
void to_json(Json& j, const PrivacyState& s);

class StatsService {
 public:
  // Unreadable settings show as enabled with no id.
  PrivacyState Privacy();
  // Errors: the settings' read error (nothing written), or the save's.
  Result<PrivacyState> SetStatistics(bool on);
  Result<PrivacyState> ResetStatisticsID();
  void RateSummary(bool up, const std::string& model);
};

}  // namespace pellinor::services
