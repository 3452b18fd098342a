/*
 * Talks to the capture relay over HTTP and polls it until a photo arrives. PutSlot, GetPhoto and
 * DeletePhoto each go through Send, which checks the address, makes the request and hands back
 * status, reason and body; the caller then decides which statuses count as success. AwaitBlob and
 * AwaitPhoto share Await, which repeats GetPhoto on a growing wait until it has a photo or the
 * context ends. An answer of "nothing yet" travels as an error with its own code, so that Await
 * can tell it from a failure.
 */
#include "relay/relay.h"

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"
#include "http/http.h"

namespace pellinor::relay {
namespace {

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

// An answer of any status, kept apart from a failure to get one. body_error sits beside the status
// so that a caller can judge the status first; the body may then be incomplete.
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

// One call to the relay: the bearer token alone authorises it, redirects are
// not followed, an envelope is read one byte past the limit so an oversized one
// shows, and any other answer only as far as a status error quotes it.
Result<Response> Send(const ClientOptions& options, const Context& ctx, std::string_view method,
                      std::string_view path, std::string_view token,
                      std::optional<std::string_view> body) {
  // Runs before each request is built, so the token does not go out over plain http to another
  // computer.
  if (auto ok = CheckBaseURL(options.base_url); !ok)
    return Wrap(ok.error(), Format("building the %s request", path));
  http::Request req{.method = std::string(method),
                    .url = options.base_url + std::string(path),
                    .headers = {{"Authorization", "Bearer " + std::string(token)}},
                    .body = body,
                    .max_body = kMaxEnvelope + 1,
                    .max_error_body = 4096,
                    .overrun = http::Overrun::kCut,
                    .redirects = {.follow = false}};
  if (body) req.headers.emplace_back("Content-Type", "application/octet-stream");
  // The cast drops fractions, so 500 microseconds would become 0; the floor makes it 1 ms. A zero
  // or negative value leaves the request's own default in place.
  if (options.timeout > Duration::zero())
    req.timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
  auto r = http::Do(ctx, req);
  if (!r) {
    // Failures while setting up read as "building the ... request"; the rest are prefixed with
    // method and path.
    if (r.error().Is(http::kSetup)) return Wrap(r.error(), Format("building the %s request", path));
    return Fail(Error::Wrapped(Format("%s %s", method, path), r.error()));
  }
  // The reason phrase follows the status code; HTTP/2 answers carry none.
  std::string_view line = r->status_line;
  // Takes what follows the first space: "502 Bad Gateway" gives "Bad Gateway". With "502" alone
  // nothing is left, and StandardReason supplies the phrase.
  auto sp = line.find(' ');
  std::string reason =
      sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
  if (reason.empty()) reason = std::string(StandardReason(r->status));
  return Response{.status = r->status,
                  .reason = std::move(reason),
                  .body = std::move(r->body),
                  .body_error = std::move(r->body_error)};
}

// Quotes at most 512 bytes of the body, trimmed after the cut. Method, path and answer go into the
// text, but not the token.
Error StatusError(std::string_view method, std::string_view path, const Response& r) {
  std::string_view body = std::string_view(r.body).substr(0, 512);
  return Error(Format("%s %s: relay said %s: %s", method, path, Format("%d %s", r.status, r.reason),
                      TrimSpace(body)));
}

Error NothingError() { return Error(std::string(kNothingText), std::string(kNothing)); }

}  // namespace

bool IsNothing(const Error& e) { return e.cause() == nullptr && e.code() == kNothing; }

// WaitFor tells whether the context ended, the opposite of what a Sleeper returns, hence the
// negation.
bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

// https passes with any non-empty host, http only with a loopback one; an address that cannot be
// split is refused like the rest.
Result<> CheckBaseURL(std::string_view base_url) {
  auto parts = http::SplitUrl(base_url);
  if (parts && parts->scheme == "https" && !parts->host.empty()) return {};
  if (parts && parts->scheme == "http" && IsLoopbackHost(parts->host)) return {};
  return Fail(Format("relay address %q must use https", base_url));
}

std::string PhotoPath(int n) { return n <= 1 ? "/v1/blob" : Format("/v1/blob?n=%d", n); }

// The paths begin with "/", so one trailing slash is dropped to avoid "//v1/slot". Filling in an
// empty sleep here lets Await call it without a check.
Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.base_url.ends_with('/')) options_.base_url.pop_back();
  if (!options_.sleep) options_.sleep = SleepFor;
}

Result<> Client::PutSlot(const Context& ctx, std::string_view token,
                         std::string_view envelope) const {
  const std::string_view path = "/v1/slot";
  auto r = Send(options_, ctx, "PUT", path, token, envelope);
  if (!r) return Fail(r.error());
  // Only 204 means stored; even a 200 is reported as a status error.
  if (r->status == 204) return {};
  return Fail(StatusError("PUT", path, *r));
}

Result<std::string> Client::GetPhoto(const Context& ctx, std::string_view token, int n) const {
  const std::string path = PhotoPath(n);
  auto r = Send(options_, ctx, "GET", path, token, std::nullopt);
  if (!r) return Fail(r.error());
  // The order of these checks matters: 404 has to be caught before the general status error, and a
  // broken read before the size check, since a partial body may be short enough to pass as an
  // envelope.
  if (r->status == 404) return Fail(NothingError());
  if (r->status != 200) return Fail(StatusError("GET", path, *r));
  if (r->body_error) return Wrap(*r->body_error, "reading the envelope");
  // Send reads up to one byte more than the limit, so 10485760 bytes pass and a longer body shows
  // up as 10485761. The buffer is released before the error is returned.
  if (r->body.size() > kMaxEnvelope) {
    r->body.clear();
    r->body.shrink_to_fit();
    return Fail(Format("envelope is over the %d byte limit", kMaxEnvelope));
  }
  return std::move(r->body);
}

Result<> Client::DeletePhoto(const Context& ctx, std::string_view token, int n) const {
  const std::string path = PhotoPath(n);
  auto r = Send(options_, ctx, "DELETE", path, token, std::nullopt);
  if (!r) return Fail(r.error());
  // Accepting 404 lets a caller repeat a delete whose answer was lost.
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
      // The relay has answered properly, so an earlier failure no longer counts. A 502 followed by
      // a 404 ends as "nothing yet" if the context ends then.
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
    // The context is checked again after a full wait, so no request starts once it has ended.
    if (!options_.sleep(ctx, wait) || ctx.Done()) break;
    if (auto got = attempt()) return std::move(*got);
    auto next = Duration(int64_t(double(wait.count()) * schedule.factor));
    // Clamping also lifts a short first_wait: 0.1 seconds grows to 0.16 and is raised to the
    // schedule's minimum.
    wait = std::clamp(next, schedule.min, schedule.max);
  }
  if (last) return Fail(Error::Wrapped("gave up waiting for the capture", *last));
  return Fail(NothingError());
}

}  // namespace pellinor::relay
