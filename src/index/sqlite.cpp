#include "index/sqlite.h"

#include <utility>

#include "index/index.h"

namespace pellinor::index::sql {

Error DbError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string code;
  if ((rc & 0xff) == SQLITE_CANTOPEN) code = std::string(codes::kNotFound);
  if ((rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_PERM)
    code = std::string(codes::kPermission);
  if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT) code = std::string(kBroken);
  return Error(msg, std::move(code));
}

Result<Db> Db::Open(const std::filesystem::path& path, Mode mode) {
  // An absolute name can never be read as a "file:" URI, whatever the
  // library's URI default, so a folder named "a?mode=rwc" stays a folder.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Error(ec.message()));
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |=
      mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(abs.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = DbError(db, rc);
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  return Db(db);
}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Result<> Db::Close() {
  if (!db_) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    Error err = DbError(db, rc);
    // Statements still open: let the library finish the close when they end.
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  return {};
}

Result<> Db::Exec(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  return st->Run();
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return Fail(DbError(db_, rc));
  return Stmt(st, db_);
}

Result<int64_t> Db::QueryInt(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error("no rows"));
  return st->Int(0);
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_) sqlite3_finalize(st_);
    st_ = std::exchange(other.st_, nullptr);
    db_ = other.db_;
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::Bind(int i, std::string_view text) {
  // A null pointer would bind NULL, which NOT NULL columns refuse.
  Note(sqlite3_bind_text64(st_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                           SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindStatic(int i, std::string_view text) {
  Note(sqlite3_bind_text64(st_, i, text.data() ? text.data() : "", text.size(), SQLITE_STATIC,
                           SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  Note(sqlite3_bind_int64(st_, i, v));
  return *this;
}

void Stmt::Note(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Result<bool> Stmt::Step() {
  if (bind_rc_ != SQLITE_OK) return Fail(DbError(nullptr, bind_rc_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = DbError(db_, rc);
  sqlite3_reset(st_);
  return Fail(std::move(err));
}

Result<> Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

void Stmt::Reset() {
  bind_rc_ = SQLITE_OK;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

std::string_view Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

}  // namespace pellinor::index::sql
