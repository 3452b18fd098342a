// One HTTP exchange for the diagnostics' few requests, through the http
// module. The body of the answer is read up to a cap and the rest is not read.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellinor::support {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST and PUT with its length
  // Zero: no time-out of its own (the context bounds it).
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = false;  // up to 10 when on
  size_t body_cap = 4096;
};

struct HttpResponse {
  int status = 0;
  std::string status_line;  // "413 Payload Too Large"
  std::string body;
};

// Fails only when the request cannot be built ("building the request: ...")
// or sent (curl's text, or the context's).
Result<HttpResponse> Exchange(const Context& ctx, const HttpRequest& request);

}  // namespace pellinor::support
