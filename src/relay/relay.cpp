#include "relay/relay.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/text.h"

namespace pellinor::relay {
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

// What the response callbacks collect. The body is kept up to `cap` bytes;
// past that the transfer is stopped on purpose (stopped == true), which is
// how a response body is "closed" after reading what is needed.
struct Exchange {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  std::string reason;
  std::string body;
  bool stopped = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Each status line replaces the last (a 100 Continue comes first).
  if (line.starts_with("HTTP/")) {
    ex->reason.clear();
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) ex->reason = std::string(TrimSpace(line.substr(sp2 + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  // An envelope is read one byte past the limit so an oversized one shows;
  // any other body only as far as a status error quotes it.
  const size_t cap = status == 200 ? kMaxEnvelope + 1 : 4096;
  size_t n = size * count;
  size_t room = cap - std::min(cap, ex->body.size());
  ex->body.append(data, std::min(n, room));
  if (n > room) {
    ex->stopped = true;
    return 0;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

// Go's http.StatusText for the codes a relay plausibly sends, for HTTP/2
// answers that carry no reason phrase.
std::string_view StandardReason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct Response {
  long status = 0;
  std::string reason;
  std::string body;
  // A failure after the status line arrived (while reading the body).
  std::optional<Error> body_error;
};

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

class Request {
 public:
  Request(const ClientOptions& options, const Context& ctx, std::string_view method,
          std::string_view path, std::string_view token, const std::string_view* body)
      : options_(options), ctx_(ctx), method_(method), path_(path), token_(token), body_(body) {}

  Result<Response> Do() {
    GlobalInit();
    if (auto ok = CheckBaseURL(options_.base_url); !ok)
      return Wrap(ok.error(), Format("building the %s request", path_));
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) return Fail(Format("building the %s request: %s", path_, "curl_easy_init failed"));
    CURL* c = curl.get();
    Exchange ex;
    ex.curl = c;
    ex.ctx = &ctx_;
    const std::string url = options_.base_url + std::string(path_);
    std::unique_ptr<curl_slist, ListFree> headers;
    auto add_header = [&](const std::string& h) {
      headers.reset(curl_slist_append(headers.release(), h.c_str()));
    };
    add_header("Authorization: Bearer " + std::string(token_));
    if (body_) {
      add_header("Content-Type: application/octet-stream");
      add_header("Expect:");  // no 100-continue round trip
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (method_ == "PUT") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (method_ == "DELETE") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (body_) {
      // curl sends the exact Content-Length of the given size.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_->size()));
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    auto timeout = options_.timeout;
    if (auto deadline = ctx_.Deadline()) {
      auto left = std::chrono::duration_cast<Duration>(*deadline - Context::Clock::now());
      if (left <= Duration::zero()) return Fail(TransportError(*ctx_.Err()));
      if (timeout <= Duration::zero() || left < timeout) timeout = left;
    }
    if (timeout > Duration::zero()) {
      long ms = long(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    }
    if (ctx_.Done()) return Fail(TransportError(*ctx_.Err()));

    CURLcode rc = curl_easy_perform(c);
    Response r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.reason = ex.reason.empty() ? std::string(StandardReason(r.status)) : ex.reason;
    r.body = std::move(ex.body);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped)) return r;
    Error cause = CauseOf(rc);
    if (r.status == 0) return Fail(TransportError(cause));
    r.body_error = cause;
    return r;
  }

 private:
  Error CauseOf(CURLcode rc) const {
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      if (auto err = ctx_.Err()) return *err;
    if (rc == CURLE_OPERATION_TIMEDOUT)
      if (auto err = ctx_.Err()) return *err;
    return Error(curl_easy_strerror(rc));
  }
  Error TransportError(const Error& cause) const {
    return Error::Wrapped(Format("%s %s", method_, path_), cause);
  }

  const ClientOptions& options_;
  const Context& ctx_;
  std::string_view method_;
  std::string_view path_;
  std::string_view token_;
  const std::string_view* body_;
};

Error StatusError(std::string_view method, std::string_view path, const Response& r) {
  std::string_view body = std::string_view(r.body).substr(0, 512);
  return Error(Format("%s %s: relay said %s: %s", method, path, Format("%d %s", r.status, r.reason),
                      TrimSpace(body)));
}

Error NothingError() { return Error(std::string(kNothingText), std::string(kNothing)); }

}  // namespace

bool IsNothing(const Error& e) { return e.cause() == nullptr && e.code() == kNothing; }

bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

Result<> CheckBaseURL(std::string_view base_url) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  const std::string url(base_url);
  auto refuse = [&] { return Fail(Format("relay address %q must use https", base_url)); };
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return refuse();
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? ToLowerAscii(scheme) : "";
  std::string h = host ? ToLowerAscii(host) : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https" && !h.empty()) return {};
  if (s == "http" && IsLoopbackHost(h)) return {};
  return refuse();
}

std::string PhotoPath(int n) { return n <= 1 ? "/v1/blob" : Format("/v1/blob?n=%d", n); }

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.base_url.ends_with('/')) options_.base_url.pop_back();
  if (!options_.sleep) options_.sleep = SleepFor;
}

Result<> Client::PutSlot(const Context& ctx, std::string_view token,
                         std::string_view envelope) const {
  const std::string_view path = "/v1/slot";
  auto r = Request(options_, ctx, "PUT", path, token, &envelope).Do();
  if (!r) return Fail(r.error());
  if (r->status == 204) return {};
  return Fail(StatusError("PUT", path, *r));
}

Result<std::string> Client::GetPhoto(const Context& ctx, std::string_view token, int n) const {
  const std::string path = PhotoPath(n);
  auto r = Request(options_, ctx, "GET", path, token, nullptr).Do();
  if (!r) return Fail(r.error());
  if (r->status == 404) return Fail(NothingError());
  if (r->status != 200) return Fail(StatusError("GET", path, *r));
  if (r->body_error) return Wrap(*r->body_error, "reading the envelope");
  if (r->body.size() > kMaxEnvelope) {
    r->body.clear();
    r->body.shrink_to_fit();
    return Fail(Format("envelope is over the %d byte limit", kMaxEnvelope));
  }
  return std::move(r->body);
}

Result<> Client::DeletePhoto(const Context& ctx, std::string_view token, int n) const {
  const std::string path = PhotoPath(n);
  auto r = Request(options_, ctx, "DELETE", path, token, nullptr).Do();
  if (!r) return Fail(r.error());
  if (r->status == 204 || r->status == 404) return {};
  return Fail(StatusError("DELETE", path, *r));
}

Result<std::string> Client::AwaitBlob(const Context& ctx, std::string_view token,
                                      Duration first_wait) const {
  return Await(ctx, token, 1, first_wait, kFirstPhoto);
}

Result<std::string> Client::AwaitPhoto(const Context& ctx, std::string_view token, int n) const {
  return Await(ctx, token, n, Duration::zero(), kFurtherPhoto);
}

Result<std::string> Client::Await(const Context& ctx, std::string_view token, int n,
                                  Duration first_wait, const Schedule& schedule) const {
  std::optional<Error> last;
  auto attempt = [&]() -> std::optional<std::string> {
    auto got = GetPhoto(ctx, token, n);
    if (got) return std::move(*got);
    if (IsNothing(got.error())) {
      last.reset();
    } else if (!ctx.Done()) {
      // A failure caused by the cancellation itself says nothing about the relay.
      last = got.error();
    }
    return std::nullopt;
  };
  Duration wait = first_wait;
  if (first_wait <= Duration::zero()) {
    if (auto got = attempt()) return std::move(*got);
    wait = schedule.min;
  }
  for (;;) {
    if (!options_.sleep(ctx, wait) || ctx.Done()) break;
    if (auto got = attempt()) return std::move(*got);
    auto next = Duration(int64_t(double(wait.count()) * schedule.factor));
    wait = std::clamp(next, schedule.min, schedule.max);
  }
  if (last) return Fail(Error::Wrapped("gave up waiting for the capture", *last));
  return Fail(NothingError());
}

}  // namespace pellinor::relay
