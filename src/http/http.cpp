#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/text.h"

namespace pellinor::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  std::string status_line;
  std::string body;
  int64_t received = 0;
  // The cap in force when the transfer was stopped for it.
  size_t cap = 0;
  bool cut = false;      // stopped at the cap on purpose (Overrun::kCut)
  bool too_big = false;  // over the cap with Overrun::kFail
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // The last status line wins: redirects and a 100 Continue come first.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->status_line =
        sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
  }
  return size * count;
}

bool Deliver(Transfer* t, std::string_view bytes) {
  if (bytes.empty()) return true;
  if (t->request->sink) {
    if (!t->request->sink(bytes)) return false;
  } else {
    t->body.append(bytes);
  }
  t->received += int64_t(bytes.size());
  if (t->request->progress) t->request->progress(t->received);
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const Request& req = *t->request;
  const size_t cap = status >= 200 && status <= 299 ? req.max_body : req.max_error_body;
  const size_t n = size * count;
  const size_t room = cap - std::min(cap, size_t(t->received));
  if (n > room && req.overrun == Overrun::kFail) {
    t->too_big = true;
    t->cap = cap;
    return 0;
  }
  if (!Deliver(t, std::string_view(data, std::min(n, room)))) return 0;
  if (n > room) {
    // Returning short stops curl reading: the rest of the body stays unread.
    t->cut = true;
    t->cap = cap;
    return 0;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

Error CauseOf(const Context& ctx, CURLcode rc) {
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    if (auto err = ctx.Err()) return *err;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (auto err = ctx.Err()) return *err;
    // curl's timer may fire before the context's own notices the deadline.
    if (auto deadline = ctx.Deadline(); deadline && Context::Clock::now() >= *deadline)
      return DeadlineError();
    return Error(curl_easy_strerror(rc), std::string(kTimeout));
  }
  return Error(curl_easy_strerror(rc));
}

}  // namespace

Result<Response> Do(const Context& ctx, const Request& request) {
  GlobalInit();
  if (auto err = ctx.Err()) return Fail(*err);

  // The whole request ends at its own time-out or the context's deadline,
  // whichever comes first. A deadline is rounded up so that curl gives up
  // only once the deadline has passed and CauseOf can name it.
  long timeout_ms = 0;
  if (request.timeout.count() > 0) timeout_ms = std::max<long>(1, long(request.timeout.count()));
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - Context::Clock::now();
    if (left <= decltype(left)::zero()) return Fail(DeadlineError());
    long left_ms = long(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (timeout_ms == 0 || left_ms < timeout_ms) timeout_ms = left_ms;
  }

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return Fail("curl could not start", std::string(kSetup));
  CURL* c = curl.get();
  if (curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return Fail("malformed address", std::string(kSetup));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.redirects.follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.redirects.max);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.redirects.protocols.c_str());
  // Credentials never follow a redirect to another host.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers)
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, ListFree> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
  }
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
  if (request.low_speed.bytes_per_second > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.low_speed.bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(request.low_speed.time.count()));
  }

  Transfer t{.curl = c, .ctx = &ctx, .request = &request};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.too_big) return Fail(Format("more than %d bytes", t.cap), std::string(codes::kTooLarge));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  Response r{
      .status = int(status), .status_line = std::move(t.status_line), .body = std::move(t.body)};
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut)) return r;
  Error cause = CauseOf(ctx, rc);
  if (status == 0) return Fail(std::move(cause));
  r.body_error = std::move(cause);
  return r;
}

Result<> CheckStatus(const Response& response) {
  if (response.status >= 200 && response.status <= 299) return {};
  return Fail(Format("unexpected status %d", response.status), std::string(kStatus));
}

std::optional<UrlParts> SplitUrl(std::string_view url) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  const std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  UrlParts parts{.scheme = scheme ? ToLowerAscii(scheme) : "",
                 .host = host ? ToLowerAscii(host) : ""};
  curl_free(scheme);
  curl_free(host);
  return parts;
}

}  // namespace pellinor::http
