#include "services/program/mcp_setup_service.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/private_home.h"
#include "config/prefs.h"

namespace pellinor::services {
namespace {

TEST(McpSetup, SnippetByteForByte) {
  EXPECT_EQ(McpConfigSnippet("/opt/Pellinor/pellinor"),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"pellinor\": {\n"
            "      \"args\": [\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/Pellinor/pellinor\"\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(McpSetup, QuotesOnlyInTheCommandLine) {
  const std::string exe = "/opt/my \"odd\" dir\\pellinor";
  EXPECT_EQ(McpAddCommand(exe),
            "claude mcp add pellinor -- \"/opt/my \\\"odd\\\" dir\\\\pellinor\" mcp");
  std::string prompt = McpConnectPrompt(exe);
  EXPECT_NE(prompt.find("    command: " + exe + "\n    args: [\"mcp\"]\n"), std::string::npos);
  EXPECT_EQ(prompt.find("%s"), std::string::npos);
  EXPECT_NE(prompt.find("Five things worth knowing."), std::string::npos);
  EXPECT_NE(McpConfigSnippet(exe).find(R"("command": "/opt/my \"odd\" dir\\pellinor")"),
            std::string::npos);
}

TEST(McpSetup, SetupWithAndWithoutARememberedVault) {
  testing::PrivateHome home("mcp-setup-");
  auto none = McpSetupService("./bin/pellinor", "/srv/app").Setup();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->command, "/srv/app/bin/pellinor");
  EXPECT_FALSE(none->ready);
  EXPECT_EQ(none->problem,
            "No vault is open yet. Open or create one in Pellinor first; the server serves "
            "whichever vault this app "
            "last had open.");
  EXPECT_NE(none->config_json.find("/srv/app/bin/pellinor"), std::string::npos);
  Json j = *none;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "args", "vaultPath", "ready", "problem",
                                            "prompt", "configJSON", "claudeCode"}));

  ASSERT_TRUE(config::UpdatePrefs([](config::Prefs& p) { p.last_vault = "/home/u/Notes"; }));
  auto ready = McpSetupService("/usr/bin/pellinor", "").Setup();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready);
  EXPECT_EQ(ready->vault_path, "/home/u/Notes");
  EXPECT_EQ(ready->problem, "");

  for (const auto& [exe, cwd] :
       {std::pair<std::string, std::string>{"", "/srv"}, {"pellinor", ""}}) {
    auto failed = McpSetupService(exe, cwd).Setup();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().text().starts_with("could not work out where Pellinor is installed: "));
  }
}

TEST(McpConfigFile, OtherServersAndKeysStay) {
  auto dir = TempDir::Create("mcp-config-");
  ASSERT_TRUE(dir);
  auto file = dir->path() / "config.json";
  const std::string before =
      R"({"theme": "dark", "mcpServers": {"other": {"command": "/bin/other", "args": []},
    "pellinor": {"command": "/old/pellinor", "args": ["mcp", "--http"]}}, "z": [1, 2]})";
  ASSERT_TRUE(WriteFileAtomic(file, before));
  ASSERT_TRUE(WriteMcpConfig(file, "/new/pellinor"));
  auto after = ParseJson(*ReadFile(file));
  ASSERT_TRUE(after);
  std::vector<std::string> keys;
  for (auto& [k, v] : after->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "mcpServers", "z"}));
  EXPECT_EQ((*after)["mcpServers"]["other"],
            Json::parse(R"({"command": "/bin/other", "args": []})"));
  EXPECT_EQ((*after)["mcpServers"]["pellinor"],
            Json::parse(R"({"args": ["mcp"], "command": "/new/pellinor"})"));
  EXPECT_EQ((*after)["z"], Json::parse("[1, 2]"));

  // A file that does not parse stays byte for byte.
  ASSERT_TRUE(WriteFileAtomic(file, "{\"mcpServers\": {,}"));
  auto refused = WriteMcpConfig(file, "/new/pellinor");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "config.json is not a JSON object, so it was left as it is");
  EXPECT_EQ(*ReadFile(file), "{\"mcpServers\": {,}");

  auto fresh = dir->path() / "new.json";
  ASSERT_TRUE(WriteMcpConfig(fresh, "/p"));
  EXPECT_EQ(*ReadFile(fresh), McpConfigSnippet("/p") + "\n");
}

}  // namespace
}  // namespace pellinor::services
