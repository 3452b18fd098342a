#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "app/services.h"
#include "base/files.h"
#include "base/testing/private_home.h"
#include "base/text.h"
#include "bindings_gen.h"
#include "shell/fake_shell.h"

using namespace pellinor;

// Every method named in the table is callable, and nothing else is: the table
// and the generated registration agree, with no two names on one id.
TEST(Bindings, RegisterExactlyTheTable) {
  auto tmp = TempDir::Create();
  ASSERT_TRUE(tmp);
  pellinor::testing::UsePrivateHome(tmp->path());
  shell::FakeShell fake;
  app::Services s = app::MakeServices(fake);

  shell::Bridge bridge;
  ASSERT_TRUE(app::RegisterBindings(bridge, s));
  EXPECT_EQ(bridge.size(), app::kBoundMethodCount);

  const char* src = std::getenv("PELLINOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto table = ReadFile(std::filesystem::path(src) / "src/app/bindings.table");
  ASSERT_TRUE(table);
  std::regex line(R"(^(\w+)\.(\w+)\()");
  size_t listed = 0;
  for (const auto& raw : Split(*table, "\n")) {
    std::smatch m;
    if (raw.starts_with("#") || !std::regex_search(raw, m, line)) continue;
    listed++;
    std::string name = shell::QualifiedMethodName(m[1].str(), m[2].str());
    uint32_t id = shell::Fnv1a32(name);
    EXPECT_TRUE(bridge.Has(id)) << name;
    EXPECT_EQ(bridge.NameOf(id), name);
  }
  EXPECT_EQ(listed, app::kBoundMethodCount);
  s.vault_service->ServiceShutdown();
}
