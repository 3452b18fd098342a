/*
 * Checks, with tables of inputs and expected results, how links, codes, e-mail addresses and
 * handles found in text become comparable keys and how damaged or duplicate ones are handled. Key
 * turns raw text into a key; IsJunk, Confusable and Collapse work on keys, so their tables hold
 * keys rather than addresses as typed. Unfold and MergeDetections work on recognised lines and raw
 * detections instead. The tests share no state, and within a table each row is independent, so
 * rows can be added or reordered freely.
 */
#include "links/links.h"

#include <gtest/gtest.h>

#include <random>

using namespace pellinor::links;

// A text that looks like an address but cannot be taken apart falls back to the lower-case rule
// whole, scheme included: a bad escape (%zz), a port with letters (8o8o) or a space in the host. A
// code is treated by its content: the "qr" row holding an address loses its scheme and keeps the
// capital Q of its path, while the WIFI text has no host and is lowered throughout.
TEST(Key, OneKeyPerAddressWhateverTheSpelling) {
  struct Case {
    const char* kind;
    const char* text;
    // Compared byte for byte. The expected "café" is typed directly, so the source has to stay
    // UTF-8: %C3%A9 must decode to the same two bytes that the literal holds.
    const char* key;
  } cases[] = {
      // Scheme, host case, a trailing "/", the default port and the fragment
      // do not matter.
      {"url", "https://Example.COM/pricing/", "example.com/pricing"},
      {"url", "http://example.com:80/pricing", "example.com/pricing"},
      {"url", "https://example.com:443/pricing", "example.com/pricing"},
      {"url", "https://example.com/pricing#plans", "example.com/pricing"},
      {"url", "  http://example.com/pricing \t", "example.com/pricing"},
      // Only a scheme's own default port goes.
      {"url", "http://example.com:443/x", "example.com:443/x"},
      {"url", "https://example.com:8443/x", "example.com:8443/x"},
      // A path of a single "/" stays; no path gives none.
      {"url", "https://example.com/", "example.com/"},
      {"url", "https://example.com", "example.com"},
      // Path case is kept, escapes decoded, the query kept as written.
      {"url", "https://example.com/Docs/caf%C3%A9", "example.com/Docs/café"},
      {"url", "https://example.com/a?Q=%41&b#top", "example.com/a?Q=%41&b"},
      {"url", "https://user:pw@Example.com/x", "example.com/x"},
      {"url", "//Example.com/x", "example.com/x"},
      // Without a host the key is the text in lower case.
      {"url", "Example.com/Pricing", "example.com/pricing"},
      {"url", "mailto:Bob@Example.com", "mailto:bob@example.com"},
      {"url", "https://example.com/%zz", "https://example.com/%zz"},
      {"url", "https://example.com:8o8o/x", "https://example.com:8o8o/x"},
      {"url", "https://exa mple.com/x", "https://exa mple.com/x"},
      {"url", "http:///x", "http:///x"},
      {"url", "://example.com/x", "://example.com/x"},
      {"qr", "HTTPS://EXAMPLE.COM/Q", "example.com/Q"},
      {"qr", "WIFI:S:Home;T:WPA;P:Secret;;", "wifi:s:home;t:wpa;p:secret;;"},
      {"barcode", "4006381333931", "4006381333931"},
      // E-mail addresses and handles: trimmed and lower case.
      {"email", " Bob.Smith@Example.COM ", "bob.smith@example.com"},
      {"handle", "@JaneDoe", "@janedoe"},
      {"url", "", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure; the streamed kind and
  // text tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(Key(c.kind, c.text), c.key) << c.kind << " " << c.text;
}

// The length limit depends on the kind and counts the whole key. A handle of 4 bytes with its "@"
// is junk and one of 5 is not; a url of 5 bytes is junk and one of 6 is not. Codes have no such
// limit: even an empty "qr" key is kept. A final "-" marks a url as cut off, while a "-" inside
// the path does no harm.
TEST(Junk, ShortOrMalformedDetectionsAreHidden) {
  struct Case {
    const char* key;
    const char* kind;
    bool junk;
  } cases[] = {
      {"@abc", "handle", true},
      {"@abcd", "handle", false},
      {"ab.cd", "url", true},  // 5 bytes
      {"abc.de", "url", false},
      {"example.com/x", "url", false},
      {"example.c/x", "url", true},         // one-letter top-level name
      {"example.com:8080/x", "url", true},  // a port in the top-level part
      {"example.COM/x", "url", true},       // keys are lower case; upper case is damage
      {"example.c0m/x", "url", true},
      {".example/x", "url", true},  // no inner dot
      {"example./x", "url", true},  // dot at the end of the host
      {"examplecom/x", "url", true},
      {"example.com/a-", "url", true},
      {"example.com/a-b", "url", false},
      {"bob@example.com", "email", false},
      {"bob@example", "email", true},
      {"x", "qr", false},
      {"", "qr", false},
      {"1", "barcode", false},
  };
  // The third argument is 7 in every row, so the table says nothing about how results vary with
  // it.
  for (const auto& c : cases) EXPECT_EQ(IsJunk(c.key, c.kind, 7), c.junk) << c.kind << " " << c.key;
}

// Two keys are confusable when they have equal length, are not equal, and differ in one or two
// positions whose bytes share a group. "c0rp0rale" against "corporate" differs at indexes 1, 4 and
// 7, one too many, and the last pair, "l" and "t", shares no group either. Groups do not chain:
// sharing "n" with both "r" and "m" does not make those two look alike.
TEST(Confusable, LookAlikeKeysDifferInAtMostTwoLookAlikeBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool confusable;
  } cases[] = {
      {"exarnple.com", "example.com", false},  // "rn" for "m": lengths differ
      {"examp1e.com", "example.com", true},
      {"example.com", "examp1e.com", true},
      {"c0rp0rate", "corporate", true},       // two pairs
      {"c0rporate", "corporat3", false},      // "3" and "e" are no look-alikes
      {"c0rp0rale", "corporate", false},      // three positions
      {"example.com", "example.com", false},  // equal
      {"exannple", "examnple", true},         // group m n
      {"texts", "fexts", true},               // group f t
      {"bay", "hay", true},                   // group b h
      {"sale", "5ale", true},
      {"opt", "npt", true},   // o and n share the o-p-n group
      {"rat", "mat", false},  // r-n and m-n, but r and m are in no group together
      {"abc", "xbc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Confusable(c.a, c.b), c.confusable) << c.a << " " << c.b;
}

// Compares Confusable with a slow byte-by-byte version of the same rule on random pairs, so a
// mistake in the block-wise search shows up as a disagreement.
TEST(Confusable, AgreesWithThePlainDefinitionOnLongKeys) {
  // Differing bytes are found eight at a time; positions on both sides of
  // each eight-byte boundary and in the tail must count alike.
  auto plain = [](std::string_view a, std::string_view b) {
    // A byte may stand in several groups, and a pair counts only if one single group holds both.
    // "o" is in "o0q" and in "opn", yet "0" and "p" are no look-alikes. A change to the groups in
    // the tested code has to be repeated here.
    const std::vector<std::string_view> groups = {"o0q", "il1", "s5", "ce",  "vy", "uv",
                                                  "gq",  "bh",  "ft", "opn", "rn", "mn"};
    // The length test also protects the loop below, which indexes b with positions of a.
    if (a.size() != b.size() || a == b) return false;
    int diffs = 0;
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i] == b[i]) continue;
      bool look_alike = false;
      for (auto g : groups)
        look_alike = look_alike || (g.find(a[i]) != g.npos && g.find(b[i]) != g.npos);
      // The count goes up before it is tested, so a third difference rejects the pair even when
      // its bytes look alike.
      if (++diffs > 2 || !look_alike) return false;
    }
    return true;
  };
  // The fixed seed gives the same number sequence on every run, so a failing pair comes back when
  // the test is repeated.
  std::mt19937 rng(7);
  // Holds the look-alike bytes plus some that belong to no group, among them two bytes above 0x7f,
  // which are negative where char is signed. The "-" right after \xa9 also ends that hex escape; a
  // hex digit in its place would be read as part of it.
  const std::string alphabet = "o0qil1s5cevyugbhftpnrm\xc3\xa9-/.";
  int confusable = 0;
  for (int round = 0; round < 20000; round++) {
    // Lengths run from 1 to 40, which covers keys shorter than one block, whole blocks and tails:
    // 19 bytes are two blocks of eight and a tail of three.
    size_t len = 1 + rng() % 40;
    std::string a;
    for (size_t i = 0; i < len; i++) a.push_back(alphabet[rng() % alphabet.size()]);
    std::string b = a;
    // Makes 0 to 3 writes. They can hit the same position or put back the byte already there, so
    // the pair may differ in fewer places; with none it is equal and must not be confusable.
    for (int k = int(rng() % 4); k > 0; k--) b[rng() % len] = alphabet[rng() % alphabet.size()];
    bool want = plain(a, b);
    confusable += want;
    // ASSERT stops at the first disagreement instead of printing up to 20000 of them.
    ASSERT_EQ(Confusable(a, b), want) << a << " " << b;
  }
  // Without this check the test could pass while nearly every pair was a plain "false".
  EXPECT_GT(confusable, 200) << "the random pairs exercise the look-alike case";
}

