#include "mcpserver/http_transport.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "base/text.h"
#include "httpserve/httpserve.h"
#include "mcpserver/loopback.h"

namespace pellinor::mcpserver {
namespace {

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return Format("[%s]:%d", host, port);
  return Format("%s:%d", host, port);
}

// httplib reports a failed bind without its cause; bind once more ourselves to
// say what the system said.
Error BindError(const std::string& host, int port) {
  std::string where = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Errorf("listen tcp %s: %s", where, ::gai_strerror(rc));
  int err = 0;
  UniqueFd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  if (!fd.valid()) {
    err = errno;
  } else {
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), 1) != 0)
      err = errno;
    fd.reset();
  }
  ::freeaddrinfo(res);
  if (err) return Errorf("listen tcp %s: bind: %s", where, std::strerror(err));
  return Errorf("listen tcp %s: the address could not be bound", where);
}

bool IsJsonType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return EqualFoldAscii(TrimSpace(media), "application/json");
}

std::optional<std::string_view> Header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  auto it = req.headers.find(name);
  return std::string_view(it->second);
}

}  // namespace

std::optional<Refusal> CheckLocalRequest(std::string_view method,
                                         std::optional<std::string_view> host,
                                         std::optional<std::string_view> origin,
                                         std::string_view content_type) {
  if (!host || HostOfHeader(*host).empty() || !IsLoopback(HostOfHeader(*host)))
    return Refusal{403,
                   "this server answers only requests addressed to this computer (Host must be a "
                   "loopback name)"};
  if (origin && !IsLoopbackOrigin(*origin))
    return Refusal{403, "requests from web pages of other origins are refused"};
  if (method != "POST")
    return Refusal{405,
                   "only POST is served: this server keeps no sessions and sends no event stream"};
  if (!IsJsonType(content_type)) return Refusal{415, "Content-Type must be application/json"};
  return std::nullopt;
}

HttpReply AnswerPost(ProtocolServer& server, std::string_view body) {
  auto reply = server.Respond(body);
  if (!reply) return {202, ""};
  // A message that could not be read at all is the client's fault at the HTTP level too.
  int status = 200;
  if (reply->message.contains("error") && reply->message["id"].is_null()) status = 400;
  return {status, std::move(reply->text)};
}

Result<> ServeHttp(const Context& ctx, const std::string& host_in, int port, ServerFactory factory,
                   std::function<void(const std::string& address)> on_listening,
                   std::chrono::milliseconds request_time) {
  // Binding "localhost" by name could pick ::1 or 127.0.0.1; the loopback IPv4
  // address is what the name means here.
  std::string host =
      host_in.empty() || EqualFoldAscii(host_in, "localhost") ? "127.0.0.1" : host_in;

  // A client that sends its request slowly, or not at all, waits in the
  // server's gate and is cut off after request_time; it never holds a thread.
  httpserve::Server svr(httpserve::Limits{.request_time = request_time});
  svr.set_payload_max_length(kMaxBody);
  // One request per connection: nothing is kept between requests anyway, and an
  // idle kept-alive connection would hold up shutdown until it timed out.
  svr.set_keep_alive_max_count(1);
  // httplib's default adds SO_REUSEPORT, which would let a second server share
  // a port already in use instead of failing.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    auto refusal = CheckLocalRequest(req.method, Header(req, "Host"), Header(req, "Origin"),
                                     req.get_header_value("Content-Type"));
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    res.status = refusal->status;
    if (refusal->status == 405) res.set_header("Allow", "POST");
    res.set_header("Connection", "close");
    res.set_content(refusal->message + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post(".*", [&factory](const httplib::Request& req, httplib::Response& res) {
    auto server = factory();
    HttpReply reply = AnswerPost(*server, req.body);
    res.status = reply.status;
    if (!reply.body.empty()) res.set_content(reply.body, "application/json");
  });

  int bound = port;
  if (port == 0) {
    bound = svr.bind_to_any_port(host);
    if (bound < 0) return std::unexpected(BindError(host, 0));
  } else if (!svr.bind_to_port(host, port)) {
    return std::unexpected(BindError(host, port));
  }
  if (on_listening) on_listening(JoinHostPort(host, bound));

  // Ends when ctx does, or when the accept loop returns by itself.
  Context stop = Context::WithCancel(ctx);
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    stop.Wait();
    // stop() does nothing until the accept loop has started; ask until it ends.
    while (!returned.load()) {
      svr.stop();
      if (!returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  svr.listen_after_bind();
  returned = true;
  stop.Cancel();
  closer.join();
  if (!ctx.Done()) return Fail("serving http: the listener stopped unexpectedly");
  return {};
}

}  // namespace pellinor::mcpserver
