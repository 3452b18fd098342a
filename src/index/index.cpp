#include "index/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "index/sqlite.h"

namespace pellinor::index {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kDefaultSearchLimit = 50;
constexpr int kDefaultSubLimit = 20;
// The writer's page cache, and the larger one of a whole-vault write.
constexpr int kCacheKiB = 2000;
constexpr int kWholeWriteCacheKiB = 256 * 1024;
// Idle read connections kept for reuse; more may be open while busy.
constexpr size_t kIdleReaders = 4;

using sql::Db;
using sql::Stmt;

using StmtList = std::span<const std::string_view>;

// A file of any other version is brought to the current schema by dropping
// every table and creating them again; the next full rebuild fills it. Rebuild
// empties the tables the same way. links goes first: it refers to notes.
constexpr std::string_view kDropTables[] = {
    "DROP TABLE IF EXISTS links",        "DROP TABLE IF EXISTS transcripts_fts",
    "DROP TABLE IF EXISTS captures_fts", "DROP TABLE IF EXISTS notes_fts",
    "DROP TABLE IF EXISTS notes",
};
constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE notes (path TEXT PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, "
    "slides TEXT NOT NULL DEFAULT '')",
    "CREATE VIRTUAL TABLE notes_fts USING fts5(title, body, slides, path UNINDEXED, "
    "tokenize='porter unicode61')",
    "CREATE VIRTUAL TABLE captures_fts USING fts5(text, note UNINDEXED, path UNINDEXED, "
    "tokenize='porter unicode61')",
    "CREATE VIRTUAL TABLE transcripts_fts USING fts5(text, note UNINDEXED, path UNINDEXED, "
    "source UNINDEXED, tokenize='porter unicode61')",
    "CREATE TABLE links (\n"
    "  src_path TEXT NOT NULL,\n"
    "  target TEXT NOT NULL, -- wikilink target, lowercased for matching\n"
    "  FOREIGN KEY (src_path) REFERENCES notes(path) ON DELETE CASCADE\n"
    ")",
};
// Rebuild creates these once its rows are in, rather than updating them row by row.
constexpr std::string_view kCreateIndexes[] = {
    "CREATE INDEX links_target ON links(target)",
    "CREATE INDEX links_src ON links(src_path)",
};

// What the index last read of each note file, for Refresh only: no reader of
// the file looks at it, and losing it costs one full refill. rows is the
// revision of the rules that turn a file into rows (kRowsRevision).
constexpr std::string_view kCreateStamps =
    "CREATE TABLE IF NOT EXISTS note_files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, rev TEXT NOT NULL, slides_rev TEXT NOT NULL, "
    "rows INTEGER NOT NULL) WITHOUT ROWID";
constexpr std::string_view kStampsShape =
    "SELECT path, size, mtime_ns, rev, slides_rev, rows FROM note_files LIMIT 0";
constexpr std::string_view kDropStamps = "DROP TABLE IF EXISTS note_files";
// Raise when link extraction, titles or the reading of notes change what a
// file's rows hold, so stamps of older builds are not trusted.
constexpr int64_t kRowsRevision = 1;
// Stored in place of a modification time that is too recent to trust.
constexpr int64_t kNoStamp = INT64_MIN;
// A file written this close to a refresh may be written again within the
// same tick of a coarse file-system clock, leaving its stamp as it was.
constexpr int64_t kRacyNs = 2'000'000'000;

Error Wrapf(const Error& cause, std::string_view format) {
  return Error::Wrapped(std::string(format), cause);
}

Result<> Configure(Db& db, bool read_only) {
  std::vector<std::string> pragmas;
  if (!read_only) {
    pragmas.push_back("PRAGMA journal_mode=WAL");
    pragmas.push_back("PRAGMA synchronous=NORMAL");
  }
  pragmas.push_back(Format("PRAGMA busy_timeout=%d", kBusyTimeoutMs));
  pragmas.push_back("PRAGMA foreign_keys=ON");
  for (const auto& p : pragmas) {
    if (auto r = db.Exec(p); !r) {
      (void)db.Close();
      return Fail(Wrapf(r.error(), "configuring index"));
    }
  }
  return {};
}

Result<> Migrate(Db& db) {
  auto version = db.QueryInt("PRAGMA user_version");
  if (!version) return Fail(Wrapf(version.error(), "reading schema version"));
  if (*version == kSchemaVersion) return {};
  // Stamps of notes the emptied tables no longer hold would be trusted.
  if (auto r = db.Exec(kDropStamps); !r) return Fail(Wrapf(r.error(), "clearing note stamps"));
  std::vector<std::string> steps;
  for (StmtList list : {StmtList(kDropTables), StmtList(kCreateTables), StmtList(kCreateIndexes)})
    steps.insert(steps.end(), list.begin(), list.end());
  steps.push_back(Format("PRAGMA user_version=%d", kSchemaVersion));
  for (const auto& text : steps) {
    if (auto r = db.Exec(text); !r)
      return Fail(ErrorfW(r.error(), "applying schema: %w (%s)", r.error(), text));
  }
  return {};
}

// Every table and column the statements read, so a file of another shape that
// claims the current version is refused at open instead of failing each search.
constexpr std::string_view kShapeChecks[] = {
    "SELECT path, title, body, slides FROM notes LIMIT 0",
    "SELECT title, body, slides, path FROM notes_fts LIMIT 0",
    "SELECT text, note, path FROM captures_fts LIMIT 0",
    "SELECT text, note, path, source FROM transcripts_fts LIMIT 0",
    "SELECT src_path, target FROM links LIMIT 0",
};

Result<> CheckShape(Db& db) {
  for (std::string_view sql : kShapeChecks) {
    auto st = db.Prepare(sql);
    if (!st)
      return Fail(
          Error::Wrapped("index tables do not match this build", st.error(), std::string(kBroken)));
  }
  return {};
}

// The stamps table of this build; one of another shape is only a cache and is
// made again.
Result<> EnsureStamps(Db& db) {
  if (auto r = db.Exec(kCreateStamps); !r) return Fail(Wrapf(r.error(), "creating note stamps"));
  if (db.Prepare(kStampsShape)) return {};
  for (std::string_view text : {kDropStamps, kCreateStamps})
    if (auto r = db.Exec(text); !r) return Fail(Wrapf(r.error(), "creating note stamps"));
  return {};
}

Result<Db> OpenReader(const std::filesystem::path& path) {
  auto db = Db::Open(path, Db::Mode::kReadOnly);
  if (!db) return Fail(Wrapf(db.error(), "opening index"));
  if (auto r = Configure(*db, /*read_only=*/true); !r) return Fail(r.error());
  return std::move(*db);
}

std::string_view Trimmed(std::string_view s) { return TrimSpace(s); }

// The statements of one note inside a write transaction, prepared once per
// transaction so a full rebuild does not prepare them per note.
//
// A note's notes_fts row gets the rowid of its notes row, so it can be found by
// rowid: its path column is not indexed, and finding it by path reads the whole
// table (tens of milliseconds per save in a vault of thousands of notes). Rows
// that do not line up, in a file written otherwise, are still found by path.
struct NoteStatements {
  Db* db = nullptr;
  Stmt find_rowid, clear_note, clear_fts_row, clear_fts, insert_note, fts_row_taken;
  Stmt insert_fts, insert_fts_any_row, insert_link, clear_captures, insert_capture;
  Stmt clear_stamp, put_stamp;

