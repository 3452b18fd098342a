#include "services/vault/vault_core.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "base/files.h"
#include "services/vault/vault_test_fixture.h"
#include "shell/fake_shell.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitUntil;
using testing::WriteText;

// Every row of every table the readers of the index use, sorted per table.
using Dump = std::map<std::string, std::multiset<std::vector<std::string>>>;

Dump DumpIndex(const fs::path& db) {
  Dump out;
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const char* sql : {
           "SELECT path, title, body, slides FROM notes",
           "SELECT title, body, slides, path FROM notes_fts",
           "SELECT text, note, path FROM captures_fts",
           "SELECT text, note, path, source FROM transcripts_fts",
           "SELECT src_path, target FROM links",
       }) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    auto& rows = out[sql];
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); c++)
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
      rows.insert(std::move(row));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

int64_t QueryInt(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return v;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> out;
  auto data = ReadFile(file);
  if (!data) return out;
  std::istringstream in(*data);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Slide text and transcripts of a note, in files beside it that the listing
// ignores: "<note>.slides" (a capture per line) and "<note>.talk" (a segment
// per line).
void InstallHooks(VaultCore& core) {
  core.SetSlideText([](const vault::Vault& v, const std::string& note) {
    NoteSlides s;
    int i = 0;
    for (const auto& line : Lines(v.Root() / (note + ".slides"))) {
      s.captures.push_back({note, note + ".assets/reel/" + std::to_string(i++) + ".png", line});
      s.text += line + "\n";
    }
    return s;
  });
  core.SetReindexTranscripts([&core](const std::string& note) {
    auto idx = core.Ix();
    auto v = core.Current();
    if (!idx || !v) return;
    std::vector<index::Transcript> segs;
    for (const auto& line : Lines(v->Root() / (note + ".talk")))
      segs.push_back({note, note + ".assets/transcript/t.json", "mic", line});
    (void)idx->PutTranscripts(note, segs);
  });
}

class CoreRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = TempDir::Create("vaultcore-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    vault_ = tmp_->path() / "vault";
    fs::create_directories(vault_);
  }

  fs::path IndexFile() const { return vault_ / ".pellinor" / "index.sqlite"; }

  // Opens the vault as the program does at start, waits for its index, and
  // closes it again; returns the count "index:ready" carried.
  Json OpenOnce() {
    shell::FakeShell shell;
    VaultCore core(&shell, {});
    InstallHooks(core);
    EXPECT_TRUE(core.Open(vault_.native(), {}));
    EXPECT_TRUE(WaitUntil([&] { return !shell.events_named("index:ready").empty(); }));
    (void)core.Close();
    auto ready = shell.events_named("index:ready");
    return ready.empty() ? Json() : ready[0].payload;
  }

  void Note(const std::string& path, const std::string& body,
            const std::string& date = "2025-03-04") {
    WriteText(vault_ / path, "---\ndate: " + date + "\ntags: [x]\n---\n" + body);
  }

  // Makes the files written in the last minute look written `by` before now,
  // long before the program ran.
  void Age(fs::file_time_type::duration by) {
    const auto now = fs::file_time_type::clock::now();
    for (const auto& e : fs::recursive_directory_iterator(vault_))
      if (e.is_regular_file() && e.path().native().find("/.pellinor/") == std::string::npos &&
          e.last_write_time() > now - 1min)
        fs::last_write_time(e.path(), now - by);
  }

  std::optional<TempDir> tmp_;
  fs::path vault_;
};

// The index of a vault changed on disk while the program was not running,
// refreshed in place, holds exactly the rows of an index built from nothing.
TEST_F(CoreRefresh, ReopenAfterChangesOnDiskMatchesABuildFromNothing) {
  const char* folders[] = {"", "Projects/", "Clients/Acme/", "Meetings/"};
  for (int i = 0; i < 60; i++) {
    std::string path = std::string(folders[i % 4]) + "Note " + std::to_string(i) + ".md";
    Note(path, "# Note " + std::to_string(i) + "\n\nWords about budget " + std::to_string(i) +
                   " and [[Note " + std::to_string((i * 7) % 60) + "]], [[note " +
                   std::to_string((i + 1) % 60) + "|next]].\n");
    if (i % 9 == 0)
      WriteText(vault_ / (path + ".slides"), "slide of " + std::to_string(i) + "\nroadmap");
    if (i % 11 == 0) WriteText(vault_ / (path + ".talk"), "we talked about " + std::to_string(i));
  }
  Age(2h);
  EXPECT_EQ(OpenOnce(), Json(60));
  const int64_t first_max_rowid = QueryInt(IndexFile(), "SELECT max(rowid) FROM notes");

  // While the program is not running:
  Note("Projects/Note 1.md", "Rewritten with [[Note 2]] only.");  // edited
  Note("Projects/Note 5.md", "Also rewritten, no links now.");    // edited
  Note("Meetings/Note 3.md",                                      // front matter only
       "# Note 3\n\nWords about budget 3 and [[Note 21]], [[note 4|next]].\n", "2026-01-01");
  Note("New one.md", "Fresh note linking [[Note 1]].");  // added
  WriteText(vault_ / "New one.md.slides", "fresh slide");
  Note("Clients/Acme/Added.md", "Another fresh one.");           // added
  fs::rename(vault_ / "Note 0.md", vault_ / "Renamed zero.md");  // renamed, with slides
  fs::rename(vault_ / "Note 0.md.slides", vault_ / "Renamed zero.md.slides");
  fs::rename(vault_ / "Note 0.md.talk", vault_ / "Renamed zero.md.talk");
  fs::rename(vault_ / "Clients/Acme/Note 10.md", vault_ / "Projects/Note 10.md");
  fs::remove(vault_ / "Meetings/Note 15.md");                   // deleted
  fs::remove(vault_ / "Clients/Acme/Note 22.md");               // deleted, with talk
  WriteText(vault_ / "Note 8.md.slides", "slides came later");  // note itself unchanged
  WriteText(vault_ / "Clients/Acme/Note 18.md.slides", "");     // slides emptied
  WriteText(vault_ / "Note 12.md.talk", "a transcript came later");
  Age(1h);
  Note("Note 20.md", "Edited a moment ago.");  // too fresh to trust later

  EXPECT_EQ(OpenOnce(), Json(60));
  // Refreshed in place: rows of unchanged notes kept, changed ones appended
  // (a refill numbers the rows from one again).
  EXPECT_GT(QueryInt(IndexFile(), "SELECT max(rowid) FROM notes"), first_max_rowid);
  const Dump in_place = DumpIndex(IndexFile());

  // Reopened with nothing changed, nothing is written.
  const int64_t max_rowid = QueryInt(IndexFile(), "SELECT max(rowid) FROM notes");
  EXPECT_EQ(OpenOnce(), Json(60));
  EXPECT_EQ(QueryInt(IndexFile(), "SELECT max(rowid) FROM notes"), max_rowid);
  EXPECT_EQ(DumpIndex(IndexFile()), in_place);

  for (const char* f : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"})
    fs::remove(vault_ / ".pellinor" / f);
  EXPECT_EQ(OpenOnce(), Json(60));
  const Dump from_nothing = DumpIndex(IndexFile());
  EXPECT_EQ(in_place, from_nothing);
  EXPECT_EQ(from_nothing.at("SELECT path, title, body, slides FROM notes").size(), 60u);
  EXPECT_FALSE(from_nothing.at("SELECT text, note, path, source FROM transcripts_fts").empty());
}

}  // namespace
}  // namespace pellinor::services
