// session.json in the vault's ".pellinor" folder: which note the window
// application has open, which have unsaved edits and which are being recorded,
// so the agent server keeps its hands off them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace pellinor::vault {

// session.json: JSON keys in this order, each the camel-case form of its
// member (open_note is "openNote").
struct Session {
  int64_t pid = 0;
  std::string open_note;
  std::vector<std::string> dirty;
  std::vector<std::string> recording;
  std::string updated_at;  // RFC 3339, UTC

  // The cleaned path equals the cleaned form of an entry; letter case counts.
  bool IsDirty(std::string_view path) const;
  bool IsRecording(std::string_view path) const;
};

// Publishes session.json (compact, 0644) with this process's id and the clock's
// time, whatever the record holds. Reports nothing: a failure leaves the
// previous file, or none.
void WriteSession(const std::filesystem::path& root, Session session,
                  const Clock& clock = *Clock::Real());
// Removes session.json; a failure is ignored.
void ClearSession(const std::filesystem::path& root);

struct SessionRead {
  Session session;    // empty unless the file was read and decoded
  bool live = false;  // decoded, and the process it names still runs
};
SessionRead ReadSession(const std::filesystem::path& root);

// A process id above 0 that the null signal reaches. A process that exists but
// may not be signalled counts as gone.
bool ProcessAlive(int64_t pid);

Json ToJson(const Session& session);

}  // namespace pellinor::vault
