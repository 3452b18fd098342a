#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "index/index.h"
#include "index/pipeline.h"

namespace pellinor::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every row of the tables that readers use, sorted per table, and the schema
// they see.
using Dump = std::map<std::string, std::multiset<std::vector<std::string>>>;

void Exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

Dump DumpTables(const fs::path& db) {
  Dump out;
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const char* sql : {
           "SELECT path, title, body, slides FROM notes",
           "SELECT title, body, slides, path FROM notes_fts",
           "SELECT text, note, path FROM captures_fts",
           "SELECT text, note, path, source FROM transcripts_fts",
           "SELECT src_path, target FROM links",
           "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE tbl_name != 'note_files'",
       }) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    auto& rows = out[sql];
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        row.emplace_back(text ? text : "<null>");
      }
      rows.insert(std::move(row));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// The full-text indexes agree with their rows.
void ExpectConsistent(const fs::path& db) {
  for (const char* t : {"notes_fts", "captures_fts", "transcripts_fts"})
    Exec(db, std::string("INSERT INTO ") + t + "(" + t + ") VALUES('integrity-check')");
}

const SystemTime kNow = SystemTime(std::chrono::seconds(1'800'000'000));
const int64_t kOld =
    std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - 1h).time_since_epoch()).count();

// A vault on a make-believe disk: what the loader reads, and what it was asked.
struct FakeFile {
  std::string body;
  std::string slides;
  std::vector<Capture> captures;
  std::vector<Transcript> transcripts;
  int64_t mtime_ns = kOld;
  bool readable = true;
};

class FakeDisk {
 public:
  std::map<std::string, FakeFile> files;

  std::vector<FileStamp> List() const {
    std::vector<FileStamp> out;
    for (const auto& [path, f] : files) {
      std::string title = fs::path(path).stem().string();
      out.push_back({path, title, int64_t(f.body.size()) + 100, f.mtime_ns});
    }
    return out;
  }

  // Front matter is not part of a body; a changed stamp with the same body is a touch.
  void Touch(const std::string& path, int64_t by_ns = 1'000'000) {
    files.at(path).mtime_ns += by_ns;
  }
  void Edit(const std::string& path, std::string body) {
    files.at(path).body = std::move(body);
    Touch(path);
  }

  Loader Load() {
    return [this](const FileStamp& f, bool want_body) -> std::optional<Loaded> {
      {
        std::lock_guard lock(*mu_);
        (want_body ? bodies_ : slides_only_).insert(f.path);
      }
      const FakeFile& file = files.at(f.path);
      if (!file.readable) return std::nullopt;
      return Loaded{want_body ? file.body : "", file.slides, file.captures};
    };
  }

  // The notes a rebuild of this disk gets.
  std::vector<Note> Notes() const {
    std::vector<Note> out;
    for (const auto& f : List()) {
      const FakeFile& file = files.at(f.path);
      if (file.readable) out.push_back({f.path, f.title, file.body, file.slides, file.captures});
    }
    return out;
  }

  // What the transcript owner does for every listed note after a refill.
  void PutTranscripts(Index& ix) const {
    for (const auto& [path, f] : files) ASSERT_TRUE(ix.PutTranscripts(path, f.transcripts));
  }

  std::set<std::string> TakeBodies() {
    std::lock_guard lock(*mu_);
    slides_only_.clear();
    return std::exchange(bodies_, {});
  }

 private:
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::set<std::string> bodies_, slides_only_;  // guarded by *mu_
};

