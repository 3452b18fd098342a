/*
 * Exercises the index through its public calls on real SQLite files in a temporary folder. Results
 * are checked with the index's own queries and with raw SQLite connections, which count stored
 * rows or put a file into a state to be tested. Many tests share one small vault, so their
 * expected paths and counts depend on its exact words, links and blank captures. Two tests use the
 * write hooks to act while a transaction is open: one starts a second writer thread, the other a
 * second process. That process is this same test binary, told by an environment variable which
 * file to read.
 */
#include "index/index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"

namespace pellinor::index {
namespace {

namespace fs = std::filesystem;

// The small vault every query test runs against.
std::vector<Note> FixtureNotes() {
  // Changing these notes changes numbers elsewhere: the child process test expects 7 notes, the
  // removal test 6 after taking one out, and the link test two rows for "alpha". Two captures of
  // Slides.md are blank on purpose, and "roadmap" stands in the slides of one note but in both
  // body and slides of another, which the snippet test needs.
  return {
      {"Plans/Budget.md",
       "Budget",
       "We discussed budgets for Q3 and hiring. See [[Weekly Sync]].",
       "",
       {}},
      {"Slides.md",
       "Slides",
       "Nothing much in the body.",
       "The roadmap for next quarter",
       {{"Slides.md", "Slides.assets/reel/a.png", "roadmap slide one"},
        {"Slides.md", "Slides.assets/reel/b.png", "  \n\t"},
        {"Slides.md", "Slides.assets/reel/c.png", ""},
        {"Slides.md", "Slides.assets/reel/d.png", "budget slide"}}},
      {"Both.md", "Both", "The roadmap in the body.", "The roadmap on a slide", {}},
      {"Zoo/Aardvark.md", "Aardvark", "Animals and their habits.", "", {}},
      {"Links.md", "Links", "[[Alpha]] then [[alpha|A]] then [[ ]] and [[alpha#Heading]].", "", {}},
      {"Backlinker.md", "Backlinker", "Points at [[ ALPHA ]] twice: [[Alpha]].", "", {}},
      {"Html.md", "Html", "raw <b>bold</b> & marked text", "", {}},
  };
}

// Reduces hits to a set so that expectations do not depend on ranking order. A path returned twice
// would vanish here, so tests that care about the number of hits compare size() instead.
std::set<std::string> Paths(const std::vector<Hit>& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(h.path);
  return out;
}

// Rows of one table, read straight from the file.
int64_t Rows(const fs::path& db, std::string_view sql) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, std::string(sql).c_str(), -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(h);
  // Stays -1 when the statement gives no row, so a failed read cannot pass for a count of zero.
  int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  // The statement must go first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

// Gives every test a fresh temporary folder. The database path lies in a subfolder that SetUp does
// not create, so the first Open also has to make the folder, and tests that write a file there
// themselves must call MakeDirs first.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("index-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    // The folder sits in an optional because it is created in SetUp, where a failed ASSERT keeps
    // the test body from running; a constructor could not use ASSERT.
    dir_.emplace(std::move(*dir));
    db_path_ = dir_->path() / ".pellinor" / "index.sqlite";
  }

  // Opens the index and fills it through Rebuild. The hooks are in place before that fill, so they
  // also see its "rebuild" operation and must check the operation name if they mean a later write.
  // A failed open is recorded and gives null, which is why callers assert the pointer before using
  // it.
  std::unique_ptr<Index> OpenFixture(Hooks hooks = {}) {
    auto ix = Index::Open(db_path_, std::move(hooks));
    EXPECT_TRUE(ix) << ix.error().text();
    if (!ix) return nullptr;
    auto notes = FixtureNotes();
    auto r = (*ix)->Rebuild(notes);
    EXPECT_TRUE(r) << r.error().text();
    // The unique_ptr has to be moved out of the Result, since it cannot be copied.
    return std::move(*ix);
  }

  std::optional<TempDir> dir_;
  fs::path db_path_;
};