  static Result<NoteStatements> Prepare(Db& db) {
    NoteStatements s;
    s.db = &db;
    std::pair<Stmt*, std::string_view> all[] = {
        {&s.find_rowid, "SELECT rowid FROM notes WHERE path = ?"},
        {&s.clear_note, "DELETE FROM notes WHERE path = ?"},
        {&s.clear_fts_row, "DELETE FROM notes_fts WHERE rowid = ? AND path = ?"},
        {&s.clear_fts, "DELETE FROM notes_fts WHERE path = ?"},
        {&s.insert_note, "INSERT INTO notes (path, title, body, slides) VALUES (?, ?, ?, ?)"},
        {&s.fts_row_taken, "SELECT 1 FROM notes_fts WHERE rowid = ?"},
        {&s.insert_fts,
         "INSERT INTO notes_fts (rowid, title, body, slides, path) VALUES (?, ?, ?, ?, ?)"},
        {&s.insert_fts_any_row,
         "INSERT INTO notes_fts (title, body, slides, path) VALUES (?, ?, ?, ?)"},
        {&s.insert_link, "INSERT INTO links (src_path, target) VALUES (?, ?)"},
        {&s.clear_captures, "DELETE FROM captures_fts WHERE note = ?"},
        {&s.insert_capture, "INSERT INTO captures_fts (text, note, path) VALUES (?, ?, ?)"},
        {&s.clear_stamp, "DELETE FROM note_files WHERE path = ?"},
        {&s.put_stamp,
         "INSERT OR REPLACE INTO note_files (path, size, mtime_ns, rev, slides_rev, rows) "
         "VALUES (?, ?, ?, ?, ?, ?)"},
    };
    for (auto& [stmt, text] : all) {
      auto p = db.Prepare(text);
      if (!p) return Fail(p.error());
      *stmt = std::move(*p);
    }
    return s;
  }

  static Result<> RunOnce(Stmt& st) {
    auto r = st.Run();
    st.Reset();
    return r;
  }

  // The first column of the first row, if any.
  static Result<std::optional<int64_t>> QueryOnce(Stmt& st) {
    auto row = st.Step();
    std::optional<int64_t> v;
    if (row && *row) v = st.Int(0);
    st.Reset();
    if (!row) return Fail(row.error());
    return v;
  }

  // Deletes the note's row (its links go with it), its notes_fts rows and its
  // stamp. wrap names the failing step the way a write of the note does.
  Result<> ClearNote(std::string_view path, bool wrap) {
    auto fail = [&](const Error& e, const char* step) { return Fail(wrap ? Wrapf(e, step) : e); };
    if (auto r = RunOnce(clear_stamp.BindStatic(1, path)); !r)
      return fail(r.error(), "clearing note");
    auto rowid = QueryOnce(find_rowid.BindStatic(1, path));
    if (!rowid) return fail(rowid.error(), "clearing note");
    if (auto r = RunOnce(clear_note.BindStatic(1, path)); !r)
      return fail(r.error(), "clearing note");
    if (*rowid) {
      if (auto r = RunOnce(clear_fts_row.Bind(1, **rowid).BindStatic(2, path)); !r)
        return fail(r.error(), "clearing fts");
      if (db->Changes() > 0) return {};
    }
    if (auto r = RunOnce(clear_fts.BindStatic(1, path)); !r) return fail(r.error(), "clearing fts");
    return {};
  }

