// VaultService: start-up, opening and switching vaults, prefs.json, the index
// rebuild and sync, the session file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "base/process.h"
#include "services/program/terms_service.h"
#include "services/vault/vault_test_fixture.h"
#include "vault/session.h"

namespace pellinor::services::testing {
namespace {

using Lifecycle = VaultFixture;

TEST_F(Lifecycle, StartVaultOpensOnlyWhatItShould) {
  fs::path def = home_ / "Documents" / "Pellinor";

  // A remembered vault that was deleted: nothing is opened and the default
  // folder is not created in its place.
  WriteText(PrefsFile(),
            R"({"lastVault": ")" + (tmp_->path() / "gone").native() + R"(", "lastNote": ""})");
  AcceptTerms(2);
  Svc().StartVault();
  EXPECT_EQ(Svc().CurrentVault(), "");
  EXPECT_FALSE(fs::exists(def));

  // No prefs and terms accepted only at version 1: still nothing, and the log says why.
  fs::remove(PrefsFile());
  AcceptTerms(1);
  Svc().StartVault();
  EXPECT_EQ(Svc().CurrentVault(), "");
  EXPECT_FALSE(fs::exists(def));
  EXPECT_TRUE(Logged(
      Format("vault: not creating %s yet — the terms have not been accepted", def.native())));

  // Accepted at version 2: the default folder is created and opened.
  std::atomic<int> opened{0};
  Svc().Core().SetOnVaultOpened([&] { opened++; });
  AcceptTerms(2);
  Svc().StartVault();
  EXPECT_EQ(Svc().CurrentVault(), def.native());
  EXPECT_TRUE(fs::is_directory(def));
  ASSERT_TRUE(WaitUntil([&] { return opened == 1; }));

  // A second start (the shell's hook after the entry point) opens nothing again.
  WriteText(PrefsFile(), R"({"lastVault": ")" + vault_dir_.native() + R"(", "lastNote": ""})");
  ASSERT_TRUE(Svc().ServiceStartup());
  EXPECT_EQ(Svc().CurrentVault(), def.native());
  ASSERT_TRUE(Svc().ServiceShutdown());
  EXPECT_EQ(opened, 1);
}

// Before the terms are accepted (an older acceptance, or a settings file that
// cannot be read) no vault opens by any door, so the page's calls reach no
// note and nothing is written into the remembered vault; accepting opens it.
TEST_F(Lifecycle, NoVaultOpensBeforeTheTermsAreAccepted) {
  struct Case {
    const char* name;
    std::string settings;
  } cases[] = {
      {"accepted an older version", R"({"acceptedTermsVersion": 1})"},
      {"unreadable settings", R"({"acceptedTermsVersion": 2,)"},
  };
  const fs::path settings_dir = config_ / "Pellinor";
  auto vault_files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(vault_dir_))
      out[e.path().lexically_relative(vault_dir_).native()] =
          e.is_regular_file() ? ReadText(e.path()) : "<folder>";
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.reset();
    fs::remove_all(vault_dir_);
    WriteText(vault_dir_ / "a.md", "remembered");
    fs::remove_all(settings_dir);
    WriteText(settings_dir / "settings.json", c.settings);
    WriteText(PrefsFile(),
              R"({"lastVault": ")" + vault_dir_.native() + R"(", "lastNote": "a.md"})");
    const auto before = vault_files();

    ASSERT_TRUE(Svc().ServiceStartup());
    Svc().StartVault();
    EXPECT_EQ(Svc().CurrentVault(), "");
    EXPECT_TRUE(Logged(Format("vault: not opening %s yet — the terms have not been accepted",
                              vault_dir_.native())));

