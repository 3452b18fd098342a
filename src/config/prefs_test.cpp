#include "config/prefs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "config/config.h"

namespace pellinor::config {
namespace {

namespace fs = std::filesystem;
using namespace pellinor::testing;

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("prefs-test-");
    ASSERT_TRUE(home_->ok());
  }
  fs::path File() const { return home_->path() / "config" / "Pellinor" / "prefs.json"; }
  void Write(std::string_view text) {
    fs::create_directories(File().parent_path());
    ASSERT_TRUE(WriteFileAtomic(File(), text));
  }
  std::string Read() const { return ReadFile(File()).value_or("<missing>"); }

  std::optional<PrivateHome> home_;
};

TEST_F(PrefsTest, WhatCannotBeReadGivesEmptyFields) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Prefs want;
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"empty", "", {}},
      {"malformed", "{not json", {}},
      {"not an object", R"(["/v"])", {}},
      {"a key of another type", R"({"lastVault": 5, "lastNote": "a.md"})", {"", "a.md"}},
      {"both", R"({"lastVault": "/v", "lastNote": "a.md", "other": 1})", {"/v", "a.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    if (c.file) Write(*c.file);
    EXPECT_EQ(LoadPrefs(), c.want);
  }
}

TEST_F(PrefsTest, AnUpdateWritesTheWholeRecordOnlyWhenItChanges) {
  // Nothing to change: no file appears.
  ASSERT_TRUE(UpdatePrefs([](Prefs&) {}));
  EXPECT_FALSE(fs::exists(File()));

  ASSERT_TRUE(UpdatePrefs([](Prefs& p) { p.last_note = "a.md"; }));
  EXPECT_EQ(Read(), "{\n  \"lastVault\": \"\",\n  \"lastNote\": \"a.md\"\n}");
  EXPECT_EQ(ModeOf(File()), 0644u);

  // The same value again leaves the file as it is, keys it does not know included.
  Write(R"({"lastVault": "/v", "lastNote": "a.md", "other": 1})");
  ASSERT_TRUE(UpdatePrefs([](Prefs& p) { p.last_note = "a.md"; }));
  EXPECT_EQ(Read(), R"({"lastVault": "/v", "lastNote": "a.md", "other": 1})");

  // A change over an unreadable file starts from empty fields.
  Write("{not json");
  ASSERT_TRUE(UpdatePrefs([](Prefs& p) { p.last_vault = "/w"; }));
  EXPECT_EQ(LoadPrefs(), (Prefs{"/w", ""}));
}

TEST_F(PrefsTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++)
        ASSERT_TRUE(UpdatePrefs([t](Prefs& p) {
          (t % 2 ? p.last_vault : p.last_note) += char('a' + t);
        }));
    });
  for (auto& t : threads) t.join();
  Prefs p = LoadPrefs();
  EXPECT_EQ(p.last_note.size() + p.last_vault.size(), size_t(kThreads * kEach));
}

TEST_F(PrefsTest, DefaultVaultFolderFollowsXdgDocuments) {
  struct Case {
    const char* docs;  // null: unset
    std::string want;
  } cases[] = {
      {nullptr, (home_->path() / "Documents" / "Pellinor").native()},
      {"/srv/docs", "/srv/docs/Pellinor"},
      {"relative/docs", (home_->path() / "Documents" / "Pellinor").native()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.docs ? c.docs : "unset");
    if (c.docs) {
      ::setenv("XDG_DOCUMENTS_DIR", c.docs, 1);
    } else {
      ::unsetenv("XDG_DOCUMENTS_DIR");
    }
    EXPECT_EQ(DefaultVaultFolder().value_or("<failed>"), c.want);
  }
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::unsetenv("HOME");
  auto none = DefaultVaultFolder();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "$HOME is not defined");
}

// GLib reads user-dirs.dirs under the configuration folder it first saw, so
// each case runs in a fresh process (the threadsafe style re-executes the test).
TEST_F(PrefsTest, DefaultVaultFolderFollowsTheDesktopsDocumentsFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* user_dirs;  // null: no user-dirs.dirs
    const char* docs_env;   // null: unset
    std::string want;       // under the private home unless absolute
  } cases[] = {
      {"desktop names a folder", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", nullptr, "Dokumente/Pellinor"},
      {"absolute entry", "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n", nullptr, "/srv/papers/Pellinor"},
      {"the variable wins", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/srv/env", "/srv/env/Pellinor"},
      {"no documents entry", "XDG_MUSIC_DIR=\"$HOME/Musik\"\n", nullptr, "Documents/Pellinor"},
      {"no file", nullptr, nullptr, "Documents/Pellinor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dirs = home_->path() / "config" / "user-dirs.dirs";
    fs::remove(dirs);
    if (c.user_dirs) {
      fs::create_directories(dirs.parent_path());
      ASSERT_TRUE(WriteFileAtomic(dirs, c.user_dirs));
    }
    if (c.docs_env)
      ::setenv("XDG_DOCUMENTS_DIR", c.docs_env, 1);
    else
      ::unsetenv("XDG_DOCUMENTS_DIR");
    std::string want = c.want.starts_with("/") ? c.want : "~/" + c.want;
    // The child (with a private home of its own) prints what it found, its
    // home written as "~"; the pattern pins the whole line.
    EXPECT_EXIT(
        {
          std::string got = DefaultVaultFolder().value_or("<failed>");
          std::string home = std::getenv("HOME");
          if (got.starts_with(home + "/")) got = "~" + got.substr(home.size());
          std::fprintf(stderr, "[%s]\n", got.c_str());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[" + want + "\\]");
  }
  ::unsetenv("XDG_DOCUMENTS_DIR");
}

TEST(TermsAccepted, OnlyTheCurrentVersionOrLaterCounts) {
  struct Case {
    int64_t version;
    bool accepted;
  } cases[] = {{0, false}, {1, false}, {kCurrentTermsVersion, true}, {kCurrentTermsVersion + 1, true}};
  for (const auto& c : cases) {
    Settings s;
    s.accepted_terms_version = c.version;
    EXPECT_EQ(TermsAccepted(s), c.accepted) << c.version;
  }
}

}  // namespace
}  // namespace pellinor::config
