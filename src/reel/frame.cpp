/*
 * Turns a reel frame into its JSON object, adding the keys in a fixed order and the last three
 * only when they are set.
 */
#include "reel/frame.h"

namespace pellinor::reel {

Json ToJson(const ReelFrame& f) {
  Json j = Json::object();
  j["vaultPath"] = f.vault_path;
  j["capturedAt"] = f.captured_at;
  j["width"] = f.width;
  j["height"] = f.height;
  j["bytes"] = f.bytes;
  j["analyzed"] = f.analyzed;
  // Stays null when no list was set; a set but empty list becomes [].
  Json links = nullptr;
  if (f.links) {
    links = Json::array();
    for (const auto& d : *f.links) links.push_back({{"type", d.type}, {"value", d.value}});
  }
  j["links"] = std::move(links);
  j["inNote"] = f.in_note;
  if (!f.duplicate_of.empty()) j["duplicateOf"] = f.duplicate_of;
  if (f.keep) j["keep"] = true;
  if (f.selfie) j["selfie"] = true;
  return j;
}

}  // namespace pellinor::reel