// Deleted characters leave no gap: "e:f" becomes the one term "ef", while "a (b)" stays two words
// because of its space. Quoting turns AND, OR, NOT and NEAR into ordinary words. Input with
// nothing left after deletion gives the empty quoted term instead of an empty string, and the
// ideographic space U+3000 splits words as a tab does.
TEST(IndexTerms, FtsQuery) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"budget Q3: plan", R"("budget"* AND "Q3"* AND "plan"*)"},
      {"\"quoted\"", R"("quoted"*)"},
      {"a (b) c* ^d e:f", R"("a"* AND "b"* AND "c"* AND "d"* AND "ef"*)"},
      {"NEAR OR NOT AND", R"("NEAR"* AND "OR"* AND "NOT"* AND "AND"*)"},
      {"x-y +z it's", R"("x-y"* AND "+z"* AND "it's"*)"},
      {"\"()*:^ \"", R"("")"},
      {"", R"("")"},
      {"tab\there\u3000wide", R"("tab"* AND "here"* AND "wide"*)"},
      {"Größe Ünïcode", R"("Größe"* AND "Ünïcode"*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FtsQuery(c.text), c.want) << c.text;
}

// Targets are cut at the first "|" or "#", so "[[a|b|c]]" and "[[a#b#c]]" both give "a" and are
// stored once. A target that is blank, spans a line break, contains "[" or is empty before the "|"
// gives nothing. Lower-casing reaches beyond ASCII: "ÄRGER" becomes "ärger".
TEST(IndexTerms, ExtractLinks) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"[[Weekly Sync|the sync]] [[weekly sync#Actions]] [[ WEEKLY SYNC ]]", {"weekly sync"}},
      {"[[Beta]] [[Alpha]] [[beta]]", {"beta", "alpha"}},
      {"[[ ]] [[]] [[a\nb]] [[x[y]] [[|shown]]", {}},
      {"[[ÄRGER]] [[Straße]]", {"ärger", "straße"}},
      {"no links [single] [[open", {}},
      {"[[a|b|c]] [[a#b#c]]", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractLinks(c.body), c.want) << c.body;
}

// The limit of 0 means 50, well above the seven fixture notes, so it cannot hide a match. Note
// that "budget" must not find Slides.md although one of its captures reads "budget slide": note
// search covers title, body and slide text, while capture text has its own search.
TEST_F(IndexTest, SearchMatchesPrefixStemsAndEveryWord) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  struct Case {
    std::string query;
    std::set<std::string> want;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"\"()*:^", {}},
      {"Q3 budget", {"Plans/Budget.md"}},   // budgets stems to budget; q3 case-folded
      {"budg", {"Plans/Budget.md"}},        // prefix of a token
      {"hire", {"Plans/Budget.md"}},        // hiring stems to hire
      {"q3 xyz", {}},                       // every word must match
      {"\"budget\"", {"Plans/Budget.md"}},  // quotes are dropped, still a prefix term
      {"budget OR xyz", {}},                // OR is a word, not an operator
      {"budget NEAR", {}},                  // no syntax error from operator words
      {"roadmap", {"Slides.md", "Both.md"}},
      {"aardvark", {"Zoo/Aardvark.md"}},  // title match
  };
  for (const auto& c : cases) {
    auto hits = ix->Search(c.query, 0);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().text();
    EXPECT_EQ(Paths(*hits), c.want) << c.query;
  }
}

TEST_F(IndexTest, SnippetsComeFromBodyOrSlidesWithRawText) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  struct Case {
    std::string query, path;
    bool on_slide;
    std::string snippet;
  } cases[] = {
      // Only the slides match: the slide excerpt, marked as on a slide.
      {"roadmap", "Slides.md", true, "The <<roadmap>> for next quarter"},
      // Body and slides match: the body excerpt wins.
      {"roadmap", "Both.md", false, "The <<roadmap>> in the body."},
      // Title only: the start of the body, unmarked.
      {"aardvark", "Zoo/Aardvark.md", false, "Animals and their habits."},
      // Snippets are not escaped; the page escapes them.
      {"bold", "Html.md", false, "raw <b><<bold>></b> & marked text"},
  };
  for (const auto& c : cases) {
    auto hits = ix->Search(c.query, 10);
    ASSERT_TRUE(hits) << hits.error().text();
    // "roadmap" returns two notes, and their ranking is not part of this check, so the hit is
    // looked up by path.
    auto it =
        std::find_if(hits->begin(), hits->end(), [&](const Hit& h) { return h.path == c.path; });
    ASSERT_NE(it, hits->end()) << c.query << " " << c.path;
    EXPECT_EQ(it->on_slide, c.on_slide) << c.path;
    EXPECT_EQ(it->snippet, c.snippet) << c.path;
    EXPECT_EQ(it->title, fs::path(c.path).stem().string());
  }

  // A long body is cut to 12 tokens around the match, with an ellipsis.
  std::string body;
  // Puts 40 words on either side of the match, so a 12-token excerpt has to drop text whichever
  // way the window is placed.
  for (int i = 0; i < 40; i++) body += Format("w%d ", i);
  body += "needle";
  for (int i = 40; i < 80; i++) body += Format(" w%d", i);
  ASSERT_TRUE(ix->Put({"Long.md", "Long", body, "", {}}));
  auto hits = ix->Search("needle", 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  const std::string& s = (*hits)[0].snippet;
  EXPECT_NE(s.find("<<needle>>"), std::string::npos) << s;
  // Where the window falls around the match is left to SQLite, so an ellipsis at either end is
  // enough.
  EXPECT_TRUE(s.starts_with(kEllipsis) || s.ends_with(kEllipsis)) << s;
  // The whole body is 316 bytes. Twelve tokens come to about 60: eleven three-letter words with
  // their spaces make 44, the marked needle 10, and two ellipses of three bytes each 6.
  EXPECT_LT(s.size(), 100u) << s;
}

