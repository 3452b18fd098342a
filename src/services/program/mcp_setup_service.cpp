#include "services/program/mcp_setup_service.h"

#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "config/prefs.h"

namespace pellinor::services {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrompt =
    R"(Please connect my Pellinor notes to yourself as an MCP server, then check that it works.

Pellinor keeps my meeting notes together with what it captured in the meeting: screenshots of the slides and a transcript made on this computer. It ships an MCP server for that vault. The server speaks MCP over stdio and takes no arguments beyond its subcommand:

    command: %s
    args: ["mcp"]

Please name the server "pellinor".

Find out where your own client keeps its MCP configuration and add the server there. Check the format your client uses today rather than writing one from memory: a configuration that looks right but never starts the server is the usual way this fails. If you are Claude Code, its "claude mcp add" command is the supported route.

If your client has rules about which files you may read, please add one that refuses image files (.heic, .png, .jpg) anywhere under the vault, and tell me whether that worked; vault_probe tells you where the vault is. This is about cost, not trust: everything in those pictures is already available to you as text through the tools, and reading the images again on every later turn once cost one session about ten dollars. If there is no such setting, just say so.

Then verify the connection: list the tools you can see, run one search against my notes, and report both. If the server fails to start, show me its standard error output instead of retrying.

Five things worth knowing.

1. My standing instructions live in _ai-prompts/ENGINE.md (read it with read_note before you act) and _ai-prompts/CONFIG.md (read it when you summarise or file notes). The server's handshake mentions them too, but not every client passes that on.
2. Everything goes through the tools, never through the vault's files directly. Ask for the least that answers the question, in the order the server's instructions give.
3. Search results that were read off a slide carry an OCR caveat. Quote them as what the slide appears to say.
4. Five tools change the vault: make a folder, rename one, move a note into one, write a whole note, and write your own block inside a note. Prefer write_ai_section for adding to a note I typed. write_note replaces the whole file and keeps no copy, so tell me before you use it on my writing. A write is refused while the note has unsaved edits in Pellinor.
5. Nothing can be deleted directly: request_delete asks me, and you poll check_request once I say I have answered. Writing does not update the search index until Pellinor sees the change.)";

}  // namespace

void to_json(Json& j, const McpSetup& s) {
  j = Json{{"command", s.command},        {"args", s.args},
           {"vaultPath", s.vault_path},   {"ready", s.ready},
           {"problem", s.problem},        {"prompt", s.prompt},
           {"configJSON", s.config_json}, {"claudeCode", s.claude_code}};
}

std::string McpConfigSnippet(const std::string& executable) {
  Json server = Json::object();
  server["args"] = Json::array({"mcp"});
  server["command"] = executable;
  Json doc = Json::object();
  doc["mcpServers"]["pellinor"] = server;
  return DumpJson(doc, 2);
}

std::string McpAddCommand(const std::string& executable) {
  return Format("claude mcp add pellinor -- %q mcp", executable);
}

std::string McpConnectPrompt(const std::string& executable) {
  std::string out(kPrompt);
  out.replace(out.find("%s"), 2, executable);
  return out;
}

Result<std::string> MergeMcpConfig(std::string_view existing, const std::string& executable) {
  Json doc = Json::object();
  if (!TrimSpace(existing).empty()) {
    auto parsed = ParseJson(existing);
    if (!parsed || !parsed->is_object()) return Fail("not a JSON object");
    doc = *std::move(parsed);
  }
  if (doc.contains("mcpServers") && !doc["mcpServers"].is_object())
    return Fail("mcpServers is not a JSON object");
  Json server = Json::object();
  server["args"] = Json::array({"mcp"});
  server["command"] = executable;
  doc["mcpServers"]["pellinor"] = server;
  return DumpJson(doc, 2) + "\n";
}

Result<> WriteMcpConfig(const fs::path& file, const std::string& executable) {
  std::string existing;
  if (PathExists(file)) {
    auto text = ReadFile(file);
    if (!text) return Wrap(text.error(), "reading " + file.filename().string());
    existing = *std::move(text);
  }
  auto merged = MergeMcpConfig(existing, executable);
  if (!merged)
    return Fail(
        Format("%s is not a JSON object, so it was left as it is", file.filename().string()));
  return WriteFileAtomic(file, *merged);
}

Result<McpSetup> McpSetupService::Setup() {
  std::string exe = executable_;
  if (exe.empty())
    return Fail("could not work out where Pellinor is installed: cannot find executable path");
  if (fs::path(exe).is_relative()) {
    if (cwd_.empty())
      return Fail(
          "could not work out where Pellinor is installed: no working folder was available at "
          "start");
    if (exe.starts_with("./")) exe = exe.substr(2);
    exe = (fs::path(cwd_) / exe).string();
  }
  McpSetup s;
  s.command = exe;
  s.vault_path = config::LoadPrefs().last_vault;
  s.ready = !s.vault_path.empty();
  if (!s.ready)
    s.problem =
        "No vault is open yet. Open or create one in Pellinor first; the server serves whichever "
        "vault this "
        "app last had open.";
  s.config_json = McpConfigSnippet(exe);
  s.claude_code = McpAddCommand(exe);
  s.prompt = McpConnectPrompt(exe);
  return s;
}

}  // namespace pellinor::services