  // One note's rows. The clearing steps may be skipped when the tables are
  // known to hold no row of this path (a rebuild's first sight of it); fresh
  // says notes_fts was made empty in this transaction, so every rowid is free.
  // links, when given, are the body's ExtractLinks.
  Result<> PutNote(std::string_view path, std::string_view title, std::string_view body,
                   std::string_view slides, bool clear = true, bool fresh = false,
                   const std::vector<std::string>* links = nullptr) {
    if (clear) {
      if (auto r = ClearNote(path, /*wrap=*/true); !r) return r;
    }
    insert_note.BindStatic(1, path).BindStatic(2, title).BindStatic(3, body).BindStatic(4, slides);
    if (auto r = RunOnce(insert_note); !r) return Fail(Wrapf(r.error(), "inserting note"));
    int64_t rowid = db->LastInsertRowid();
    std::optional<int64_t> taken;
    if (!fresh) {
      auto found = QueryOnce(fts_row_taken.Bind(1, rowid));
      if (!found) return Fail(Wrapf(found.error(), "inserting fts"));
      taken = *found;
    }
    Stmt& fts = taken ? insert_fts_any_row : insert_fts;
    int i = 1;
    if (!taken) fts.Bind(i++, rowid);
    fts.BindStatic(i, title)
        .BindStatic(i + 1, body)
        .BindStatic(i + 2, slides)
        .BindStatic(i + 3, path);
    if (auto r = RunOnce(fts); !r) return Fail(Wrapf(r.error(), "inserting fts"));
    std::vector<std::string> extracted;
    if (!links) {
      extracted = ExtractLinks(body);
      links = &extracted;
    }
    for (const auto& target : *links) {
      insert_link.BindStatic(1, path).BindStatic(2, target);
      if (auto r = RunOnce(insert_link); !r) return Fail(Wrapf(r.error(), "inserting link"));
    }
    return {};
  }

  Result<> PutCaptures(std::string_view note_path, std::span<const Capture> captures,
                       bool clear = true) {
    if (clear) {
      if (auto r = RunOnce(clear_captures.BindStatic(1, note_path)); !r)
        return Fail(Wrapf(r.error(), "clearing capture index"));
    }
    for (const auto& c : captures) {
      if (Trimmed(c.text).empty()) continue;
      insert_capture.BindStatic(1, c.text).BindStatic(2, note_path).BindStatic(3, c.path);
      if (auto r = RunOnce(insert_capture); !r) return Fail(Wrapf(r.error(), "inserting capture"));
    }
    return {};
  }
};

}  // namespace

// The one write connection of this Index and its lock.
class Index::Writer {
 public:
  std::mutex mu;
  Db db;  // empty once closed
};

// Read connections, reused between queries.
class Index::Readers {
 public:
  explicit Readers(std::filesystem::path path) : path_(std::move(path)) {}

  class Lease {
   public:
    Lease(Readers* owner, Db db) : owner_(owner), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (owner_ && db_) owner_->Return(std::move(db_));
    }
    Db& db() { return db_; }

   private:
    Readers* owner_;
    Db db_;
  };

  Result<Lease> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Error("index is closed"));
      if (!idle_.empty()) {
        Db db = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(db));
      }
    }
    auto db = OpenReader(path_);
    if (!db) return Fail(db.error());
    return Lease(this, std::move(*db));
  }

  void Add(Db db) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(db));
  }

  Result<> Close() {
    std::vector<Db> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    Result<> first;
    for (auto& db : idle) {
      auto r = db.Close();
      if (!r && first) first = r;
    }
    return first;
  }

 private:
  void Return(Db db) {
    std::unique_lock lock(mu_);
    if (closed_ || idle_.size() >= kIdleReaders) {
      lock.unlock();
      (void)db.Close();
      return;
    }
    idle_.push_back(std::move(db));
  }

  std::filesystem::path path_;
  std::mutex mu_;
  std::vector<Db> idle_;
  bool closed_ = false;
};

Index::Index(std::filesystem::path path, bool read_only, Hooks hooks)
    : path_(std::move(path)),
      read_only_(read_only),
      hooks_(std::move(hooks)),
      writer_(std::make_unique<Writer>()),
      readers_(std::make_unique<Readers>(path_)) {}

Index::~Index() { (void)Close(); }

Result<std::unique_ptr<Index>> Index::Open(const std::filesystem::path& given, Hooks hooks) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(given, ec);
  if (ec) return Fail(Wrapf(Error(ec.message()), "opening index"));
  auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto r = MakeDirs(parent, 0755); !r)
      return Fail(Wrapf(r.error(), "creating index directory"));
  }
  auto db = Db::Open(path, Db::Mode::kReadWrite);
  if (!db) return Fail(Wrapf(db.error(), "opening index"));
  if (auto r = Configure(*db, /*read_only=*/false); !r) return Fail(r.error());
  if (auto r = Migrate(*db); !r) {
    (void)db->Close();
    return Fail(r.error());
  }
  if (auto r = CheckShape(*db); !r) {
    (void)db->Close();
    return Fail(r.error());
  }
  if (auto r = EnsureStamps(*db); !r) {
    (void)db->Close();
    return Fail(r.error());
  }
  std::unique_ptr<Index> ix(new Index(path, /*read_only=*/false, std::move(hooks)));
  ix->writer_->db = std::move(*db);
  return ix;
}

Result<std::filesystem::path> KeepBroken(const std::filesystem::path& path, SystemTime now) {
  const std::string base = path.filename().native() + ".broken-" + LocalFileStamp(now);
  for (int n = 1; n <= 100; n++) {
    std::filesystem::path kept = path.parent_path() / (n == 1 ? base : Format("%s-%d", base, n));
    auto moved = RenameNoReplace(path, kept);
    if (!moved && moved.error().Is(codes::kExists)) continue;
    if (!moved) return Fail(Wrapf(moved.error(), "keeping the broken index"));
    for (std::string_view companion : {"-wal", "-shm"}) {
      std::filesystem::path from = path.native() + std::string(companion);
      std::filesystem::path to = kept.native() + std::string(companion);
      if (!PathExists(from)) continue;
      // A journal left beside a new file would be replayed into it.
      if (!RenameNoReplace(from, to)) ::unlink(from.c_str());
    }
    return kept;
  }
  return Fail("keeping the broken index: no free name");
}

