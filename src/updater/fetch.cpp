/*
 * Fetches the release manifest into memory and the artefact onto disk. Both use the same request
 * limits and error wrapping and differ in where the body goes: FetchManifest returns it as a
 * string, while DownloadTo streams it into a file it creates. Neither judges the content; the
 * caller parses or verifies it afterwards.
 */
#include <cstdio>
#include <functional>

#include "base/format.h"
#include "http/http.h"
#include "updater/component.h"

namespace pellinor::updater {

namespace {

constexpr int64_t kMaxManifest = 8 << 20;

// The feed's limits: redirects followed (up to 10, http and https only), no
// time-out for the whole download, but 30 s to connect and at least one byte
// a second over any minute.
http::Request FeedGet(const std::string& url, int64_t max_bytes) {
  return http::Request{.url = url,
                       .max_body = size_t(max_bytes),
                       .max_error_body = size_t(max_bytes),
                       .overrun = http::Overrun::kFail,
                       .connect_timeout = std::chrono::seconds(30),
                       .low_speed = {.bytes_per_second = 1, .time = std::chrono::seconds(60)},
                       .redirects = {.follow = true, .max = 10, .protocols = "http,https"}};
}

// Performs a GET; the answer has any status.
Result<http::Response> Get(const http::Request& req) {
  auto r = http::Do(Context::Background(), req);
  if (!r) {
    if (r.error().Is(http::kSetup)) return Fail("starting an HTTP request failed");
    return Wrap(r.error(), Format("fetching %s", req.url));
  }
  // A body that broke off counts as a failure even though a status arrived.
  if (r->body_error) return Wrap(*r->body_error, Format("fetching %s", req.url));
  return std::move(*r);
}

}  // namespace

Result<std::optional<std::string>> FetchManifest(const std::string& url) {
  auto req = FeedGet(url, kMaxManifest);
  req.headers = {{"Accept", "application/json"}};
  auto r = Get(req);
  if (!r) return Fail(r.error());
  // Tested before CheckStatus, so a feed with nothing to offer reads as no release and not as an
  // error.
  if (r->status == 204 || r->status == 404) return std::optional<std::string>();
  if (auto ok = http::CheckStatus(*r); !ok) return Wrap(ok.error(), Format("fetching %s", url));
  return std::optional<std::string>(std::move(r->body));
}

Result<> DownloadTo(const std::string& url, const std::filesystem::path& file, int64_t max_bytes,
                    const std::function<void(int64_t)>& progress) {
  // The x mode makes fopen fail when the file already exists. After a later failure the file may
  // remain, and removing it is up to the caller.
  std::FILE* f = std::fopen(file.c_str(), "wbx");
  if (!f) return Fail(ErrnoError("create", file.string(), errno));
  auto req = FeedGet(url, max_bytes);
  req.sink = [f](std::string_view chunk) {
    return std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
  };
  req.progress = progress;
  auto r = Get(req);
  // Closed before the result is looked at, so the error returns below do not leak the handle.
  // fclose also flushes buffered bytes, so a full disk may show up only here.
  bool closed = std::fclose(f) == 0;
  if (!r) return Fail(r.error());
  if (auto ok = http::CheckStatus(*r); !ok) return Wrap(ok.error(), Format("downloading %s", url));
  if (!closed) return Fail(Format("writing %s failed", file.string()));
  return {};
}

}  // namespace pellinor::updater