TEST_F(IndexTest, LimitsDefaultPerTable) {
  auto ix = Index::Open(db_path_);
  ASSERT_TRUE(ix) << ix.error().text();
  std::vector<Note> notes;
  // Sixty notes with three captures each give 60 note matches and 180 capture matches, both above
  // the default limits of 50 and 20, so a default that was not applied would show in the counts.
  for (int i = 0; i < 60; i++) {
    Note n{fmt::format("n{:02}.md", i), fmt::format("n{:02}", i), "a common word", "", {}};
    // The captures leave their own note empty. The later check for "n07.md" therefore also shows
    // that Rebuild stores the path of the owning note.
    for (int c = 0; c < 3; c++)
      n.captures.push_back({"", fmt::format("n{:02}.assets/reel/{}.png", i, c), "common capture"});
    notes.push_back(std::move(n));
  }
  ASSERT_TRUE((*ix)->Rebuild(notes));
  std::vector<Transcript> segs;
  for (int i = 0; i < 30; i++)
    segs.push_back({"", "n00.assets/transcript/t.json", "mic", "common"});
  // Has to come after Rebuild, which empties the transcript table. Two notes with 30 segments each
  // make 60 matches, enough to test both the default of 20 and the filter by note.
  ASSERT_TRUE((*ix)->PutTranscripts("n00.md", segs));
  ASSERT_TRUE((*ix)->PutTranscripts("n01.md", segs));

  struct Case {
    const char* what;
    int limit;
    size_t want;
  } search_cases[] = {{"zero", 0, 50}, {"negative", -5, 50}, {"seven", 7, 7}, {"huge", 500, 60}};
  for (const auto& c : search_cases) {
    auto hits = (*ix)->Search("common", c.limit);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), c.want) << c.what;
  }

  auto caps = (*ix)->SearchCaptures("common", "", 0);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->size(), 20u);
  // The limit counts matches within the note: five are asked for and the note's three all come
  // back. Cutting the 180 matches to five before filtering could lose some of them.
  caps = (*ix)->SearchCaptures("capture", "n07.md", 5);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->size(), 3u);
  for (const auto& c : *caps) EXPECT_EQ(c.note, "n07.md");
  caps = (*ix)->SearchCaptures("capture", "n07.md", 2);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->size(), 2u);

  auto trs = (*ix)->SearchTranscripts("common", "", 0);
  ASSERT_TRUE(trs);
  EXPECT_EQ(trs->size(), 20u);
  trs = (*ix)->SearchTranscripts("common", "n01.md", 5);
  ASSERT_TRUE(trs);
  EXPECT_EQ(trs->size(), 5u);
  for (const auto& t : *trs) {
    EXPECT_EQ(t.note, "n01.md");
    EXPECT_EQ(t.source, "mic");
    EXPECT_EQ(t.snippet, "<<common>>");
  }
  // A query without words succeeds with no hits, even when a note is named; it does not mean "list
  // everything of this note".
  EXPECT_TRUE((*ix)->SearchTranscripts("  ", "", 0)->empty());
  EXPECT_TRUE((*ix)->SearchCaptures("", "n07.md", 0)->empty());
}

TEST_F(IndexTest, CapturesAndTranscriptsSkipBlankText) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  // Four captures of Slides.md, two blank.
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM captures_fts WHERE note = 'Slides.md'"), 2);
  auto caps = ix->SearchCaptures("slide", "Slides.md", 0);
  ASSERT_TRUE(caps);
  std::set<std::string> paths;
  for (const auto& c : *caps) paths.insert(c.path);
  EXPECT_EQ(paths, (std::set<std::string>{"Slides.assets/reel/a.png", "Slides.assets/reel/d.png"}));

  std::vector<Transcript> segs = {{"Other.md", "t.json", "mic", "hello there"},
                                  {"", "t.json", "mic", " \n "},
                                  {"", "t.json", "system", ""}};
  // Of the three segments just the first has text, so one row is expected. Its record names
  // Other.md, which must not reach the table.
  ASSERT_TRUE(ix->PutTranscripts("Slides.md", segs));
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM transcripts_fts"), 1);
  // The operation's note path is written, not the record's.
  auto trs = ix->SearchTranscripts("hello", "", 0);
  ASSERT_TRUE(trs);
  ASSERT_EQ(trs->size(), 1u);
  EXPECT_EQ((*trs)[0].note, "Slides.md");
  // Replacing a note's segments drops the old ones.
  ASSERT_TRUE(ix->PutTranscripts("Slides.md", {}));
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM transcripts_fts"), 0);
}

