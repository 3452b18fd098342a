// The streamable-HTTP transport in stateless mode, locked to this machine: no
// session ids; each POST is answered by a protocol server made for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcpserver/protocol.h"

namespace pellinor::mcpserver {

inline constexpr size_t kMaxBody = 4 << 20;
// A request's head and body must arrive within this time of its first byte.
inline constexpr std::chrono::milliseconds kRequestTime{10000};

using ServerFactory = std::function<std::unique_ptr<ProtocolServer>()>;

// Why a request is refused before it reaches the protocol.
struct Refusal {
  int status;
  std::string message;
};

// Checks what a local client must send: a loopback Host, no Origin or a
// loopback one, GET and DELETE answered 405 (no event stream, no sessions), and
// Content-Type application/json on POST. Header values are passed as received;
// nullopt when the header was not there at all.
std::optional<Refusal> CheckLocalRequest(std::string_view method,
                                         std::optional<std::string_view> host,
                                         std::optional<std::string_view> origin,
                                         std::string_view content_type);

// Answers one POST body; the status and body to send (202 and empty for
// notifications).
struct HttpReply {
  int status;
  std::string body;
};
HttpReply AnswerPost(ProtocolServer& server, std::string_view body);

// Serves on host:port (host already checked as loopback; empty means
// 127.0.0.1) until ctx ends, then returns success. on_listening gets the bound
// address ("127.0.0.1:41234", "[::1]:8787") once the socket listens.
Result<> ServeHttp(const Context& ctx, const std::string& host, int port, ServerFactory factory,
                   std::function<void(const std::string& address)> on_listening,
                   std::chrono::milliseconds request_time = kRequestTime);

}  // namespace pellinor::mcpserver
