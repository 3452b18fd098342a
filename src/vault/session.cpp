/*
 * Publishes what the window application is busy with and lets another process read it back.
 * WriteSession stamps the record with its own process id and the time and replaces the file;
 * ReadSession decodes it strictly and asks ProcessAlive whether that process still runs. The file
 * can outlive its writer, so a reader needs the live flag as well as the lists. ClearSession takes
 * the file away.
 */
#include "vault/session.h"

#include <signal.h>
#include <unistd.h>

#include <limits>

#include "base/files.h"
#include "base/paths.h"
#include "vault/vault.h"

namespace pellinor::vault {
namespace fs = std::filesystem;
namespace {

fs::path SessionFile(const fs::path& root) { return root / kStateDir / "session.json"; }

bool HoldsClean(const std::vector<std::string>& list, std::string_view path) {
  std::string want = CleanPath(path);
  for (const auto& entry : list)
    if (CleanPath(entry) == want) return true;
  return false;
}

// Strict decoding: a key of the wrong type makes the whole file unreadable;
// missing keys and nulls keep their zero values.
bool DecodeList(const Json& j, const char* key, std::vector<std::string>& out) {
  // Appends, so out has to start empty; a list left partly filled by a wrong item goes away with
  // the Session that DecodeSession drops.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool DecodeString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Session> DecodeSession(std::string_view data) {
  auto j = ParseJson(data);
  if (!j || !j->is_object()) return std::nullopt;
  Session s;
  auto pid = j->find("pid");
  if (pid != j->end() && !pid->is_null()) {
    // A number written with a fraction, such as 12.0, is refused too. With no pid the value stays
    // 0, which ProcessAlive reports as not running.
    if (!pid->is_number_integer()) return std::nullopt;
    s.pid = pid->get<int64_t>();
  }
  if (!DecodeString(*j, "openNote", s.open_note) || !DecodeList(*j, "dirty", s.dirty) ||
      !DecodeList(*j, "recording", s.recording) || !DecodeString(*j, "updatedAt", s.updated_at))
    return std::nullopt;
  return s;
}

}  // namespace

bool Session::IsDirty(std::string_view path) const { return HoldsClean(dirty, path); }
bool Session::IsRecording(std::string_view path) const { return HoldsClean(recording, path); }

Json ToJson(const Session& s) {
  Json j = Json::object();
  j["pid"] = s.pid;
  j["openNote"] = s.open_note;
  // Made an array first, so an empty list is written as [] and not left out.
  j["dirty"] = Json::array();
  for (const auto& p : s.dirty) j["dirty"].push_back(p);
  j["recording"] = Json::array();
  for (const auto& p : s.recording) j["recording"].push_back(p);
  j["updatedAt"] = s.updated_at;
  return j;
}

void WriteSession(const fs::path& root, Session session, const Clock& clock) {
  session.pid = ::getpid();
  session.updated_at = FormatRFC3339(clock.Now());
  std::string data = DumpJson(ToJson(session));
  if (!MakeDirs(root / kStateDir, 0755)) return;
  AtomicWriteOptions options;
  options.sync = false;
  options.fixed_mode = 0644;
  (void)WriteFileAtomic(SessionFile(root), data, options);
}

void ClearSession(const fs::path& root) {
  std::error_code ec;
  fs::remove(SessionFile(root), ec);
}

bool ProcessAlive(int64_t pid) {
  // Zero and negative numbers address process groups in kill, and a value past the range of pid_t
  // could be narrowed by the cast into some other process's id.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(pid_t(pid), 0) == 0;
}

SessionRead ReadSession(const fs::path& root) {
  SessionRead out;
  auto data = ReadFile(SessionFile(root));
  if (!data) return out;
  auto session = DecodeSession(*data);
  if (!session) return out;
  // From here on the session stays filled even if its process is gone; live is what tells the two
  // apart.
  out.session = std::move(*session);
  out.live = ProcessAlive(out.session.pid);
  return out;
}

}  // namespace pellinor::vault
