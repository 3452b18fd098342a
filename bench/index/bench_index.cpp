// bench-index [--vault DIR] [--notes N] [--seed S] [--queries Q] [--repeat R] [--changed C]
//             [--workers W]
// Times the search index on a synthetic vault (made in a temporary folder unless
// --vault names one made by bench-make-vault, which is then copied there first):
// (a) a full Rebuild of notes already in memory, (b) the floor, the same bodies
// inserted by sqlite3 alone into one FTS5 table with the same tokenizer in one
// transaction, and their ratio, (c) Search latency over queries of one to three
// words, (d) what opening the vault costs the way the window program does it:
// listing, then Refresh reading and parsing notes on worker threads, from
// scratch, again with nothing changed, and again after C notes changed on disk,
// each beside the floor of the same round; the from-scratch round is split into
// its steps beside the same steps of the index's rows written by sqlite3 alone.
// The floors use the page cache and FTS5 settings of the index's whole writes.
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "bench/index/vaultgen.h"
#include "index/index.h"
#include "vault/paths.h"
#include "vault/vault.h"

namespace {

using namespace pellinor;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of this thread: steadier than the wall clock on a machine
// that other work shares, though it leaves out waiting for the disk.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Timing {
  double wall = 0, cpu = 0;
};

template <class Fn>
Timing Measure(Fn&& fn) {
  double c0 = ThreadCpuMs();
  auto t0 = Steady::now();
  fn();
  return {Ms(Steady::now() - t0), ThreadCpuMs() - c0};
}

[[noreturn]] void Die(const std::string& what);

// Processor time of every thread of the process, for work spread over workers.
double ProcessCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

template <class Fn>
Timing MeasureProcess(Fn&& fn) {
  double c0 = ProcessCpuMs();
  auto t0 = Steady::now();
  fn();
  return {Ms(Steady::now() - t0), ProcessCpuMs() - c0};
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Sets the modification time of every file below dir to `ago` before now, as
// for a vault written long before the program opens it.
void Age(const fs::path& dir, std::chrono::seconds ago) {
  const auto when = fs::file_time_type::clock::now() - ago;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) fs::last_write_time(e.path(), when);
}

std::vector<index::FileStamp> Stamps(const vault::Vault& v) {
  auto listed = v.List();
  if (!listed) Die(listed.error().text());
  std::vector<index::FileStamp> files;
  files.reserve(listed->size());
  for (const auto& info : *listed) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(info.modified.time_since_epoch());
    files.push_back({info.path, info.title, info.size, ns.count()});
  }
  return files;
}

// What the window program's refresh does per note, without slide text.
index::Loader VaultLoader(const vault::Vault& v) {
  return [&v](const index::FileStamp& f, bool want_body) -> std::optional<index::Loaded> {
    index::Loaded out;
    if (!want_body) return out;
    auto note = v.Read(f.path);
    if (!note) return std::nullopt;
    out.body = std::move(note->body);
    return out;
  };
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench-index: %s\n", what.c_str());
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    Die(std::string(sql) + ": " + err);
}

// The page cache the index gives a whole-vault write.
constexpr const char* kWholeWriteCache = "PRAGMA cache_size=-262144";