TEST_F(IndexTest, PutKeepsStoredSlidesAndPutSlidesNeedsANote) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  // A save passes no slide text: what is stored stays.
  ASSERT_TRUE(ix->Put({"Slides.md", "Slides", "A rewritten body.", "", {}}));
  auto hits = ix->Search("roadmap", 0);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(Paths(*hits).contains("Slides.md"));
  EXPECT_TRUE(Paths(*ix->Search("rewritten", 0)).contains("Slides.md"));
  // "Nothing" was a word of the old body, so its absence shows that the body was replaced while
  // the slide text stayed.
  EXPECT_FALSE(Paths(*ix->Search("nothing", 0)).contains("Slides.md"));
  // Captures are left alone by Put.
  EXPECT_EQ(ix->SearchCaptures("roadmap", "Slides.md", 0)->size(), 1u);

  // A new note keeps the slide text given.
  ASSERT_TRUE(ix->Put({"New.md", "New", "fresh", "whiteboard photo", {}}));
  hits = ix->Search("whiteboard", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_TRUE((*hits)[0].on_slide);

  // PutSlides replaces slide text and captures of an indexed note...
  std::vector<Capture> caps = {{"ignored.md", "Slides.assets/reel/z.png", "zebra crossing"}};
  ASSERT_TRUE(ix->PutSlides("Slides.md", "zebra crossing", caps));
  EXPECT_TRUE(Paths(*ix->Search("zebra", 0)).contains("Slides.md"));
  EXPECT_FALSE(Paths(*ix->Search("roadmap", 0)).contains("Slides.md"));
  // Searches all notes rather than one, so a row stored under the record's "ignored.md" would also
  // turn up here.
  auto zc = ix->SearchCaptures("zebra", "", 0);
  ASSERT_TRUE(zc);
  ASSERT_EQ(zc->size(), 1u);
  EXPECT_EQ((*zc)[0].note, "Slides.md");
  EXPECT_TRUE(ix->SearchCaptures("roadmap", "Slides.md", 0)->empty());
  // ...keeping its title and body.
  EXPECT_TRUE(Paths(*ix->Search("rewritten", 0)).contains("Slides.md"));

  // ...and does nothing, successfully, for a note without a row.
  auto before = ix->Count();
  ASSERT_TRUE(before);
  ASSERT_TRUE(ix->PutSlides("Missing.md", "ghost text", caps));
  EXPECT_EQ(*ix->Count(), *before);
  EXPECT_TRUE(ix->Search("ghost", 0)->empty());
  // Captures live in a table apart from the notes, so the unchanged note count alone would not
  // reveal capture rows left without a note.
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM captures_fts WHERE note = 'Missing.md'"), 0);
}

TEST_F(IndexTest, BacklinksAndLinkRows) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  // Links.md spells the same target three ways and has one blank link, which together make one
  // row. Backlinker.md adds the second row for "alpha" with its two links. No note called Alpha
  // exists, so targets are stored whether or not they lead anywhere.
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM links WHERE src_path = 'Links.md'"), 1);
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM links WHERE target = 'alpha'"), 2);

  // The title is trimmed and lower-cased like a stored target, then compared as a whole: "Weekly"
  // does not find links to "weekly sync", unlike the prefix matching of Search.
  struct Case {
    std::string title;
    std::vector<Backlink> want;
  } cases[] = {
      {"  ALPHA  ", {{"Backlinker.md", "Backlinker"}, {"Links.md", "Links"}}},
      {"weekly sync", {{"Plans/Budget.md", "Budget"}}},
      {"Weekly", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto got = ix->Backlinks(c.title);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.title;
  }

  // Re-indexing without the link drops its row.
  ASSERT_TRUE(ix->Put({"Links.md", "Links", "no more links", "", {}}));
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM links WHERE src_path = 'Links.md'"), 0);
  EXPECT_EQ(*ix->Backlinks("alpha"), (std::vector<Backlink>{{"Backlinker.md", "Backlinker"}}));
}

