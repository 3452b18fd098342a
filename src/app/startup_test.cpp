#include <gtest/gtest.h>

#include <atomic>

#include "app/services.h"
#include "base/testing/private_home.h"
#include "services/model_service.h"
#include "services/vault_service.h"

namespace pellinor::app {
namespace {

// Whether anything was fetched for a user who has not accepted the terms:
// the prefetch starts by looking for pn-llm and pn-audio.
int LookupsAfterStartup(bool accepted) {
  testing::PrivateHome home("startup-");
  EXPECT_TRUE(home.ok());
  services::VaultService vault(nullptr, {.terms_accepted = [accepted] { return accepted; }});
  std::atomic<int> lookups = 0;
  services::ModelService models({
      .locate_llm = [&]() -> Result<llm::Helper> {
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
  models.Shutdown();
  return lookups;
}

TEST(Startup, ModelsAreFetchedOnlyOnceTheTermsAreAccepted) {
  EXPECT_EQ(LookupsAfterStartup(false), 0);
  EXPECT_GT(LookupsAfterStartup(true), 0);
}

}  // namespace
}  // namespace pellinor::app
