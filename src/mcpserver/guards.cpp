#include "mcpserver/guards.h"

#include <sys/stat.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "mcpserver/texts.h"

namespace pellinor::mcpserver {
namespace {

struct Look {
  SystemTime modified;
  int64_t size = 0;
  bool operator==(const Look&) const = default;
};

std::optional<Look> LookAt(const std::filesystem::path& abs) {
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return std::nullopt;
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Look{SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch)),
              static_cast<int64_t>(st.st_size)};
}

// The white space that hyphenation turns into "-": space, tab, line feed,
// carriage return, form feed.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

Result<> Settle(const std::filesystem::path& abs, const WriteTiming& timing) {
  std::optional<Look> last = LookAt(abs);
  if (!last) return {};
  if (timing.clock->Now() - last->modified > timing.recent) return {};
  for (int i = 0; i < timing.looks; i++) {
    if (timing.sleep) {
      timing.sleep(timing.interval);
    } else {
      std::this_thread::sleep_for(timing.interval);
    }
    std::optional<Look> now = LookAt(abs);
    if (!now || *now == *last) return {};
    last = now;
  }
  return Fail(std::string(texts::kStillWriting));
}

std::string Hyphenate(std::string_view path) {
  std::string out;
  for (const std::string& part : Split(TrimSpace(path), "/")) {
    std::string_view seg = TrimSpace(part);
    if (seg.empty()) continue;
    if (!out.empty()) out += '/';
    bool in_run = false;
    for (char c : seg) {
      if (Blank(c)) {
        if (!in_run) out += '-';
        in_run = true;
      } else {
        out += c;
        in_run = false;
      }
    }
  }
  return out;
}

std::string HyphenateDir(std::string_view path) {
  std::string_view p = TrimSpace(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(p);
  return Hyphenate(p.substr(0, slash)) + "/" + std::string(p.substr(slash + 1));
}

Result<> RefuseReservedFolder(std::string_view path) {
  for (const std::string& seg : Split(path, "/")) {
    if (seg.starts_with('_') || seg.starts_with('.'))
      return Fail(Format(texts::kReservedFolder, seg, "_", "."), std::string(codes::kInvalid));
  }
  return {};
}

}  // namespace pellinor::mcpserver