Result<std::unique_ptr<Index>> Index::OpenReadOnly(const std::filesystem::path& given) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(given, ec);
  if (ec) return Fail(Wrapf(Error(ec.message()), "opening index"));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Fail(Wrapf(ErrnoError("stat", path.string(), errno), "opening index"));
  auto db = OpenReader(path);
  if (!db) return Fail(db.error());
  auto version = db->QueryInt("PRAGMA user_version");
  if (!version) {
    (void)db->Close();
    return Fail(Wrapf(version.error(), "reading index schema"));
  }
  if (*version != kSchemaVersion) {
    (void)db->Close();
    return Fail(Errorf("index schema is v%d, this build reads v%d", *version, kSchemaVersion));
  }
  std::unique_ptr<Index> ix(new Index(path, /*read_only=*/true, {}));
  ix->readers_->Add(std::move(*db));
  return ix;
}

Result<> Index::Close() {
  Result<> first;
  {
    std::lock_guard lock(writer_->mu);
    if (writer_->db) first = writer_->db.Close();
  }
  auto r = readers_->Close();
  if (!r && first) first = r;
  return first;
}

namespace {

// Empties every table the way a full rebuild does. The tables are dropped and
// created again: deleting the rows of an FTS5 table reads and tokenizes every
// one of them to take it out of the index, which costs about as much as
// filling it. The link indexes come back in IndexLinks, once the rows are in.
Result<> EmptyForFill(Db& db) {
  for (StmtList list : {StmtList(kDropTables), StmtList(kCreateTables)}) {
    for (std::string_view stmt : list)
      if (auto r = db.Exec(stmt); !r) return Fail(Wrapf(r.error(), "clearing index"));
  }
  if (auto r = db.Exec("DELETE FROM note_files"); !r)
    return Fail(Wrapf(r.error(), "clearing index"));
  // FTS5 gathers new entries in memory and writes them out as a segment each
  // time they pass this size; at the default of 1 MiB a vault's worth of text
  // becomes hundreds of segments that are then merged again and again.
  if (auto r = db.Exec("INSERT INTO notes_fts(notes_fts, rank) VALUES('hashsize', 16777216)"); !r)
    return Fail(Wrapf(r.error(), "clearing index"));
  return {};
}

Result<> IndexLinks(Db& db) {
  for (std::string_view stmt : kCreateIndexes)
    if (auto r = db.Exec(stmt); !r) return Fail(Wrapf(r.error(), "indexing links"));
  return {};
}

// Runs body inside one BEGIN IMMEDIATE transaction on the writer connection,
// rolled back on any failure so a failed write leaves the index as it was.
template <class Body>
Result<> WriteTx(std::mutex& mu, Db& db, bool read_only, const Hooks& hooks, std::string_view op,
                 Body&& body) {
  if (read_only) return Fail(Error("index is open read-only", std::string(codes::kPermission)));
  if (hooks.waiting_for_writer) hooks.waiting_for_writer();
  std::lock_guard lock(mu);
  if (!db) return Fail(Error("index is closed"));
  // The commit of a whole-vault write would also copy everything it wrote
  // from the journal into the database before returning. Readers find the
  // rows in the journal already, so the copy waits until they can.
  const bool whole = op == "rebuild" || op == "refresh";
  // A whole-vault write keeps its pages in memory until it commits (up to
  // kWholeWriteCacheKiB; memory is taken only as pages are). A page pushed out
  // to the journal early and changed again later makes the commit read back
  // every frame written after it to checksum them again: for 10,000 notes the
  // whole journal, some 120 MB. Given back before the commit, the cache would
  // also push pages out one by one while the last FTS5 flush writes.
  if (whole) {
    (void)db.Exec("PRAGMA wal_autocheckpoint=0");
    (void)db.Exec(Format("PRAGMA cache_size=-%d", kWholeWriteCacheKiB));
  }
  Result<> r = db.Exec("BEGIN IMMEDIATE");
  if (r) r = body(db);
  if (r && hooks.before_commit) hooks.before_commit(op);
  if (r) r = db.Exec("COMMIT");
  if (!r && !sqlite3_get_autocommit(db.raw())) (void)db.Exec("ROLLBACK");
  if (r && hooks.after_commit) hooks.after_commit(op);
  if (whole) {
    // Left for the next save, the copy would make that save wait instead.
    (void)db.Exec("PRAGMA wal_checkpoint(PASSIVE)");
    (void)db.Exec("PRAGMA wal_autocheckpoint=1000");
    (void)db.Exec(Format("PRAGMA cache_size=-%d", kCacheKiB));
  }
  return r;
}

}  // namespace

Result<> Index::Put(const Note& note) {
  return WriteTx(writer_->mu, writer_->db, read_only_, hooks_, "put", [&](Db& db) -> Result<> {
    std::string slides = note.slides;
    if (auto st = db.Prepare("SELECT slides FROM notes WHERE path = ?")) {
      st->BindStatic(1, note.path);
      // No row, or a failed read: the given text stays.
      if (auto row = st->Step(); row && *row) slides = std::string(st->Text(0));
    }
    auto s = NoteStatements::Prepare(db);
    if (!s) return Fail(s.error());
    return s->PutNote(note.path, note.title, note.body, slides);
  });
}