TEST_F(IndexTest, RemoveAndRebuildClearEverythingOfANote) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  ASSERT_TRUE(ix->PutTranscripts("Slides.md", std::vector<Transcript>{{"", "t", "mic", "talk"}}));
  ASSERT_TRUE(ix->Remove("Slides.md"));
  EXPECT_EQ(*ix->Count(), 6);
  EXPECT_FALSE(Paths(*ix->Search("roadmap", 0)).contains("Slides.md"));
  EXPECT_TRUE(ix->SearchCaptures("roadmap", "", 0)->empty());
  EXPECT_TRUE(ix->SearchTranscripts("talk", "", 0)->empty());
  ASSERT_TRUE(ix->Remove("Links.md"));
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM links WHERE src_path = 'Links.md'"), 0);
  // Removing a note that was never indexed succeeds, so callers need not check first.
  ASSERT_TRUE(ix->Remove("Never-indexed.md"));

  // Rebuild empties transcripts too; a path listed twice keeps its later entry.
  ASSERT_TRUE(ix->PutTranscripts("Both.md", std::vector<Transcript>{{"", "t", "mic", "talk"}}));
  // A.md comes twice with different text and captures. The later entry has to replace all of the
  // earlier one: two notes remain, "first" finds nothing, and the capture of 1.png is gone along
  // with its body.
  std::vector<Note> notes = {
      {"A.md", "A", "first version", "", {{"", "A.assets/1.png", "cap one"}}},
      {"B.md", "B", "[[A]]", "", {}},
      {"A.md", "A", "second version", "", {{"", "A.assets/2.png", "cap two"}}}};
  ASSERT_TRUE(ix->Rebuild(notes));
  EXPECT_EQ(*ix->Count(), 2);
  EXPECT_TRUE(ix->Search("first", 0)->empty());
  EXPECT_EQ(ix->Search("second", 0)->size(), 1u);
  EXPECT_TRUE(ix->SearchTranscripts("talk", "", 0)->empty());
  auto caps = ix->SearchCaptures("cap", "", 0);
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->size(), 1u);
  EXPECT_EQ((*caps)[0].path, "A.assets/2.png");
  // A row left over from the first A.md would make this three even though the notes table holds
  // two.
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM notes_fts"), 2);
  EXPECT_EQ(ix->Backlinks("a")->size(), 1u);
}

