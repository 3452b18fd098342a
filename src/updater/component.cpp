/*
 * Carries an update from the manifest to the hand-over. Check and CheckAndInstall refuse to work
 * until Init has parsed a key. An install fetches, parses, downloads, verifies, unpacks and
 * compares versions, in that order, inside one scratch folder beside the install folder, and a
 * failure after that folder exists removes it. On success the folder stays for the helper process,
 * which does the swap once the awaited process has ended.
 */
#include "updater/component.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/format.h"
#include "base/ids.h"
#include "updater/updater.h"

extern char** environ;

namespace pellinor::updater {

namespace fs = std::filesystem;

namespace {

Result<> StartSwapHelper(const UpdaterConfig& c, const fs::path& staged, const fs::path& scratch) {
  std::vector<std::string> args = {c.swap_helper.string(),
                                   "--wait",
                                   std::to_string(c.wait_for ? c.wait_for : ::getpid()),
                                   "--install",
                                   c.install.string(),
                                   "--staged",
                                   staged.string(),
                                   "--scratch",
                                   scratch.string(),
                                   "--"};
  args.insert(args.end(), c.probe.begin(), c.probe.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  // Its own session, so closing the window's terminal or process group does not end it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno. Success means only that the
  // helper started; the outcome of the swap is not known here.
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(ErrnoError("exec", c.swap_helper.string(), rc));
  return {};
}

}  // namespace

Result<> Updater::Init(UpdaterConfig config) {
  auto key = ParsePublicKeyPem(config.public_key_pem);
  if (!key) return Fail(key.error());
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  key_ = std::move(*key);
  ready_ = true;
  return {};
}

void Updater::OnReady(std::function<void(const Release&)> fn) {
  std::lock_guard lock(mu_);
  on_ready_ = std::move(fn);
}

Result<std::optional<Release>> Updater::Check() {
  UpdaterConfig c;
  {
    std::lock_guard lock(mu_);
    if (!ready_) return Fail("the updater is not initialised");
    // Working on a copy lets the lock go before the network request, so a slow feed does not block
    // other callers.
    c = config_;
  }
  auto body = FetchManifest(c.manifest_url);
  if (!body) return Fail(body.error());
  if (!*body) return std::optional<Release>();
  return ParseManifest(**body, c.channel, c.running_version);
}

Result<> Updater::CheckAndInstall(std::function<void(const InstallProgress&)> progress) {
  // Held through the download and the unpacking, so a progress callback that calls back into this
  // object would deadlock.
  std::unique_lock lock(mu_);
  if (!ready_) return Fail("the updater is not initialised");
  UpdaterConfig c = config_;
  auto body = FetchManifest(c.manifest_url);
  if (!body) return Fail(body.error());
  if (!*body) return {};
  auto found = ParseManifest(**body, c.channel, c.running_version);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  const Release& release = **found;
  const int64_t most = c.max_artifact > 0 ? c.max_artifact : kMaxArtifact;
  if (release.artifact.size > most)
    return Fail(
        Format("downloading the update: the manifest states %d bytes, over the %d-byte limit",
               release.artifact.size, most));

  // The helper later moves the staged folder into place by rename, which cannot cross file
  // systems, so the work is done beside the install folder.
  fs::path scratch = c.install.parent_path() / (".pellinor-update-" + RandomHex(8));
  if (::mkdir(scratch.c_str(), 0700) != 0)
    return Fail(ErrnoError("mkdir", scratch.string(), errno));
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(scratch, ec);
  };
  fs::path file = scratch / "artefact";
  // The manifest is not signed: its size can only lower the bound.
  int64_t limit = release.artifact.size >= 0 ? release.artifact.size : most;
  InstallProgress at{.version = release.version, .size = release.artifact.size};
  if (progress) progress(at);
  auto got = [&](int64_t n) {
    at.got = n;
    if (progress) progress(at);
  };
  if (auto r = DownloadTo(release.artifact.url, file, limit, got); !r) {
    cleanup();
    return Wrap(r.error(), "downloading the update");
  }
  std::error_code ec;
  // file_size reports an error as the largest unsigned value, which becomes -1 here and so never
  // equals a stated size.
  if (release.artifact.size >= 0 && int64_t(fs::file_size(file, ec)) != release.artifact.size) {
    cleanup();
    return Fail("downloading the update: the size does not match the manifest");
  }
  if (auto r = VerifyArtifact(file, release.artifact, key_); !r) {
    cleanup();
    return Fail(r.error());
  }
  fs::path staged = scratch / "new";
  // This folder itself becomes the install folder, so it gets wider access than the 0700 scratch
  // folder around it.
  if (::mkdir(staged.c_str(), 0755) != 0) {
    cleanup();
    return Fail(ErrnoError("mkdir", staged.string(), errno));
  }
  if (auto r = Unpack(file, staged); !r) {
    cleanup();
    return Fail(r.error());
  }
  fs::remove(file, ec);
  // The signature covers the archive's bytes, not the manifest's version field: a validly signed
  // 1.2 archive listed as 1.3 gets this far and is stopped here.
  auto version = VersionIn(staged);
  if (!version || *version != release.version) {
    cleanup();
    return Fail(
        Format("installing the update: the unpacked files are not version %s", release.version));
  }
  if (auto r = StartSwapHelper(c, staged, scratch); !r) {
    cleanup();
    return Wrap(r.error(), "starting the update helper");
  }
  // Copied under the lock and called after its release, so the callback may use this object again.
  auto ready = on_ready_;
  lock.unlock();
  if (ready) ready(release);
  return {};
}

}  // namespace pellinor::updater