    const std::string no_vault = "no vault is open";
    const std::string terms_first =
        "the terms of use have not been accepted yet, so no vault is opened";
    EXPECT_EQ(Svc().ListNotes().error().text(), no_vault);
    EXPECT_EQ(Svc().ReadNote("a.md").error().text(), no_vault);
    EXPECT_EQ(Svc().SaveNote("a.md", "overwritten", Revision("remembered")).error().text(),
              no_vault);
    EXPECT_EQ(Svc().CreateNote("b").error().text(), no_vault);
    EXPECT_EQ(Svc().OpenInitialNote().error().text(), no_vault);
    EXPECT_EQ(Svc().DeleteNote("a.md").error().text(), no_vault);
    EXPECT_EQ(Svc().OpenVault(vault_dir_.native()).error().text(), terms_first);
    size_t pickers = shell_.pickers().size();
    shell_.set_folder_answer(vault_dir_.native());
    EXPECT_EQ(Svc().ChooseVault().error().text(), terms_first);
    EXPECT_EQ(shell_.pickers().size(), pickers) << "no dialog before the terms";
    fs::path elsewhere = tmp_->path() / "elsewhere";
    VaultCreate made = Svc().CreateVaultAt(elsewhere.native());
    EXPECT_FALSE(made.ok);
    EXPECT_EQ(made.message, terms_first);
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_EQ(vault_files(), before) << "no index, no session file, no note written";

    // Accepting resumes the start-up as the entry point wires it.
    TermsService terms(clock_);
    terms.SetOnAccept([&] { Svc().StartVault(); });
    ASSERT_TRUE(terms.AcceptTerms());
    EXPECT_EQ(Svc().CurrentVault(), vault_dir_.native());
    EXPECT_TRUE(fs::exists(vault_dir_ / ".pellinor" / "index.sqlite"));
    EXPECT_TRUE(fs::exists(SessionFile()));
    auto view = Svc().OpenInitialNote();
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(view->body, "remembered");
    ASSERT_TRUE(Svc().ServiceShutdown());
  }
}

// An index file that is not our index is moved aside and the index is built
// again from the notes, so search works at once; the log says what happened.
TEST_F(Lifecycle, ABrokenIndexIsKeptAsideAndRebuilt) {
  WriteText(vault_dir_ / "a.md", "apples and pears");
  const fs::path index_file = vault_dir_ / ".pellinor" / "index.sqlite";
  const std::string garbage(4096, '\x5a');
  WriteText(index_file, garbage);
  OpenAndIndex();

  auto hits = Svc().Search("pears");
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "a.md");

  // 2025-03-04 08:15 UTC is 09:15 in Berlin.
  const fs::path kept = vault_dir_ / ".pellinor" / "index.sqlite.broken-2025-03-04-091500";
  EXPECT_EQ(ReadText(kept), garbage);
  bool logged = false;
  for (const auto& line : Log())
    logged |=
        line.starts_with("vault: search index " + index_file.native() + " cannot be used (") &&
        line.ends_with("; kept it as " + kept.native() + ", rebuilding from the notes");
  EXPECT_TRUE(logged);
}

