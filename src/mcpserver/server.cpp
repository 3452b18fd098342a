#include "mcpserver/server.h"

#include <unistd.h>

#include "base/format.h"
#include "mcpserver/http_transport.h"
#include "mcpserver/loopback.h"
#include "mcpserver/mcplog.h"
#include "mcpserver/probe.h"
#include "mcpserver/stdio_transport.h"
#include "mcpserver/texts.h"
#include "mcpserver/tools.h"

namespace pellinor::mcpserver {

Server::Server(vault::Vault v, WriteTiming timing)
    : v_(std::move(v)), root_(v_.Root().native()), timing_(std::move(timing)) {}

Result<Server> Server::New(std::string_view vault_path, WriteTiming timing) {
  if (vault_path.empty()) return Fail(std::string(texts::kNoVault));
  auto v = vault::Open(vault_path);
  if (!v) return Fail(v.error());
  return Server(std::move(*v), std::move(timing));
}

std::unique_ptr<ProtocolServer> Server::McpServer() const {
  bool accepted = DefaultTermsAccepted();
  auto server = std::make_unique<ProtocolServer>(
      Implementation{std::string(kServerName), std::string(kServerVersion)},
      texts::Instructions(accepted));
  Register(*server);
  return server;
}

void Server::Register(ProtocolServer& server) const {
  for (const ToolSpec& entry : ToolTable()) {
    Tool tool;
    tool.name = entry.name;
    tool.description = entry.description;
    tool.annotations = entry.annotations;
    tool.input = entry.input;
    tool.output = entry.output;
    // The gate is asked on every call, so consent given in the window program
    // counts from the next call on.
    tool.handler = [this, handler = entry.handler](const Json& in) -> Result<Json> {
      if (!DefaultTermsAccepted()) return Fail(std::string(texts::kTermsNotAccepted));
      return (this->*handler)(in);
    };
    server.AddTool(std::move(tool));
  }
}

Result<> Server::Serve(const Context& ctx) const {
  Logf("stdio: pid=%d ppid=%d parent=%q vault=%q terms=%v", static_cast<int>(::getpid()),
       static_cast<int>(::getppid()), ParentName(::getppid()), root_, DefaultTermsAccepted());
  auto server = McpServer();
  Result<> r = ServeStdio(ctx, *server);
  Logf("stdio: exiting: %v", r ? std::string("<nil>") : r.error().text());
  return r;
}

Result<> Server::ServeHTTP(const Context& ctx, std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp)
    return Fail(
        ErrorfW(hp.error(), "address must be host:port, e.g. 127.0.0.1:8787: %w", hp.error()));
  if (!IsLoopback(hp->host))
    return Fail(
        Format("refusing to bind %q: the HTTP transport is loopback-only (127.0.0.1 or localhost). "
               "Exposing a vault reader off this machine is rejected by decisions/014",
               hp->host));
  int port = -1;
  if (!hp->port.empty() && hp->port.size() <= 5 &&
      hp->port.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(hp->port);
  if (port < 0 || port > 65535)
    return Fail(Format("listen tcp %s: invalid port %q", address, hp->port));

  ServerFactory factory = [this] { return McpServer(); };
  return ServeHttp(ctx, hp->host, port, factory, [this](const std::string& bound) {
    Logf("http: listening on %s vault=%q terms=%v", bound, root_, DefaultTermsAccepted());
  });
}

Result<std::unique_ptr<index::Index>> Server::OpenIndex() const {
  return index::Index::OpenReadOnly(v_.IndexFile());
}

}  // namespace pellinor::mcpserver