Result<> Index::PutSlides(std::string_view note_path, std::string_view slides,
                          std::span<const Capture> captures) {
  // The note's row is read inside the write transaction, so a save that lands
  // between the read and the write cannot be overwritten with the older body.
  return WriteTx(writer_->mu, writer_->db, read_only_, hooks_, "slides", [&](Db& db) -> Result<> {
    auto st = db.Prepare("SELECT path, title, body FROM notes WHERE path = ?");
    if (!st) return Fail(Wrapf(st.error(), "reading note before indexing slides"));
    st->BindStatic(1, note_path);
    auto row = st->Step();
    if (!row) return Fail(Wrapf(row.error(), "reading note before indexing slides"));
    if (!*row) return {};
    std::string path(st->Text(0)), title(st->Text(1)), body(st->Text(2));
    st = Stmt();
    auto s = NoteStatements::Prepare(db);
    if (!s) return Fail(s.error());
    if (auto r = s->PutNote(path, title, body, slides); !r) return r;
    return s->PutCaptures(note_path, captures);
  });
}

Result<> Index::PutTranscripts(std::string_view note_path, std::span<const Transcript> segments) {
  return WriteTx(
      writer_->mu, writer_->db, read_only_, hooks_, "transcripts", [&](Db& db) -> Result<> {
        auto clear = db.Prepare("DELETE FROM transcripts_fts WHERE note = ?");
        if (!clear) return Fail(clear.error());
        if (auto r = clear->BindStatic(1, note_path).Run(); !r) return r;
        auto insert = db.Prepare(
            "INSERT INTO transcripts_fts (text, note, path, source) VALUES (?, ?, ?, ?)");
        if (!insert) return Fail(insert.error());
        for (const auto& seg : segments) {
          if (Trimmed(seg.text).empty()) continue;
          insert->BindStatic(1, seg.text)
              .BindStatic(2, note_path)
              .BindStatic(3, seg.path)
              .BindStatic(4, seg.source);
          auto r = insert->Run();
          insert->Reset();
          if (!r)
            return Fail(ErrorfW(r.error(), "indexing transcript %s: %w", seg.path, r.error()));
        }
        return {};
      });
}

Result<> Index::Remove(std::string_view note_path) {
  return WriteTx(writer_->mu, writer_->db, read_only_, hooks_, "remove", [&](Db& db) -> Result<> {
    auto s = NoteStatements::Prepare(db);
    if (!s) return Fail(s.error());
    if (auto r = s->ClearNote(note_path, /*wrap=*/false); !r) return r;
    for (std::string_view text : {
             "DELETE FROM captures_fts WHERE note = ?",
             "DELETE FROM transcripts_fts WHERE note = ?",
         }) {
      auto st = db.Prepare(text);
      if (!st) return Fail(st.error());
      if (auto r = st->BindStatic(1, note_path).Run(); !r) return r;
    }
    return {};
  });
}

Result<> Index::Rebuild(std::span<const Note> notes) {
  return WriteTx(writer_->mu, writer_->db, read_only_, hooks_, "rebuild", [&](Db& db) -> Result<> {
    if (auto r = EmptyForFill(db); !r) return r;
    {
      auto s = NoteStatements::Prepare(db);
      if (!s) return Fail(s.error());
      // In path order, so the primary key and the links grow at their ends. A
      // path listed twice is cleared and written again: the later entry wins.
      std::vector<const Note*> order;
      order.reserve(notes.size());
      for (const auto& n : notes) order.push_back(&n);
      std::stable_sort(order.begin(), order.end(),
                       [](const Note* a, const Note* b) { return a->path < b->path; });
      std::unordered_set<std::string_view> seen;
      seen.reserve(notes.size());
      for (const Note* n : order) {
        bool again = !seen.insert(n->path).second;
        if (auto r = s->PutNote(n->path, n->title, n->body, n->slides, again, !again); !r) return r;
        if (auto r = s->PutCaptures(n->path, n->captures, again); !r) return r;
      }
    }
    return IndexLinks(db);
  });
}

namespace {

// One note made ready for the writer on a worker thread.
struct Prepared {
  bool ok = false;        // the loader gave the note
  bool has_body = false;  // its body was loaded (not only its slides)
  Loaded note;
  std::vector<std::string> links;
  std::string rev;  // of the body, named as the watcher names a body's revision
  std::string slides_rev;
};

std::string SlidesRev(const Loaded& n) {
  if (n.slides.empty() && n.captures.empty()) return "";
  std::string all;
  auto add = [&all](std::string_view part) {
    all += std::to_string(part.size());
    all += ':';
    all += part;
  };
  add(n.slides);
  for (const auto& c : n.captures) {
    add(c.path);
    add(c.text);
  }
  return Sha256Hex(all);
}

struct Stamp {
  int64_t size = 0, mtime_ns = 0, rows = 0;
  std::string rev, slides_rev;
};

// What the index holds before a refresh, by note path.
struct Held {
  std::unordered_map<std::string, Stamp> stamps;
  std::unordered_set<std::string> notes, captured, transcribed;
};

Result<> Strings(Db& db, std::string_view sql, std::unordered_set<std::string>& out) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    out.emplace(st->Text(0));
  }
}

Result<Held> ReadHeld(Db& db) {
  Held held;
  auto st = db.Prepare("SELECT path, size, mtime_ns, rev, slides_rev, rows FROM note_files");
  if (!st) return Fail(st.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    held.stamps.emplace(std::string(st->Text(0)),
                        Stamp{st->Int(1), st->Int(2), st->Int(5), std::string(st->Text(3)),
                              std::string(st->Text(4))});
  }
  for (auto [sql, set] : {
           std::pair{"SELECT path FROM notes", &held.notes},
           std::pair{"SELECT DISTINCT note FROM captures_fts", &held.captured},
           std::pair{"SELECT DISTINCT note FROM transcripts_fts", &held.transcribed},
       }) {
    if (auto r = Strings(db, sql, *set); !r) return Fail(r.error());
  }
  return held;
}

