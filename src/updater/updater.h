// updater: keeps an install of the program current from the maker's update feed.
// The install facts (where the program runs from, its version, whether it may
// replace itself), the release channels and their feed addresses, version
// comparison, and the update component itself: manifest fetch, download,
// digest and Ed25519 signature checks, secure unpacking and the swap of the
// install folder through a helper process. Depends on base, config and http.
//
// An install folder is the folder above a "bin" folder that holds the running
// executable, when it also holds lib/pellinor/version (the version text).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellinor::updater {

// The install folder, or an empty path when not running from one.
// Failure: "locating own executable: %w".
Result<std::filesystem::path> BundlePath();
// Same rule for a given executable path (symbolic links already resolved).
std::filesystem::path BundleOf(const std::filesystem::path& executable);
// The install's version text; empty outside an install folder.
// Errors: "reading %s: %w" and "no version in %s".
Result<std::string> BundleVersion();
Result<std::string> VersionIn(const std::filesystem::path& bundle);
// The file that holds the version inside an install folder.
std::filesystem::path VersionFile(const std::filesystem::path& bundle);

// "<bundle>.bak" when that is a directory itself (not a link), else empty.
std::filesystem::path StaleBackup(const std::filesystem::path& bundle);

struct SelfInstall {
  bool ok = false;
  std::string reason;  // a sentence for the user when !ok
};
SelfInstall CanSelfInstall();
// The checks behind CanSelfInstall for a known bundle path (empty: not in one).
SelfInstall CanSelfInstallAt(const std::filesystem::path& bundle, uid_t uid);

// Versions: "1.2.3" with an optional leading "v", three decimal numbers.
struct Version {
  long long major = 0, minor = 0, patch = 0;
};
std::optional<Version> SplitVersion(std::string_view text);
// Whether a is at least b; true when either does not parse.
bool VersionAtLeast(std::string_view a, std::string_view b);
// False only when running is known and older than staged.
bool VerifyAttempt(std::string_view running, std::string_view staged);

// Channels. The empty name is a known channel too (the default).
struct ChannelOption {
  std::string id, label, blurb;
  bool is_default = false;
};
bool KnownChannel(std::string_view channel);
// The manifest address of a channel under a feed template ending in
// "stable.json"; an unknown channel gets beta's.
std::string ManifestURLFor(std::string_view feed_template, std::string_view channel);
// The feed template with {{platform}} and {{arch}} filled in for this machine.
std::string FillFeedTemplate(std::string_view feed_template);
std::vector<ChannelOption> Channels();
inline constexpr std::string_view kDefaultChannel = "beta";

// The channel this process follows ("beta" until the start-up sets it).
std::string RunChannel();
void SetRunChannel(std::string channel);

// This machine's names in the manifest.
std::string_view Platform();  // "linux"
std::string_view Arch();      // "x86_64" or "aarch64"

}  // namespace pellinor::updater
