/*
 * Reads build settings, system files and kernel values into plain strings and numbers, and shapes
 * paths, errors and facts for display. Lookups that fail mostly yield an empty string, 0 or
 * "unknown", so callers can show the result without handling errors.
 */
#include "services/diagnostics/diag_text.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace pellinor::services {
namespace fs = std::filesystem;

const BuildInfo& Build() {
  static const BuildInfo info{
      .version = PELLINOR_VERSION_STRING,
      .app_id = PELLINOR_APP_ID,
      .support_email = PELLINOR_SUPPORT_EMAIL,
      .feedback_email = PELLINOR_FEEDBACK_EMAIL,
      .site_url = PELLINOR_SITE_URL,
  };
  return info;
}

// A file that cannot be opened yields no lines, so the loop moves on to the second path. An empty
// PRETTY_NAME is passed over too.
std::string OsVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string v(TrimSpace(line.substr(12)));
      // The size test keeps a lone quote character from counting as both the opening and the
      // closing one.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  return "unknown";
}

std::string Arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

int64_t MemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // long has 32.
  return pages > 0 && size > 0 ? int64_t(pages) * size : 0;
}

int64_t CpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 0;
}

std::string MachineModel() {
  auto text = ReadFile("/sys/devices/virtual/dmi/id/product_name");
  return text ? std::string(TrimSpace(*text)) : std::string();
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Result<fs::path> LogPath() {
  auto dir = LogDir();
  if (dir.empty()) return Fail("$HOME is not defined");
  return dir / "Pellinor.log";
}

fs::path McpLogPath() {
  auto dir = LogDir();
  return dir.empty() ? fs::path() : dir / "Pellinor-mcp.log";
}

std::string TildePath(const std::string& path) {
  if (path.empty()) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  std::string h = home;
  if (path == h) return "~";
  // The added slash makes the match stop at a folder boundary: with HOME=/home/ann, /home/ann/x
  // becomes ~/x but /home/anna/x stays whole.
  if (path.starts_with(h + "/")) return "~" + path.substr(h.size());
  return path;
}

std::string ShortErr(const Error& err) {
  std::string text = CollapseSpace(err.text());
  if (text.size() > 200) text = std::string(CutUtf8(text, 200)) + "…";
  return TildePath(text);
}

std::string ShortErr(const std::optional<Error>& err) {
  return err ? ShortErr(*err) : std::string();
}

std::string BundleRoot(const std::string& executable) {
  if (executable.empty()) return "";
  fs::path dir = fs::path(executable).parent_path();
  // For /Applications/X.app/Contents/MacOS/X the folder is MacOS inside Contents, so the result is
  // two levels further up, /Applications/X.app.
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents")
    return dir.parent_path().parent_path().string();
  return dir.string();
}

std::vector<std::string> DistinctScales(const std::vector<share::Display>& displays) {
  std::vector<std::string> out;
  for (const auto& d : displays) {
    std::string s = Format("%.2fx", d.scale);
    // Scales are compared as formatted text, so 1.251 and 1.254 both become "1.25x" and count as
    // one.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

void to_json(Json& j, const Fact& f) {
  j = Json{{"label", f.label}, {"value", f.value}, {"status", f.status}, {"note", f.note}};
}

void to_json(Json& j, const FactGroup& g) { j = Json{{"title", g.title}, {"facts", g.facts}}; }

Fact HelperFact(const std::string& name, const std::string& path, const std::optional<Error>& err,
                const std::string& why) {
  if (err) return {name, "not found", "bad", why};
  return {name, TildePath(path), "ok", ""};
}

}  // namespace pellinor::services