int64_t EpochNs(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<RefreshReport> Index::Refresh(std::span<const FileStamp> files, const Loader& load,
                                     const RefreshOptions& options) {
  // Each path once, in path order, so the primary key and the links grow at
  // their ends; of a path listed twice the later entry counts.
  std::vector<const FileStamp*> order;
  order.reserve(files.size());
  for (const auto& f : files) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const FileStamp* a, const FileStamp* b) { return a->path < b->path; });
  std::vector<const FileStamp*> unique;
  unique.reserve(order.size());
  for (size_t i = 0; i < order.size(); i++)
    if (i + 1 == order.size() || order[i + 1]->path != order[i]->path) unique.push_back(order[i]);
  order.swap(unique);

  const SystemTime now =
      options.now == SystemTime{} ? std::chrono::system_clock::now() : options.now;
  const int64_t racy_from = EpochNs(now) - kRacyNs;
  RefreshReport report;

  auto result =
      WriteTx(writer_->mu, writer_->db, read_only_, hooks_, "refresh", [&](Db& db) -> Result<> {
        report = {};
        auto held = ReadHeld(db);
        // Whether each listed note is known unchanged: same stamp, same rules,
        // rows present. Only its slides are gathered again.
        std::vector<char> unchanged(order.size(), 0);
        std::vector<std::string> gone;
        bool scratch = options.from_scratch || !held;
        if (!scratch) {
          size_t changed = 0;
          std::unordered_set<std::string_view> listed;
          listed.reserve(order.size());
          for (size_t i = 0; i < order.size(); i++) {
            const FileStamp& f = *order[i];
            listed.insert(f.path);
            auto it = held->stamps.find(f.path);
            unchanged[i] = it != held->stamps.end() && it->second.rows == kRowsRevision &&
                           it->second.size == f.size && it->second.mtime_ns == f.mtime_ns &&
                           held->notes.contains(f.path);
            if (!unchanged[i]) changed++;
          }
          std::unordered_set<std::string_view> seen;
          auto gather = [&](std::string_view path) {
            if (!listed.contains(path) && seen.insert(path).second) gone.emplace_back(path);
          };
          for (const auto& [path, stamp] : held->stamps) gather(path);
          for (const auto* set : {&held->notes, &held->captured, &held->transcribed})
            for (const auto& path : *set) gather(path);
          std::sort(gone.begin(), gone.end());
          // Notes without stamps in a file that holds notes: written by a build
          // that kept none, so nothing it holds can be trusted to be current.
          // Clearing a note costs about what writing it does, so past a third
          // of the vault refilling from empty is the cheaper way.
          const size_t size = std::max(order.size(), held->notes.size());
          scratch =
              (held->stamps.empty() && !held->notes.empty()) || (changed + gone.size()) * 3 > size;
        }

        auto s = NoteStatements::Prepare(db);
        if (!s) return Fail(s.error());
        auto put_stamp = [&](const FileStamp& f, const Prepared& p,
                             std::string_view rev) -> Result<> {
          int64_t mtime = f.mtime_ns >= racy_from ? kNoStamp : f.mtime_ns;
          s->put_stamp.BindStatic(1, f.path)
              .Bind(2, f.size)
              .Bind(3, mtime)
              .BindStatic(4, rev)
              .BindStatic(5, p.slides_rev)
              .Bind(6, kRowsRevision);
          if (auto r = NoteStatements::RunOnce(s->put_stamp); !r)
            return Fail(Wrapf(r.error(), "stamping note"));
          return {};
        };
        std::function<Prepared(size_t)> prepare = [&](size_t i) {
          const FileStamp& f = *order[i];
          Prepared p;
          const bool want_body = !unchanged[i];
          auto got = load(f, want_body);
          if (!got) return p;
          p.ok = true;
          p.has_body = want_body;
          p.note = std::move(*got);
          p.slides_rev = SlidesRev(p.note);
          if (want_body) {
            p.links = ExtractLinks(p.note.body);
            p.rev = Sha256Hex(p.note.body);
          }
          return p;
        };

        if (scratch) {
          report.from_scratch = true;
          if (auto r = EmptyForFill(db); !r) return r;
          // Statements prepared before the tables were made again are stale.
          s = NoteStatements::Prepare(db);
          if (!s) return Fail(s.error());
          std::function<Result<>(size_t, Prepared&)> fill = [&](size_t i, Prepared& p) -> Result<> {
            if (!p.ok) return {};
            const FileStamp& f = *order[i];
            const Loaded& n = p.note;
            if (auto r = s->PutNote(f.path, f.title, n.body, n.slides, /*clear=*/false,
                                    /*fresh=*/true, &p.links);
                !r)
              return r;
            if (auto r = s->PutCaptures(f.path, n.captures, /*clear=*/false); !r) return r;
            report.indexed++;
            report.read++;
            report.written++;
            return put_stamp(f, p, p.rev);
          };
          PipelineStats stats;
          auto filled = RunOrdered<Prepared>(order.size(), options.pipeline, prepare, fill, &stats);
          report.writer_waited = stats.consumer_waited;
          if (!filled) return filled;
          return IndexLinks(db);
        }

        // FTS5 writes out what it has gathered each time a row comes that is
        // not above the last one it took, so rows are taken out first, in
        // rowid order, and written afterwards, at the end of the table;
        // interleaved, every note would cost a segment and its merging.
        struct Write {
          size_t i;  // in order
          Prepared p;
          std::string title;
          const Stamp* slides_only = nullptr;  // only the slides changed: the stamp kept
        };
        std::vector<Write> writes;
        std::vector<std::string> out(gone.begin(), gone.end());  // every row of these goes
        auto stored = db.Prepare("SELECT title, body FROM notes WHERE path = ?");
        if (!stored) return Fail(stored.error());
        std::function<Result<>(size_t, Prepared&)> sort_out = [&](size_t i,
                                                                  Prepared& p) -> Result<> {
          const FileStamp& f = *order[i];
          if (!p.ok) {
            out.push_back(f.path);
            return {};
          }
          report.indexed++;
          const Stamp* old = nullptr;
          if (auto it = held->stamps.find(f.path); it != held->stamps.end()) old = &it->second;
          if (!p.has_body) {
            if (p.slides_rev == old->slides_rev) return {};
            stored->BindStatic(1, f.path);
            auto row = stored->Step();
            if (!row || !*row) {
              stored->Reset();
              return Fail(Wrapf(row ? Error("note row missing") : row.error(),
                                "reading note before indexing slides"));
            }
            Write w{i, std::move(p), std::string(stored->Text(0)), old};
            w.p.note.body = std::string(stored->Text(1));
            stored->Reset();
            writes.push_back(std::move(w));
            return {};
          }
          report.read++;
          const bool same = old && old->rows == kRowsRevision && old->rev == p.rev &&
                            old->slides_rev == p.slides_rev && held->notes.contains(f.path);
          if (same) return put_stamp(f, p, p.rev);
          writes.push_back({i, std::move(p), f.title, nullptr});
          return {};
        };
        PipelineStats stats;
        auto sorted =
            RunOrdered<Prepared>(order.size(), options.pipeline, prepare, sort_out, &stats);
        report.writer_waited = stats.consumer_waited;
        if (!sorted) return sorted;

        // Taking out: note rows (their links go with them) in rowid order,
        // then captures and transcripts of the notes that go or change.
        std::vector<std::pair<int64_t, std::string_view>> rows;
        std::unordered_set<std::string_view> clear_captures, clear_transcripts;
        auto mark = [&](std::string_view path, bool transcripts) -> Result<> {
          if (held->captured.contains(std::string(path))) clear_captures.insert(path);
          if (transcripts && held->transcribed.contains(std::string(path)))
            clear_transcripts.insert(path);
          if (!held->notes.contains(std::string(path))) {
            // No rows but maybe a stamp, which must not outlive this refresh.
            return NoteStatements::RunOnce(s->clear_stamp.BindStatic(1, path));
          }
          auto rowid = NoteStatements::QueryOnce(s->find_rowid.BindStatic(1, path));
          if (!rowid) return Fail(rowid.error());
          rows.emplace_back(rowid->value_or(0), path);
          return {};
        };
        for (const auto& path : out) {
          if (held->notes.contains(path)) report.removed++;
          if (auto r = mark(path, true); !r) return Fail(Wrapf(r.error(), "removing note"));
        }
        for (const auto& w : writes)
          if (auto r = mark(order[w.i]->path, false); !r)
            return Fail(Wrapf(r.error(), "clearing note"));
        std::sort(rows.begin(), rows.end());
        for (const auto& [rowid, path] : rows)
          if (auto r = s->ClearNote(path, /*wrap=*/true); !r) return r;
        for (auto [table, notes] : {std::pair{"captures_fts", &clear_captures},
                                    std::pair{"transcripts_fts", &clear_transcripts}}) {
          if (notes->empty()) continue;
          std::vector<int64_t> ids;
          auto scan = db.Prepare(Format("SELECT rowid, note FROM %s", table));
          if (!scan) return Fail(scan.error());
          for (;;) {
            auto row = scan->Step();
            if (!row) return Fail(Wrapf(row.error(), "clearing captures and transcripts"));
            if (!*row) break;
            if (notes->contains(scan->Text(1))) ids.push_back(scan->Int(0));
          }
          scan = Stmt();
          std::sort(ids.begin(), ids.end());
          auto del = db.Prepare(Format("DELETE FROM %s WHERE rowid = ?", table));
          if (!del) return Fail(del.error());
          for (int64_t id : ids)
            if (auto r = NoteStatements::RunOnce(del->Bind(1, id)); !r)
              return Fail(Wrapf(r.error(), "clearing captures and transcripts"));
        }

        // Writing, in path order at the end of every table.
        for (auto& w : writes) {
          const FileStamp& f = *order[w.i];
          const Loaded& n = w.p.note;
          if (auto r = s->PutNote(f.path, w.title, n.body, n.slides, /*clear=*/false,
                                  /*fresh=*/false, w.slides_only ? nullptr : &w.p.links);
              !r)
            return r;
          if (auto r = s->PutCaptures(f.path, n.captures, /*clear=*/false); !r) return r;
          report.written++;
          if (!w.slides_only) {
            if (auto r = put_stamp(f, w.p, w.p.rev); !r) return r;
            continue;
          }
          // The file was not read: its stamp and body revision stay.
          const Stamp& old = *w.slides_only;
          s->put_stamp.BindStatic(1, f.path)
              .Bind(2, old.size)
              .Bind(3, old.mtime_ns)
              .BindStatic(4, old.rev)
              .BindStatic(5, w.p.slides_rev)
              .Bind(6, kRowsRevision);
          if (auto r = NoteStatements::RunOnce(s->put_stamp); !r)
            return Fail(Wrapf(r.error(), "stamping note"));
        }
        return {};
      });
  if (!result) return Fail(result.error());
  return report;
}