// Runs as the child of the test below: saves a note and dies by the file size
// limit in the middle of writing it, after the temporary file was made and
// before the rename.
TEST(VaultServiceCrashChild, Child) {
  const char* dir = std::getenv("VAULTSVC_CRASH_VAULT");
  if (!dir) GTEST_SKIP() << "runs only as the child of the crash test";
  auto v = vault::Open(dir);
  ASSERT_TRUE(v);
  vault::Note note = v->NewNote("Note.md");
  note.body = std::string(64 * 1024, 'n');
  struct rlimit none {
    0, 0
  }, small{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  (void)v->Write(note);
  ADD_FAILURE() << "the write was expected to end this process";
}

// A save cut off between its write and its rename leaves a temporary file; the
// next open removes it once it is older than a minute, and only it.
TEST_F(Lifecycle, AnOpenRemovesWhatACrashedWriteLeft) {
  WriteText(vault_dir_ / "Note.md", "saved text");
  RunOptions run;
  run.spawn.args = {fs::read_symlink("/proc/self/exe").native(),
                    "--gtest_filter=VaultServiceCrashChild.Child"};
  run.spawn.env = {{"VAULTSVC_CRASH_VAULT", vault_dir_.native()}};
  auto out = pellinor::Run(Context::Background(), run);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->status.signaled) << out->status.Text() << out->out << out->err;
  EXPECT_EQ(out->status.signal, SIGXFSZ);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(vault_dir_))
    if (e.path().filename() != "Note.md") left.push_back(e.path().filename());
  ASSERT_EQ(left.size(), 1u);
  const std::string leftover = left[0];
  EXPECT_TRUE(vault::IsTemporaryName(leftover)) << leftover;
  EXPECT_TRUE(leftover.starts_with(".Note.md.tmp-")) << leftover;
  EXPECT_EQ(ReadText(vault_dir_ / "Note.md"), "saved text");

  // Its age, and that of the other files, against the service's clock.
  auto age = [&](const std::string& name, std::chrono::seconds by) {
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(
        (clock_->Now() - by).time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t.count() / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = t.count() % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, (vault_dir_ / name).c_str(), times, 0), 0) << name;
  };
  WriteText(vault_dir_ / ".Young.md.tmp-0123456789ab", "still being written");
  WriteText(vault_dir_ / ".Note.md.tmp-0123456789AB", "not ours");
  WriteText(vault_dir_ / "Note.md.tmp-0123456789ab", "not ours");
  age(leftover, std::chrono::seconds(120));
  age(".Young.md.tmp-0123456789ab", std::chrono::seconds(30));
  age(".Note.md.tmp-0123456789AB", std::chrono::seconds(120));
  age("Note.md.tmp-0123456789ab", std::chrono::seconds(120));

  OpenAndIndex();
  EXPECT_FALSE(PathExists(vault_dir_ / leftover));
  EXPECT_TRUE(Logged(Format("vault: removed %s, left by a write that did not finish", leftover)));
  EXPECT_EQ(ReadText(vault_dir_ / ".Young.md.tmp-0123456789ab"), "still being written");
  EXPECT_EQ(ReadText(vault_dir_ / ".Note.md.tmp-0123456789AB"), "not ours");
  EXPECT_EQ(ReadText(vault_dir_ / "Note.md.tmp-0123456789ab"), "not ours");
  EXPECT_EQ(ReadText(vault_dir_ / "Note.md"), "saved text");
}

TEST_F(Lifecycle, DefaultVaultFolderFollowsXdgDocuments) {
  EXPECT_EQ(Svc().DefaultVaultPath(), (home_ / "Documents" / "Pellinor").native());
  ::setenv("XDG_DOCUMENTS_DIR", "/srv/docs", 1);
  EXPECT_EQ(Svc().DefaultVaultPath(), "/srv/docs/Pellinor");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(Svc().DefaultVaultPath(), "");
}

TEST_F(Lifecycle, PrefsAreWrittenWholeAndKeepTheLastNoteAcrossVaults) {
  WriteText(vault_dir_ / "a.md", "alpha");
  OpenAndIndex();
  ASSERT_TRUE(Svc().ReadNote("a.md"));
  std::string text = ReadText(PrefsFile());
  EXPECT_EQ(text,
            "{\n  \"lastVault\": \"" + vault_dir_.native() + "\",\n  \"lastNote\": \"a.md\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(PrefsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside it (the settings hold the acceptance).
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(PrefsFile().parent_path()))
    beside.insert(e.path().filename());
  EXPECT_EQ(beside, (std::set<std::string>{"prefs.json", "settings.json"}));

  fs::path second = tmp_->path() / "second";
  fs::create_directories(second);
  ASSERT_TRUE(Svc().OpenVault(second.native()));
  auto prefs = config::LoadPrefs();
  EXPECT_EQ(prefs.last_vault, second.native());
  EXPECT_EQ(prefs.last_note, "a.md");

  WriteText(PrefsFile(), "{not json");
  EXPECT_EQ(config::LoadPrefs().last_vault, "");
}