// Rows of notes_fts are found by the rowid of their note; a file whose rows do
// not line up that way is still kept right.
TEST_F(IndexTest, MisalignedFtsRowsAreStillReplaced) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &h), SQLITE_OK);
    // The Index still has the file open, so this second writer waits up to five seconds for a lock
    // instead of failing at once.
    sqlite3_busy_timeout(h, 5000);
    // Shifting every rowid by 1000 breaks the match between a note and its full-text row, which a
    // lookup by rowid relies on.
    ASSERT_EQ(
        sqlite3_exec(h, "UPDATE notes_fts SET rowid = rowid + 1000", nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  ASSERT_TRUE(ix->Put({"Plans/Budget.md", "Budget", "replaced text", "", {}}));
  // Covers the other path: a note without any earlier row, added while the existing rows are still
  // shifted.
  ASSERT_TRUE(ix->Put({"Fresh.md", "Fresh", "another budget note", "", {}}));
  EXPECT_TRUE(ix->Search("discussed hiring", 0)->empty());  // the old body is gone
  EXPECT_EQ(Paths(*ix->Search("replaced", 0)), (std::set<std::string>{"Plans/Budget.md"}));
  EXPECT_EQ(Paths(*ix->Search("another", 0)), (std::set<std::string>{"Fresh.md"}));
  ASSERT_TRUE(ix->Remove("Zoo/Aardvark.md"));
  EXPECT_TRUE(ix->Search("aardvark", 0)->empty());
  // Compares the two tables with each other: an old full-text row that was missed by Put or Remove
  // would leave notes_fts with more rows than notes.
  EXPECT_EQ(Rows(db_path_, "SELECT COUNT(*) FROM notes_fts"),
            Rows(db_path_, "SELECT COUNT(*) FROM notes"));
}

TEST_F(IndexTest, SchemaVersionsAndReadOnlyOpens) {
  // A read-only open of a missing file fails and creates nothing.
  auto missing = Index::OpenReadOnly(db_path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("opening index: ")) << missing.error().text();
  EXPECT_FALSE(PathExists(db_path_));
  EXPECT_FALSE(PathExists(db_path_.parent_path()));

  // A file of schema 3 with a row in it.
  ASSERT_TRUE(MakeDirs(db_path_.parent_path()));
  {
    // Builds the old file with plain SQL, because Open would bring it to the current version.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE notes (path TEXT PRIMARY KEY, body TEXT);"
                           "INSERT INTO notes VALUES ('old.md', 'old body');"
                           "PRAGMA user_version=3;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  auto old = Index::OpenReadOnly(db_path_);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "index schema is v3, this build reads v4");
  EXPECT_EQ(Rows(db_path_, "PRAGMA user_version"), 3);  // untouched

  auto rw = Index::Open(db_path_);
  ASSERT_TRUE(rw) << rw.error().text();
  // The row for old.md is gone: opening for writing empties an index of another version rather
  // than converting its notes, so they have to be indexed again.
  EXPECT_EQ(*(*rw)->Count(), 0);
  EXPECT_EQ(Rows(db_path_, "PRAGMA user_version"), 4);
  ASSERT_TRUE((*rw)->Put({"x.md", "x", "visible words", "", {}}));

  // Opened while the writing index is still open, so this also checks that a reader sees a
  // committed Put without the writer closing.
  auto ro = Index::OpenReadOnly(db_path_);
  ASSERT_TRUE(ro) << ro.error().text();
  EXPECT_EQ(*(*ro)->Count(), 1);
  EXPECT_EQ((*ro)->Search("visible", 0)->size(), 1u);
  auto refused = (*ro)->Put({"y.md", "y", "z", "", {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(codes::kPermission));
  EXPECT_TRUE((*ro)->Close());
  EXPECT_TRUE((*rw)->Close());
  EXPECT_FALSE((*rw)->Put({"y.md", "y", "z", "", {}}));
  EXPECT_FALSE((*rw)->Search("visible", 0));
}

// Files that are not an index of this schema are refused as broken, and
// KeepBroken moves one aside, with its journal, without replacing anything.
TEST_F(IndexTest, BrokenFilesAreRefusedAndKeptAside) {
  // Runs SQL on the file through a raw connection, creating the file if needed, and closes it
  // before the index opens it. A failed ASSERT in here leaves the lambda, not the test around it.
  auto sql_file = [&](const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"garbage", [&] { ASSERT_TRUE(WriteFileAtomic(db_path_, std::string(8192, '\x5a'))); }},
      {"a damaged header",
       [&] {
         // Starts from a valid database and overwrites its first 16 bytes, the length of SQLite's
         // header string. The replacement is also 16 bytes long, so the rest of the file keeps its
         // place.
         sql_file("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
         auto data = ReadFile(db_path_);
         ASSERT_TRUE(data);
         std::string bytes = *data;
         bytes.replace(0, 16, "not sqlite here!");
         ASSERT_TRUE(WriteFileAtomic(db_path_, bytes));
       }},
      {"the current version with other tables",
       [&] { sql_file("CREATE TABLE notes (path TEXT PRIMARY KEY); PRAGMA user_version=4;"); }},
      {"the current version without the link table",
       [&] {
         // Version 3 makes Open migrate and create the full set of current tables, so the file
         // differs from a good one by the dropped table alone. The index returned by Open is
         // destroyed at the end of that statement, which closes it before the DROP.
         sql_file("PRAGMA user_version=3;");
         ASSERT_TRUE(Index::Open(db_path_));
         sql_file("DROP TABLE links;");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole folder, so journal files of the previous case cannot affect the next one.
    fs::remove_all(db_path_.parent_path());
    ASSERT_TRUE(MakeDirs(db_path_.parent_path()));
    c.make();
    auto ix = Index::Open(db_path_);
    ASSERT_FALSE(ix);
    EXPECT_TRUE(ix.error().Is(kBroken)) << ix.error().text();
  }
  // A file that only needs its schema is not broken: it is migrated.
  fs::remove_all(db_path_.parent_path());
  ASSERT_TRUE(MakeDirs(db_path_.parent_path()));
  // The same one-column table was refused above under version 4. Under version 2 it is accepted,
  // because tables of another version are replaced and only a file claiming the current version
  // must already have the right shape.
  sql_file("CREATE TABLE notes (path TEXT PRIMARY KEY); PRAGMA user_version=2;");
  ASSERT_TRUE(Index::Open(db_path_));

  // Kept aside under a stamped name, never over an earlier copy, with the
  // journal files beside it.
  const SystemTime at = UtcTime(2025, 3, 4, 9, 15, 0);  // 10:15:00 in Berlin
  const fs::path dir = db_path_.parent_path();
  fs::remove_all(dir);
  ASSERT_TRUE(MakeDirs(dir));
  // Occupies exactly the name that this time gives, which forces the "-2" suffix. The name uses
  // local time, so 09:15 UTC appears as 101500 and the test needs a local zone one hour ahead of
  // UTC on that date.
  ASSERT_TRUE(WriteFileAtomic(dir / "index.sqlite.broken-2025-03-04-101500", "earlier"));
  ASSERT_TRUE(WriteFileAtomic(db_path_, "broken"));
  ASSERT_TRUE(WriteFileAtomic(dir / "index.sqlite-wal", "wal"));
  ASSERT_TRUE(WriteFileAtomic(dir / "index.sqlite-shm", "shm"));
  auto kept = KeepBroken(db_path_, at);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, dir / "index.sqlite.broken-2025-03-04-101500-2");
  // Lists the whole folder, so a file left at the old path would show as well. The "-2" stands
  // before "-wal" and "-shm" because SQLite looks for these files under the full database name
  // plus the suffix.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"index.sqlite.broken-2025-03-04-101500",
                                          "index.sqlite.broken-2025-03-04-101500-2",
                                          "index.sqlite.broken-2025-03-04-101500-2-wal",
                                          "index.sqlite.broken-2025-03-04-101500-2-shm"}));
  EXPECT_EQ(*ReadFile(dir / "index.sqlite.broken-2025-03-04-101500"), "earlier");
  EXPECT_EQ(*ReadFile(*kept), "broken");
  EXPECT_EQ(*ReadFile(kept->native() + "-wal"), "wal");
}

TEST_F(IndexTest, JournalIsWal) {
  auto ix = OpenFixture();
  ASSERT_TRUE(ix);
  // WAL mode is recorded in the database file, so a new connection that sets nothing still reports
  // it.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path_.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text belongs to the statement and has to be read before it is finalized.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(h);
}

// Folder names that a "file:" URI would read as query or fragment or escapes.
TEST_F(IndexTest, PathsAreNeverReadAsUris) {
  // Read as a URI, "vault?mode=ro" would be cut to "vault", "v#frag" to "v", and "v%41x" would
  // decode to "vAx". The folder listing after the loop would show such stray names.
  for (std::string name : {"vault?mode=ro", "v#frag", "v%41x", "a?b#c%d"}) {
    fs::path vault = dir_->path() / name;
    ASSERT_TRUE(MakeDirs(vault));
    fs::path file = vault / ".pellinor" / "index.sqlite";
    auto ro_missing = Index::OpenReadOnly(file);
    EXPECT_FALSE(ro_missing) << name;
    auto rw = Index::Open(file);
    ASSERT_TRUE(rw) << name << ": " << rw.error().text();
    ASSERT_TRUE((*rw)->Put({"n.md", "n", "findable", "", {}}));
    auto ro = Index::OpenReadOnly(file);
    ASSERT_TRUE(ro) << name << ": " << ro.error().text();
    EXPECT_EQ((*ro)->Search("findable", 0)->size(), 1u) << name;
    EXPECT_TRUE(PathExists(file)) << name;
  }
  // Nothing but the vault folders was created beside them (no "vault" file
  // from a cut-off name, no "%"-decoded twin).
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_->path())) entries.insert(e.path().filename());
  EXPECT_EQ(entries, (std::set<std::string>{"vault?mode=ro", "v#frag", "v%41x", "a?b#c%d"}));

  // A relative name that looks like a URI is a plain file name too.
  fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_->path().c_str()), 0);
  // As a URI this name would ask SQLite to create "ix.sqlite", which the next check rules out. As
  // a plain file name it simply does not exist.
  auto rel_missing = Index::OpenReadOnly("file:ix.sqlite?mode=rwc");
  EXPECT_FALSE(rel_missing);
  EXPECT_FALSE(PathExists(dir_->path() / "ix.sqlite"));
  auto rel = Index::Open("file:ix.sqlite?mode=ro");
  EXPECT_TRUE(rel) << (rel ? "" : rel.error().text());
  EXPECT_TRUE(PathExists(dir_->path() / "file:ix.sqlite?mode=ro"));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// A save during a long rebuild waits for it instead of failing, and keeps the