Result<int64_t> Index::Count() {
  auto lease = readers_->Acquire();
  if (!lease) return Fail(lease.error());
  return lease->db().QueryInt("SELECT COUNT(*) FROM notes");
}

Result<std::vector<Hit>> Index::Search(std::string_view query, int limit) {
  query = Trimmed(query);
  if (query.empty()) return std::vector<Hit>{};
  if (limit <= 0) limit = kDefaultSearchLimit;
  auto lease = readers_->Acquire();
  if (!lease) return Fail(Wrapf(lease.error(), "searching"));
  auto st = lease->db().Prepare(
      "SELECT path, title, snippet(notes_fts, 1, '<<', '>>', '\u2026', 12), "
      "snippet(notes_fts, 2, '<<', '>>', '\u2026', 12) "
      "FROM notes_fts WHERE notes_fts MATCH ? ORDER BY rank LIMIT ?");
  if (!st) return Fail(Wrapf(st.error(), "searching"));
  st->Bind(1, FtsQuery(query)).Bind(2, int64_t{limit});
  std::vector<Hit> hits;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Wrapf(row.error(), "searching"));
    if (!*row) break;
    Hit h{std::string(st->Text(0)), std::string(st->Text(1)), false, std::string(st->Text(2))};
    std::string_view slide = st->Text(3);
    if (h.snippet.find(kMarkOpen) == std::string::npos &&
        slide.find(kMarkOpen) != std::string_view::npos) {
      h.snippet = std::string(slide);
      h.on_slide = true;
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

namespace {

// The shared shape of the capture and transcript searches.
template <class HitT, class Fill>
Result<std::vector<HitT>> SearchSub(Db& db, std::string_view select, std::string_view table,
                                    std::string_view failure, std::string_view query,
                                    std::string_view note_path, int limit, Fill&& fill) {
  query = Trimmed(query);
  if (query.empty()) return std::vector<HitT>{};
  if (limit <= 0) limit = kDefaultSubLimit;
  std::string text = Format("%s WHERE %s MATCH ?", select, table);
  if (!note_path.empty()) text += " AND note = ?";
  text += " ORDER BY rank LIMIT ?";
  auto st = db.Prepare(text);
  if (!st) return Fail(Wrapf(st.error(), std::string(failure)));
  int i = 1;
  st->Bind(i++, FtsQuery(query));
  if (!note_path.empty()) st->Bind(i++, note_path);
  st->Bind(i, int64_t{limit});
  std::vector<HitT> hits;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Wrapf(row.error(), std::string(failure)));
    if (!*row) break;
    hits.push_back(fill(*st));
  }
  return hits;
}

}  // namespace

