#include "mcpserver/protocol.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace pellinor::mcpserver {
namespace {

// A protocol-level failure of one request.
struct RpcError {
  int code;
  std::string message;
};

Json ErrorResponse(const Json& id, int code, std::string_view message) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = Json{{"code", code}, {"message", SanitizeUtf8(message)}};
  return r;
}

Json Success(const Json& id, Json result) {
  Json r = Json::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = std::move(result);
  return r;
}

bool ValidId(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_float();
}

Json AnnotationsJson(const Annotations& a) {
  Json j = Json::object();
  if (a.destructive) j["destructiveHint"] = *a.destructive;
  if (a.idempotent) j["idempotentHint"] = *a.idempotent;
  if (a.read_only) j["readOnlyHint"] = *a.read_only;
  return j;
}

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && JsonSpace(t[i])) i++;
  return i;
}

// Past the string whose opening quote is at i.
size_t SkipString(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Past the value that starts at i.
size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '[' || t[i] == '{') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      i++;
      if (c == '[' || c == '{') depth++;
      if ((c == ']' || c == '}') && --depth == 0) return i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !JsonSpace(t[i])) i++;
  return i;
}

// The text of the top-level "id" member of a message that parsed as an
// object (the last one when repeated, as the parser keeps), or empty.
std::string_view RawId(std::string_view t) {
  std::string_view raw;
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return {};
  i = SkipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t key_end = SkipString(t, i);
    std::string_view key = t.substr(i, key_end - i);
    i = SkipSpace(t, key_end);
    if (i >= t.size() || t[i] != ':') return {};
    i = SkipSpace(t, i + 1);
    size_t value_end = SkipValue(t, i);
    bool is_id = key == R"("id")";
    if (!is_id && key.find('\\') != std::string_view::npos) {
      auto decoded = ParseJson(key);
      is_id = decoded && *decoded == "id";
    }
    if (is_id) raw = t.substr(i, value_end - i);
    i = SkipSpace(t, value_end);
    if (i >= t.size() || t[i] != ',') break;
    i = SkipSpace(t, i + 1);
  }
  return raw;
}

// The reply's text with a number id spelled as the request spelled it.
std::string WireText(const Json& reply, const Json& request, std::string_view text) {
  std::string out = DumpJson(reply);
  if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number()) return out;
  if (!request.is_object() || !request.contains("id") || request["id"] != reply["id"]) return out;
  std::string_view raw = RawId(text);
  if (raw.empty() || raw.find_first_not_of("-+.eE0123456789") != std::string_view::npos)
    return out;
  // Replies are built with "jsonrpc" then "id" first and keep their key order.
  const std::string head = R"({"jsonrpc":"2.0","id":)";
  std::string dumped = head + DumpJson(reply["id"]);
  if (!out.starts_with(dumped)) return out;
  return head + std::string(raw) + out.substr(dumped.size());
}

}  // namespace

Json ToolErrorResult(std::string_view text) {
  Json r = Json::object();
  r["content"] = Json::array({Json{{"type", "text"}, {"text", SanitizeUtf8(text)}}});
  r["isError"] = true;
  return r;
}

ProtocolServer::ProtocolServer(Implementation impl, std::string instructions)
    : impl_(std::move(impl)), instructions_(std::move(instructions)) {}

void ProtocolServer::AddTool(Tool tool) {
  Entry e;
  e.input_schema = tool.input ? SchemaOf(*tool.input) : SchemaOf(Record{});
  if (tool.output) e.output_schema = SchemaOf(*tool.output);
  std::string name = tool.name;
  e.tool = std::move(tool);
  tools_.insert_or_assign(std::move(name), std::move(e));
}

Json ProtocolServer::ListTools() const {
  Json list = Json::array();
  for (const auto& [name, e] : tools_) {
    Json t = Json::object();
    t["name"] = name;
    t["description"] = e.tool.description;
    t["inputSchema"] = e.input_schema;
    if (!e.output_schema.is_null()) t["outputSchema"] = e.output_schema;
    if (e.tool.annotations.present) t["annotations"] = AnnotationsJson(e.tool.annotations);
    list.push_back(std::move(t));
  }
  return list;
}

