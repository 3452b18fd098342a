#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <shared_mutex>

#include "base/clock.h"
#include "base/fd.h"
#include "base/files.h"

namespace pellinor {
namespace {

std::shared_mutex& SinkLock() {
  static std::shared_mutex mu;
  return mu;
}
std::shared_ptr<const DiagSink>& SinkSlot() {
  static std::shared_ptr<const DiagSink> slot;
  return slot;
}

std::filesystem::path HomeDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

void SetDiagLog(DiagSink sink) {
  auto next = sink ? std::make_shared<const DiagSink>(std::move(sink)) : nullptr;
  std::unique_lock lock(SinkLock());
  SinkSlot() = std::move(next);
}

void DiagLogArgs(std::string_view format, std::span<const FmtArg> args) {
  std::shared_ptr<const DiagSink> sink;
  {
    std::shared_lock lock(SinkLock());
    sink = SinkSlot();
  }
  if (sink && *sink) (*sink)(format, args);
}

std::filesystem::path LogDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base =
      state && *state && state[0] == '/' ? std::filesystem::path(state) : HomeDir() / ".local/state";
  return base / "Pellinor";
}

void AppendLogLine(const std::filesystem::path& path, std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid() && errno == ENOENT) {
    (void)MakeDirs(path.parent_path());
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  }
  if (!fd.valid()) return;
  // One write per line keeps lines of several processes whole.
  ssize_t n = ::write(fd.get(), text.data(), text.size());
  (void)n;
}

DiagSink FileDiagSink(std::filesystem::path path) {
  return [path = std::move(path)](std::string_view format, std::span<const FmtArg> args) {
    AppendLogLine(path, LocalLogStamp(Clock::Real()->Now()) + "  " + FormatArgs(format, args));
  };
}

}  // namespace pellinor