// slide text the rebuild stored for the note.
TEST_F(IndexTest, SaveDuringRebuildWaitsAndKeepsSlides) {
  std::atomic<int> waiting{0};
  std::thread saver;
  // The hooks are built before the index exists, so they reach it through this pointer, which is
  // set after Open and before the rebuild that fires them.
  std::unique_ptr<Index>* shared = nullptr;
  // Starts as a failure, so the test cannot pass if the save never ran.
  Result<> saved = Fail(Error("not run"));
  Hooks hooks;
  hooks.waiting_for_writer = [&] { waiting++; };
  hooks.before_commit = [&](std::string_view op) {
    if (op != "rebuild" || saver.joinable()) return;
    // The save needs its own thread: this hook runs inside the rebuild with the writer lock held,
    // so a Put called directly from here would wait for a lock that its own caller holds. The
    // count must reach two because the rebuild's own arrival is the first.
    saver = std::thread([&] { saved = (*shared)->Put({"Slides.md", "Slides", "edited", "", {}}); });
    // Commit only once the save stands at the writer's door.
    while (waiting.load() < 2) std::this_thread::yield();
  };
  auto ix = Index::Open(db_path_, hooks);
  ASSERT_TRUE(ix) << ix.error().text();
  shared = &*ix;
  auto r = (*ix)->Rebuild(FixtureNotes());
  ASSERT_TRUE(r) << r.error().text();
  // Joining first makes the result written by the other thread visible here.
  saver.join();
  ASSERT_TRUE(saved) << saved.error().text();
  auto hits = (*ix)->Search("roadmap", 0);
  ASSERT_TRUE(hits);
  // The save passed empty slides and a body without "roadmap", so this match can come only from
  // the slide text that the rebuild stored. It shows that the save looked up the stored slides
  // after the rebuild had committed.
  EXPECT_TRUE(Paths(*hits).contains("Slides.md"));
  EXPECT_EQ((*ix)->Search("edited", 0)->size(), 1u);
}