TEST_F(Lifecycle, SwitchingVaultsClearsTheOldSessionAndItsMarks) {
  WriteText(vault_dir_ / "a.md", "alpha");
  OpenAndIndex();
  auto view = Svc().ReadNote("a.md");
  ASSERT_TRUE(view);
  Svc().SetDirty("a.md", true);
  Svc().Guards().HoldCapture("a.md");
  auto scratch = Svc().NewScratchpad();
  ASSERT_TRUE(scratch);
  EXPECT_EQ(SessionJson()["dirty"], Json::array({"a.md"}));

  // The new vault holds a blank note under the scratchpad's name: it is the
  // user's own, never a provisional note to throw away.
  fs::path second = tmp_->path() / "second";
  WriteText(second / "a.md", "another alpha");
  WriteText(second / scratch->path, "");
  ASSERT_TRUE(Svc().OpenVault(second.native()));
  EXPECT_FALSE(fs::exists(SessionFile()));
  EXPECT_EQ(Svc().Guards().OpenNote(), "");
  EXPECT_FALSE(Svc().Guards().IsDirty("a.md"));
  EXPECT_FALSE(Svc().Guards().CaptureInFlight("a.md"));
  auto s = vault::ReadSession(second);
  EXPECT_TRUE(s.live);
  EXPECT_EQ(s.session.open_note, "");

  auto listed = Svc().ListNotes();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  for (const auto& n : *listed) EXPECT_FALSE(n.provisional) << n.path;
  ASSERT_TRUE(Svc().ReadNote("a.md"));
  EXPECT_TRUE(fs::exists(second / scratch->path));
}

TEST_F(Lifecycle, WhileAnotherVaultOpensItsNotesNeverMeetTheOldIndex) {
  WriteText(vault_dir_ / "apples.md", "apples");
  OpenAndIndex();
  auto old_idx = Svc().Core().Ix();
  ASSERT_TRUE(old_idx);

  // The session is published while the new vault is half open: a search and a
  // save made then belong to the new vault.
  fs::path second = tmp_->path() / "second";
  WriteText(second / "pears.md", "pears");
  std::optional<Result<std::vector<index::Hit>>> searched;
  Svc().Guards().SetWriting(std::make_shared<RecordingInto>("", std::vector<std::string>{}, [&] {
    if (!searched) {
      searched = Svc().Search("apples");
      EXPECT_TRUE(Svc().SaveNote("pears.md", "ripe pears", Revision("pears")));
    }
  }));
  ASSERT_TRUE(Svc().OpenVault(second.native()));
  ASSERT_TRUE(searched.has_value());
  ASSERT_TRUE(*searched);
  EXPECT_TRUE((*searched)->empty());

  // The first vault's index never got the second vault's note.
  auto reopened = index::Index::OpenReadOnly(vault_dir_ / ".pellinor" / "index.sqlite");
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ((*reopened)->Count().value_or(-1), 1);
  auto pears = (*reopened)->Search("pears", 0);
  ASSERT_TRUE(pears);
  EXPECT_TRUE(pears->empty());
}

TEST_F(Lifecycle, SessionListsARecordedAndTranscribedNoteOnce) {
  OpenAndIndex();
  Svc().Guards().SetWriting(
      std::make_shared<RecordingInto>("b.md", std::vector<std::string>{"c.md", "b.md"}));
  Svc().SetDirty("z.md", true);
  Svc().SetDirty("a.md", true);
  Svc().SetDirty("m.md", false);
  Json j = SessionJson();
  EXPECT_EQ(j["recording"], Json::array({"b.md", "c.md"}));
  EXPECT_EQ(j["dirty"], Json::array({"a.md", "z.md"}));
  EXPECT_EQ(j["pid"], int64_t(::getpid()));
}

