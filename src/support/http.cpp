#include "support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace pellinor::support {
namespace {

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct State {
  const Context* ctx;
  size_t cap;
  std::string status_line;
  std::string body;
  bool capped = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  std::string_view line(data, size * count);
  // The last status line wins: redirects and 100 Continue come first.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    st->status_line =
        sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  size_t n = size * count;
  size_t room = st->cap - std::min(st->cap, st->body.size());
  st->body.append(data, std::min(n, room));
  if (n > room) {
    st->capped = true;
    return 0;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<State*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

Result<HttpResponse> Exchange(const Context& ctx, const HttpRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return Fail("building the request: curl could not start");
  CURL* c = curl.get();
  if (curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return Fail("building the request: malformed address");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers)
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // No "Expect: 100-continue" pause before a large upload.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, ListFree> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  }
  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  State st{.ctx = &ctx, .cap = request.body_cap};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
  if (request.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.capped)) {
    if (auto err = ctx.Err(); err && rc == CURLE_ABORTED_BY_CALLBACK) return Fail(*err);
    // A body cut short by a read error still counts: what was read is returned.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || rc == CURLE_OPERATION_TIMEDOUT) return Fail(curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{
      .status = int(status), .status_line = std::move(st.status_line), .body = std::move(st.body)};
}

}  // namespace pellinor::support
