/*
 * Replaces the install folder by renames and undoes the change when the new version fails its
 * probe. Swap clears the previous backup, moves install to backup and staged to install, and only
 * then runs Probe, whose relative path points into the new folder. The helper program calls it
 * after waiting for the old program to end.
 */
#include <chrono>
#include <system_error>

#include "base/context.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/component.h"

namespace pellinor::updater {

namespace fs = std::filesystem;

namespace {

Result<> Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(Format("moving %s to %s: %s", from.string(), to.string(), ec.message()));
  return {};
}

// Runs the probe; an error says why the new version did not start.
Result<> Probe(const fs::path& install, const std::vector<std::string>& probe) {
  if (probe.empty()) return {};
  RunOptions run;
  run.spawn.args = probe;
  // An absolute probe[0] replaces the install part: "/opt/app" with "bin/run" gives
  // "/opt/app/bin/run", while "/usr/bin/run" stays as it is.
  run.spawn.args[0] = (install / probe[0]).string();
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto out = Run(ctx, run);
  if (!out) return Fail(out.error());
  if (!out->status.Success()) return Fail(out->status.Text());
  return {};
}

}  // namespace

Result<> Swap(const SwapPlan& plan) {
  fs::path bak = plan.install.string() + ".bak";
  std::error_code ec;
  fs::remove_all(bak, ec);
  if (ec) return Fail(Format("removing the old backup %s: %s", bak.string(), ec.message()));
  if (auto r = Rename(plan.install, bak); !r) return Wrap(r.error(), "swapping the install");
  if (auto r = Rename(plan.staged, plan.install); !r) {
    // If this move fails too, the old version is still under ".bak", and the message carries both
    // errors.
    if (auto back = Rename(bak, plan.install); !back)
      return Wrap(back.error(), Format("swapping the install: %s; restoring", r.error().text()));
    return Wrap(r.error(), "swapping the install");
  }
  auto started = Probe(plan.install, plan.probe);
  if (started) return {};
  // Keep the failed version out of the way rather than deleting what we cannot inspect later.
  fs::path failed = plan.install.string() + ".failed";
  fs::remove_all(failed, ec);
  // The install path must be vacated before the backup returns, since a rename does not replace a
  // folder that has content.
  if (auto r = Rename(plan.install, failed); !r)
    return Wrap(r.error(), "the new version did not start; restoring the previous one");
  if (auto r = Rename(bak, plan.install); !r)
    return Wrap(r.error(), "the new version did not start; restoring the previous one");
  fs::remove_all(failed, ec);
  return Fail(Format("the new version did not start (%s); the previous version was restored",
                     started.error().text()));
}

}  // namespace pellinor::updater
