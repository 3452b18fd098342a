// The room's set-up as the window program runs it: phone capture only over a
// usable device secret, and the vault-opened steps with their log lines.
#include "services/meeting/meeting_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "config/config.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;

class PhoneSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(mu_);
      log_.push_back(FormatArgs(format, args));
    });
    vault_ = std::make_shared<VaultService>(nullptr);
  }
  void TearDown() override { SetDiagLog(nullptr); }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  fs::path Key() const { return home_.path() / "config" / "Pellinor" / "device.key"; }

  pellinor::testing::PrivateHome home_{"phone-setup-"};
  std::shared_ptr<VaultService> vault_;
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
};

TEST_F(PhoneSetUp, OnlyAUsableSecretMakesTheService) {
  // Readable by others: never used.
  pellinor::testing::Put(Key(), std::string(32, 's'));
  ASSERT_EQ(::chmod(Key().c_str(), 0644), 0);
  EXPECT_EQ(MakePhoneService(vault_, nullptr, {}, crypto::FileStore()), nullptr);
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"phone capture unavailable: " + Key().native() +
                                     " is mode 0644 and must be 0600 — it has been readable by "
                                     "other users on this machine, so it should be deleted "
                                     "rather than reused"});

  // A save that never finished blocks making a new one.
  fs::remove(Key());
  pellinor::testing::Put(Key().native() + ".tmp", "half");
  EXPECT_EQ(MakePhoneService(vault_, nullptr, {}, crypto::FileStore()), nullptr);
  auto log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("phone capture unavailable: creating the device secret: "))
      << log[0];
  EXPECT_NE(log[0].find("device.key.tmp"), std::string::npos) << log[0];

  // First start: the secret is made, and the relay comes from the settings.
  fs::remove(Key().native() + ".tmp");
  ASSERT_TRUE(config::Update([](config::Settings& s) { s.relay_url = "https://relay.example/"; }));
  auto phone = MakePhoneService(vault_, nullptr, {}, crypto::FileStore());
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"phone capture ready, relay=https://relay.example/"});
  EXPECT_EQ(pellinor::testing::ModeOf(Key()), 0600u);
  phone->Shutdown();

  // Without a relay setting the built-in one is used.
  ASSERT_TRUE(config::Update([](config::Settings& s) { s.relay_url.clear(); }));
  phone = MakePhoneService(vault_, nullptr, {}, crypto::FileStore());
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"phone capture ready, relay=" + config::DefaultRelayURL()});
  phone->Shutdown();
}

// The hook's progress lines, and each failure under its own prefix.
TEST(VaultOpened, HookLogsEachStep) {
  std::mutex mu;
  std::vector<std::string> log;
  SetDiagLog([&](std::string_view format, std::span<const FmtArg> args) {
    std::lock_guard lock(mu);
    log.push_back(FormatArgs(format, args));
  });
  std::vector<std::string> ran;
  RunVaultOpened({
      .sweep = [&] { ran.push_back("sweep"); },
      .load_reel = [&]() -> Result<> {
        ran.push_back("reel");
        return Fail("no note is open");
      },
      .watch_requests = [&] { ran.push_back("requests"); },
      .set_up_prompts = [&]() -> Result<> {
        ran.push_back("prompts");
        return Fail("creating _ai-prompts: read-only file system");
      },
  });
  SetDiagLog(nullptr);
  EXPECT_EQ(ran, (std::vector<std::string>{"sweep", "reel", "requests", "prompts"}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "vault opened: loading the reel",
                     "reel load: no note is open",
                     "vault opened: reel loaded, requests watched",
                     "ai prompts: creating _ai-prompts: read-only file system",
                     "vault opened: ai prompts checked",
                 }));
}

}  // namespace
}  // namespace pellinor::services
