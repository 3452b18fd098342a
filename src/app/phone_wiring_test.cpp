// Phone capture is made only over a usable device secret; why not is logged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/services.h"
#include "base/log.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "config/config.h"
#include "shell/fake_shell.h"

namespace pellinor::app {
namespace {

namespace fs = std::filesystem;

class PhoneWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(mu_);
      log_.push_back(FormatArgs(format, args));
    });
    services_.vault_service = std::make_shared<services::VaultService>(&shell_);
  }
  void TearDown() override { SetDiagLog(nullptr); }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  fs::path Key() const { return home_.path() / "config" / "Pellinor" / "device.key"; }

  testing::PrivateHome home_{"phone-wiring-"};
  shell::FakeShell shell_;
  Services services_;
  std::mutex mu_;
  std::vector<std::string> log_;  // guarded by mu_
};

TEST_F(PhoneWiringTest, OnlyAUsableSecretMakesTheService) {
  // Readable by others: never used.
  testing::Put(Key(), std::string(32, 's'));
  ASSERT_EQ(::chmod(Key().c_str(), 0644), 0);
  EXPECT_EQ(MakePhoneService(shell_, services_, crypto::FileStore()), nullptr);
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"phone capture unavailable: " + Key().native() +
                                     " is mode 0644 and must be 0600 — it has been readable by "
                                     "other users on this machine, so it should be deleted "
                                     "rather than reused"});

  // A save that never finished blocks making a new one.
  fs::remove(Key());
  testing::Put(Key().native() + ".tmp", "half");
  EXPECT_EQ(MakePhoneService(shell_, services_, crypto::FileStore()), nullptr);
  auto log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("phone capture unavailable: creating the device secret: "))
      << log[0];
  EXPECT_NE(log[0].find("device.key.tmp"), std::string::npos) << log[0];

  // First start: the secret is made, and the relay comes from the settings.
  fs::remove(Key().native() + ".tmp");
  ASSERT_TRUE(config::Update([](config::Settings& s) { s.relay_url = "https://relay.example/"; }));
  auto phone = MakePhoneService(shell_, services_, crypto::FileStore());
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"phone capture ready, relay=https://relay.example/"});
  EXPECT_EQ(testing::ModeOf(Key()), 0600u);
  phone->Shutdown();

  // Without a relay setting the built-in one is used.
  ASSERT_TRUE(config::Update([](config::Settings& s) { s.relay_url.clear(); }));
  phone = MakePhoneService(shell_, services_, crypto::FileStore());
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(TakeLog(),
            std::vector<std::string>{"phone capture ready, relay=" + config::DefaultRelayURL()});
  phone->Shutdown();
}

}  // namespace
}  // namespace pellinor::app