Result<std::vector<CaptureHit>> Index::SearchCaptures(std::string_view query,
                                                      std::string_view note_path, int limit) {
  if (Trimmed(query).empty()) return std::vector<CaptureHit>{};
  auto lease = readers_->Acquire();
  if (!lease) return Fail(Wrapf(lease.error(), "searching captures"));
  return SearchSub<CaptureHit>(
      lease->db(),
      "SELECT note, path, snippet(captures_fts, 0, '<<', '>>', '\u2026', 16) FROM captures_fts",
      "captures_fts", "searching captures", query, note_path, limit, [](Stmt& st) {
        return CaptureHit{std::string(st.Text(0)), std::string(st.Text(1)),
                          std::string(st.Text(2))};
      });
}

Result<std::vector<TranscriptHit>> Index::SearchTranscripts(std::string_view query,
                                                            std::string_view note_path, int limit) {
  if (Trimmed(query).empty()) return std::vector<TranscriptHit>{};
  auto lease = readers_->Acquire();
  if (!lease) return Fail(Wrapf(lease.error(), "searching transcripts"));
  return SearchSub<TranscriptHit>(
      lease->db(),
      "SELECT note, path, source, snippet(transcripts_fts, 0, '<<', '>>', '\u2026', 20) "
      "FROM transcripts_fts",
      "transcripts_fts", "searching transcripts", query, note_path, limit, [](Stmt& st) {
        return TranscriptHit{std::string(st.Text(0)), std::string(st.Text(1)),
                             std::string(st.Text(2)), std::string(st.Text(3))};
      });
}

Result<std::vector<Backlink>> Index::Backlinks(std::string_view title) {
  std::string target = ToLowerUnicode(Trimmed(title));
  if (target.empty()) return std::vector<Backlink>{};
  auto lease = readers_->Acquire();
  if (!lease) return Fail(Wrapf(lease.error(), "querying backlinks"));
  auto st = lease->db().Prepare(
      "SELECT DISTINCT n.path, n.title FROM links l JOIN notes n ON n.path = l.src_path "
      "WHERE l.target = ?");
  if (!st) return Fail(Wrapf(st.error(), "querying backlinks"));
  st->Bind(1, target);
  std::vector<Backlink> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Wrapf(row.error(), "querying backlinks"));
    if (!*row) break;
    out.push_back({std::string(st->Text(0)), std::string(st->Text(1))});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Backlink& a, const Backlink& b) { return a.title < b.title; });
  return out;
}

void to_json(Json& j, const Hit& h) {
  j = Json{{"path", h.path}, {"title", h.title}, {"onSlide", h.on_slide}, {"snippet", h.snippet}};
}
void to_json(Json& j, const CaptureHit& h) {
  j = Json{{"note", h.note}, {"path", h.path}, {"snippet", h.snippet}};
}
void to_json(Json& j, const TranscriptHit& h) {
  j = Json{{"note", h.note}, {"path", h.path}, {"source", h.source}, {"snippet", h.snippet}};
}
void to_json(Json& j, const Backlink& b) { j = Json{{"path", b.path}, {"title", b.title}}; }

}  // namespace pellinor::index
