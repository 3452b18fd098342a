// The loopback transport: one HTTP server on 127.0.0.1 that serves the embedded
// page, the bridge (POST /bridge) and the event stream (GET /events), for the
// window and for browsers alike. Locked to the user who started it: every
// request needs the per-launch secret (cookie or bearer), the exact Host, and no
// foreign Origin. No CORS headers are ever sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "shell/bridge.h"
#include "shell/events.h"

namespace pellinor::shell {

// One request as the asset middleware sees it.
struct AssetRequest {
  std::string method;
  std::string path;  // percent-decoded once
  std::string raw_path;
  std::map<std::string, std::string> headers;  // lower-case names
};

// The middleware's answer. With an open file in fd the transport streams it
// and closes it once the answer is done; otherwise body is sent.
struct AssetResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  UniqueFd fd;
  std::map<std::string, std::string> headers;
};

// Sees every page request before the embedded assets; nullopt passes it on.
using AssetMiddleware = std::function<std::optional<AssetResponse>(const AssetRequest&)>;

// An embedded page file. Files under "/assets/" carry a content hash in their
// name and are cached for good; the others are revalidated.
struct Asset {
  std::string_view content_type;
  std::string_view bytes;
  std::string_view gzip;  // the same bytes gzip-compressed at build time; empty: none
};
using AssetTable = std::map<std::string, Asset, std::less<>>;

class Transport {
 public:
  struct Options {
    std::string secret;  // empty: a fresh 256-bit secret
    int port = 0;        // 0: a free port
    // A request's head and body must arrive within this time of its first byte.
    std::chrono::milliseconds request_time{10000};
  };

  Transport(Bridge& bridge, EventHub& events, AssetTable assets, Options options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void SetMiddleware(AssetMiddleware middleware);

  // Binds and starts serving on background threads.
  Result<> Start();
  void Stop();

  int port() const;
  const std::string& secret() const;
  // http://127.0.0.1:PORT/?token=SECRET — opens the page and sets the cookie.
  std::string LaunchUrl() const;
  std::string Origin() const;

  // The page's Content-Security-Policy.
  static std::string_view ContentSecurityPolicy();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


}  // namespace pellinor::shell
