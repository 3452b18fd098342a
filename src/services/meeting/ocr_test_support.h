// Test doubles for the OCR and reel services: a scripted pn-vision and an open
// vault with its index behind VaultAccess.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "index/index.h"
#include "services/meeting/ocr_service.h"
#include "services/vault/vault_core.h"
#include "vault/vault.h"

namespace pellinor::services::testing {

// Answers "analyze" with the scripted text (one line per text line) and
// "detect" with every word that starts with "http".
class FakeVision final : public VisionApi {
 public:
  Result<vision::Analysis> Analyze(const Context&, const std::string& abs_path) override {
    int now = ++running;
    for (int seen = max_running.load();
         now > seen && !max_running.compare_exchange_weak(seen, now);) {
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    std::function<void()> during;
    {
      std::lock_guard lock(mu);
      during = during_analyze;
      paths.push_back(abs_path);
    }
    // Counted once its path is noted: a test that waits for the count reads the path.
    analyses++;
    if (during) during();
    running--;
    if (fail) return Fail("pn-vision: image_unreadable: cannot read the picture");
    vision::Analysis a;
    a.engine = "tesseract";
    a.engine_version = "5.3.0";
    a.text_revision = 1;
    a.recognition_level = "accurate";
    a.ran_at = "2026-08-30T12:15:01Z";
    a.width = 1920;
    a.height = 1080;
    a.mean_confidence = 0.9;
    a.text = TextFor(abs_path);
    double y = 0.1;
    for (const auto& line : Split(a.text, "\n")) {
      a.lines.push_back({line, 0.9, {0.1, y, 0.5, 0.04}});
      y += 0.1;
    }
    a.detected = detected;
    return a;
  }
  Result<std::vector<vision::Detection>> Detect(const Context&, const std::string& text) override {
    detects++;
    std::vector<vision::Detection> out;
    for (const auto& line : Split(text, "\n"))
      for (const auto& word : Split(line, " "))
        if (word.rfind("http", 0) == 0) out.push_back({"url", word});
    return out;
  }

  // The text a picture reads: per file name when given, else `text`.
  std::string TextFor(const std::string& abs_path) {
    std::lock_guard lock(mu);
    std::string name = std::filesystem::path(abs_path).filename().native();
    for (const auto& [n, t] : texts)
      if (n == name) return t;
    return text;
  }

  std::mutex mu;
  std::string text = "Slide text";
  std::vector<std::pair<std::string, std::string>> texts;  // guarded by mu
  std::vector<vision::Detection> detected;
  std::atomic<bool> fail = false;
  std::chrono::milliseconds hold{0};
  std::function<void()> during_analyze;  // guarded by mu
  std::vector<std::string> paths;        // guarded by mu
  std::atomic<int> analyses = 0, detects = 0, running = 0, max_running = 0;
};

// A vault in a temporary folder with a search index, as VaultAccess.
class OcrVault {
 public:
  class Access final : public VaultAccess {
   public:
    Result<vault::Vault> Current() override {
      std::lock_guard lock(mu);
      if (!v) return Fail("no vault is open");
      return *v;
    }
    std::shared_ptr<index::Index> Ix() override {
      std::lock_guard lock(mu);
      return ix;
    }
    std::mutex mu;
    std::optional<vault::Vault> v;
    std::shared_ptr<index::Index> ix;
  };

  bool Init() {
    auto tmp = TempDir::Create("ocrsvc-");
    if (!tmp) return false;
    tmp_.emplace(std::move(*tmp));
    std::filesystem::create_directories(tmp_->path() / "vault");
    auto v = vault::Open((tmp_->path() / "vault").native());
    if (!v) return false;
    access->v = *v;
    return OpenIndex();
  }
  // A fresh index file each time (the old one stays closed).
  bool OpenIndex() {
    auto ix = index::Index::Open(tmp_->path() / ("index" + std::to_string(++indexes_) + ".db"));
    if (!ix) return false;
    std::lock_guard lock(access->mu);
    access->ix = std::shared_ptr<index::Index>(std::move(*ix));
    return true;
  }
  std::filesystem::path Root() const { return tmp_->path() / "vault"; }
  std::filesystem::path Abs(std::string_view rel) const { return Root() / std::string(rel); }
  void Write(std::string_view rel, std::string_view data) {
    std::filesystem::create_directories(Abs(rel).parent_path());
    ASSERT_TRUE(WriteFileAtomic(Abs(rel), data, {.sync = false})) << rel;
  }
  std::string Read(std::string_view rel) const {
    auto data = ReadFile(Abs(rel));
    return data ? *data : std::string("<unreadable>");
  }
  void Picture(std::string_view rel, std::string_view bytes = "\x89PNG fake") { Write(rel, bytes); }
  bool Exists(std::string_view rel) const { return PathExists(Abs(rel)); }

  std::shared_ptr<Access> access = std::make_shared<Access>();

 private:
  std::optional<TempDir> tmp_;
  int indexes_ = 0;
};

}  // namespace pellinor::services::testing
