#include "shell/transport.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/ids.h"
#include "base/text.h"
#include "base/log.h"
#include "httpserve/httpserve.h"

namespace pellinor::shell {

namespace {

constexpr std::string_view kCookieName = "pellinor";
// How often an idle event stream looks whether its page is still there, and
// how long it stays silent before a comment line keeps the connection alive.
constexpr auto kStreamCheck = std::chrono::seconds(1);
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool SecretEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CookieValue(const std::string& header, std::string_view name) {
  size_t i = 0;
  while (i < header.size()) {
    size_t end = header.find(';', i);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + i, end - i);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    i = end + 1;
  }
  return {};
}

// Whether an Accept-Encoding value takes gzip: named, or "*", with a weight
// above zero.
bool AcceptsGzip(std::string_view header) {
  for (const auto& item : Split(header, ",")) {
    auto parts = Split(item, ";");
    std::string_view coding = TrimSpace(parts[0]);
    if (!EqualFoldAscii(coding, "gzip") && coding != "*") continue;
    bool refused = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view param = TrimSpace(parts[i]);
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        param.remove_prefix(2);
        refused = param.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

// Sends bytes that outlive the response (the embedded page) without copying
// them, and without the server compressing them again per request.
void SendStatic(std::string_view bytes, std::string_view content_type, httplib::Response& res) {
  if (bytes.empty()) {
    res.set_content(std::string(), std::string(content_type));
    return;
  }
  res.set_content_provider(bytes.size(), std::string(content_type),
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}

// Over loopback, compressing an answer costs far more than sending its bytes:
// the server would brotli a 1.3 MB note list for over a second whenever the
// browser offers "br". A sized provider is sent as it is.
void SendUncompressed(std::string body, std::string_view content_type, httplib::Response& res) {
  if (body.empty()) {
    res.set_content(std::string(), std::string(content_type));
    return;
  }
  auto owned = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(owned->size(), std::string(content_type),
                           [owned](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(owned->data() + offset, length);
                           });
}

}  // namespace

struct Transport::Impl {
  Bridge& bridge;
  EventHub& events;
  AssetTable assets;
  Options options;
  std::string secret;
  httpserve::Server server;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> listened{false};  // the accept loop has returned
  std::mutex mu;
  AssetMiddleware middleware;

  Impl(Bridge& b, EventHub& e, AssetTable a, Options o)
      : bridge(b), events(e), assets(std::move(a)), options(std::move(o)), server(ServeLimits(options)) {
    secret = options.secret.empty() ? RandomHex(32) : options.secret;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }

  // Event streams get threads of their own, so open pages never hold up calls;
  // so do vault files, which may be pictures decoded on demand: a strip of
  // them loading never leaves the bridge without workers.
  static httpserve::Limits ServeLimits(const Options& o) {
    return {.request_time = o.request_time,
            .is_stream = [](std::string_view method,
                            std::string_view path) { return method == "GET" && path == "/events"; },
            .is_slow =
                [](std::string_view method, std::string_view path) {
                  return method == "GET" && path.starts_with("/vault-file/");
                },
            .slow_workers = 4};
  }

  static void Refuse(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(std::string(text), "text/plain; charset=utf-8");
  }

  // Host, Origin and secret checks for every request. Returns true when handled
  // (refused or the token redirect).
  bool Gate(const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + std::to_string(port.load())) {
      Refuse(res, 403, "forbidden");
      return true;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin()) {
      Refuse(res, 403, "forbidden");
      return true;
    }
    if (req.path == "/" && req.has_param("token")) {
      if (!SecretEquals(req.get_param_value("token"), secret)) {
        Refuse(res, 403, "forbidden");
        return true;
      }
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + secret +
                                       "; HttpOnly; SameSite=Strict; Path=/");
      res.set_header("Cache-Control", "no-store");
      return true;
    }
    std::string cookie = CookieValue(req.get_header_value("Cookie"), kCookieName);
    std::string auth = req.get_header_value("Authorization");
    bool ok = (!cookie.empty() && SecretEquals(cookie, secret)) ||
              (auth.starts_with("Bearer ") && SecretEquals(std::string_view(auth).substr(7), secret));
    if (!ok) {
      Refuse(res, 403, "forbidden");
      return true;
    }
    return false;
  }

  void HandleBridge(const httplib::Request& req, httplib::Response& res) {
    auto body = ParseJson(req.body);
    if (!body) {
      Refuse(res, 400, "bad bridge call: " + body.error().text());
      return;
    }
    if (!body->is_object() || !body->contains("id") || !(*body)["id"].is_number_unsigned()) {
      Refuse(res, 400, "bad bridge call");
      return;
    }
    uint64_t id = (*body)["id"].get<uint64_t>();
    Json args = body->contains("args") ? (*body)["args"] : Json::array();
    if (id > 0xffffffffu) {
      Refuse(res, 422, "unknown method");
      return;
    }
    auto result = bridge.Answer(uint32_t(id), args);
    if (!result) {
      res.status = 422;
      SendUncompressed(result.error().text(), "text/plain; charset=utf-8", res);
      return;
    }
    res.status = 200;
    SendUncompressed(std::move(*result), "application/json", res);
  }

  void HandleEvents(httplib::Response& res) {
    auto sub = events.Subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, idle = std::chrono::milliseconds(0)](size_t, httplib::DataSink& sink) mutable {
          if (stopping) return false;
          auto next = sub->Next(kStreamCheck);
          if (!next) return false;
          std::string chunk = *next;
          if (chunk.empty()) {
            // The page closing the stream hangs up its end; drop it now rather
            // than at the next write.
            if (!sink.is_writable()) return false;
            idle += kStreamCheck;
            if (idle < kStreamKeepAlive) return true;
            chunk = ": keep-alive\n\n";
          }
          idle = std::chrono::milliseconds(0);
          return sink.write(chunk.data(), chunk.size());
        },
        [this, sub](bool) { events.Unsubscribe(sub); });
  }

  void ServeFd(UniqueFd fd, httplib::Response& res, const std::string& content_type) {
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) {
      Refuse(res, 500, "could not read the file");
      return;
    }
    // The server copies the provider, so the copies share the file; the last
    // one to go closes it.
    auto file = std::make_shared<const UniqueFd>(std::move(fd));
    res.set_content_provider(
        size_t(size), content_type,
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[65536];
          size_t done = 0;
          while (done < length) {
            ssize_t n = ::pread(file->get(), buf, std::min(sizeof buf, length - done), off_t(offset + done));
            if (n <= 0) return false;
            if (!sink.write(buf, size_t(n))) return false;
            done += size_t(n);
          }
          return true;
        });
  }

  void HandleGet(const httplib::Request& req, httplib::Response& res) {
    AssetMiddleware mw;
    {
      std::lock_guard lock(mu);
      mw = middleware;
    }
    // The server hands over an already decoded path; decode the raw target
    // ourselves so a name holding "%" is decoded exactly once.
    std::string raw = req.target.substr(0, req.target.find('?'));
    auto decoded = PercentDecode(raw);
    if (mw && decoded) {
      AssetRequest areq{req.method, *decoded, raw, {}};
      for (const auto& [k, v] : req.headers) {
        std::string key = k;
        for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        areq.headers[key] = v;
      }
      if (auto answer = mw(areq)) {
        res.status = answer->status;
        // Another local port is the same site to the browser (ports do not count),
        // so without this a page there could load vault pictures and learn which
        // exist and their sizes.
        res.set_header("Cross-Origin-Resource-Policy", "same-origin");
        for (const auto& [k, v] : answer->headers) res.set_header(k, v);
        if (answer->fd.valid()) {
          ServeFd(std::move(answer->fd), res, answer->content_type);
        } else {
          res.set_content(answer->body, answer->content_type);
        }
        return;
      }
    }
    std::string path = decoded ? *decoded : raw;
    if (path == "/") path = "/index.html";
    auto it = assets.find(path);
    if (it == assets.end()) {
      Refuse(res, 404, "not found");
      return;
    }
    const Asset& asset = it->second;
    res.status = 200;
    res.set_header("X-Content-Type-Options", "nosniff");
    if (asset.content_type.starts_with("text/html")) {
      res.set_header("Content-Security-Policy", std::string(kCsp));
      res.set_header("Cache-Control", "no-store");
    } else if (path.starts_with("/assets/")) {
      // The build names these by their content, so a new build never reuses a name.
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      res.set_header("Cache-Control", "no-cache");
    }
    std::string_view bytes = asset.bytes;
    if (!asset.gzip.empty()) {
      res.set_header("Vary", "Accept-Encoding");
      if (AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
        res.set_header("Content-Encoding", "gzip");
        bytes = asset.gzip;
      }
    }
    SendStatic(bytes, asset.content_type, res);
  }
};