Json ProtocolServer::Initialize(const Json& params) const {
  std::string asked = JsonString(params, "protocolVersion");
  std::string version = kProtocolVersions.front();
  if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked) !=
      kProtocolVersions.end())
    version = asked;
  Json r = Json::object();
  r["protocolVersion"] = version;
  r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  r["serverInfo"] = Json{{"name", impl_.name}, {"version", impl_.version}};
  if (!instructions_.empty()) r["instructions"] = instructions_;
  return r;
}

// Fails only for a protocol-level fault (invalid params); everything about the
// tool itself is answered as a result.
Result<Json> ProtocolServer::CallTool(const Json& params) const {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return Fail("tools/call needs the name of a tool");
  std::string name = params["name"].get<std::string>();
  auto it = tools_.find(name);
  if (it == tools_.end()) return Fail(Format("unknown tool %q", name));
  const Entry& e = it->second;

  Json args = params.contains("arguments") && !params["arguments"].is_null() ? params["arguments"]
                                                                             : Json::object();
  if (auto ok = Validate(e.input_schema, args); !ok)
    return ToolErrorResult(Format("invalid arguments for tool %s: %s", name, ok.error().text()));

  Result<Json> out = e.tool.handler ? e.tool.handler(args) : Fail("tool has no handler");
  if (!out) return ToolErrorResult(out.error().text());

  Json structured = e.tool.output ? Normalize(*e.tool.output, *out) : *out;
  if (!e.output_schema.is_null()) {
    if (auto ok = Validate(e.output_schema, structured); !ok)
      return ToolErrorResult(Format("tool %s produced output that does not match its schema: %s",
                                    name, ok.error().text()));
  }
  Json r = Json::object();
  r["content"] = Json::array({Json{{"type", "text"}, {"text", DumpJson(structured)}}});
  r["structuredContent"] = std::move(structured);
  return r;
}

std::optional<Json> ProtocolServer::Handle(const Json& msg) {
  if (!msg.is_object() || JsonString(msg, "jsonrpc") != "2.0")
    return ErrorResponse(nullptr, rpc::kInvalidRequest, "Invalid Request");
  bool has_id = msg.contains("id");
  if (!msg.contains("method")) {
    // A response to a request we never make, or an answer the peer expects none to.
    if (msg.contains("result") || msg.contains("error")) return std::nullopt;
    return ErrorResponse(has_id && ValidId(msg["id"]) ? msg["id"] : Json(nullptr),
                         rpc::kInvalidRequest, "Invalid Request");
  }
  if (!msg["method"].is_string() || (has_id && !ValidId(msg["id"])))
    return ErrorResponse(nullptr, rpc::kInvalidRequest, "Invalid Request");
  std::string method = msg["method"].get<std::string>();
  Json params = msg.contains("params") ? msg["params"] : Json::object();
  if (!has_id) return std::nullopt;  // notifications: initialized, cancelled, anything else
  const Json& id = msg["id"];
  if (!params.is_object() && !params.is_null())
    return ErrorResponse(id, rpc::kInvalidParams, "params must be an object");

  if (method == "initialize") return Success(id, Initialize(params));
  if (method == "ping") return Success(id, Json::object());
  if (method == "tools/list") return Success(id, Json{{"tools", ListTools()}});
  if (method == "tools/call") {
    auto r = CallTool(params);
    if (!r) return ErrorResponse(id, rpc::kInvalidParams, r.error().message());
    return Success(id, std::move(*r));
  }
  return ErrorResponse(id, rpc::kMethodNotFound, Format("Method not found: %s", method));
}

std::optional<Json> ProtocolServer::HandleText(std::string_view text) {
  auto reply = Respond(text);
  if (!reply) return std::nullopt;
  return std::move(reply->message);
}

std::optional<Reply> ProtocolServer::Respond(std::string_view text) {
  auto msg = ParseJson(text);
  std::optional<Json> reply;
  if (!msg) {
    reply = ErrorResponse(nullptr, rpc::kParseError, "Parse error: " + msg.error().text());
  } else if (msg->is_array()) {
    // Batches left the protocol in 2025-06-18; no client of ours sends them.
    reply = ErrorResponse(nullptr, rpc::kInvalidRequest,
                          "Invalid Request: batches are not supported");
  } else {
    reply = Handle(*msg);
  }
  if (!reply) return std::nullopt;
  std::string wire = WireText(*reply, msg ? *msg : Json(), text);
  return Reply{std::move(*reply), std::move(wire)};
}

}  // namespace pellinor::mcpserver