FakeDisk BaseDisk() {
  FakeDisk d;
  d.files["Alpha.md"] = {"Alpha links [[Beta]] and [[Gamma|g]].", "", {}, {}};
  d.files["Beta.md"] = {"Beta body about budgets.",
                        "roadmap slide\n",
                        {{"", "Beta.assets/reel/1.png", "roadmap slide"}},
                        {{"", "Beta.assets/transcript/t.json", "mic", "we talked budgets"}}};
  d.files["Gamma.md"] = {"Gamma points at [[alpha]].", "", {}, {}};
  d.files["Projects/Delta.md"] = {"Delta [[Beta#Risks]] text.", "", {}, {}};
  d.files["Projects/Epsilon.md"] = {
      "Epsilon without links.",
      "quarterly plan\n",
      {{"", "Projects/Epsilon.assets/reel/a.png", "quarterly plan"}},
      {{"", "Projects/Epsilon.assets/transcript/x.json", "screen", "epsilon transcript"}}};
  for (int i = 0; i < 10; i++)
    d.files["Log/Day " + std::to_string(i) + ".md"] = {
        "Day " + std::to_string(i) + " notes, see [[Alpha]].", "", {}, {}};
  return d;
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("index-refresh-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_.emplace(std::move(*dir));
  }

  std::unique_ptr<Index> OpenAt(const std::string& name) {
    auto ix = Index::Open(dir_->path() / name);
    EXPECT_TRUE(ix) << ix.error().text();
    return ix ? std::move(*ix) : nullptr;
  }

  RefreshReport Refresh(Index& ix, FakeDisk& disk, RefreshOptions options = {}) {
    if (options.now == SystemTime{}) options.now = kNow;
    auto r = ix.Refresh(disk.List(), disk.Load(), options);
    EXPECT_TRUE(r) << r.error().text();
    if (r) disk.PutTranscripts(ix);
    return r ? *r : RefreshReport{};
  }

  // What a rebuild from nothing of the same disk holds.
  Dump Rebuilt(FakeDisk& disk) {
    std::string name = "rebuilt-" + std::to_string(rebuilt_++) + ".sqlite";
    auto ix = OpenAt(name);
    EXPECT_TRUE(ix->Rebuild(disk.Notes()));
    disk.PutTranscripts(*ix);
    EXPECT_TRUE(ix->Close());
    return DumpTables(dir_->path() / name);
  }

  std::optional<TempDir> dir_;
  int rebuilt_ = 0;
};

struct Expect {
  bool from_scratch;
  int64_t read, written, removed;
};