TEST_F(Lifecycle, WithoutAnIndexNotesStillWorkAndSearchIsEmpty) {
  // A folder where the index file should be: the index cannot be opened.
  fs::create_directories(vault_dir_ / ".pellinor" / "index.sqlite");
  WriteText(vault_dir_ / "a.md", "budget for q3");
  ASSERT_TRUE(Svc().OpenVault(vault_dir_.native()));
  EXPECT_EQ(Svc().Core().Ix(), nullptr);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& l : Log())
      if (l.starts_with("vault: search index unavailable, search and backlinks are off: "))
        return true;
    return false;
  }));
  auto view = Svc().ReadNote("a.md");
  ASSERT_TRUE(view);
  EXPECT_TRUE(Svc().SaveNote("a.md", "budget for q4", view->rev));
  auto hits = Svc().Search("budget");
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  auto back = Svc().Backlinks("a");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  ASSERT_TRUE(Svc().ListNotes());
  EXPECT_EQ(Svc().ListNotes()->size(), 1u);
}

TEST_F(Lifecycle, CallsWithoutAVaultSayNoVaultIsOpen) {
  EXPECT_EQ(Svc().ListNotes().error().text(), "no vault is open");
  EXPECT_EQ(Svc().ReadNote("a.md").error().text(), "no vault is open");
  EXPECT_EQ(Svc().SaveNote("a.md", "x", "").error().text(), "no vault is open");
  EXPECT_EQ(Svc().Search("x").error().text(), "no vault is open");
  EXPECT_EQ(Svc().DeleteNote("a.md").error().text(), "no vault is open");
  EXPECT_EQ(Svc().PrepareCapture(".jpg").error().text(), "no note is open");
  EXPECT_EQ(Svc().Core().NoteReelDir("").error().text(), "no note is open");
  EXPECT_EQ(Svc().Core().ReelStagingDir().error().text(), "no vault is open");
}

TEST_F(Lifecycle, ChoosingAndCreatingVaults) {
  // Cancelled: nothing changes.
  shell_.set_folder_answer(std::string());
  auto chosen = Svc().ChooseVault();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "");
  EXPECT_EQ(Svc().CurrentVault(), "");
  ASSERT_EQ(shell_.pickers().size(), 1u);
  EXPECT_EQ(shell_.pickers()[0].title, "Choose a vault folder");

  shell_.set_folder_answer(vault_dir_.native());
  chosen = Svc().ChooseVault();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(Svc().CurrentVault(), vault_dir_.native());

  // Picking a path opens nothing.
  fs::path other = tmp_->path() / "other";
  shell_.set_folder_answer(other.native());
  EXPECT_EQ(Svc().ChooseVaultPath().value_or("?"), other.native());
  EXPECT_EQ(shell_.pickers().back().title, "Choose a folder for your notes");
  EXPECT_EQ(Svc().CurrentVault(), vault_dir_.native());

  VaultCreate empty = Svc().CreateVaultAt("");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.message, "no location was given");
  EXPECT_EQ(empty.path, "");

  VaultCreate made = Svc().CreateVaultAt((other / "deep").native());
  EXPECT_TRUE(made.ok) << made.message;
  EXPECT_EQ(Svc().CurrentVault(), (other / "deep").native());

  fs::path file = tmp_->path() / "plain-file";
  WriteText(file, "x");
  VaultCreate on_file = Svc().CreateVaultAt(file.native());
  EXPECT_FALSE(on_file.ok);
  EXPECT_FALSE(on_file.denied);
  EXPECT_NE(on_file.message, "");
}

TEST_F(Lifecycle, ExternalChangesReachTheIndexAndThePage) {
  WriteText(vault_dir_ / "a.md", "apples");
  WriteText(vault_dir_ / "b.md", "bananas");
  OpenAndIndex();
  auto idx = Svc().Core().Ix();
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->Count().value_or(-1), 2);

  // Another program adds a note and removes one: "listing" changes put the
  // new note and drop the one that no longer reads.
  WriteText(vault_dir_ / "c.md", "cherries");
  fs::remove(vault_dir_ / "a.md");
  ASSERT_TRUE(WaitUntil([&] {
    auto hits = idx->Search("cherries", 0);
    return hits && hits->size() == 1 && idx->Count().value_or(-1) == 2;
  }));
  EXPECT_TRUE(idx->Search("apples", 0)->empty());
  // The page hears of a change only after the index has taken it.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& e : shell_.events_named("vault:changed"))
      if (e.payload["kind"] == "listing" && e.payload["path"] == "c.md") return true;
    return false;
  }));
}

