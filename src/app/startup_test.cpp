/*
 * Checks two effects of start-up: that model lookups wait for the accepted terms, and that
 * standard error is captured in the log only for an installed program. Each run gets a PrivateHome
 * of its own, so the settings and logs of one do not reach the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app/app_log.h"
#include "app/services.h"
#include "base/files.h"
#include "base/log.h"
#include "base/testing/private_home.h"
#include "base/text.h"
#include "services/summaries/model_service.h"
#include "services/vault/vault_service.h"

namespace pellinor::app {
namespace {

// Whether anything was fetched for a user who has not accepted the terms:
// the prefetch starts by looking for pn-llm and pn-audio.
int LookupsAfterStartup(bool accepted) {
  testing::PrivateHome home("startup-");
  EXPECT_TRUE(home.ok());
  services::VaultService vault(nullptr, {.terms_accepted = [accepted] { return accepted; }});
  // Atomic, so that the locators may count from whichever thread the model service calls them on.
  std::atomic<int> lookups = 0;
  services::ModelService models({
      .locate_llm = [&]() -> Result<llm::Helper> {
        // Failing after the count gives the prefetch no helper to work with; the attempt alone is
        // what the test needs.
        lookups++;
        return Fail("pn-llm is not installed");
      },
      .locate_audio = [&]() -> Result<audio::Helper> {
        lookups++;
        return Fail("pn-audio is not installed");
      },
      .wait = [](const Context&, std::chrono::seconds) { return false; },
  });
  ResumeStartup(vault, &models);
  // Shut down before the count is read, while the locals that the locators hold by reference still
  // exist.
  models.Shutdown();
  return lookups;
}

TEST(Startup, ModelsAreFetchedOnlyOnceTheTermsAreAccepted) {
  EXPECT_EQ(LookupsAfterStartup(false), 0);
  EXPECT_GT(LookupsAfterStartup(true), 0);
}

// What reaches standard error lands in the log, after an unstamped marker,
// only for a program run from an install folder.
TEST(Startup, StandardErrorGoesIntoTheLogOnlyFromAnInstallFolder) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "development");
    testing::PrivateHome home("stderr-");
    ASSERT_TRUE(home.ok());
    InstallAppLog();
    // Descriptor 2 belongs to the whole process, so a copy is kept and put back after the write;
    // otherwise the next round would start with the redirected one.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    StartLogging(installed ? home.path() / "opt/pellinor" : std::filesystem::path(), "1.2.3");
    const char said[] = "a helper said this\n";
    // Writes to the descriptor itself, as a helper process would, and leaves out the terminating
    // NUL.
    ssize_t n = ::write(STDERR_FILENO, said, sizeof said - 1);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    SetDiagLog(nullptr);
    // Checked only after stderr and the diagnostic log are restored, because a failed ASSERT
    // returns at once.
    ASSERT_EQ(n, ssize_t(sizeof said - 1));
    auto log = ReadFile(AppLogPath());
    ASSERT_TRUE(log) << log.error().text();
    auto lines = Split(*log, "\n");
    ASSERT_GE(lines.size(), 2u);
    if (installed) {
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[0], "stderr: captured here (runtime panics and helper stderr, unstamped)");
      EXPECT_NE(lines[1].find("  --- startup v1.2.3 pid="), std::string::npos) << lines[1];
      EXPECT_EQ(lines[2], "a helper said this");
    } else {
      EXPECT_NE(lines[0].find("  --- startup v1.2.3 pid="), std::string::npos) << lines[0];
      EXPECT_EQ(log->find("a helper said this"), std::string::npos);
      EXPECT_EQ(log->find("stderr: captured here"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pellinor::app