Transport::Transport(Bridge& bridge, EventHub& events, AssetTable assets, Options options)
    : impl_(std::make_unique<Impl>(bridge, events, std::move(assets), std::move(options))) {}

Transport::~Transport() { Stop(); }

void Transport::SetMiddleware(AssetMiddleware middleware) {
  std::lock_guard lock(impl_->mu);
  impl_->middleware = std::move(middleware);
}

Result<> Transport::Start() {
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    return impl->Gate(req, res) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
  });
  s.Post("/bridge", [impl](const httplib::Request& req, httplib::Response& res) { impl->HandleBridge(req, res); });
  s.Get("/events", [impl](const httplib::Request&, httplib::Response& res) { impl->HandleEvents(res); });
  s.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->HandleGet(req, res); });
  s.set_payload_max_length(64 * 1024 * 1024);
  // An answer goes out as its header and then its body. With Nagle's rule the
  // body waits for the header's acknowledgement, which the browser delays by
  // up to 40 ms: every call would take that long, and the start-up's chained
  // reads several times over.
  s.set_tcp_nodelay(true);
  int port = impl->options.port;
  if (port == 0) {
    port = s.bind_to_any_port("127.0.0.1");
    if (port < 0) return Fail("could not bind a loopback port");
  } else if (!s.bind_to_port("127.0.0.1", port)) {
    return Fail(Format("could not bind 127.0.0.1:%d", port));
  }
  impl->port = port;
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->listened = true;
  });
  return {};
}

void Transport::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stopping = true;
  impl_->events.CloseAll();
  // stop() does nothing before the accept loop has begun, which a stop right
  // after Start can precede.
  while (!impl_->server.is_running() && !impl_->listened)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  impl_->thread.join();
}

int Transport::port() const { return impl_->port; }
const std::string& Transport::secret() const { return impl_->secret; }
std::string Transport::Origin() const { return impl_->origin(); }
std::string Transport::LaunchUrl() const { return impl_->origin() + "/?token=" + impl_->secret; }
std::string_view Transport::ContentSecurityPolicy() { return kCsp; }

}  // namespace pellinor::shell
