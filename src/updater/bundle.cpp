/*
 * Works out which bundle the running program belongs to, reads the version recorded there, and
 * decides whether the program may replace that bundle. The bundle is found from the executable's
 * own path; an empty path means the program is not in one, which callers treat as a normal answer
 * and not an error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "updater/updater.h"

namespace pellinor::updater {

namespace fs = std::filesystem;

fs::path VersionFile(const fs::path& bundle) { return bundle / "lib" / "pellinor" / "version"; }

fs::path BundleOf(const fs::path& executable) {
  fs::path dir = executable.parent_path();
  if (dir.filename() != "bin") return {};
  fs::path bundle = dir.parent_path();
  struct stat st {};
  // Being in a "bin" folder is not enough: /usr/bin would pass that test, so the version file must
  // exist as well.
  if (::stat(VersionFile(bundle).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return bundle;
}

Result<fs::path> BundlePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ErrorfW(Error(ec.message()), "locating own executable: %s", ec.message()));
  fs::path resolved = fs::canonical(exe, ec);
  // If the executable has been removed or replaced, canonical fails; the raw link target still has
  // the right parent folders, which is what BundleOf uses.
  return BundleOf(ec ? exe : resolved);
}

Result<std::string> VersionIn(const fs::path& bundle) {
  fs::path file = VersionFile(bundle);
  auto text = ReadFile(file);
  if (!text)
    return Fail(ErrorfW(text.error(), "reading %s: %s", file.string(), text.error().text()));
  auto lines = Split(*text, "\n");
  std::string_view first =
      TrimSpace(lines.empty() ? std::string_view() : std::string_view(lines[0]));
  if (first.empty()) return Fail(Errorf("no version in %s", file.string()));
  return std::string(first);
}

Result<std::string> BundleVersion() {
  auto bundle = BundlePath();
  if (!bundle) return Fail(bundle.error());
  if (bundle->empty()) return std::string();
  return VersionIn(*bundle);
}

fs::path StaleBackup(const fs::path& bundle) {
  if (bundle.empty()) return {};
  fs::path bak = bundle.string() + ".bak";
  struct stat st {};
  // lstat does not follow links, so a symbolic link with the backup's name is not taken for one.
  if (::lstat(bak.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return bak;
  return {};
}

SelfInstall CanSelfInstallAt(const fs::path& bundle, uid_t uid) {
  if (bundle.empty()) return {false, "Pellinor is not running from an application bundle."};
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0)
    return {false, "Pellinor cannot read its own application bundle."};
  // A package manager's files are its own to replace, even for root.
  fs::path norm = bundle.lexically_normal();
  // Comes before the owner check, which root would pass for files under /usr.
  if (norm == "/usr" || norm.string().starts_with("/usr/") || norm == "/opt" || norm == "/")
    return {false,
            "Pellinor was installed by the system's package manager, so it cannot replace itself."};
  if (st.st_uid != uid)
    return {
        false,
        "Pellinor was installed with an administrator password, so it is owned by another account "
        "and cannot replace itself."};
  // Creating a folder tests real write access, including read-only mounts that permission bits
  // would not reveal.
  fs::path probe = bundle.parent_path() / (".pellinor-update-probe-" + RandomHex(8));
  if (::mkdir(probe.c_str(), 0700) != 0)
    return {false,
            "The folder Pellinor is installed in is not writable, so it cannot replace itself."};
  ::rmdir(probe.c_str());
  return {true, ""};
}

SelfInstall CanSelfInstall() {
  auto bundle = BundlePath();
  if (!bundle) return {false, "Pellinor cannot locate its own application bundle."};
  return CanSelfInstallAt(*bundle, ::getuid());
}

}  // namespace pellinor::updater
