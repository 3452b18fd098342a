// McpSetupService: the texts that connect an AI assistant to this program's
// agent server (a prompt, a configuration snippet, one command line). It only
// builds texts; it starts and changes nothing. Writing an assistant's own
// configuration file is left to the assistant or the user.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pellinor::services {

struct McpSetup {
  std::string command;
  std::vector<std::string> args{"mcp"};
  std::string vault_path;
  bool ready = false;
  std::string problem;
  std::string prompt;
  std::string config_json;
  std::string claude_code;
};
void to_json(Json& j, const McpSetup& s);

// The client configuration snippet for an executable: keys sorted, two-space
// indent, no final line feed.
std::string McpConfigSnippet(const std::string& executable);
// "claude mcp add pellinor -- %q mcp".
std::string McpAddCommand(const std::string& executable);
// The connect prompt with the executable filled in unquoted.
std::string McpConnectPrompt(const std::string& executable);

// An assistant's configuration file with the "pellinor" server put under
// "mcpServers", every other entry kept in its place. A file that does not
// parse as a JSON object is an error and is not written: "%s is not a JSON
// object, so it was left as it is". A missing file becomes a new one. The
// write replaces the file atomically.
Result<std::string> MergeMcpConfig(std::string_view existing, const std::string& executable);
Result<> WriteMcpConfig(const std::filesystem::path& file, const std::string& executable);

class McpSetupService {
 public:
  // executable: the path the program was started from (argv[0]); cwd: the
  // working folder at start ("" when none was available).
  McpSetupService(std::string executable, std::string cwd)
      : executable_(std::move(executable)), cwd_(std::move(cwd)) {}
  Result<McpSetup> Setup();

 private:
  std::string executable_;
  std::string cwd_;
};

}  // namespace pellinor::services