// The floor: the library alone, same journal settings, same tokenizer, one
// transaction, bodies only. Given copy_ms, the commit leaves the journal for
// a checkpoint right after it, as the index's whole-vault writes do; the
// checkpoint's wall time goes to *copy_ms.
Timing Floor(const fs::path& file, const std::vector<index::Note>& notes, bool tuned,
             double* copy_ms = nullptr) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("opening floor database");
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=NORMAL");
  Exec(db, "CREATE VIRTUAL TABLE floor USING fts5(body, tokenize='porter unicode61')");
  // The same in-memory segment size and page cache as the index's rebuild.
  if (tuned) {
    Exec(db, "INSERT INTO floor(floor, rank) VALUES('hashsize', 16777216)");
    Exec(db, kWholeWriteCache);
  }
  if (copy_ms) Exec(db, "PRAGMA wal_autocheckpoint=0");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO floor (body) VALUES (?)", -1, &st, nullptr);
  Timing t = Measure([&] {
    Exec(db, "BEGIN");
    for (const auto& n : notes) {
      sqlite3_bind_text(st, 1, n.body.data(), int(n.body.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    Exec(db, "COMMIT");
  });
  if (copy_ms) *copy_ms = Measure([&] { Exec(db, "PRAGMA wal_checkpoint(PASSIVE)"); }).wall;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

// The rows a rebuild must write, written by sqlite3 alone with the index's
// schema and settings: notes, notes_fts, links and each file's stamp (link
// targets and body digests worked out before the clock starts, as workers do
// for a refresh), then the link indexes; the journal is copied after the
// commit, its time going to *copy_ms. What a rebuild adds beyond this is its
// own work.
// Where a from-scratch write spends its time, wall ms: rows (for Refresh, from
// its start to the end of its pipeline), the link indexes made afterwards, and
// the commit.
struct Phases {
  double rows = 0, link_indexes = 0, commit = 0;
};

Timing SchemaFloor(const fs::path& file, const std::vector<index::Note>& notes,
                   const std::vector<std::vector<std::string>>& links, double* copy_ms,
                   Phases* phases) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Die("opening floor database");
  for (const char* sql : {
           "PRAGMA journal_mode=WAL",
           "PRAGMA synchronous=NORMAL",
           "PRAGMA foreign_keys=ON",
           "CREATE TABLE notes (path TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, "
           "slides TEXT NOT NULL DEFAULT '')",
           "CREATE VIRTUAL TABLE notes_fts USING fts5(title, body, slides, path UNINDEXED, "
           "tokenize='porter unicode61')",
           "CREATE TABLE links (src_path TEXT NOT NULL, target TEXT NOT NULL, "
           "FOREIGN KEY (src_path) REFERENCES notes(path) ON DELETE CASCADE)",
           "CREATE TABLE note_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
           "mtime_ns INTEGER NOT NULL, rev TEXT NOT NULL, slides_rev TEXT NOT NULL, "
           "rows INTEGER NOT NULL) WITHOUT ROWID",
           "INSERT INTO notes_fts(notes_fts, rank) VALUES('hashsize', 16777216)",
           kWholeWriteCache,
           "PRAGMA wal_autocheckpoint=0",
       })
    Exec(db, sql);
  sqlite3_stmt *note = nullptr, *fts = nullptr, *link = nullptr, *stamp = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO notes (path, title, body, slides) VALUES (?, ?, ?, '')", -1,
                     &note, nullptr);
  sqlite3_prepare_v2(
      db, "INSERT INTO notes_fts (rowid, title, body, slides, path) VALUES (?, ?, ?, '', ?)", -1,
      &fts, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO links (src_path, target) VALUES (?, ?)", -1, &link, nullptr);
  sqlite3_prepare_v2(
      db,
      "INSERT OR REPLACE INTO note_files (path, size, mtime_ns, rev, slides_rev, rows) "
      "VALUES (?, ?, ?, ?, '', 1)",
      -1, &stamp, nullptr);
  std::vector<std::string> revs;
  revs.reserve(notes.size());
  for (const auto& n : notes) revs.push_back(Sha256Hex(n.body));
  const int64_t mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto step = [&](sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) Die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  };
  std::vector<size_t> order(notes.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return notes[a].path < notes[b].path; });
  Timing t = Measure([&] {
    Exec(db, "BEGIN");
    for (size_t i : order) {
      const auto& n = notes[i];
      sqlite3_bind_text(note, 1, n.path.data(), int(n.path.size()), SQLITE_STATIC);
      sqlite3_bind_text(note, 2, n.title.data(), int(n.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(note, 3, n.body.data(), int(n.body.size()), SQLITE_STATIC);
      step(note);
      sqlite3_bind_int64(fts, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(fts, 2, n.title.data(), int(n.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(fts, 3, n.body.data(), int(n.body.size()), SQLITE_STATIC);
      sqlite3_bind_text(fts, 4, n.path.data(), int(n.path.size()), SQLITE_STATIC);
      step(fts);
      for (const auto& target : links[i]) {
        sqlite3_bind_text(link, 1, n.path.data(), int(n.path.size()), SQLITE_STATIC);
        sqlite3_bind_text(link, 2, target.data(), int(target.size()), SQLITE_STATIC);
        step(link);
      }
      sqlite3_bind_text(stamp, 1, n.path.data(), int(n.path.size()), SQLITE_STATIC);
      sqlite3_bind_int64(stamp, 2, int64_t(n.body.size()));
      sqlite3_bind_int64(stamp, 3, mtime_ns);
      sqlite3_bind_text(stamp, 4, revs[i].data(), int(revs[i].size()), SQLITE_STATIC);
      step(stamp);
    }
    auto rows_done = Steady::now();
    Exec(db, "CREATE INDEX links_target ON links(target)");
    Exec(db, "CREATE INDEX links_src ON links(src_path)");
    auto indexed = Steady::now();
    Exec(db, "COMMIT");
    phases->link_indexes = Ms(indexed - rows_done);
    phases->commit = Ms(Steady::now() - indexed);
  });
  phases->rows = t.wall - phases->link_indexes - phases->commit;
  *copy_ms = Measure([&] { Exec(db, "PRAGMA wal_checkpoint(PASSIVE)"); }).wall;
  for (auto* st : {note, fts, link, stamp}) sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  bench::VaultGenOptions gen;
  int query_count = 1000;
  int repeat = 1;
  int changed_count = 100;
  int workers = 0;
  std::string vault_dir;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("usage: bench-index [--vault DIR] [--notes N] [--seed S] [--queries Q]");
    std::string v = argv[++i];
    if (a == "--vault")
      vault_dir = v;
    else if (a == "--notes")
      gen.notes = std::atoi(v.c_str());
    else if (a == "--seed")
      gen.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--queries")
      query_count = std::atoi(v.c_str());
    else if (a == "--repeat")
      repeat = std::max(1, std::atoi(v.c_str()));
    else if (a == "--workers")
      workers = std::atoi(v.c_str());
    else if (a == "--changed")
      changed_count = std::max(1, std::atoi(v.c_str()));
    else
      Die("unknown argument " + a);
  }

  auto work = TempDir::Create("bench-index-");
  if (!work) Die(work.error().text());
  std::printf("load average at start: %.2f on %u processors\n", LoadAverage(),
              std::thread::hardware_concurrency());
  if (!vault_dir.empty()) {
    // The reopening rounds change notes on disk: never the caller's own.
    fs::path copy = work->path() / "vault";
    std::error_code ec;
    fs::copy(vault_dir, copy, fs::copy_options::recursive, ec);
    if (ec) Die("copying the vault: " + ec.message());
    vault_dir = copy.string();
  } else {
    vault_dir = (work->path() / "vault").string();
    auto t0 = Steady::now();
    auto stats = bench::MakeSyntheticVault(vault_dir, gen);
    if (!stats) Die(stats.error().text());
    std::printf("vault: %d notes, %.1f MB Markdown, %llu wikilinks, seed %llu (made in %.0f ms)\n",
                stats->notes, double(stats->bytes) / 1e6,
                static_cast<unsigned long long>(stats->wikilinks),
                static_cast<unsigned long long>(gen.seed), Ms(Steady::now() - t0));
  }

  // Notes written long ago: a stamp taken within two seconds of its file's
  // last write is not trusted by the next refresh.
  Age(vault_dir, std::chrono::hours(2));

  // Read the notes the way the vault service does: list, read, body without front matter.
  auto t0 = Steady::now();
  auto v = vault::Open(vault_dir);
  if (!v) Die(v.error().text());
  auto listed = v->List();
  if (!listed) Die(listed.error().text());
  std::vector<index::Note> notes;
  uint64_t body_bytes = 0;
  for (const auto& info : *listed) {
    auto note = v->Read(info.path);
    if (!note) Die(note.error().text());
    body_bytes += note->body.size();
    notes.push_back({info.path, vault::TitleOf(info.path), std::move(note->body), "", {}});
  }
  std::printf("read %zu notes, %.1f MB of bodies, in %.0f ms\n", notes.size(),
              double(body_bytes) / 1e6, Ms(Steady::now() - t0));

  // Each round starts from empty files; the fastest round counts (the figures
  // are noisy on a shared machine).
  fs::path ix_path = work->path() / "index" / "index.sqlite";
  std::vector<Timing> empty_runs, full_runs, floor_runs, tuned_runs;
  std::unique_ptr<index::Index> ix;
  for (int round = 0; round < repeat; round++) {
    ix.reset();
    for (const char* f : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"})
      fs::remove(ix_path.parent_path() / f);
    auto opened = index::Index::Open(ix_path);
    if (!opened) Die(opened.error().text());
    ix = std::move(*opened);
    empty_runs.push_back(Measure([&] {
      if (auto r = ix->Rebuild(notes); !r) Die(r.error().text());
    }));
    full_runs.push_back(Measure([&] {
      if (auto r = ix->Rebuild(notes); !r) Die(r.error().text());
    }));
    fs::path floor_path = work->path() / ("floor" + std::to_string(round) + ".sqlite");
    floor_runs.push_back(Floor(floor_path, notes, false));
    floor_path.replace_extension(".tuned.sqlite");
    tuned_runs.push_back(Floor(floor_path, notes, true));
  }
  // Fastest round of each, wall clock and processor time.
  auto best = [](const std::vector<Timing>& v) {
    Timing b = v.front();
    for (const auto& t : v) b = {std::min(b.wall, t.wall), std::min(b.cpu, t.cpu)};
    return b;
  };
  Timing rebuild = best(empty_runs), rebuild_full = best(full_runs), floor = best(floor_runs),
         tuned = best(tuned_runs);
  // (d) Opening the vault: listing and Refresh, as the window program does,
  // each round beside a floor measured in the same round.
  fs::path open_path = work->path() / "open" / "index.sqlite";
  std::vector<Timing> scratch_runs, unchanged_runs, changed_runs, open_floor_runs;
  std::vector<double> list_ms, scratch_searchable, floor_copy, schema_copy;
  std::vector<Timing> schema_runs;
  std::vector<Phases> schema_phases;
  std::vector<std::vector<std::string>> links;
  for (const auto& n : notes) links.push_back(index::ExtractLinks(n.body));
  Steady::time_point committing, committed;
  double committed_cpu = 0;  // of the writing thread
  // The from-scratch refresh of each round split up: listing, then from the
  // start of Refresh to its commit (rows and link indexes), the commit, how
  // long the writer stood waiting for workers meanwhile, and the writing
  // thread's processor time from the start of Refresh to the end of its
  // commit, which other work on the machine disturbs less than the wall clock.
  struct ScratchSplit {
    double searchable = 0, listing = 0, rows_and_indexes = 0, commit = 0, waited = 0,
           writer_cpu = 0;
  };
  std::vector<ScratchSplit> splits;
  Steady::time_point refresh_started;
  double refresh_started_cpu = 0;
  double last_waited = 0;
  for (int round = 0; round < repeat; round++) {
    for (const char* f : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"})
      fs::remove(open_path.parent_path() / f);
    auto opened = index::Index::Open(
        open_path, {.before_commit = [&](std::string_view) { committing = Steady::now(); },
                    .after_commit =
                        [&](std::string_view) {
                          committed = Steady::now();
                          committed_cpu = ThreadCpuMs();
                        }});
    if (!opened) Die(opened.error().text());
    std::unique_ptr<index::Index> oix = std::move(*opened);
    auto refresh = [&](bool expect_scratch, int64_t expect_read) {
      auto t0 = Steady::now();
      auto files = Stamps(*v);
      list_ms.push_back(Ms(Steady::now() - t0));
      index::RefreshOptions options;
      options.pipeline.workers = workers;
      refresh_started = Steady::now();
      refresh_started_cpu = ThreadCpuMs();
      auto r = oix->Refresh(files, VaultLoader(*v), options);
      if (!r) Die(r.error().text());
      last_waited = std::chrono::duration<double, std::milli>(r->writer_waited).count();
      if (r->from_scratch != expect_scratch || (expect_read >= 0 && r->read != expect_read))
        Die(fmt::format("refresh read {} notes (from scratch: {}), expected {}", r->read,
                        r->from_scratch, expect_read));
    };
    auto started = Steady::now();
    scratch_runs.push_back(MeasureProcess([&] { refresh(true, int64_t(notes.size())); }));
    scratch_searchable.push_back(Ms(committed - started));
    splits.push_back({scratch_searchable.back(), list_ms.back(), Ms(committing - refresh_started),
                      Ms(committed - committing), last_waited,
                      committed_cpu - refresh_started_cpu});
    unchanged_runs.push_back(MeasureProcess([&] { refresh(false, 0); }));
    // Notes spread over the vault gain a line, written before the program "starts".
    for (int i = 0; i < changed_count; i++) {
      const auto& info = notes[size_t(i) * notes.size() / size_t(changed_count)];
      fs::path abs = fs::path(vault_dir) / info.path;
      auto text = ReadFile(abs);
      if (!text) Die(text.error().text());
      std::string edited = *text + fmt::format("\nEdited in round {} about [[Roadmap]].\n", round);
      if (auto w = WriteFileAtomic(abs, edited, {.sync = false}); !w) Die(w.error().text());
      fs::last_write_time(abs, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    changed_runs.push_back(MeasureProcess([&] { refresh(false, changed_count); }));
    (void)oix->Close();
    fs::path floor_path = work->path() / ("open-floor" + std::to_string(round) + ".sqlite");
    double copy = 0;
    open_floor_runs.push_back(Floor(floor_path, notes, true, &copy));
    floor_copy.push_back(copy);
    floor_path.replace_extension(".schema.sqlite");
    schema_phases.emplace_back();
    schema_runs.push_back(SchemaFloor(floor_path, notes, links, &copy, &schema_phases.back()));
    schema_copy.push_back(copy);
  }

  std::printf("fastest of %d rounds           wall ms    cpu ms\n", repeat);
  std::printf("(a) Rebuild, empty index:   %8.0f  %8.0f\n", rebuild.wall, rebuild.cpu);
  std::printf("    Rebuild, full index:    %8.0f  %8.0f\n", rebuild_full.wall, rebuild_full.cpu);
  std::printf("(b) sqlite3 FTS5 floor:     %8.0f  %8.0f\n", floor.wall, floor.cpu);
  std::printf("    ratio, empty index:     %8.2f  %8.2f   goal <= 1.5\n", rebuild.wall / floor.wall,
              rebuild.cpu / floor.cpu);
  std::printf("    ratio, full index:      %8.2f  %8.2f\n", rebuild_full.wall / floor.wall,
              rebuild_full.cpu / floor.cpu);
  std::printf(
      "    floor with the rebuild's FTS5 hashsize and page cache: %.0f / %.0f ms; "
      "ratio %.2f / %.2f\n",
      tuned.wall, tuned.cpu, rebuild.wall / tuned.wall, rebuild.cpu / tuned.cpu);

  Timing scratch = best(scratch_runs), unchanged = best(unchanged_runs),
         changed = best(changed_runs), open_floor = best(open_floor_runs);
  const double searchable = *std::min_element(scratch_searchable.begin(), scratch_searchable.end());
  const double copy = *std::min_element(floor_copy.begin(), floor_copy.end());
  std::printf(
      "(d) opening the vault (listing + Refresh; cpu ms of every thread). Floor of the same "
      "rounds: committed after %.0f ms wall, copied into the database after %.0f more\n",
      open_floor.wall, copy);
  const Timing schema = best(schema_runs);
  std::printf(
      "    the index's rows by sqlite3 alone: committed after %.0f ms, copied after %.0f more\n",
      schema.wall, *std::min_element(schema_copy.begin(), schema_copy.end()));
  std::printf(
      "    from scratch, searchable: %6.0f             ratio to floor committed %.2f   "
      "goal <= 1.2; to the rows alone %.2f\n",
      searchable, searchable / open_floor.wall, searchable / schema.wall);
  std::printf("    from scratch, copied:   %8.0f  %8.0f   ratio to floor copied %.2f\n",
              scratch.wall, scratch.cpu, scratch.wall / (open_floor.wall + copy));
  std::printf("    unchanged:              %8.0f  %8.0f   ratio to floor %.2f   goal < 300 ms\n",
              unchanged.wall, unchanged.cpu, unchanged.wall / open_floor.wall);
  std::printf("    %d notes changed:      %8.0f  %8.0f   ratio to floor %.2f   goal < 500 ms\n",
              changed_count, changed.wall, changed.cpu, changed.wall / open_floor.wall);
  std::printf("    listing alone: fastest %.0f ms\n",
              *std::min_element(list_ms.begin(), list_ms.end()));
  // The fastest round of each, split, so the two can be compared step by step.
  auto split = *std::min_element(splits.begin(), splits.end(), [](const auto& a, const auto& b) {
    return a.searchable < b.searchable;
  });
  auto schema_split = *std::min_element(
      schema_phases.begin(), schema_phases.end(), [](const auto& a, const auto& b) {
        return a.rows + a.link_indexes + a.commit < b.rows + b.link_indexes + b.commit;
      });
  const double fastest_writer_cpu =
      std::min_element(splits.begin(), splits.end(), [](const auto& a, const auto& b) {
        return a.writer_cpu < b.writer_cpu;
      })->writer_cpu;
  std::printf(
      "    from scratch, split (fastest round): listing %.0f, rows and link indexes %.0f "
      "(writer waited for workers %.0f), commit %.0f; writer's cpu to the commit %.0f\n",
      split.listing, split.rows_and_indexes, split.waited, split.commit, split.writer_cpu);
  std::printf(
      "    the rows alone, split (fastest round): rows %.0f, link indexes %.0f, commit %.0f; "
      "cpu %.0f\n",
      schema_split.rows, schema_split.link_indexes, schema_split.commit, schema.cpu);
  std::printf(
      "    writer's cpu to the commit, least of the rounds: %.0f, ratio to the rows alone %.2f, "
      "to the floor %.2f\n",
      fastest_writer_cpu, fastest_writer_cpu / schema.cpu, fastest_writer_cpu / open_floor.cpu);

  auto queries = bench::SyntheticQueries(gen.seed, query_count);
  std::vector<double> lat;
  size_t hits = 0, empty = 0;
  for (const auto& q : queries) {
    auto s = Steady::now();
    auto r = ix->Search(q, 0);
    lat.push_back(Ms(Steady::now() - s));
    if (!r) Die(r.error().text());
    hits += r->size();
    if (r->empty()) empty++;
  }
  std::printf(
      "(c) Search over %zu queries of 1-3 words (limit 50): median %.2f ms, p99 %.2f ms, "
      "max %.2f ms; %.1f hits on average, %zu with none   goal: median < 5 ms\n",
      queries.size(), Percentile(lat, 0.5), Percentile(lat, 0.99),
      *std::max_element(lat.begin(), lat.end()), double(hits) / double(queries.size()), empty);

  // What one save costs at this size, and one agent-server call (open, search, close).
  std::vector<double> puts, agent;
  for (int i = 0; i < 20; i++) {
    const auto& n = notes[size_t(i) * notes.size() / 20];
    auto s = Steady::now();
    if (auto r = ix->Put(n); !r) Die(r.error().text());
    puts.push_back(Ms(Steady::now() - s));
    s = Steady::now();
    auto ro = index::Index::OpenReadOnly(ix_path);
    if (!ro) Die(ro.error().text());
    if (auto r = (*ro)->Search(queries[size_t(i) % queries.size()], 0); !r) Die(r.error().text());
    (void)(*ro)->Close();
    agent.push_back(Ms(Steady::now() - s));
  }
  std::printf(
      "    Put of one note: median %.2f ms; read-only open + Search + close: median %.2f ms\n",
      Percentile(puts, 0.5), Percentile(agent, 0.5));
  std::printf("load average at the end: %.2f\n", LoadAverage());
  return 0;
}