// After each kind of change made while nothing ran, a refresh in place holds
// exactly the rows a rebuild from nothing holds, reading and writing only what
// changed.
TEST_F(RefreshTest, InPlaceRefreshHoldsTheRowsOfARebuild) {
  struct Case {
    const char* name;
    std::function<void(FakeDisk&)> change;
    Expect expect;
  };
  const Case cases[] = {
      {"nothing changed", [](FakeDisk&) {}, {false, 0, 0, 0}},
      {"body edited, links changed",
       [](FakeDisk& d) { d.Edit("Alpha.md", "Alpha now links [[Delta]] only, about hiring."); },
       {false, 1, 1, 0}},
      {"touched, same body", [](FakeDisk& d) { d.Touch("Gamma.md"); }, {false, 1, 0, 0}},
      {"same size, later time",
       [](FakeDisk& d) { d.Edit("Gamma.md", "Gamma points at [[omega]]."); },
       {false, 1, 1, 0}},
      {"slides changed, file not",
       [](FakeDisk& d) {
         auto& f = d.files.at("Gamma.md");
         f.slides = "new slide\n";
         f.captures = {{"", "Gamma.assets/reel/n.png", "new slide"}};
       },
       {false, 0, 1, 0}},
      {"captures gone, file not",
       [](FakeDisk& d) {
         d.files.at("Beta.md").slides = "";
         d.files.at("Beta.md").captures.clear();
       },
       {false, 0, 1, 0}},
      {"note added",
       [](FakeDisk& d) {
         d.files["Zeta.md"] = {
             "Zeta [[Alpha]] fresh.", "", {{"", "Zeta.assets/reel/z.png", "zed"}}, {}};
       },
       {false, 1, 1, 0}},
      {"note deleted with captures and transcripts",
       [](FakeDisk& d) { d.files.erase("Projects/Epsilon.md"); },
       {false, 0, 0, 1}},
      {"note renamed",
       [](FakeDisk& d) {
         auto node = d.files.extract("Beta.md");
         node.key() = "Archive/Beta old.md";
         d.files.insert(std::move(node));
       },
       {false, 1, 1, 1}},
      {"note unreadable",
       [](FakeDisk& d) { d.files.at("Gamma.md").readable = false; },
       {false, 0, 0, 1}},
      {"most notes edited",
       [](FakeDisk& d) {
         for (auto& [path, f] : d.files) d.Edit(path, f.body + " more [[Zeta]]");
       },
       {true, 15, 15, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk = BaseDisk();
    std::string name = std::string("case-") + std::to_string(&c - cases) + ".sqlite";
    auto ix = OpenAt(name);
    ASSERT_TRUE(ix);
    RefreshReport first = Refresh(*ix, disk);
    EXPECT_TRUE(first.from_scratch);
    EXPECT_EQ(first.indexed, 15);
    disk.TakeBodies();

    c.change(disk);
    RefreshReport r = Refresh(*ix, disk);
    EXPECT_EQ(r.from_scratch, c.expect.from_scratch);
    EXPECT_EQ(r.read, c.expect.read);
    EXPECT_EQ(r.written, c.expect.written);
    EXPECT_EQ(r.removed, c.expect.removed);
    EXPECT_EQ(r.indexed, int64_t(disk.Notes().size()));
    EXPECT_EQ(int64_t(disk.TakeBodies().size()), r.read);
    ASSERT_TRUE(ix->Close());

    const fs::path file = dir_->path() / name;
    ExpectConsistent(file);
    EXPECT_EQ(DumpTables(file), Rebuilt(disk));
  }
}

// A stamp is trusted only while nothing could have changed the note behind it.
TEST_F(RefreshTest, StampsAreTrustedOnlyWhileSafe) {
  struct Case {
    const char* name;
    std::function<void(Index&, FakeDisk&, const fs::path&)> between;
    Expect expect;
  };
  const Case cases[] = {
      {"written within two seconds of the refresh",
       [](Index&, FakeDisk&, const fs::path&) {},
       {false, 1, 0, 0}},
      {"saved through Put",
       [](Index& ix, FakeDisk&, const fs::path&) {
         ASSERT_TRUE(ix.Put({"Alpha.md", "Alpha", "a body not on disk", "", {}}));
       },
       {false, 2, 1, 0}},
      {"slides put",
       [](Index& ix, FakeDisk&, const fs::path&) {
         ASSERT_TRUE(ix.PutSlides("Alpha.md", "pasted", {}));
       },
       {false, 2, 1, 0}},
      {"removed from the index only",
       [](Index& ix, FakeDisk&, const fs::path&) { ASSERT_TRUE(ix.Remove("Alpha.md")); },
       {false, 2, 1, 0}},
      {"stamps lost, as an older build leaves the file",
       [](Index&, FakeDisk&, const fs::path& file) { Exec(file, "DELETE FROM note_files"); },
       {true, 15, 15, 0}},
      {"rebuilt from a list",
       [](Index& ix, FakeDisk& d, const fs::path&) { ASSERT_TRUE(ix.Rebuild(d.Notes())); },
       {true, 15, 15, 0}},
      {"rows from an older build's rules",
       [](Index&, FakeDisk&, const fs::path& file) {
         Exec(file, "UPDATE note_files SET rows = rows - 1 WHERE path = 'Gamma.md'");
       },
       {false, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk = BaseDisk();
    // Written a moment before the first refresh: its stamp proves nothing.
    disk.files.at("Log/Day 3.md").mtime_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - 1500ms).time_since_epoch())
            .count();
    std::string name = std::string("trust-") + std::to_string(&c - cases) + ".sqlite";
    auto ix = OpenAt(name);
    ASSERT_TRUE(ix);
    Refresh(*ix, disk);
    const fs::path file = dir_->path() / name;
    c.between(*ix, disk, file);
    disk.TakeBodies();
    // Later, with nothing on disk changed.
    RefreshReport r = Refresh(*ix, disk, {.now = kNow + 10min});
    EXPECT_EQ(r.from_scratch, c.expect.from_scratch);
    EXPECT_EQ(r.read, c.expect.read);
    EXPECT_EQ(r.written, c.expect.written);
    EXPECT_TRUE(disk.TakeBodies().contains("Log/Day 3.md"));
    // Read again once, then trusted.
    EXPECT_EQ(Refresh(*ix, disk, {.now = kNow + 20min}).read, 0);
    ASSERT_TRUE(ix->Close());
    EXPECT_EQ(DumpTables(file), Rebuilt(disk));
  }

  // Asked for, a refresh starts from nothing whatever it holds.
  FakeDisk disk = BaseDisk();
  auto ix = OpenAt("asked.sqlite");
  Refresh(*ix, disk);
  RefreshReport r = Refresh(*ix, disk, {.from_scratch = true});
  EXPECT_TRUE(r.from_scratch);
  EXPECT_EQ(r.read, 15);
}

// A refresh that fails half-way leaves rows and stamps as they were, so the
// next one still sees what changed.
TEST_F(RefreshTest, FailedRefreshChangesNothing) {
  FakeDisk disk = BaseDisk();
  auto ix = OpenAt("fail.sqlite");
  ASSERT_TRUE(ix);
  Refresh(*ix, disk);
  const fs::path file = dir_->path() / "fail.sqlite";
  Exec(file,
       "CREATE TRIGGER refuse BEFORE INSERT ON notes WHEN NEW.path = 'Zz.md' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const Dump before = DumpTables(file);

  disk.Edit("Alpha.md", "Alpha rewritten.");
  disk.files.erase("Gamma.md");
  disk.files["Zz.md"] = {"last in path order", "", {}, {}};
  auto failed = ix->Refresh(disk.List(), disk.Load(), {.now = kNow});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("refused by test"), std::string::npos)
      << failed.error().text();
  EXPECT_EQ(DumpTables(file), before);

  Exec(file, "DROP TRIGGER refuse");
  RefreshReport r = Refresh(*ix, disk);
  EXPECT_FALSE(r.from_scratch);
  EXPECT_EQ(r.read, 2);
  EXPECT_EQ(r.removed, 1);
  ASSERT_TRUE(ix->Close());
  EXPECT_EQ(DumpTables(file), Rebuilt(disk));
}

// The stamps are the writer's own: readers never see them made, a table of
// another shape is made again, and a schema change forgets them.
TEST_F(RefreshTest, StampsTableComesAndGoesWithTheWriter) {
  const fs::path file = dir_->path() / "schema.sqlite";
  FakeDisk disk = BaseDisk();
  {
    auto ix = OpenAt("schema.sqlite");
    Refresh(*ix, disk);
    ASSERT_TRUE(ix->Close());
  }
  // Another shape: made again, empty, so the next refresh refills.
  Exec(file, "DROP TABLE note_files; CREATE TABLE note_files (path TEXT)");
  {
    auto ix = OpenAt("schema.sqlite");
    ASSERT_TRUE(ix);
    EXPECT_TRUE(Refresh(*ix, disk).from_scratch);
    ASSERT_TRUE(ix->Close());
  }
  // Another schema version empties the tables and forgets every stamp.
  Exec(file, "PRAGMA user_version=3");
  {
    auto ix = OpenAt("schema.sqlite");
    ASSERT_TRUE(ix);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM note_files", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
    EXPECT_EQ(*ix->Count(), 0);
    ASSERT_TRUE(ix->Close());
  }
  // A read-only open of a file without the table leaves it without one.
  Exec(file, "DROP TABLE note_files");
  {
    auto ro = Index::OpenReadOnly(file);
    ASSERT_TRUE(ro) << ro.error().text();
    ASSERT_TRUE((*ro)->Close());
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(h, "SELECT 1 FROM note_files", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
}

// A whole-vault write is searchable as soon as it commits; copying it from the
// journal into the database follows, before the writer is free again.
TEST_F(RefreshTest, WholeWritesAreSearchableBeforeTheyAreCopied) {
  FakeDisk disk;
  // Enough pages that a commit would otherwise copy them at once.
  std::string filler;
  for (int w = 0; w < 700; w++) filler += "word" + std::to_string(w) + " ";
  for (int i = 0; i < 1500; i++)
    disk.files["N" + std::to_string(i) + ".md"] = {
        "note " + std::to_string(i) + " " + filler, "", {}, {}};
  const fs::path file = dir_->path() / "copy.sqlite";
  auto bytes = [&] {
    auto data = ReadFile(file);
    EXPECT_TRUE(data);
    return data ? *data : std::string();
  };
  std::string before;             // the database file before each write
  std::vector<std::string> seen;  // what a reader found as each write committed
  auto opened =
      Index::Open(file, Hooks{.after_commit = [&](std::string_view op) {
                    auto ro = Index::OpenReadOnly(file);
                    ASSERT_TRUE(ro);
                    seen.push_back(fmt::format("{} {} {}", op, *(*ro)->Count(),
                                               bytes() == before ? "not copied" : "copied"));
                  }});
  ASSERT_TRUE(opened) << opened.error().text();
  auto& ix = **opened;
  before = bytes();
  ASSERT_TRUE(ix.Refresh(disk.List(), disk.Load(), {.now = kNow}));
  EXPECT_NE(bytes(), before);
  before = bytes();
  ASSERT_TRUE(ix.Rebuild(disk.Notes()));
  EXPECT_NE(bytes(), before);
  EXPECT_EQ(seen, (std::vector<std::string>{"refresh 1500 not copied", "rebuild 1500 not copied"}));
}

// The rebuild's pipeline: order kept whatever order workers finish in, memory
// bounded by the window, and a failing consumer stops the workers.
TEST(RunOrdered, DeliversInOrderWithinTheWindow) {
  struct Case {
    size_t n;
    PipelineShape shape;
  };
  const Case cases[] = {
      {0, {4, 8, 2}},   {1, {4, 8, 2}},    {100, {1, 1, 1}}, {100, {3, 7, 2}},
      {257, {8, 4, 0}}, {300, {0, 32, 0}}, {64, {16, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " workers " << c.shape.workers << " batch "
                                      << c.shape.batch << " window " << c.shape.window);
    std::atomic<size_t> produced{0};
    std::atomic<size_t> ahead_max{0};
    std::atomic<size_t> consumed{0};
    std::function<size_t(size_t)> produce = [&](size_t i) {
      // Uneven work, so batches finish out of order.
      if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      size_t ahead = ++produced - consumed.load();
      size_t m = ahead_max.load();
      while (ahead > m && !ahead_max.compare_exchange_weak(m, ahead)) {
      }
      return i * 3;
    };
    std::vector<size_t> seen;
    std::function<Result<>(size_t, size_t&)> consume = [&](size_t i, size_t& v) -> Result<> {
      EXPECT_EQ(v, i * 3);
      seen.push_back(i);
      consumed++;
      return {};
    };
    ASSERT_TRUE(RunOrdered<size_t>(c.n, c.shape, produce, consume));
    ASSERT_EQ(seen.size(), c.n);
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(produced.load(), c.n);
    if (c.shape.window) {
      EXPECT_LE(ahead_max.load(), (c.shape.window + 1) * c.shape.batch);
    }
  }

  // The consumer's failure ends the run early and is what it returns.
  std::atomic<size_t> produced{0};
  size_t consumed = 0;
  std::function<int(size_t)> produce = [&](size_t) {
    produced++;
    return 0;
  };
  std::function<Result<>(size_t, int&)> consume = [&](size_t i, int&) -> Result<> {
    consumed++;
    if (i == 10) return Fail(Error("writer gave up"));
    return {};
  };
  auto r = RunOrdered<int>(100000, {4, 2, 3}, produce, consume);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writer gave up");
  EXPECT_EQ(consumed, 11u);
  EXPECT_LE(produced.load(), 12u + 4 * 2);

  // A first batch its worker holds back is waited for, and the wait reported
  // (held long enough that a busy machine still starts the writer first).
  PipelineStats stats{.consumer_waited = 1h};
  std::function<int(size_t)> held_back = [](size_t i) {
    if (i == 0) std::this_thread::sleep_for(200ms);
    return int(i);
  };
  std::function<Result<>(size_t, int&)> take = [](size_t, int&) -> Result<> { return {}; };
  ASSERT_TRUE(RunOrdered<int>(8, {2, 1, 2}, held_back, take, &stats));
  EXPECT_GT(stats.consumer_waited, 0ns);
  EXPECT_LT(stats.consumer_waited, 1h);
}

}  // namespace
}  // namespace pellinor::index
