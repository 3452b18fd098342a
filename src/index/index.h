// index: the vault's full-text search index, one SQLite file with FTS5 holding
// note titles, bodies and slide text, the text of slide captures and transcript
// segments, and the wikilink targets of every note for backlinks. The window
// application writes it; other processes read it while it is being written.
// Depends on base, SQLite and RE2 only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "index/pipeline.h"

namespace pellinor::index {

namespace sql {
class Db;
}

// The one schema this build writes and reads (PRAGMA user_version).
inline constexpr int kSchemaVersion = 4;

// The code of an Open failure that says the file is not an index of this
// schema (not a database, damaged, or tables of another shape): opening it
// again will not help, rebuilding will.
inline constexpr std::string_view kBroken = "index_broken";

// Snippet marks around each matched token, and the mark where text is cut off.
inline constexpr std::string_view kMarkOpen = "<<";
inline constexpr std::string_view kMarkClose = ">>";
inline constexpr std::string_view kEllipsis = "\u2026";

// Text read from one slide capture. Stores write the note path given to the
// operation, not this record's own note.
struct Capture {
  std::string note;  // vault path of the note
  std::string path;  // vault path of the image
  std::string text;
};

// One note as indexed: body without front matter; slides is all slide text of
// the note joined into one text.
struct Note {
  std::string path;
  std::string title;
  std::string body;
  std::string slides;
  std::vector<Capture> captures;
};

// One transcript segment. Like captures, the operation's note path is written.
struct Transcript {
  std::string note;
  std::string path;    // vault path of the transcript file
  std::string source;  // which recording it came from
  std::string text;
};

// Snippets carry raw note text with "<<" ">>" marks: whoever shows them must
// escape them first.
struct Hit {
  std::string path;
  std::string title;
  bool on_slide = false;  // the snippet comes from the slide text
  std::string snippet;
  bool operator==(const Hit&) const = default;
};

struct CaptureHit {
  std::string note;
  std::string path;
  std::string snippet;
  bool operator==(const CaptureHit&) const = default;
};

struct TranscriptHit {
  std::string note;
  std::string path;
  std::string source;
  std::string snippet;
  bool operator==(const TranscriptHit&) const = default;
};

struct Backlink {
  std::string path;
  std::string title;
  bool operator==(const Backlink&) const = default;
};

// JSON forms passed on to the page and the agent server.
void to_json(Json& j, const Hit& h);
void to_json(Json& j, const CaptureHit& h);
void to_json(Json& j, const TranscriptHit& h);
void to_json(Json& j, const Backlink& b);

// A listed note file: its path, the title the listing gives it, and the stamp
// that tells whether the file changed since the index last read it.
struct FileStamp {
  std::string path;
  std::string title;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

// One note as a loader gives it: the body without front matter, and the slide
// text and captures gathered for it.
struct Loaded {
  std::string body;
  std::string slides;
  std::vector<Capture> captures;
};

// Loads one listed note for Refresh, on worker threads, several at once. With
// want_body false the file is known unchanged: only slides and captures are
// used and the file need not be read. nullopt: the note cannot be read and is
// left out of the index, as a rebuild leaves it out.
using Loader = std::function<std::optional<Loaded>(const FileStamp& file, bool want_body)>;

struct RefreshOptions {
  bool from_scratch = false;  // empty every table and read every note
  // When the refresh starts (epoch: the real clock). A file modified within two
  // seconds of it may change again without its stamp changing, so it is read
  // again next time rather than trusted.
  SystemTime now{};
  PipelineShape pipeline;
};

struct RefreshReport {
  bool from_scratch = false;
  int64_t indexed = 0;  // listed notes the index holds afterwards
  int64_t read = 0;     // notes whose body was loaded
  int64_t written = 0;  // notes whose rows were written
  int64_t removed = 0;  // notes taken out (gone from the listing, or unreadable)
  // How long the writing thread stood waiting for notes the workers had not
  // prepared yet: the part of the refresh the disk and parsing cost it.
  std::chrono::nanoseconds writer_waited{0};
};

// Seams for tests that need to stand inside a write, and for the benchmark: all
// run on the writing task, before_commit while the write transaction is open
// and the writer lock held, after_commit once readers see the write, the lock
// still held.
struct Hooks {
  std::function<void()> waiting_for_writer;
  std::function<void(std::string_view op)> before_commit;
  std::function<void(std::string_view op)> after_commit;
};

// An open index. All writes of one Index go through one connection, each as one
// BEGIN IMMEDIATE transaction under a mutex, so concurrent writers of this
// process queue up instead of meeting "database is locked". Queries use
// connections of their own and see the last committed state (WAL), even during
// a long Rebuild. Safe to call from several tasks at once.
class Index {
 public:
  // Read-write; creates the file and its folder when missing and brings the
  // schema to the current version (emptying an index of any other version).
  // A file that is no database, is damaged or holds tables of another shape
  // fails with code kBroken.
  static Result<std::unique_ptr<Index>> Open(const std::filesystem::path& path, Hooks hooks = {});
  // Read-only on an existing file of the current schema; creates nothing and
  // never opens the path as a URI.
  static Result<std::unique_ptr<Index>> OpenReadOnly(const std::filesystem::path& path);

  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Closes every connection; later calls fail. The first close error is returned.
  Result<> Close();
  const std::filesystem::path& path() const { return path_; }

