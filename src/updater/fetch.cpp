#include <curl/curl.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "base/format.h"
#include "updater/component.h"

namespace pellinor::updater {

namespace {

constexpr int64_t kMaxManifest = 8 << 20;

struct Sink {
  std::string* body = nullptr;
  std::FILE* file = nullptr;
  int64_t max = 0;
  int64_t got = 0;
  bool too_big = false;
  const std::function<void(int64_t)>* progress = nullptr;
};

size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->got + int64_t(len) > s->max) {
    s->too_big = true;
    return 0;
  }
  s->got += int64_t(len);
  if (s->body) s->body->append(data, len);
  if (s->file && std::fwrite(data, 1, len, s->file) != len) return 0;
  if (s->progress && *s->progress) (*s->progress)(s->got);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Performs a GET; returns the HTTP status.
Result<long> Get(const std::string& url, Sink& sink, bool json) {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return Fail("starting an HTTP request failed");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (json) headers.reset(curl_slist_append(nullptr, "Accept: application/json"));
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
  // Credentials never follow a redirect to another host.
  curl_easy_setopt(c.get(), CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  if (headers) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c.get());
  if (sink.too_big) return Fail(Format("fetching %s: more than %d bytes", url, sink.max));
  if (rc != CURLE_OK) return Fail(Format("fetching %s: %s", url, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<std::optional<std::string>> FetchManifest(const std::string& url) {
  std::string body;
  Sink sink{.body = &body, .max = kMaxManifest};
  auto status = Get(url, sink, true);
  if (!status) return Fail(status.error());
  if (*status == 204 || *status == 404) return std::optional<std::string>();
  if (*status < 200 || *status > 299)
    return Fail(Format("fetching %s: unexpected status %d", url, *status));
  return std::optional<std::string>(std::move(body));
}

Result<> DownloadTo(const std::string& url, const std::filesystem::path& file, int64_t max_bytes,
                    const std::function<void(int64_t)>& progress) {
  std::FILE* f = std::fopen(file.c_str(), "wbx");
  if (!f) return Fail(ErrnoError("create", file.string(), errno));
  Sink sink{.file = f, .max = max_bytes, .progress = &progress};
  auto status = Get(url, sink, false);
  bool closed = std::fclose(f) == 0;
  if (!status) return Fail(status.error());
  if (*status < 200 || *status > 299)
    return Fail(Format("downloading %s: unexpected status %d", url, *status));
  if (!closed) return Fail(Format("writing %s failed", file.string()));
  return {};
}

}  // namespace pellinor::updater