// Run as a child process by the next test: reads the index while the parent
// holds a write transaction open.
TEST(IndexChildProcess, ReadsCommittedState) {
  const char* db = std::getenv("PELLINOR_INDEX_CHILD_DB");
  // In an ordinary run of the whole suite the variable is unset and this test skips itself.
  if (!db) GTEST_SKIP() << "runs only as the child of ReaderInAnotherProcess";
  auto ix = Index::OpenReadOnly(db);
  ASSERT_TRUE(ix) << ix.error().text();
  auto n = (*ix)->Count();
  ASSERT_TRUE(n) << n.error().text();
  // Seven is the fixture alone; the parent's eighth note is written but not yet committed.
  EXPECT_EQ(*n, 7);
  auto committed = (*ix)->Search("budget", 0);
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_FALSE(committed->empty());
  // The search has to succeed and find nothing: an error here would mean that the open write
  // blocks readers.
  auto pending = (*ix)->Search("uncommitted", 0);
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_TRUE(pending->empty());
}

TEST_F(IndexTest, ReaderInAnotherProcessDuringWrite) {
  // The vault folder's name holds "?" as well.
  db_path_ = dir_->path() / "my?vault" / ".pellinor" / "index.sqlite";
  // The optional tells a child that was never started from one that could not be run, and the
  // assertion below reports the two differently.
  std::optional<Result<RunOutput>> child;
  Hooks hooks;
  hooks.before_commit = [&](std::string_view op) {
    // Filling the fixture fires this hook too, before its notes are committed, when the child
    // would not yet find the seven it expects.
    if (op != "put") return;
    RunOptions run;
    // Starts the running test binary again through Linux's /proc link, with a filter that selects
    // the one child test.
    run.spawn.args = {fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=IndexChildProcess.ReadsCommittedState"};
    run.spawn.env = {{"PELLINOR_INDEX_CHILD_DB", db_path_.string()}};
    // Returns with the child's exit status and output, so the child has finished before the hook
    // does and its reads all fall inside the open transaction.
    child = pellinor::Run(Context::Background(), run);
  };
  auto ix = OpenFixture(hooks);
  ASSERT_TRUE(ix);
  ASSERT_TRUE(ix->Put({"Pending.md", "Pending", "uncommitted words", "", {}}));
  ASSERT_TRUE(child && *child) << (child ? child->error().text() : "child never ran");
  EXPECT_TRUE((*child)->status.Success()) << (*child)->status.Text() << "\n" << (*child)->out;
  // After the commit the same search finds it.
  auto ro = Index::OpenReadOnly(db_path_);
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)->Search("uncommitted", 0)->size(), 1u);
}

// Compares the whole text, so key names and their order are both fixed: on_slide becomes
// "onSlide", and the snippet marks pass through unescaped. Renaming a key breaks whoever reads
// this JSON even when the C++ still builds.
TEST(IndexJson, KeysOfTheRecords) {
  Json j = Hit{"a.md", "a", true, "<<x>>"};
  EXPECT_EQ(DumpJson(j), R"({"path":"a.md","title":"a","onSlide":true,"snippet":"<<x>>"})");
  j = TranscriptHit{"a.md", "t.json", "mic", "s"};
  EXPECT_EQ(DumpJson(j), R"({"note":"a.md","path":"t.json","source":"mic","snippet":"s"})");
  j = CaptureHit{"a.md", "p.png", "s"};
  EXPECT_EQ(DumpJson(j), R"({"note":"a.md","path":"p.png","snippet":"s"})");
  j = Backlink{"a.md", "a"};
  EXPECT_EQ(DumpJson(j), R"({"path":"a.md","title":"a"})");
}

}  // namespace
}  // namespace pellinor::index
