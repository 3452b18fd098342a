#include "pn-llm/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "pn-llm/snapshot.h"

namespace pellinor::pnllm {
namespace {

namespace fs = std::filesystem;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HubError Other(std::string text) {
  return HubError{.kind = HubError::Kind::kOther, .text = std::move(text)};
}

// os_errno is the system's error of the failed connect, when there was one.
TransportFailure TransportFailureOf(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimedOut;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
      return TransportFailure::kConnectionLost;
    case CURLE_COULDNT_CONNECT:
      // No route off this machine at all, as without a network, rather than a
      // host that turned the connection away.
      if (os_errno == ENETUNREACH || os_errno == ENETDOWN) return TransportFailure::kNotConnected;
      return TransportFailure::kCannotConnect;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::kDnsFailed;
    case CURLE_COULDNT_RESOLVE_HOST:
      return TransportFailure::kCannotFindHost;
    default:
      return TransportFailure::kOther;
  }
}

std::string_view TrimHeaderValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

struct Response {
  long status = 0;
  HttpHeaders headers;
  std::string body;
  std::string redirect_url;
};

// One transfer. The body goes to sink when given, else into the response.
class Transfer {
 public:
  using Sink = std::function<bool(const char* data, size_t n)>;

  Transfer(std::atomic<int64_t>& in_flight) : in_flight_(in_flight) {
    GlobalInit();
    h_ = curl_easy_init();
  }
  ~Transfer() {
    in_flight_.fetch_sub(received_, std::memory_order_relaxed);
    if (h_) curl_easy_cleanup(h_);
  }

  HubResult<Response> Run(const std::string& url, bool head, bool follow, Sink sink = nullptr) {
    if (!h_) return std::unexpected(Other("starting a transfer: curl_easy_init failed"));
    sink_ = std::move(sink);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that stalls for a minute has timed out.
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);

    CURLcode code = curl_easy_perform(h_);
    const char* method = head ? "HEAD" : "GET";
    if (code != CURLE_OK) {
      if (code == CURLE_WRITE_ERROR && !sink_error_.empty()) {
        return std::unexpected(Other(Format("%s %s: %s", method, url, sink_error_)));
      }
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
      long os_errno = 0;
      curl_easy_getinfo(h_, CURLINFO_OS_ERRNO, &os_errno);
      return std::unexpected(HubError{.kind = HubError::Kind::kTransport,
                                      .text = Format("%s %s: %s", method, url, detail),
                                      .transport = TransportFailureOf(code, os_errno)});
    }
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &response_.status);
    if (char* redirect = nullptr;
        curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
      response_.redirect_url = redirect;
    }
    if (response_.status >= 400 || response_.status < 100) {
      HubError e{.kind = HubError::Kind::kHttpStatus,
                 .text = Format("%s %s: HTTP status %d", method, url, response_.status),
                 .status = response_.status,
                 .headers = response_.headers};
      return std::unexpected(std::move(e));
    }
    return std::move(response_);
  }

  void set_sink_error(std::string e) { sink_error_ = std::move(e); }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect): only the last one's headers count.
      self->response_.headers.fields.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->response_.headers.fields.emplace_back(
          std::string(TrimHeaderValue(line.substr(0, colon))),
          std::string(TrimHeaderValue(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    size_t bytes = size * n;
    long status = 0;
    curl_easy_getinfo(self->h_, CURLINFO_RESPONSE_CODE, &status);
    // Error pages are kept in memory, never written into the cache.
    if (self->sink_ && status >= 200 && status < 300) {
      if (!self->sink_(data, bytes)) return 0;
      self->received_ += int64_t(bytes);
      self->in_flight_.fetch_add(int64_t(bytes), std::memory_order_relaxed);
    } else if (self->response_.body.size() < (64u << 20)) {
      self->response_.body.append(data, bytes);
    }
    return bytes;
  }

  CURL* h_ = nullptr;
  std::atomic<int64_t>& in_flight_;
  int64_t received_ = 0;
  Sink sink_;
  std::string sink_error_;
  Response response_;
};

std::string EscapeSegments(std::string_view path) {
  std::string out;
  for (const std::string& segment : Split(path, "/")) {
    if (!out.empty()) out += '/';
    char* escaped = curl_easy_escape(nullptr, segment.data(), int(segment.size()));
    out += escaped ? escaped : "";
    curl_free(escaped);
  }
  return out;
}

// A hub file name becomes a path below the snapshot folder: relative, clean,
// no control characters, nothing that climbs out.
bool SafeRelativePath(std::string_view p) {
  if (p.empty() || p.front() == '/' || !ValidUtf8(p)) return false;
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (CleanPath(p) != p || EscapesRoot(p)) return false;
  return true;
}

// ETags name blobs: W/ and quotes dropped; only characters that cannot form a
// path of their own.
std::string NormalizeEtag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

bool SafeEtag(std::string_view etag) {
  if (etag.empty() || etag.size() > 200 || etag == "." || etag == "..") return false;
  for (char c : etag) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A Location without a scheme or host: the same server.
bool IsRelativeReference(std::string_view location) {
  if (location.starts_with("//")) return false;
  size_t colon = location.find(':');
  return colon == std::string_view::npos || location.find_first_of("/?#") < colon;
}

std::optional<std::string> NextLink(const HttpHeaders& headers) {
  auto link = headers.Get("Link");
  if (!link) return std::nullopt;
  for (const std::string& part : Split(*link, ",")) {
    if (part.find("rel=\"next\"") == std::string::npos) continue;
    auto open = part.find('<'), close = part.find('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      return part.substr(open + 1, close - open - 1);
    }
  }
  return std::nullopt;
}

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    return HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

int64_t FileSize(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// Points snapshot/<path> at the blob with a relative link, replacing whatever
// was there in one rename.
HubResult<void> LinkIntoSnapshot(const fs::path& snapshot, const std::string& rel,
                                 const std::string& etag) {
  fs::path link = snapshot / rel;
  if (auto made = MakeDirs(link.parent_path()); !made) {
    return std::unexpected(Other(Wrap(made.error(), "creating snapshot folder").error().text()));
  }
  std::string target;
  size_t depth = std::count(rel.begin(), rel.end(), '/');
  for (size_t i = 0; i < depth + 2; i++) target += "../";
  target += "blobs/" + etag;
  fs::path tmp = link;
  tmp += ".link-" + RandomHex(6);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return std::unexpected(Other(ErrnoError("symlink", tmp.string(), errno).text()));
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Other(ErrnoError("rename", link.string(), err).text()));
  }
  return {};
}

}  // namespace

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

