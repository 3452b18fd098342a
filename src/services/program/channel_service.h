// ChannelService serves the release-channel choice to the page. The choice is
// stored in the settings and takes effect at the next start.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "updater/updater.h"

namespace pellinor::updater {
// Beside the record so that the bridge finds it for a list of options.
void to_json(Json& j, const ChannelOption& o);
}  // namespace pellinor::updater

namespace pellinor::services {

struct ChannelState {
  std::vector<updater::ChannelOption> options;
  std::string channel;  // "beta" or "alpha"
  bool early = false;
  bool pending_restart = false;
};
void to_json(Json& j, const ChannelState& s);

// The build's feed template, "<base>/updates/{{platform}}/{{arch}}/stable.json".
std::string UpdateFeedTemplate();

class ChannelService {
 public:
  explicit ChannelService(std::string feed_template = UpdateFeedTemplate())
      : feed_template_(std::move(feed_template)) {}

  std::vector<updater::ChannelOption> Channels();
  ChannelState ChannelStateOf();
  // An unknown id or a settings failure leaves the stored choice as it was.
  Result<ChannelState> SetChannel(const std::string& id);

 private:
  const std::string feed_template_;  // set once; no lock needed
};

}  // namespace pellinor::services