// The watcher's debounce timers, fired only when the test says so.
class ManualTimers : public vault::Timers {
 public:
  uint64_t After(Duration, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    pending_.emplace(++next_, std::move(fn));
    cv_.notify_all();
    return next_;
  }
  bool Cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    return pending_.erase(id) > 0;
  }
  bool WaitPending(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pending_.size() == n; });
  }
  void FireAll() {
    std::map<uint64_t, std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      due.swap(pending_);
    }
    for (auto& [id, fn] : due) fn();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::function<void()>> pending_;
  uint64_t next_ = 0;
};

// A window that, while held, keeps the pump waiting as it hands over a change.
class GatedShell : public shell::FakeShell {
 public:
  bool Emit(std::string_view name, const Json& payload, std::string_view type = {}) override {
    if (name == "vault:changed") {
      std::unique_lock lock(gate_mu_);
      waiting_++;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [&] { return !held_; });
    }
    return FakeShell::Emit(name, payload, type);
  }
  void Hold() {
    std::lock_guard lock(gate_mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(gate_mu_);
    held_ = false;
    gate_cv_.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock lock(gate_mu_);
    return gate_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool held_ = false;
  int waiting_ = 0;
};

TEST_F(Lifecycle, AReloadOfANoteThatNoLongerReadsLeavesTheIndexAlone) {
  WriteText(vault_dir_ / "a.md", "apples");
  WriteText(vault_dir_ / "b.md", "bananas");
  GatedShell shell;
  auto timers = std::make_shared<ManualTimers>();
  VaultService::Options options;
  options.clock = clock_;
  options.watcher.timers = timers;
  VaultService svc(&shell, options);
  ASSERT_TRUE(svc.OpenVault(vault_dir_.native()));
  ASSERT_TRUE(WaitUntil([&] { return !shell.events_named("index:ready").empty(); }));
  ASSERT_TRUE(svc.ReadNote("a.md"));
  auto idx = svc.Core().Ix();
  ASSERT_TRUE(idx);

  // The pump is held while it hands an earlier change to the window...
  shell.Hold();
  WriteText(vault_dir_ / "c.md", "cherries");
  ASSERT_TRUE(timers->WaitPending(1));
  timers->FireAll();
  ASSERT_TRUE(shell.WaitHeld());
  // ...so another program's rewrite of the open note waits as a reload, and the
  // note is gone before the pump comes to it.
  WriteText(vault_dir_ / "a.md", "pears");
  ASSERT_TRUE(timers->WaitPending(1));
  timers->FireAll();
  fs::remove(vault_dir_ / "a.md");
  ASSERT_TRUE(timers->WaitPending(1));  // the removal's own check, held back
  shell.Release();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& e : shell.events_named("vault:changed"))
      if (e.payload["kind"] == "reload" && e.payload["path"] == "a.md") return true;
    return false;
  }));
  // Neither put with the new body nor removed.
  EXPECT_EQ(idx->Count().value_or(-1), 3);
  auto apples = idx->Search("apples", 0);
  ASSERT_TRUE(apples);
  ASSERT_EQ(apples->size(), 1u);
  EXPECT_EQ((*apples)[0].path, "a.md");
  EXPECT_TRUE(idx->Search("pears", 0)->empty());

  // The removal, once checked, takes it out.
  timers->FireAll();
  EXPECT_TRUE(WaitUntil([&] { return idx->Count().value_or(-1) == 2; }));
  EXPECT_TRUE(idx->Search("apples", 0)->empty());
  EXPECT_TRUE(svc.ServiceShutdown());
}

// --- refusals only an unprivileged user meets ---

