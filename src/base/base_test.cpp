/*
 * Pins the behaviour of the shared base helpers: errors, formatting, text, paths, files, digests,
 * time, JSON, logging and contexts. Many tests are tables of inputs and expected results run
 * through one loop, so a new case is usually a new row. Tests that touch the disk work in their
 * own temporary folder and count its entries where leftovers matter. Two settings are
 * process-wide: the umask set by a file test and the diagnostic sink, which its test removes
 * again. The stamps in the clock test depend on the time zone of the environment.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/exclusive_write.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"

using namespace pellinor;
using namespace std::chrono_literals;

// Wrapped puts a phrase in front of the inner text, WithCause replaces the text entirely, and both
// keep the inner code, so Is still works after either.
TEST(Error, WrapsWithPhrasesAndKeepsCodes) {
  Error inner = ErrnoError("open", "/x", ENOENT);
  Error outer = Error::Wrapped("reading note", inner);
  EXPECT_EQ(outer.text(), "reading note: open /x: No such file or directory");
  EXPECT_TRUE(outer.Is(codes::kNotFound));
  EXPECT_EQ(outer.code(), "not_found");
  Error exact = Error::WithCause("note is gone", inner);
  EXPECT_EQ(exact.text(), "note is gone");
  EXPECT_TRUE(exact.Is(codes::kNotFound));
}

TEST(Format, GoVerbs) {
  // A missing or surplus argument shows up in the text instead of failing. Precision counts
  // characters, not bytes: %.2q keeps "äö", which is four bytes. A sign uses up width, so %03d
  // turns -5 into "-05".
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s and %v", "a", 3), "a and 3"},
      {Format("%q", "he said \"hi\"\n"), R"("he said \"hi\"\n")"},
      {Format("%.3q", "abcdef"), R"("abc")"},
      {Format("%.2q", "äöü"), "\"äö\""},
      {Format("%d%%", 50), "50%"},
      {Format("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Format("%v", std::vector<std::string>{}), "[]"},
      {Format("%v", true), "true"},
      {Format("%v", 0.1), "0.1"},
      {Format("%v", 1e21), "1e+21"},
      {Format("%v", 2.0), "2"},
      {Format("%s"), "%!s(MISSING)"},
      {Format("x", 1), "x%!(EXTRA 1)"},
      {Format("%w", Error("boom")), "boom"},
      {Format("%q", std::string("\x01\xff")), R"("\x01\xff")"},
      {Format("%q", "\u200b"), R"("\u200b")"},
      {Format("n%02d", 7), "n07"},
      {Format("%03d", -5), "-05"},
      {Format("[%5s|%-5s]", "ab", "cd"), "[   ab|cd   ]"},
      {Format("%6.2f", 3.14159), "  3.14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Durations) {
  // Once a larger unit is shown, the smaller ones follow even when zero: 3660s is "1h1m0s". Below
  // a second the unit shrinks instead, so 1500ns becomes "1.5µs".
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},          {10s, "10s"},          {90s, "1m30s"},
      {3660s, "1h1m0s"},   {4500ms, "4.5s"},      {153ms, "153ms"},
      {1250ms, "1.25s"},   {123500ms, "2m3.5s"},  {1500ns, "1.5µs"},
      {999ns, "999ns"},    {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.want;
  // Rounds to the nearest step before formatting: 153.4ms goes down to 153ms, and 1249.6ms goes up
  // to 1250ms, shown as "1.25s".
  EXPECT_EQ(DurationTextRounded(std::chrono::microseconds(153400), 1ms), "153ms");
  EXPECT_EQ(DurationTextRounded(std::chrono::microseconds(1249600), 1ms), "1.25s");
}

TEST(Text, Utf8CutsAndSanitising) {
  std::string s = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  // Tries every length from 0 to the full size. A cut may be shorter than asked, but not longer,
  // and must not split a character.
  for (size_t n = 0; n <= s.size(); n++) {
    auto cut = CutUtf8(s, n);
    EXPECT_LE(cut.size(), n);
    EXPECT_TRUE(ValidUtf8(cut)) << n;
  }
  // The characters end at bytes 1, 3, 6 and 10. A limit of 5 falls inside "€" and backs off to 3,
  // while 6 just fits it.
  EXPECT_EQ(CutUtf8(s, 5), "aé");
  EXPECT_EQ(CutUtf8(s, 6), "aé€");
  EXPECT_EQ(CutUtf8Runes(s, 2), "aé");
  // The stray byte becomes U+FFFD, so the result can be longer than the input: here one byte turns
  // into three.
  EXPECT_EQ(SanitizeUtf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(TrimSpace("\u3000 x y \n"), "x y");
  EXPECT_EQ(CollapseSpace("  a \n\t b "), "a b");
  // An invalid byte counts as one rune.
  EXPECT_EQ(RuneCount("aé\xff"), 3u);
}

// Simple mappings, one code point at a time: "ß" stays, "İ" becomes plain "i",
// and a final sigma folds like any sigma but lower-cases as itself.
TEST(Text, UnicodeLowerCasingAndFolding) {
  // Invalid bytes pass through unchanged while the letters around them are still lowered. The
  // literal is split after \xff because the B would otherwise be read as a further hex digit.
  struct Lower {
    const char* in;
    const char* out;
  } lowers[] = {
      {"Weekly SYNC", "weekly sync"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"\u1E9E", "ß"},
      {"\u0130stanbul", "istanbul"},
      {"ΣΑΣ ς", "σασ ς"},
      {"a\xff" "B\xc3", "a\xff" "b\xc3"},
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},
  };
  for (const auto& c : lowers) EXPECT_EQ(ToLowerUnicode(c.in), c.out) << c.in;

  // Equality goes by code point, not by byte length: "ß" has two bytes and U+1E9E three, yet they
  // match, while "SS" and "ß" do not. Different invalid bytes stay different.
  struct Fold {
    const char* a;
    const char* b;
    bool equal;
  } folds[] = {
      {"Weekly.MD", "weekly.md", true},
      {"ÄRGER", "ärger", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"STRASSE", "straße", false},
      {"ß", "\u1E9E", true},
      {"\xff" "A", "\xff" "a", true},
      {"\xff", "\xfe", false},
      {"a", "a\xff", false},
      {"\xc3", "\xc3\xa4", false},
      {"", "", true},
      {"a", "", false},
  };
  for (const auto& c : folds) {
    // Each pair is checked both ways round, so an input that is a prefix of the other is tested on
    // either side.
    EXPECT_EQ(EqualFoldUnicode(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldUnicode(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(Paths, LexicalClean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {".", "."},          {"a/./b", "a/b"},     {"a//b/", "a/b"},
      {"a/../..", ".."},   {"../x.md", "../x.md"}, {"a/../../x.md", "../x.md"},
      {"/x.md", "/x.md"},  {"/../x", "/x"},     {"a/b/../c", "a/c"},
  };
  // Works on the text alone without looking at the disk. Leading ".." parts survive in a relative
  // path but vanish at the root, so "/../x" becomes "/x".
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // "a/../../x" cleans to "../x" and so leaves the root, while "..a" is merely a name that begins
  // with two dots.
  EXPECT_TRUE(EscapesRoot(CleanPath("a/../../x")));
  EXPECT_FALSE(EscapesRoot(CleanPath("..a/x")));
  EXPECT_EQ(DirPath("a/b/c.md"), "a/b");
  EXPECT_EQ(DirPath("c.md"), ".");
  EXPECT_EQ(BasePath("a/b/"), "b");
  // A dot in a folder name is not an extension, and of several dots in the file name only the last
  // one counts.
  EXPECT_EQ(ExtPath("a.b/c"), "");
  EXPECT_EQ(ExtPath("a/c.tar.gz"), ".gz");
}

TEST(Paths, ResolveWithinRefusesSymlinkEscapes) {
  auto tmp = TempDir::Create();
  ASSERT_TRUE(tmp);
  auto root = tmp->path() / "vault";
  auto outside = tmp->path() / "outside";
  std::filesystem::create_directories(root / "notes");
  std::filesystem::create_directories(outside);
  // Three kinds of link: "link" leads out of the root, "inner" stays within it, and "dangling"
  // names an outside target that does not exist.
  std::filesystem::create_directory_symlink(outside, root / "link");
  std::filesystem::create_directory_symlink(root / "notes", root / "inner");
  std::filesystem::create_symlink(outside / "missing", root / "dangling");

  // The file need not exist yet, since callers resolve a path before creating it.
  EXPECT_TRUE(ResolveWithin(root, "notes/new.md"));
  auto inner = ResolveWithin(root, "inner/x.md");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->filename(), "x.md");
  // The dangling link must be refused as well, because writing through it would create the file
  // outside the root.
  for (const char* bad : {"link/x.md", "link", "../outside/x", "dangling"}) {
    auto r = ResolveWithin(root, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "path escapes the vault");
  }
}

TEST(Files, AtomicWriteKeepsModesAndCleansUp) {
  auto tmp = TempDir::Create();
  ASSERT_TRUE(tmp);
  ::umask(022);
  // The umask above makes the mode of a new file predictable, so 0644 can be expected.
  auto p = tmp->path() / "note.md";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(p.c_str(), 0600);
  // Replacing a file keeps the mode it had: 0600 stays, although a new file would get 0644.
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(p), "two");
  // A fixed_mode overrides the kept mode, turning 0600 into 0640.
  ASSERT_TRUE(WriteFileAtomic(p, "three", {.fixed_mode = 0640}));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A target that cannot be replaced (a non-empty folder) fails and leaves no
  // temporary file behind.
  std::filesystem::create_directories(tmp->path() / "dir" / "x");
  EXPECT_FALSE(WriteFileAtomic(tmp->path() / "dir", "x"));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp->path())) {
    (void)e;
    entries++;
  }
  // Only note.md and dir may remain; a leftover temporary file would make it three.
  EXPECT_EQ(entries, 2);
}

TEST(Files, TargetsWithNamesNearTheLimitAreWritten) {
  auto tmp = TempDir::Create();
  ASSERT_TRUE(tmp);
  // 255 bytes: "é" (2 bytes) repeated, then ".md"; the temporary name must be
  // cut without splitting a character and still fit.
  std::string name;
  while (name.size() + 2 + 3 <= 255) name += "\u00e9";
  // The loop stops at 252 bytes, which is 126 letters, and the suffix brings the name to exactly
  // 255.
  name += ".md";
  ASSERT_LE(name.size(), 255u);
  ASSERT_GT(name.size(), 250u);
  auto p = tmp->path() / name;
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  EXPECT_EQ(*ReadFile(p), "one");
  // Writes once more because replacing an existing file is a separate case from creating it.
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");

  // Swapping the first two-byte letter for an "x" gives 254 bytes and moves every later character
  // to an odd offset, so a cut that happened to be right for the first name is tried at the other
  // alignment.
  auto fresh = tmp->path() / ("x" + name.substr(2));
  ASSERT_TRUE(WriteFileNoReplace(fresh, "three", 0644));
  EXPECT_EQ(*ReadFile(fresh), "three");

  auto beside = TemporaryNameBeside(p);
  // The temporary file has to share the target's folder so that a rename can put it in place
  // within one file system.
  EXPECT_EQ(beside.parent_path(), p.parent_path());
  EXPECT_LE(beside.filename().native().size(), 255u);
  EXPECT_TRUE(ValidUtf8(beside.filename().native()));

  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp->path())) {
    (void)e;
    entries++;
  }
  // The two written files only: TemporaryNameBeside returns a name and creates nothing.
  EXPECT_EQ(entries, 2);
}

TEST(Files, ExclusivePlacementNeverReplaces) {
  auto tmp = TempDir::Create();
  ASSERT_TRUE(tmp);
  auto a = tmp->path() / "a", b = tmp->path() / "b";
  ASSERT_TRUE(CreateFileExclusive(a, "A"));
  auto again = CreateFileExclusive(a, "B");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(codes::kExists));
  ASSERT_TRUE(CreateFileExclusive(b, "B"));
  // A refused move must leave both files as they were, which the two reads below confirm.
  auto moved = RenameNoReplace(a, b);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(codes::kExists));
  EXPECT_EQ(*ReadFile(a), "A");
  EXPECT_EQ(*ReadFile(b), "B");
}

TEST(Ids, RandomAndDigests) {
  // The argument counts bytes, and each byte gives two hex digits.
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The URL alphabet uses "-" and "_" in place of "+" and "/", and the trailing "=" padding is
  // left out: "f" gives "Zg".
  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.want);
}

TEST(Clock, StampsAndParsing) {
  // The 120ms separate the formats: the plain one drops them, the nano one trims the zeros to
  // ".12", and the log stamp keeps three digits.
  SystemTime t = UtcTime(2026, 3, 5, 7, 8, 9) + 120ms;
  EXPECT_EQ(FormatRFC3339(t), "2026-03-05T07:08:09Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-03-05T07:08:09.12Z");
  // TZ is pinned to Europe/Berlin by the test environment (UTC+1 in March).
  EXPECT_EQ(LocalFileStamp(t), "2026-03-05-080809");
  EXPECT_EQ(LocalLogStamp(t), "2026-03-05T08:08:09.120");
  // 08:08:09.12 at +01:00 is 07:08:09.12 UTC, the same instant as t.
  auto back = ParseRFC3339("2026-03-05T08:08:09.12+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // In turn: empty, no time, no zone, month 13, and text after the zone.
  for (const char* bad : {"", "2026-03-05", "2026-03-05T07:08:09", "2026-13-05T07:08:09Z", "2026-03-05T07:08:09Zx"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  FakeClock fake(t);
  fake.Advance(2s);
  EXPECT_EQ(fake.Now(), t + 2s);
}

TEST(Json, NeverThrowsAndReplacesInvalidUtf8) {
  EXPECT_FALSE(ParseJson("{"));
  auto ok = ParseJson(R"({"b":1,"a":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(DumpJson(*ok), R"({"b":1,"a":"x"})");  // key order kept
  // The bad byte can be stored in the value; it is replaced only when the document is dumped.
  Json j = {{"s", std::string("a\xff")}};
  EXPECT_EQ(DumpJson(j), "{\"s\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(JsonString(*ok, "a"), "x");
  // The key exists but holds a number, and a wrong type gives the fallback just as a missing key
  // would.
  EXPECT_EQ(JsonString(*ok, "b", "fallback"), "fallback");
  EXPECT_EQ(JsonInt(*ok, "b"), 1);
  EXPECT_EQ(JsonInt(Json::array(), "b", 7), 7);

  // Numbers an int64 cannot hold give the fallback, never a wrapped value.
  struct IntCase {
    const char* json;
    int64_t want;
  } ints[] = {
      {R"({"n":2.9})", 2},
      {R"({"n":-2.9})", -2},
      {R"({"n":1e300})", 7},
      {R"({"n":-1e300})", 7},
      {R"({"n":9223372036854775807})", INT64_MAX},
      {R"({"n":18446744073709551615})", 7},
      {R"({"n":-9223372036854775808})", INT64_MIN},
      {R"({"n":9.3e18})", 7},
  };
  for (const auto& c : ints) {
    auto parsed = ParseJson(c.json);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ(JsonInt(*parsed, "n", 7), c.want) << c.json;
  }
}

// n arrays around inner: Nested(2, "1") == "[[1]]".
std::string Nested(int n, std::string_view inner, std::string_view open = "[",
                   std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < n; i++) s += open;
  s += inner;
  for (int i = 0; i < n; i++) s += close;
  return s;
}

TEST(Json, RefusesNestingBeyondTheLimitBeforeBuildingAnything) {
  const int kMax = kMaxJsonDepth;
  // More brackets than the limit allows, harmless as long as they are recognised as string
  // content.
  std::string brackets_in_text(kMax + 5, '[');
  // The limit is 64 levels. "mixed one over" repeats an object holding an array 32 times, making
  // 64, and the inner object is the 65th. The siblings are 1 + 63 deep each, so depth has to fall
  // again when an array closes. In the backslash rows the string ends early and the arrays after
  // it add 63 or 64 levels to the outer one.
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"arrays at the limit", Nested(kMax, "1"), true},
      {"arrays one over", Nested(kMax + 1, "1"), false},
      {"objects at the limit", Nested(kMax, "1", R"({"a":)", "}"), true},
      {"objects one over", Nested(kMax + 1, "1", R"({"a":)", "}"), false},
      {"mixed one over", Nested((kMax + 1) / 2, R"({"a":1})", R"({"a":[)", "]}"), false},
      {"siblings do not add up", "[" + Nested(kMax - 1, "0") + "," + Nested(kMax - 1, "0") + "]",
       true},
      {"brackets inside a string", "[\"" + brackets_in_text + "\"]", true},
      {"brackets after an escaped quote stay in the string",
       "[\"\\\"" + brackets_in_text + "\"]", true},
      // An escaped backslash does not escape the quote after it: the string ends
      // and the brackets that follow count.
      {"escaped backslash then the limit", Nested(1, "\"\\\\\"," + Nested(kMax - 1, "1")), true},
      {"escaped backslash then one over", Nested(1, "\"\\\\\"," + Nested(kMax, "1")), false},
      {"hundred thousand deep", Nested(100000, ""), false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.json);
    EXPECT_EQ(bool(parsed), c.ok) << c.name << ": " << (parsed ? "" : parsed.error().text());
    // The depth check on its own must agree with the parser on every row, as all the refusals here
    // come from depth.
    EXPECT_EQ(bool(CheckJsonDepth(c.json)), c.ok) << c.name;
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().code(), codes::kInvalid) << c.name;
      // The byte position is left out of the comparison, so the rows need not state where the
      // limit is crossed.
      EXPECT_TRUE(parsed.error().text().starts_with(
          "parsing JSON: JSON nested deeper than 64 levels at byte "))
          << c.name << ": " << parsed.error().text();
    }
  }
  // The parser stops at a NUL byte; what follows must not be ignored.
  for (std::string_view text : {std::string_view("{\"a\":1}\0junk", 12), std::string_view("1\0", 2),
                                std::string_view("[\"a\0\"]", 6)}) {
    // The views above carry explicit lengths because one made from a plain literal would end at
    // the NUL and hide the case.
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed) << DumpJson(*parsed);
    EXPECT_TRUE(parsed.error().text().starts_with("parsing JSON: NUL byte at byte "))
        << parsed.error().text();
  }
  // Only nesting counts: a long flat document is fine.
  std::string flat = "[";
  // 100001 empty arrays in one outer array are only two levels deep.
  for (int i = 0; i < 100000; i++) flat += "[],";
  flat += "[]]";
  EXPECT_TRUE(ParseJson(flat));
}

TEST(Log, HookDiscardsWithoutSinkAndFormatsWithOne) {
  DiagLog("vault: nobody listens %s", "x");  // must not crash
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it has to be removed before the vector goes out of
  // scope.
  SetDiagLog([&](std::string_view f, std::span<const FmtArg> args) { lines.push_back(FormatArgs(f, args)); });
  DiagLog("vault: %q took %s", "a.md", Duration(1500ms));
  SetDiagLog(nullptr);
  DiagLog("vault: dropped");
  // One line exactly: the messages sent before the sink was set and after it was removed are both
  // lost.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vault: \"a.md\" took 1.5s");
}

TEST(Log, FileSinkCreatesFolderAndAppendsLines) {
  auto tmp = TempDir::Create();
  ASSERT_TRUE(tmp);
  // Neither "state" nor "Pellinor" exists yet; the sink has to create both.
  auto path = tmp->path() / "state" / "Pellinor" / "Pellinor.log";
  auto sink = FileDiagSink(path);
  const FmtArg args[] = {FmtArg(1)};
  sink("one %d", args);
  sink("two", {});
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  auto lines = Split(*text, "\n");
  // Two lines that each end in a newline split into three pieces, the last one empty.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("  one 1"));
  // 23 characters of time stamp with milliseconds, two spaces, and the five of "one 1".
  EXPECT_EQ(lines[0].size(), 23u + 2 + 5);
  EXPECT_TRUE(lines[1].ends_with("  two"));
}

TEST(Context, CancelDeadlineAndChildren) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  int fired = 0;
  grandchild.OnDone([&] { fired++; });
  EXPECT_FALSE(grandchild.Done());
  // Cancelling the middle context reaches downwards only: the grandchild ends and its callback
  // runs once, while the root stays open.
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(root.Done());

  auto timed = Context::WithTimeout(root, 20ms);
  // The 10s are only an upper bound for a slow machine; the wait returns once the 20ms deadline
  // has passed.
  EXPECT_TRUE(timed.WaitFor(10s));
  EXPECT_EQ(timed.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(timed.Err()->Is(codes::kDeadline));
  // A child made under a context that has already ended is done from the start and takes over the
  // parent's error.
  auto under = Context::WithCancel(timed);
  EXPECT_EQ(under.Err()->text(), "context deadline exceeded");

  // Children that go away leave no callbacks behind in a long-lived parent.
  for (int i = 0; i < 1000; i++) (void)Context::WithCancel(root);
  int late = 0;
  root.OnDone([&] { late++; });
  root.Cancel();
  EXPECT_EQ(late, 1);
}
