// Shared set-up of the VaultService tests: private HOME and XDG folders, a
// vault folder, a FakeShell, a fake clock and the log lines written.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/testing/private_home.h"
#include "config/config.h"
#include "config/prefs.h"
#include "services/vault/vault_service.h"
#include "shell/fake_shell.h"

namespace pellinor::services::testing {

// A recording into one fixed note and fixed notes being transcribed; on_ask
// runs each time the recording note is asked for.
class RecordingInto final : public WritingNotes {
 public:
  explicit RecordingInto(std::string note, std::vector<std::string> transcribing = {},
                         std::function<void()> on_ask = {})
      : note_(std::move(note)), transcribing_(std::move(transcribing)), on_ask_(std::move(on_ask)) {}
  std::string RecordingNote() const override {
    if (on_ask_) on_ask_();
    return note_;
  }
  std::vector<std::string> TranscribingNotes() const override { return transcribing_; }

 private:
  const std::string note_;
  const std::vector<std::string> transcribing_;
  const std::function<void()> on_ask_;
};

namespace fs = std::filesystem;

// Waits until pred holds; false after a generous ceiling, so a broken test
// fails instead of hanging. Never used to measure anything.
inline bool WaitUntil(const std::function<bool()>& pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(WriteFileAtomic(path, text)) << path;
}

inline std::string ReadText(const fs::path& path) {
  auto data = ReadFile(path);
  return data ? *data : std::string("<unreadable>");
}

class VaultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = TempDir::Create("vaultsvc-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    home_ = tmp_->path() / "home";
    config_ = home_ / "config";
    vault_dir_ = tmp_->path() / "vault";
    fs::create_directories(home_);
    fs::create_directories(vault_dir_);
    pellinor::testing::UsePrivateHome(home_);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    // The user is past the terms gate unless a test says otherwise.
    AcceptTerms(2);
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(log_mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }

  void TearDown() override {
    svc_.reset();
    SetDiagLog(nullptr);
  }

  VaultService& Svc() {
    if (!svc_) {
      VaultService::Options options;
      options.clock = clock_;
      svc_ = std::make_shared<VaultService>(&shell_, options);
    }
    return *svc_;
  }

  // Opens the fixture's vault and waits for its first rebuild.
  void OpenAndIndex() {
    size_t before = shell_.events_named("index:ready").size();
    ASSERT_TRUE(Svc().OpenVault(vault_dir_.native()));
    ASSERT_TRUE(WaitUntil([&] { return shell_.events_named("index:ready").size() > before; }));
  }

  void AcceptTerms(int version) {
    ASSERT_TRUE(config::Update([&](config::Settings& s) { s.accepted_terms_version = version; }));
  }

  fs::path PrefsFile() const { return config_ / "Pellinor" / "prefs.json"; }
  fs::path SessionFile() const { return vault_dir_ / ".pellinor" / "session.json"; }
  Json SessionJson() const {
    auto j = ParseJson(ReadText(SessionFile()));
    return j ? *j : Json();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool Logged(std::string_view line) {
    for (const auto& l : Log())
      if (l == line) return true;
    return false;
  }

  std::optional<TempDir> tmp_;
  fs::path home_, config_, vault_dir_;
  shell::FakeShell shell_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(UtcTime(2025, 3, 4, 8, 15, 0));
  std::shared_ptr<VaultService> svc_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace pellinor::services::testing
