/*
 * Turns a usage event into a posted message if the user's settings allow it. RecordStat checks the
 * accepted terms, then takes the statistics lock to read the opt-out and to find or create the
 * install id. It lets go of the lock before it builds, validates and address-checks the event and
 * hands it to a detached thread. The privacy switch and the id reset go through ChangeStats under
 * the same lock, so neither can fall between RecordStat's opt-out check and its saving of a new
 * id.
 */
#include "services/diagnostics/stats_service.h"

#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "relay/relay.h"
#include "services/diagnostics/diag_text.h"
#include "support/http.h"
#include "updater/updater.h"

namespace pellinor::services {
namespace {

// Built on first use, and not recursive: code that holds it must not call RecordStat or
// ChangeStats.
std::mutex& StatsLock() {
  static std::mutex mu;
  return mu;
}

std::mutex running_channel_mu;
std::string running_channel;  // guarded by running_channel_mu

std::mutex poster_mu;
StatsPoster poster;  // guarded by poster_mu; empty means PostStat

// Hands out a copy, so the poster runs without poster_mu held and a slow post cannot block
// SetStatsPoster.
StatsPoster CurrentPoster() {
  std::lock_guard lock(poster_mu);
  return poster ? poster : StatsPoster(PostStat);
}

PrivacyState StateOf(const config::Settings& s) {
  return {.enabled = !s.statistics_off, .id = s.statistics_id};
}

// Load, change one key, save, under the statistics lock. A file that cannot be
// read is left as it is.
Result<PrivacyState> ChangeStats(const std::function<void(config::Settings&)>& change) {
  std::lock_guard lock(StatsLock());
  auto loaded = config::Load();
  if (loaded.error) return Fail(*loaded.error);
  // The state returned comes from what Update saved, not from the load above, which serves as the
  // readability check.
  auto saved = config::Update(change);
  if (!saved) return Fail(saved.error());
  return StateOf(*saved);
}

}  // namespace

void SetStatsPoster(StatsPoster p) {
  std::lock_guard lock(poster_mu);
  poster = std::move(p);
}

void SetRunningChannel(const std::string& channel) {
  std::lock_guard lock(running_channel_mu);
  // An unknown name is stored as empty, so "gamma" reads back as the default channel.
  running_channel = !channel.empty() && updater::KnownChannel(channel) ? channel : std::string();
}

std::string RunningChannel() {
  std::lock_guard lock(running_channel_mu);
  return running_channel.empty() ? std::string(updater::kDefaultChannel) : running_channel;
}

std::string NewStatsID() { return RandomHex(16); }

std::map<std::string, stats::Value> StatsCommon(const std::string& install_id) {
  const auto& build = Build();
  return {{"install", install_id},
          {"version", build.version.empty() ? std::string("dev") : build.version},
          {"channel", RunningChannel()},
          {"os", std::string(CutUtf8(OsVersion(), 80))},
          {"arch", Arch()},
          {"ramGB", int64_t(MemoryBytes() >> 30)}};
}

void RecordStat(const std::string& kind, const std::map<std::string, stats::Value>& fields) {
  if (!config::TermsAccepted(config::Load().settings)) return;
  std::string id;
  {
    std::lock_guard lock(StatsLock());
    auto loaded = config::Load();
    // A record from a failed load does not know the user's opt-out: send nothing.
    if (loaded.error || loaded.settings.StatisticsSwitchedOff()) return;
    id = loaded.settings.statistics_id;
    if (id.empty()) {
      bool made = false;
      // Update hands over its own view of the settings, which may differ from the load above, so
      // the conditions are tested again before an id is written. An id already present is kept.
      auto saved = config::Update([&](config::Settings& s) {
        if (s.from_failed_load || s.StatisticsSwitchedOff() || !s.statistics_id.empty()) return;
        s.statistics_id = NewStatsID();
        made = true;
      });
      if (!saved || saved->StatisticsSwitchedOff()) return;
      id = saved->statistics_id;
      // Nothing was made and there is still no id, as when Update started from a failed load: an
      // event without an install id is not sent.
      if (!made && id.empty()) return;
    }
  }
  stats::Event event{{"kind", kind}};
  for (auto& [k, v] : StatsCommon(id)) event[k] = v;
  // The kind's own fields go in last and replace a common field of the same name.
  for (const auto& [k, v] : fields) event[k] = v;
  if (auto ok = stats::Validate(event); !ok) {
    DiagLog("statistics: not sent: %v", ok.error());
    return;
  }
  std::string base = config::Load().settings.WithDefaults().relay_url;
  // The install id would travel readable by anyone on the way over plain http.
  if (auto ok = relay::CheckBaseURL(base); !ok) {
    DiagLog("statistics: not sent: %v", ok.error());
    return;
  }
  // The thread outlives this call, so it owns copies of the poster, address and event. The poster
  // is picked here, so a later SetStatsPoster does not redirect this event.
  std::thread([post = CurrentPoster(), url = base + "/v1/events", event] {
    post(url, event);
  }).detach();
}

void PostStat(const std::string& url, const stats::Event& event) {
  if (!relay::CheckBaseURL(url)) return;
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
  auto resp = support::Exchange(ctx, {.method = "POST",
                                      .url = url,
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = stats::Encode(event),
                                      .timeout = std::chrono::seconds(15),
                                      .body_cap = 0});
  if (!resp) return;
  if (resp->status >= 400) {
    std::string kind;
    // A kind that is absent or not a string leaves the name empty in the log line instead of
    // throwing.
    if (auto it = event.find("kind"); it != event.end())
      if (auto s = std::get_if<std::string>(&it->second)) kind = *s;
    DiagLog("statistics: relay refused %s with %d", kind, resp->status);
  }
}

void to_json(Json& j, const PrivacyState& s) { j = Json{{"enabled", s.enabled}, {"id", s.id}}; }

PrivacyState StatsService::Privacy() {
  auto loaded = config::Load();
  if (loaded.error) return {};
  return StateOf(loaded.settings);
}

Result<PrivacyState> StatsService::SetStatistics(bool on) {
  return ChangeStats([on](config::Settings& s) { s.statistics_off = !on; });
}

Result<PrivacyState> StatsService::ResetStatisticsID() {
  // Clearing is enough: the next RecordStat that passes its gates makes the new id.
  return ChangeStats([](config::Settings& s) { s.statistics_id.clear(); });
}

void StatsService::RateSummary(bool up, const std::string& model) {
  std::map<std::string, stats::Value> fields{{"rating", std::string(up ? "up" : "down")}};
  if (!model.empty()) fields["model"] = std::string(CutUtf8(model, 80));
  RecordStat("summary.rating", fields);
}

}  // namespace pellinor::services
