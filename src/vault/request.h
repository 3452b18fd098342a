// Request files in the vault's ".pellinor/requests" folder: one per agent
// request the user must answer (deleting a note), written by the agent server
// and answered by the window application in the same file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace pellinor::vault {

// A request file (requests/<id>.json): JSON keys in this order, each the
// camel-case form of its member; reason, resolvedAt and detail are left out
// when empty.
struct Request {
  std::string id;
  std::string kind;  // "delete"
  std::string path;
  std::string reason;
  std::string status;        // "pending", "approved", "denied"
  std::string requested_at;  // RFC 3339, UTC
  std::string resolved_at;
  std::string detail;
};

// "req_" + UTC YYYYMMDDhhmmss + 9 digits of nanoseconds + "_" + 8 hex digits.
std::string NewRequestID(const Clock& clock = *Clock::Real());
// Starts with "req_", at most 64 bytes, ASCII letters, digits and "_" only.
bool ValidRequestID(std::string_view id);

// Writes requests/<id>.json (indented by two spaces, 0600) through a temporary
// file and a rename. The id is checked as ReadRequest checks it.
Result<> WriteRequest(const std::filesystem::path& root, const Request& request);
Result<Request> ReadRequest(const std::filesystem::path& root, std::string_view id);
// Every request whose status is exactly "pending", by id ascending.
std::vector<Request> PendingRequests(const std::filesystem::path& root);

Json ToJson(const Request& request);

}  // namespace pellinor::vault
