// A small Model Context Protocol server over JSON-RPC 2.0: initialize, ping,
// tools/list (sorted by name) and tools/call with schema-checked arguments and
// output. Transports (stdio, HTTP) feed it one message at a time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mcpserver/schema.h"

namespace pellinor::mcpserver {

// JSON-RPC error codes this server answers with.
namespace rpc {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
}  // namespace rpc

// Protocol revisions answered by initialize, newest first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};

struct Implementation {
  std::string name;
  std::string version;
};

// How a tool's annotations object is sent: not at all, empty, or with hints.
struct Annotations {
  bool present = false;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> read_only;
};

// Takes arguments already checked against the input schema; returns the output
// record, or an error that the caller sees as a tool result flagged isError.
using ToolHandler = std::function<Result<Json>(const Json& args)>;

struct Tool {
  std::string name;
  std::string description;
  Annotations annotations;
  const Record* input = nullptr;
  const Record* output = nullptr;
  ToolHandler handler;
};

// An answer ready to send. A number id is echoed in text exactly as it was
// sent: parsed, a 30-digit id would come back as a rounded double.
struct Reply {
  Json message;
  std::string text;
};

class ProtocolServer {
 public:
  ProtocolServer(Implementation impl, std::string instructions);

  // Adds or replaces the tool of that name.
  void AddTool(Tool tool);

  // One decoded message in; the response out, or nullopt for notifications and
  // for responses the peer sent us.
  std::optional<Json> Handle(const Json& message);
  // One undecoded message; a syntax error is answered with kParseError.
  std::optional<Json> HandleText(std::string_view text);
  // HandleText with the answer's text for the wire, whose id is spelled as the
  // request spelled it.
  std::optional<Reply> Respond(std::string_view text);

  // The tools/list entry of each tool, sorted by name.
  Json ListTools() const;
  const std::string& instructions() const { return instructions_; }

 private:
  struct Entry {
    Tool tool;
    Json input_schema;
    Json output_schema;
  };

  Json Initialize(const Json& params) const;
  Result<Json> CallTool(const Json& params) const;

  Implementation impl_;
  std::string instructions_;
  std::map<std::string, Entry> tools_;  // byte order of names
};

// Error result of a tool call: {"content":[{"type":"text","text":...}],"isError":true}.
Json ToolErrorResult(std::string_view text);

}  // namespace pellinor::mcpserver
