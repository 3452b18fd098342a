#include "support/http.h"

#include "http/http.h"

namespace pellinor::support {

Result<HttpResponse> Exchange(const Context& ctx, const HttpRequest& request) {
  http::Request req{.method = request.method,
                    .url = request.url,
                    .headers = request.headers,
                    .max_body = request.body_cap,
                    .max_error_body = request.body_cap,
                    .overrun = http::Overrun::kCut,
                    .timeout = request.timeout,
                    .redirects = {.follow = request.follow_redirects, .max = 10}};
  if (request.method == "POST" || request.method == "PUT") req.body = request.body;
  auto r = http::Do(ctx, req);
  if (!r) {
    if (r.error().Is(http::kSetup)) return Wrap(r.error(), "building the request");
    return Fail(r.error());
  }
  // A body cut short by a read error still counts: what was read is returned.
  // A time-out or the context's end while reading does not.
  if (r->body_error && (r->body_error->Is(http::kTimeout) || r->body_error->Is(codes::kCanceled) ||
                        r->body_error->Is(codes::kDeadline)))
    return Fail(*r->body_error);
  return HttpResponse{
      .status = r->status, .status_line = std::move(r->status_line), .body = std::move(r->body)};
}

}  // namespace pellinor::support
