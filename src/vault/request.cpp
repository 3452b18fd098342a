/*
 * Stores agent requests as JSON files, one per id, and reads them back. NewRequestID makes the id
 * that becomes the file name; WriteRequest and ReadRequest both pass it through ValidRequestID
 * before building a file path from it. PendingRequests lists the folder and loads its entries
 * through ReadRequest. The files are the shared state: writing a request again under its id
 * replaces the earlier file, which is how an answer gets stored.
 */
#include "vault/request.h"

#include <algorithm>
#include <cstdio>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "vault/vault.h"

namespace pellinor::vault {
namespace fs = std::filesystem;
namespace {

fs::path RequestDir(const fs::path& root) { return root / kStateDir / "requests"; }

Result<Request> DecodeRequest(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: a request must be an object");
  Request r;
  // Pairs a JSON key with the member it fills. A missing key or null leaves the member empty,
  // which is how the keys ToJson omits come back; another type fails the whole request.
  const std::pair<const char*, std::string*> fields[] = {{"id", &r.id},
                                                         {"kind", &r.kind},
                                                         {"path", &r.path},
                                                         {"reason", &r.reason},
                                                         {"status", &r.status},
                                                         {"requestedAt", &r.requested_at},
                                                         {"resolvedAt", &r.resolved_at},
                                                         {"detail", &r.detail}};
  for (const auto& [key, field] : fields) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Format("json: %s is not a string", key));
    *field = it->get<std::string>();
  }
  return r;
}

}  // namespace

Json ToJson(const Request& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["path"] = r.path;
  if (!r.reason.empty()) j["reason"] = r.reason;
  j["status"] = r.status;
  j["requestedAt"] = r.requested_at;
  if (!r.resolved_at.empty()) j["resolvedAt"] = r.resolved_at;
  if (!r.detail.empty()) j["detail"] = r.detail;
  return j;
}

std::string NewRequestID(const Clock& clock) {
  SystemTime now = clock.Now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t frac = ns % 1'000'000'000;
  // The remainder is negative before 1970: -1 ns gives -1, which becomes 999999999. Without this a
  // minus sign would land in the id, and ValidRequestID rejects that.
  if (frac < 0) frac += 1'000'000'000;
  char nanos[16];
  // Zero padding keeps the width fixed, so ids made here sort as text in order of time and
  // PendingRequests lists the oldest first. The whole id takes 4 + 14 + 9 + 1 + 8 = 36 bytes,
  // within the limit of 64.
  std::snprintf(nanos, sizeof nanos, "%09lld", static_cast<long long>(frac));
  return "req_" + FormatUTC(now, "%Y%m%d%H%M%S") + nanos + "_" + RandomHex(4);
}

bool ValidRequestID(std::string_view id) {
  if (!id.starts_with("req_") || id.size() > 64) return false;
  // Neither "/" nor "." gets through, so an id cannot name a file outside the requests folder. The
  // ranges are fixed to ASCII, where isalnum would depend on the locale.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<> WriteRequest(const fs::path& root, const Request& request) {
  // The id names the file; an unchecked one could place it anywhere.
  if (!ValidRequestID(request.id))
    return Fail(Format("not a request id: %s", request.id), std::string(codes::kInvalid));
  fs::path dir = RequestDir(root);
  if (auto made = MakeDirs(dir, 0755); !made)
    return Fail(ErrorfW(made.error(), "preparing the request directory: %w", made.error()));
  AtomicWriteOptions options;
  options.sync = false;
  options.fixed_mode = 0600;
  return WriteFileAtomic(dir / (request.id + ".json"), DumpJson(ToJson(request), 2), options);
}

Result<Request> ReadRequest(const fs::path& root, std::string_view id) {
  if (!ValidRequestID(id))
    return Fail(Format("not a request id: %s", id), std::string(codes::kInvalid));
  auto data = ReadFile(RequestDir(root) / (std::string(id) + ".json"));
  if (!data) return Fail(Error::WithCause(Format("no such request: %s", id), data.error()));
  auto request = DecodeRequest(*data);
  if (!request)
    return Fail(ErrorfW(request.error(), "unreadable request %s: %w", id, request.error()));
  return request;
}

std::vector<Request> PendingRequests(const fs::path& root) {
  std::vector<Request> out;
  std::error_code ec;
  // A missing folder sets ec at once and gives an empty list; an error midway ends the walk with
  // what was found so far.
  for (fs::directory_iterator it(RequestDir(root), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!name.ends_with(".json")) continue;
    // A separate code, since an error stored in ec would end the loop over one bad entry.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!ValidRequestID(id)) continue;
    auto request = ReadRequest(root, id);
    if (request && request->status == "pending") out.push_back(std::move(*request));
  }
  std::sort(out.begin(), out.end(), [](const Request& a, const Request& b) { return a.id < b.id; });
  return out;
}

}  // namespace pellinor::vault