// Runs as the child of the tests below, as the unprivileged user: does what the
// environment asks and prints what it saw.
TEST(VaultServiceAsNobody, Child) {
  const char* vault = std::getenv("VAULTSVC_CHILD_VAULT");
  const char* create = std::getenv("VAULTSVC_CHILD_CREATE");
  if (!vault && !create) GTEST_SKIP() << "runs only as the child of the tests that drop privileges";
  shell::FakeShell shell;
  // The parent's settings file is not readable here; its acceptance stands.
  VaultService::Options options;
  options.terms_accepted = [] { return true; };
  VaultService svc(&shell, options);
  if (create) {
    std::printf("RESULT %s\n", DumpJson(Json(svc.CreateVaultAt(create))).c_str());
    std::fflush(stdout);
    return;
  }
  std::atomic<int> reindexed{0};
  svc.Core().SetReindexTranscripts([&](const std::string&) { reindexed++; });
  ASSERT_TRUE(svc.OpenVault(vault));
  ASSERT_TRUE(WaitUntil([&] { return !shell.events_named("index:ready").empty(); }));
  std::printf("RESULT %s %d\n", DumpJson(shell.events_named("index:ready")[0].payload).c_str(),
              reindexed.load());
  std::fflush(stdout);
  (void)svc.ServiceShutdown();
}

// Runs the child test as the unprivileged user with the given environment and
// returns what it printed after "RESULT ".
std::string RunAsNobody(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  RunOptions run;
  run.spawn.args = {"/usr/bin/setpriv",
                    "--reuid=65534",
                    "--regid=65534",
                    "--clear-groups",
                    fs::read_symlink("/proc/self/exe").native(),
                    "--gtest_filter=VaultServiceAsNobody.Child"};
  run.spawn.env = std::move(env);
  auto out = pellinor::Run(Context::Background(), run);
  if (!out) return "spawn failed: " + out.error().text();
  if (!out->status.Success()) return "child failed: " + out->out + out->err;
  size_t at = out->out.find("RESULT ");
  if (at == std::string::npos) return "no result: " + out->out;
  return out->out.substr(at + 7, out->out.find('\n', at) - at - 7);
}

TEST_F(Lifecycle, RebuildCountsReadableNotesOnly) {
  WriteText(vault_dir_ / "a.md", "one");
  WriteText(vault_dir_ / "b.md", "two");
  WriteText(vault_dir_ / "c.md", "three");
  ASSERT_EQ(::chmod((vault_dir_ / "c.md").c_str(), 0), 0);
  if (::geteuid() != 0) {
    std::atomic<int> reindexed{0};
    Svc().Core().SetReindexTranscripts([&](const std::string&) { reindexed++; });
    OpenAndIndex();
    EXPECT_EQ(shell_.events_named("index:ready")[0].payload, Json(2));
    EXPECT_EQ(reindexed, 3);
    return;
  }
  // Root reads everything: the vault goes to the unprivileged user, whose own
  // mode-0 file it then cannot read. The transcript callback still sees all three.
  for (const auto& p : {tmp_->path(), home_, vault_dir_, vault_dir_ / "a.md", vault_dir_ / "b.md",
                        vault_dir_ / "c.md"})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  EXPECT_EQ(RunAsNobody({{"VAULTSVC_CHILD_VAULT", vault_dir_.native()}}), "2 3");
}

TEST_F(Lifecycle, CreatingAVaultWhereTheSystemRefusesSaysDenied) {
  fs::path locked = tmp_->path() / "locked";
  fs::create_directories(locked);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  fs::path target = locked / "Notes";
  std::string got;
  if (::geteuid() != 0) {
    got = DumpJson(Json(Svc().CreateVaultAt(target.native())));
  } else {
    ASSERT_EQ(::chmod(tmp_->path().c_str(), 0755), 0);
    got = RunAsNobody({{"VAULTSVC_CHILD_CREATE", target.native()}});
  }
  auto j = ParseJson(got);
  ASSERT_TRUE(j) << got;
  EXPECT_EQ((*j)["ok"], false);
  EXPECT_EQ((*j)["denied"], true);
  EXPECT_EQ((*j)["path"], target.native());
  EXPECT_EQ((*j)["message"], "mkdir " + target.native() + ": Permission denied");
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace pellinor::services::testing