  // Indexes a note's title, body and links, keeping slide text already stored
  // for it (the given slides are used only for a note not yet indexed).
  Result<> Put(const Note& note);
  // Replaces the slide text and captures of an indexed note; a note without a
  // row is left alone and the call succeeds.
  Result<> PutSlides(std::string_view note_path, std::string_view slides,
                     std::span<const Capture> captures);
  // Replaces all transcript segments of a note.
  Result<> PutTranscripts(std::string_view note_path, std::span<const Transcript> segments);
  // Removes a note, its links, captures and transcript segments.
  Result<> Remove(std::string_view note_path);
  // Empties every table and indexes the notes with their slide text and
  // captures, in one transaction (transcripts are refilled by their owner).
  Result<> Rebuild(std::span<const Note> notes);
  // Brings the index to the listed files in one transaction, with the same
  // rows a Rebuild of the loaded notes gives, transcripts apart: those of
  // notes it keeps stay, those of notes it takes out go. Notes are loaded on
  // worker threads in bounded batches while the calling thread writes them in
  // path order. The size, modification time and body revision of every note
  // it indexes are kept in a table of their own, so a note whose stamp is
  // unchanged is not read again (only its slides are gathered and compared),
  // and a note read again with the same body and slides is not written again.
  // Starts from scratch when asked, when the index holds notes but no stamps
  // (an older build's file), or when so much changed that refilling is
  // cheaper. Put, PutSlides, Remove and Rebuild forget the stamps of what they
  // touch.
  Result<RefreshReport> Refresh(std::span<const FileStamp> files, const Loader& load,
                                const RefreshOptions& options = {});

  Result<int64_t> Count();
  // Every word must match as a token prefix (after stemming and case folding).
  // limit <= 0 means 50.
  Result<std::vector<Hit>> Search(std::string_view query, int limit);
  // An empty note path searches all notes; limit <= 0 means 20.
  Result<std::vector<CaptureHit>> SearchCaptures(std::string_view query, std::string_view note_path,
                                                 int limit);
  Result<std::vector<TranscriptHit>> SearchTranscripts(std::string_view query,
                                                       std::string_view note_path, int limit);
  // Notes linking to title, sorted by title (bytes); each note once.
  Result<std::vector<Backlink>> Backlinks(std::string_view title);

 private:
  class Writer;
  class Readers;
  Index(std::filesystem::path path, bool read_only, Hooks hooks);

  std::filesystem::path path_;
  bool read_only_;
  Hooks hooks_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<Readers> readers_;
};

// Moves an index file that Open refused as broken out of the way, to
// "<name>.broken-<local YYYY-MM-DD-HHMMSS>" (then "-2", "-3" ...) beside it,
// placed without replacing anything; its WAL and shared-memory files go with
// it (or are removed), so a new index at path never replays them. Returns
// where the file went.
Result<std::filesystem::path> KeepBroken(const std::filesystem::path& path, SystemTime now);

// Distinct wikilink targets of a body, trimmed and lower-cased, in order of
// first appearance: [[Weekly Sync|x]], [[weekly sync#A]] and [[ WEEKLY SYNC ]]
// all give "weekly sync".
std::vector<std::string> ExtractLinks(std::string_view body);

// User text to an FTS5 query that cannot carry operators: each word (quotes,
// parentheses, asterisks, colons and carets deleted) becomes a quoted prefix
// term, all joined with AND; no word gives "\"\"", which matches nothing.
std::string FtsQuery(std::string_view text);

}  // namespace pellinor::index
