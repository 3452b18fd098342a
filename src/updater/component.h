// The update component: reads a channel's release manifest, and for a newer
// release downloads the artefact, checks its digest and its Ed25519 signature
// against the built-in key before anything is unpacked, unpacks it beside the
// install folder with links and escaping names refused, and leaves the swap to
// a helper process that runs once this program has exited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pellinor::updater {

struct Artifact {
  std::string url, filename, filetype, platform, arch;
  std::string digest_algo, digest, signature_algo, signature;
  int64_t size = -1;  // -1 when the manifest leaves it out
};

struct Release {
  std::string version, channel, name, notes, published_at;
  std::map<std::string, std::string> metadata;
  Artifact artifact;  // the one for this machine
};

// Decodes a manifest for a run on `channel` at `running`. nullopt when it offers
// nothing (not newer, or meant for another channel). Errors for a schema above
// 1, a missing version, and a newer release without an artefact for this machine.
Result<std::optional<Release>> ParseManifest(std::string_view body, std::string_view channel,
                                             std::string_view running);

// An Ed25519 public key from its PEM SubjectPublicKeyInfo text.
Result<std::string> ParsePublicKeyPem(std::string_view pem);

// Checks the artefact file against the manifest's digest and then its
// signature, reading it once in small blocks whatever its size. A missing
// signature and an algorithm the key cannot check are refused.
Result<> VerifyArtifact(const std::filesystem::path& file, const Artifact& artifact,
                        std::string_view public_key);

// Unpacks a tar archive (optionally compressed) into dest, an empty folder.
// Absolute names, ".." and links of either kind are refused before anything
// of that entry is written.
Result<> Unpack(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The swap the helper process does once the program has exited: the install
// folder moves to "<install>.bak" (a previous one is removed first), the
// staged folder takes its place, and the new version must start (probe exits
// 0); otherwise the old folder is put back.
struct SwapPlan {
  std::filesystem::path install;
  std::filesystem::path staged;
  // Program (relative to the new install folder, or absolute), then arguments.
  std::vector<std::string> probe;
};
Result<> Swap(const SwapPlan& plan);

// The most an artefact may weigh, whatever the manifest says (the manifest is
// not signed); the install folder, packed, fits with room to spare.
inline constexpr int64_t kMaxArtifact = int64_t(512) << 20;

struct UpdaterConfig {
  std::string running_version;
  std::string manifest_url;
  std::string channel;
  std::string public_key_pem;
  std::filesystem::path install;        // the folder to replace
  std::filesystem::path swap_helper;    // the helper program, copied out before use
  std::vector<std::string> probe;       // see SwapPlan
  pid_t wait_for = 0;                   // the helper waits for this process to end (0: own pid)
  int64_t max_artifact = kMaxArtifact;  // tests lower it
};

// How far an install has come, for the update window.
struct InstallProgress {
  std::string version;   // the release being installed
  int64_t got = 0;       // bytes downloaded so far
  int64_t size = -1;     // the artefact's size, -1 when the manifest leaves it out
};

// Thread-safe; one download at a time.
class Updater {
 public:
  // Fails for a key that does not parse.
  Result<> Init(UpdaterConfig config);
  // The newer release, none, or an error; fails before Init.
  Result<std::optional<Release>> Check();
  // Check, download, verify, unpack, start the swap helper, announce ready.
  // progress hears of the download as it goes (on this thread).
  Result<> CheckAndInstall(std::function<void(const InstallProgress&)> progress = {});
  void OnReady(std::function<void(const Release&)> fn);

 private:
  std::mutex mu_;  // guards everything below; held for a whole install
  bool ready_ = false;
  UpdaterConfig config_;
  std::string key_;
  std::function<void(const Release&)> on_ready_;
};

// Fetches a URL with at most max_bytes of body; 204 and 404 give nullopt.
Result<std::optional<std::string>> FetchManifest(const std::string& url);
Result<> DownloadTo(const std::string& url, const std::filesystem::path& file, int64_t max_bytes,
                    const std::function<void(int64_t)>& progress = {});

}  // namespace pellinor::updater