std::string HubEndpoint(std::optional<std::string_view> env_value) {
  if (env_value && !env_value->empty()) {
    GlobalInit();
    std::string value(*env_value);
    CURLU* u = curl_url();
    bool ok = curl_url_set(u, CURLUPART_URL, value.c_str(), 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host &&
         (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    if (ok) {
      while (value.ends_with('/')) value.pop_back();
      return value;
    }
  }
  return std::string(kDefaultEndpoint);
}

std::string HubEndpointFromEnvironment() {
  const char* v = std::getenv("HF_ENDPOINT");
  return HubEndpoint(v ? std::optional<std::string_view>(v) : std::nullopt);
}

bool NeededByModel(std::string_view path) {
  std::string p(path);
  for (const char* pattern : {"*.safetensors", "*.json", "*.jinja"}) {
    if (::fnmatch(pattern, p.c_str(), 0) == 0) return true;
  }
  return false;
}

HubClient::HubClient(fs::path models_dir, std::string endpoint)
    : models_dir_(std::move(models_dir)), endpoint_(std::move(endpoint)) {}

HubResult<std::vector<HubFile>> HubClient::ListFiles(std::string_view repo,
                                                     std::string_view revision) {
  std::vector<HubFile> files;
  std::string url = Format("%s/api/models/%s/tree/%s?recursive=true", endpoint_, repo, revision);
  for (int page = 0; page < 1000 && !url.empty(); page++) {
    Transfer t(in_flight_);
    auto r = t.Run(url, /*head=*/false, /*follow=*/true);
    if (!r) return std::unexpected(r.error());
    auto json = ParseJson(r->body);
    if (!json || !json->is_array()) {
      return std::unexpected(Other(Format("decoding the file list of %s: not a JSON array", repo)));
    }
    for (const Json& entry : *json) {
      if (!entry.is_object() || pellinor::JsonString(entry, "type") != "file") continue;
      HubFile f;
      f.path = pellinor::JsonString(entry, "path");
      if (!SafeRelativePath(f.path)) {
        return std::unexpected(Other(Format(
            "refusing the file name %q from the hub: it would leave the models folder", f.path)));
      }
      if (auto size = entry.find("size"); size != entry.end() && size->is_number_unsigned()) {
        f.size = size->get<int64_t>();
      }
      if (auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
        f.lfs_sha256 = ToLowerAscii(pellinor::JsonString(*lfs, "oid"));
        if (f.lfs_sha256.starts_with("sha256:")) f.lfs_sha256.erase(0, 7);
        if (auto lfs_size = lfs->find("size");
            lfs_size != lfs->end() && lfs_size->is_number_unsigned()) {
          f.size = lfs_size->get<int64_t>();
        }
      }
      files.push_back(std::move(f));
    }
    url = NextLink(r->headers).value_or("");
  }
  return files;
}

HubResult<void> HubClient::DownloadSnapshot(std::string_view repo, std::string_view revision,
                                            const std::function<void(int64_t, int64_t)>& progress) {
  if (auto made = MakeDirs(models_dir_); !made) {
    return std::unexpected(Other(Wrap(made.error(), "creating the models folder").error().text()));
  }
  auto listed = ListFiles(repo, revision);
  if (!listed) return std::unexpected(listed.error());
  std::vector<HubFile> needed;
  int64_t total = 0;
  for (HubFile& f : *listed) {
    if (!NeededByModel(f.path)) continue;
    if (f.size > 0) total += f.size;
    needed.push_back(std::move(f));
  }
  int64_t completed = 0;
  if (progress) progress(completed, total);
  for (const HubFile& f : needed) {
    if (auto r = DownloadFile(repo, revision, f); !r) return r;
    if (f.size > 0) completed += f.size;
    if (progress) progress(completed, total);
  }
  return {};
}

HubResult<void> HubClient::DownloadFile(std::string_view repo, std::string_view revision,
                                        const HubFile& file) {
  const fs::path repo_dir = RepoFolder(models_dir_, repo);
  const fs::path snapshot = repo_dir / "snapshots" / std::string(revision);
  const std::string resolve =
      Format("%s/%s/resolve/%s/%s", endpoint_, repo, revision, EscapeSegments(file.path));

  // The resolve answer names the content (ETag) and, for LFS files, redirects
  // to where it is stored. A relative redirect stays on the hub (a renamed
  // repository, or its resolve cache for files kept in git) and is followed
  // for the name; one to another address is the content store and is not.
  Response head;
  std::string head_url = resolve;
  for (int hop = 0;; hop++) {
    Transfer t(in_flight_);
    auto r = t.Run(head_url, /*head=*/true, /*follow=*/false);
    if (!r) return std::unexpected(r.error());
    head = std::move(*r);
    if (head.status < 300 || head.status >= 400 || hop >= 10) break;
    auto location = head.headers.Get("Location");
    if (!location || !IsRelativeReference(*location) || head.redirect_url.empty()) break;
    head_url = head.redirect_url;
  }
  std::string etag = NormalizeEtag(
      head.headers.Get("X-Linked-Etag").value_or(head.headers.Get("ETag").value_or("")));
  if (!SafeEtag(etag)) {
    return std::unexpected(
        Other(Format("refusing the ETag %q from the hub for %s: it would leave the models folder",
                     etag, file.path)));
  }
  const fs::path blob = repo_dir / "blobs" / etag;
  bool have = file.size >= 0 ? FileSize(blob) == file.size : FileSize(blob) >= 0;
  if (!have) {
    if (auto made = MakeDirs(blob.parent_path()); !made) {
      return std::unexpected(Other(Wrap(made.error(), "creating the blob folder").error().text()));
    }
    fs::path partial = blob;
    partial += ".incomplete";
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid())
      return std::unexpected(Other(ErrnoError("open", partial.string(), errno).text()));
    Sha256Stream sha;
    int64_t written = 0;
    Transfer t(in_flight_);
    auto sink = [&](const char* data, size_t n) {
      std::string_view rest(data, n);
      while (!rest.empty()) {
        ssize_t w = ::write(fd.get(), rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          t.set_sink_error(ErrnoError("write", partial.string(), errno).text());
          return false;
        }
        rest.remove_prefix(size_t(w));
      }
      sha.Update(data, n);
      written += int64_t(n);
      return true;
    };
    std::string url = head.status >= 300 && head.status < 400 && !head.redirect_url.empty()
                          ? head.redirect_url
                          : resolve;
    auto r = t.Run(url, /*head=*/false, /*follow=*/true, sink);
    int close_err = fd.Close();
    auto give_up = [&](HubError e) -> HubResult<void> {
      ::unlink(partial.c_str());
      return std::unexpected(std::move(e));
    };
    if (!r) return give_up(r.error());
    if (close_err) return give_up(Other(ErrnoError("close", partial.string(), close_err).text()));
    if (file.size >= 0 && written != file.size) {
      return give_up(Other(
          Format("downloading %s: got %d bytes, the hub lists %d", file.path, written, file.size)));
    }
    if (!file.lfs_sha256.empty()) {
      std::string got = sha.Hex();
      if (got != file.lfs_sha256) {
        return give_up(Other(Format("downloading %s: SHA-256 %s does not match the hub's %s",
                                    file.path, got, file.lfs_sha256)));
      }
    }
    if (::rename(partial.c_str(), blob.c_str()) != 0) {
      return give_up(Other(ErrnoError("rename", blob.string(), errno).text()));
    }
  }
  return LinkIntoSnapshot(snapshot, file.path, etag);
}

}  // namespace pellinor::pnllm