// The result maps a variant to the key that replaces it; keys that stay as they are do not appear,
// so an empty map means nothing changed. Corrections need a strictly heavier partner, which keeps
// two equal look-alikes from replacing each other.
TEST(Collapse, VariantsAndTruncationsMapToTheirCanonicalKey) {
  using Map = std::unordered_map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<Row> rows;
    // Targets are final, and keys on the way can appear too. In the last case "examp1e.com/pri"
    // first moves to "example.com/pri", which is no input row; that key is then a truncation of
    // "example.com/pricing". Both are listed with the final key, so a single lookup is enough. A
    // moved key need not exist as a row either: "example.com/b?x=1" is only made by the move.
    Map want;
  } cases[] = {
      {"a single row", {{"examp1e.com/a", "url", 1}}, {}},
      {"no rows", {}, {}},
      {"a lighter look-alike host moves every key under it",
       {{"examp1e.com/a", "url", 1}, {"examp1e.com/b?x=1", "url", 1}, {"example.com/c", "url", 5}},
       {{"examp1e.com/a", "example.com/a"}, {"examp1e.com/b?x=1", "example.com/b?x=1"}}},
      {"between equally heavy look-alike hosts the smaller text wins",
       {{"examp1e.com/a", "url", 1}, {"example.com/b", "url", 5}, {"exampie.com/c", "url", 5}},
       {{"examp1e.com/a", "exampie.com/a"}}},
      {"equal host weights correct nothing",
       {{"examp1e.com/a", "url", 3}, {"example.com/c", "url", 3}},
       {}},
      {"a host's weight is the sum of its rows",
       {{"examp1e.com/a", "url", 2}, {"examp1e.com/b", "url", 2}, {"example.com/c", "url", 3}},
       {{"example.com/c", "examp1e.com/c"}}},
      {"the one longer key a cut-off key begins",
       {{"example.com/pri", "url", 1}, {"example.com/pricing", "url", 4}},
       {{"example.com/pri", "example.com/pricing"}}},
      {"two longer keys: no truncation",
       {{"example.com/pri", "url", 1},
        {"example.com/pricing", "url", 4},
        {"example.com/prices", "url", 2}},
       {}},
      {"truncations apply to url rows only",
       {{"bob@example.co", "email", 1}, {"bob@example.com", "email", 4}},
       {}},
      {"a look-alike key of the same kind that is strictly heavier",
       {{"bob@examp1e.com", "email", 1}, {"bob@example.com", "email", 3}},
       {{"bob@examp1e.com", "bob@example.com"}}},
      {"look-alikes of another kind or equal weight stay",
       {{"@janed0e", "handle", 1},
        {"@janedoe", "email", 3},
        {"@jchnson", "handle", 2},
        {"@jehnson", "handle", 2}},
       {}},
      {"the heaviest look-alike wins",
       {{"@jchnson", "handle", 1}, {"@jehnson", "handle", 3}, {"@jehns0n", "handle", 5}},
       {{"@jchnson", "@jehns0n"}, {"@jehnson", "@jehns0n"}}},
      {"look-alikes through every group, overlapping ones included",
       {{"@janos", "handle", 1},
        {"@janns", "handle", 4},
        {"@mira", "handle", 1},
        {"@nira", "handle", 2},
        {"@rimo", "handle", 1},
        {"@nimo", "handle", 2},
        {"@gust", "handle", 1},
        {"@qusf", "handle", 2}},
       {{"@janos", "@janns"}, {"@mira", "@nira"}, {"@rimo", "@nimo"}, {"@gust", "@qusf"}}},
      {"chains are followed to their end",
       {{"example.com/pri", "url", 1},
        {"example.com/pricing", "url", 2},
        {"example.com/prlcing", "url", 7}},
       {{"example.com/pri", "example.com/prlcing"},
        {"example.com/pricing", "example.com/prlcing"}}},
      {"merged rows sum their weights before variants are judged",
       {{"bob@site.org", "email", 2}, {"bob@s1te.org", "email", 3}, {"bob@site.org", "email", 2}},
       {{"bob@s1te.org", "bob@site.org"}}},
      {"a truncation beats a look-alike",
       {{"example.com/pri", "url", 1},
        {"example.com/pricing", "url", 4},
        {"example.com/prl", "url", 3}},
       {{"example.com/pri", "example.com/pricing"}}},
      {"a moved host and a truncation chain",
       {{"examp1e.com/pri", "url", 1},
        {"examp1e.com/pricing", "url", 1},
        {"example.com/x", "url", 9}},
       {{"examp1e.com/pri", "example.com/pricing"},
        {"examp1e.com/pricing", "example.com/pricing"},
        {"example.com/pri", "example.com/pricing"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Collapse(c.rows), c.want) << c.name;
}

// The rows cover a host move, a truncation and an e-mail look-alike, so each kind of correction is
// checked in both directions.
TEST(Collapse, OrderOfRowsDoesNotMatter) {
  std::vector<Row> rows = {{"examp1e.com/a", "url", 1},     {"example.com/a", "url", 5},
                           {"example.com/pri", "url", 1},   {"example.com/pricing", "url", 2},
                           {"bob@examp1e.com", "email", 1}, {"bob@example.com", "email", 2}};
  auto want = Collapse(rows);
  // Pins one entry per correction, so the comparison below cannot pass on two empty maps.
  EXPECT_EQ(want.size(), 3u);
  std::vector<Row> reversed(rows.rbegin(), rows.rend());
  EXPECT_EQ(Collapse(reversed), want);
}

namespace {

// Builds a line whose box has its left edge at x, its top at y and height h; y grows downwards.
// With the default height a line at 0.30 ends at 0.35, so the next one at 0.36 leaves a gap of
// 0.01.
Line At(const char* text, double x, double y, double h = 0.05) {
  return {text, 0.9, {x, y, 0.5, h}};
}

}  // namespace

// Joining needs an address-like end, a plausible continuation and a fitting position. A left edge
// 0.02 away still joins and one 0.05 away does not. The lower line may start as far as one line
// height below: 0.41 - 0.35 = 0.06 is too much for a height of 0.05. An overlap of 0.03 is more
// than half that height and also fails.
TEST(Unfold, AddressesWrappedOntoTheNextLineAreJoined) {
  struct Case {
    const char* name;
    // The exact-height case uses 0.25, 0.0625 and 0.375, which binary floating point holds
    // exactly, so the gap 0.375 - 0.3125 equals the height and tests the inclusive limit. In the
    // three-line case the gap has to be taken from the line joined last: from the first one it
    // would be 0.22 - 0.15 = 0.07, too wide.
    std::vector<Line> lines;
    const char* text;
    // True only if an address was put back together; lines merely set one below the other with
    // "\n" leave it false.
    bool joined;
  } cases[] = {
      {"no lines", {}, "", false},
      {"right under at the same left edge",
       {At("Docs: https://example.com/guides/", 0.1, 0.30), At("  getting-started ", 0.1, 0.36)},
       "Docs: https://example.com/guides/getting-started",
       true},
      {"a host with a path and no scheme",
       {At("see example.com/a/", 0.2, 0.5), At("very/long/path", 0.22, 0.56)},
       "see example.com/a/very/long/path",
       true},
      {"three lines into one",
       {At("https://example.com/a", 0.1, 0.1), At("bcd", 0.1, 0.16), At("efg", 0.1, 0.22)},
       "https://example.com/abcdefg",
       true},
      {"0.05 apart horizontally",
       {At("https://example.com/guides/", 0.1, 0.30), At("getting-started", 0.15, 0.36)},
       "https://example.com/guides/\ngetting-started",
       false},
      {"a gap of more than a line height",
       {At("https://example.com/guides/", 0.1, 0.30), At("getting-started", 0.1, 0.41)},
       "https://example.com/guides/\ngetting-started",
       false},
      {"a gap of exactly a line height",
       {At("https://example.com/guides/", 0.1, 0.25, 0.0625),
        At("getting-started", 0.1, 0.375, 0.0625)},
       "https://example.com/guides/getting-started",
       true},
      {"overlapping by more than half a line",
       {At("https://example.com/guides/", 0.1, 0.30), At("getting-started", 0.1, 0.32)},
       "https://example.com/guides/\ngetting-started",
       false},
      {"above the current line",
       {At("https://example.com/guides/", 0.1, 0.30), At("getting-started", 0.1, 0.24)},
       "https://example.com/guides/\ngetting-started",
       false},
      {"digits only are never a continuation",
       {At("https://example.com/p/", 0.1, 0.30), At("2026", 0.1, 0.36)},
       "https://example.com/p/\n2026",
       false},
      {"one byte is too short",
       {At("https://example.com/p/", 0.1, 0.30), At("x", 0.1, 0.36)},
       "https://example.com/p/\nx",
       false},
      {"words with spaces are no continuation",
       {At("https://example.com/p/", 0.1, 0.30), At("next slide", 0.1, 0.36)},
       "https://example.com/p/\nnext slide",
       false},
      {"the line must end in the address",
       {At("https://example.com/p and more", 0.1, 0.30), At("tail", 0.1, 0.36)},
       "https://example.com/p and more\ntail",
       false},
      {"a host without a path does not end address-like",
       {At("visit example.com", 0.1, 0.30), At("today", 0.1, 0.36)},
       "visit example.com\ntoday",
       false},
      {"a box without height",
       {At("https://example.com/p/", 0.1, 0.30, 0), At("tail", 0.1, 0.36)},
       "https://example.com/p/\ntail",
       false},
      {"trailing blanks go, leading ones stay",
       {At("  Agenda \t", 0.1, 0.1), At("Q3", 0.1, 0.3)},
       "  Agenda\nQ3",
       false},
  };
  for (const auto& c : cases) {
    auto u = Unfold(c.lines);
    EXPECT_EQ(u.text, c.text) << c.name;
    EXPECT_EQ(u.joined, c.joined) << c.name;
  }
}

// Which pass a detection comes from decides whether its kind is accepted, and repeats within a
// pass are dropped with the first occurrence kept.
TEST(MergeDetections, CodesFromTheFirstPassOthersFromTheSecond) {
  std::vector<Detection> first = {{"url", "https://cut.example/a"},
                                  {"qr", "https://qr.example"},
                                  {"barcode", "4006381333931"},
                                  {"qr", "https://qr.example"},
                                  {"email", "a@b.example"}};
  // The e-mail address goes for the same reason as the url, and the repeated "qr" entry is
  // returned once.
  EXPECT_EQ(MergeDetections(first, {}),
            (std::vector<Detection>{{"qr", "https://qr.example"}, {"barcode", "4006381333931"}}))
      << "the first pass's url goes even when the second has none";

  std::vector<Detection> second = {{"url", "https://cut.example/abc"},
                                   {"qr", "ignored"},
                                   {"url", "https://qr.example"},
                                   {"url", "https://cut.example/abc"},
                                   {"handle", "@bob"}};
  EXPECT_EQ(MergeDetections(first, second),
            (std::vector<Detection>{{"qr", "https://qr.example"},
                                    {"barcode", "4006381333931"},
                                    {"url", "https://cut.example/abc"},
                                    {"url", "https://qr.example"},
                                    {"handle", "@bob"}}));
  EXPECT_TRUE(MergeDetections({}, {}).empty());
}
