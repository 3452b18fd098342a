#include "config/prefs.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "config/config.h"

namespace pellinor::config {
namespace fs = std::filesystem;
namespace {

// Serialises UpdatePrefs within the process; taken after any service's lock.
std::mutex prefs_mu;

fs::path PrefsFile(const fs::path& dir) { return dir / "prefs.json"; }

}  // namespace

Prefs LoadPrefs() {
  Prefs p;
  auto dir = Dir();
  if (!dir) return p;
  auto data = ReadFile(PrefsFile(*dir));
  if (!data) return p;
  auto j = ParseJson(*data);
  if (!j || !j->is_object()) return p;
  p.last_vault = JsonString(*j, "lastVault");
  p.last_note = JsonString(*j, "lastNote");
  return p;
}

Result<> UpdatePrefs(const std::function<void(Prefs&)>& change) {
  std::lock_guard lock(prefs_mu);
  const Prefs before = LoadPrefs();
  Prefs p = before;
  change(p);
  if (p == before) return {};
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  if (auto made = MakeDirs(*dir, 0755); !made) return made;
  Json j = Json::object();
  j["lastVault"] = p.last_vault;
  j["lastNote"] = p.last_note;
  AtomicWriteOptions options;
  options.fixed_mode = 0644;
  return WriteFileAtomic(PrefsFile(*dir), DumpJson(j, 2), options);
}

Result<std::string> DefaultVaultFolder() {
  const char* docs = std::getenv("XDG_DOCUMENTS_DIR");
  if (docs && docs[0] == '/') return (fs::path(docs) / "Pellinor").native();
  // The desktop's own answer (user-dirs.dirs). GLib caches it per process;
  // reading it afresh keeps a change made while the program runs.
  g_reload_user_special_dirs_cache();
  const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (desktop && desktop[0] == '/') return (fs::path(desktop) / "Pellinor").native();
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("$HOME is not defined");
  return (fs::path(home) / "Documents" / "Pellinor").native();
}

}  // namespace pellinor::config
