#include "app/app_log.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"

namespace pellinor::app {

std::filesystem::path AppLogPath() { return LogDir() / "Pellinor.log"; }

void InstallAppLog() { SetDiagLog(FileDiagSink(AppLogPath())); }

std::string StartupLine(std::string_view version) {
  struct utsname u {};
  std::string release = "unknown", arch = "unknown";
  if (::uname(&u) == 0) {
    if (u.release[0]) release = u.release;
    if (u.machine[0]) arch = u.machine;
  }
  std::string exe = "unknown";
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) exe.assign(buf, size_t(n));
  return Format("--- startup v%s pid=%d Linux %s %s exe=%s", version.empty() ? "dev" : version,
                static_cast<int>(::getpid()), release, arch, exe);
}

void RedirectStderrToLog() {
  auto path = AppLogPath();
  (void)MakeDirs(path.parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid() || ::dup2(fd.get(), STDERR_FILENO) < 0) {
    int err = errno;
    fd.reset();
    DiagLog("startup: could not capture stderr: %v", ErrnoError("redirect", path.native(), err));
    return;
  }
  fd.reset();
  static const char kMarker[] = "stderr: captured here (runtime panics and helper stderr, unstamped)\n";
  ssize_t w = ::write(STDERR_FILENO, kMarker, sizeof kMarker - 1);
  (void)w;
}

void StartLogging(const std::filesystem::path& bundle, std::string_view version) {
  if (!bundle.empty()) RedirectStderrToLog();
  DiagLog("%s", StartupLine(version));
}

}  // namespace pellinor::app
