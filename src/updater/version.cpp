/*
 * Parses and compares versions, maps channel names to manifest files and holds the channel this
 * process follows. Both comparison functions go through SplitVersion, and text it refuses does not
 * count as older. KnownChannel and ManifestURLFor read the same table, so a new row there serves
 * both.
 */
#include <charconv>
#include <mutex>

#include "base/text.h"
#include "updater/updater.h"

namespace pellinor::updater {

std::optional<Version> SplitVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  long long parts[3] = {0, 0, 0};
  int n = 0;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // A fourth part is refused before it could be written past the end of parts.
    if (n == 3) return std::nullopt;
    if (part.empty()) return std::nullopt;
    // from_chars would accept a minus sign and stop quietly at other characters, so each character
    // is checked first.
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[n]);
    // Reached by digits too large for a long long, such as a part of twenty nines.
    if (ec != std::errc()) return std::nullopt;
    ++n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (n != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

bool VersionAtLeast(std::string_view a, std::string_view b) {
  auto va = SplitVersion(a), vb = SplitVersion(b);
  // Without two readable versions there is no order, and the answer is true.
  if (!va || !vb) return true;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  return va->patch >= vb->patch;
}

bool VerifyAttempt(std::string_view running, std::string_view staged) {
  return running.empty() || VersionAtLeast(running, staged);
}

namespace {

struct ChannelEntry {
  std::string_view name, manifest;
};
constexpr ChannelEntry kChannels[] = {
    {"", "stable.json"},         {"beta", "stable.json"},         {"stable", "stable.json"},
    {"alpha", "candidate.json"}, {"candidate", "candidate.json"},
};

// Guards run_channel; the getter returns a copy, so no caller holds a reference to the string
// outside the lock.
std::mutex run_channel_mu;
std::string run_channel = std::string(kDefaultChannel);  // guarded by run_channel_mu

}  // namespace

bool KnownChannel(std::string_view channel) {
  for (const auto& c : kChannels)
    if (c.name == channel) return true;
  return false;
}

std::string ManifestURLFor(std::string_view feed_template, std::string_view channel) {
  std::string_view manifest = "stable.json";
  for (const auto& c : kChannels)
    if (c.name == channel) manifest = c.manifest;
  std::string_view base = feed_template;
  // Only the file name is replaced. A template with another ending keeps it, and the manifest name
  // is added after it.
  if (base.ends_with("stable.json")) base.remove_suffix(std::string_view("stable.json").size());
  return std::string(base) + std::string(manifest);
}

std::string FillFeedTemplate(std::string_view feed_template) {
  std::string out = ReplaceAll(feed_template, "{{platform}}", Platform());
  return ReplaceAll(out, "{{arch}}", Arch());
}

std::vector<ChannelOption> Channels() {
  return {
      {"beta", "Beta", "The release everyone gets. Leave it here unless you were asked not to.",
       true},
      {"alpha", "Alpha",
       "Builds that are being tried before they go out to everyone. They are signed like "
       "any other release — but you will see problems first, and a bug you hit may be one nobody "
       "else "
       "has yet.",
       false},
  };
}

std::string RunChannel() {
  std::lock_guard lock(run_channel_mu);
  return run_channel;
}

void SetRunChannel(std::string channel) {
  std::lock_guard lock(run_channel_mu);
  run_channel = std::move(channel);
}

std::string_view Platform() { return "linux"; }

std::string_view Arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

}  // namespace pellinor::updater
