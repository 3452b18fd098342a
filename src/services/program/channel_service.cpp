#include "services/program/channel_service.h"

#include "base/format.h"
#include "base/log.h"
#include "config/config.h"

namespace pellinor::updater {

void to_json(Json& j, const ChannelOption& o) {
  j = Json{{"id", o.id}, {"label", o.label}, {"blurb", o.blurb}, {"default", o.is_default}};
}

}  // namespace pellinor::updater

namespace pellinor::services {

void to_json(Json& j, const ChannelState& s) {
  j = Json{{"options", s.options},
           {"channel", s.channel},
           {"early", s.early},
           {"pendingRestart", s.pending_restart}};
}

std::string UpdateFeedTemplate() {
  return PELLINOR_UPDATE_FEED "/updates/{{platform}}/{{arch}}/stable.json";
}

std::vector<updater::ChannelOption> ChannelService::Channels() { return updater::Channels(); }

ChannelState ChannelService::ChannelStateOf() {
  auto loaded = config::Load();
  const std::string alpha = updater::ManifestURLFor(feed_template_, "alpha");
  const std::string& stored = loaded.settings.update_channel;
  ChannelState state;
  state.channel = !loaded.error && !stored.empty() && updater::KnownChannel(stored) &&
                          updater::ManifestURLFor(feed_template_, stored) == alpha
                      ? "alpha"
                      : "beta";
  state.options = Channels();
  state.early = updater::ManifestURLFor(feed_template_, state.channel) == alpha;
  state.pending_restart = state.channel != updater::RunChannel();
  return state;
}

Result<ChannelState> ChannelService::SetChannel(const std::string& id) {
  if (!updater::KnownChannel(id))
    return Fail(Format("%q is not an update channel this version knows", id));
  std::string value = id;
  if (updater::ManifestURLFor(feed_template_, id) ==
      updater::ManifestURLFor(feed_template_, "beta"))
    value.clear();
  if (auto loaded = config::Load(); loaded.error)
    return Fail(ErrorfW(*loaded.error, "reading the settings: %v", *loaded.error));
  auto saved = config::Update([&](config::Settings& s) {
    if (s.relay_url.empty()) s.relay_url = config::DefaultRelayURL();
    s.update_channel = value;
  });
  if (!saved) return Fail(ErrorfW(saved.error(), "saving the update channel: %v", saved.error()));
  ChannelState state = ChannelStateOf();
  DiagLog("updates: channel set to %q, feed %s (restart pending: %v)", state.channel,
          updater::ManifestURLFor(updater::FillFeedTemplate(feed_template_), state.channel),
          state.pending_restart);
  return state;
}

}  // namespace pellinor::services
