// http: the one HTTP client of the program, over libcurl, for the relay, the
// support and statistics exchanges and the updater. Each client states its
// limits, time-outs, redirect policy and headers as a Request; this module is
// the one place that applies them to curl and turns curl's outcome, the
// context's end and a body over its cap into Error values. Depends on base and
// libcurl only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellinor::http {

// Codes of the errors made here (besides codes::kCanceled, codes::kDeadline
// from the context and codes::kTooLarge for a body over its cap).
inline constexpr std::string_view kSetup = "http_setup";      // curl could not be set up
inline constexpr std::string_view kTimeout = "http_timeout";  // a time-out of the request's own
inline constexpr std::string_view kStatus = "http_status";    // CheckStatus: not a 2xx answer

inline constexpr size_t kNoCap = std::numeric_limits<size_t>::max();

struct Redirects {
  bool follow = false;
  long max = 10;
  // Schemes a redirect may lead to, in curl's list form.
  std::string protocols = "http,https";
};

// A request reads too slowly when fewer than bytes_per_second arrive over
// `time`; zero bytes_per_second turns the check off.
struct LowSpeed {
  long bytes_per_second = 0;
  std::chrono::seconds time{0};
};

enum class Overrun {
  // The body is kept up to the cap, the rest is not read, and the answer
  // stands (what a caller that quotes or checks the body itself wants).
  kCut,
  // The request fails with "more than N bytes" (codes::kTooLarge); a sink
  // never sees a byte past the cap.
  kFail,
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Schemes the URL may use, in curl's list form.
  std::string protocols = "http,https";
  // Sent as given. "Expect: 100-continue" is never sent: a body goes at once.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its exact Content-Length; must outlive the call.
  std::optional<std::string_view> body;

  // Body bytes read from a 2xx answer, and from any other answer.
  size_t max_body = kNoCap;
  size_t max_error_body = kNoCap;
  Overrun overrun = Overrun::kCut;
  // When set, the body goes here instead of into Response::body; returning
  // false stops the transfer (curl's write error, as Response::body_error).
  std::function<bool(std::string_view chunk)> sink;
  // Body bytes received so far, after each chunk.
  std::function<void(int64_t received)> progress;

  // Zero: none of its own. The context's deadline also bounds the whole
  // request, whichever comes first.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  LowSpeed low_speed;
  Redirects redirects;
};

struct Response {
  int status = 0;
  // The last status line after its version, trimmed: "413 Payload Too Large",
  // or just "200" from a server (HTTP/2) that sends no reason.
  std::string status_line;
  std::string body;
  // Set when the transfer broke off after the status line arrived: curl's text,
  // the context's error, or kTimeout. The body holds what was read.
  std::optional<Error> body_error;
};

// Sends the request and reads the answer, whatever its status. Fails before a
// status arrives (curl's text such as "Couldn't connect to server", or
// "Timeout was reached" with kTimeout), when the context ends first ("context
// canceled", "context deadline exceeded"; nothing is sent when it has already
// ended), when curl cannot be set up (kSetup), and with Overrun::kFail on a
// body over its cap. No header's value (a bearer token) appears in an error.
Result<Response> Do(const Context& ctx, const Request& request);

// "unexpected status N" (kStatus) unless the status is 2xx.
Result<> CheckStatus(const Response& response);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
};
// Parses an absolute URL the way the requests will; nullopt when it is not one.
std::optional<UrlParts> SplitUrl(std::string_view url);

}  // namespace pellinor::http
