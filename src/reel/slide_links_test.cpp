/*
 * Checks how frames become link records and how records become Markdown, the latter by parsing the
 * output with cmark-gfm as well as comparing strings. Shows builds frames by number, and Brief
 * turns the records from LinksOf into short strings that name the first frame by that same number.
 * For the Markdown, Render parses one list line and Walk collects its visible text together with
 * each node that is neither plain text, list structure nor a link to its own text.
 */
#include "reel/slide_links.h"

#include <cmark-gfm.h>
#include <cmark-gfm/cmark-gfm-extension_api.h>
#include <gtest/gtest.h>

#include "base/json.h"

// Debian's cmark-gfm ships no header for its extensions library.
extern "C" void cmark_gfm_core_extensions_ensure_registered(void);

using namespace pellinor::reel;

namespace {

// Adding 10 keeps two digits for n from 0 to 89, so the paths sort as text in frame order.
std::string PathOf(int n) {
  return "Weekly.assets/reel/2026-08-30-1415" + std::to_string(10 + n) + ".png";
}

// Frames come out analysed; a test that needs one that is not clears the flag afterwards.
ReelFrame Shows(int n, std::vector<Detection> links) {
  ReelFrame f;
  f.vault_path = PathOf(n);
  // Two digits again, so that the times compare as text in frame order. n has to stay below 50 to
  // give a real second.
  f.captured_at = "2026-08-30T12:15:" + std::to_string(10 + n) + ".000Z";
  f.analyzed = true;
  f.links = std::move(links);
  return f;
}

// "value/type/frames/first frame/exact/chrome" of each link, in order.
std::vector<std::string> Brief(const std::vector<ReelLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) {
    // Stays -1 unless path and time both belong to the same frame from 0 to 19, so a record that
    // mixes two frames shows up in the comparison.
    int first = -1;
    for (int n = 0; n < 20; n++)
      if (PathOf(n) == l.vault_path && l.first_seen == Shows(n, {}).captured_at) first = n;
    out.push_back(l.value + " " + l.type + " " + std::to_string(l.frames) + " @" +
                  std::to_string(first) + (l.exact ? " exact" : "") + (l.chrome ? " chrome" : ""));
  }
  return out;
}

}  // namespace

// The cases sit on both sides of the two limits. With five frames, 4 gives 40 > 35 and 3 gives 30,
// which is too few; with ten, 8 gives 80 > 70 and 7 gives 70, which is not more. Four frames are
// too few whatever the share.
TEST(LinksOf, ChromeNeedsFiveAnalysedFramesAndIsNeverACode) {
  Detection url{"url", "https://example.com/team"};
  Detection qr{"qr", "https://example.com/join"};
  struct Case {
    const char* name;
    // The url goes on the first with_url frames and the first unanalysed frames lose their flag.
    // With 5, 5 and 1 the url is left on 4 of 4 analysed frames, and four is below the minimum of
    // five.
    int frames, with_url, unanalysed;
    bool chrome;
  } cases[] = {
      {"4 frames, on all", 4, 4, 0, false},
      {"5 frames, on 4", 5, 4, 0, true},
      {"5 frames, on 3", 5, 3, 0, false},
      {"5 frames, on all, 1 of them not analysed", 5, 5, 1, false},
      {"10 frames, on 8", 10, 8, 0, true},
      {"10 frames, on 7", 10, 7, 0, false},
  };
  for (const auto& c : cases) {
    std::vector<ReelFrame> frames;
    for (int n = 0; n < c.frames; n++) {
      std::vector<Detection> links = {qr};
      if (n < c.with_url) links.push_back(url);
      frames.push_back(Shows(n, links));
      frames.back().analyzed = n >= c.unanalysed;
    }
    auto links = LinksOf(frames);
    ASSERT_EQ(links.size(), 2u) << c.name;
    // Records are picked by type, so the check does not rest on the sort order.
    const ReelLink& u = links[0].type == "url" ? links[0] : links[1];
    const ReelLink& q = links[0].type == "qr" ? links[0] : links[1];
    EXPECT_EQ(u.chrome, c.chrome) << c.name;
    EXPECT_FALSE(q.chrome) << c.name << ": a QR code on every frame";
    // The code is on every frame, so its count is the number of analysed frames: 5 - 1 = 4 in the
    // case with one left out.
    EXPECT_EQ(q.frames, c.frames - c.unanalysed) << c.name;
  }
}

// Each case feeds a few frames through LinksOf and compares the whole list, so an extra record
// fails as much as a missing one. Scheme, host case, a trailing slash and a fragment do not make a
// new link, as the first and fourth cases show.
TEST(LinksOf, OneRecordPerLink) {
  struct Case {
    const char* name;
    std::vector<ReelFrame> frames;
    // In Brief's form. In the folding case the misread host is on frames 1 and 2, the right one on
    // 2 and 3 and the cut-off copy on 4; the union is four frames, and the first frame moves back
    // from 2 to 1.
    std::vector<std::string> want;
  } cases[] = {
      {"an OCR reading and a later QR reading of the same link",
       {Shows(1, {{"url", "http://Example.com/join/"}}),
        Shows(2, {{"qr", "https://example.com/join"}})},
       {"https://example.com/join qr 2 @1 exact"}},
      {"a QR reading is not taken over by a later OCR one",
       {Shows(1, {{"qr", "https://example.com/join"}}),
        Shows(2, {{"url", "https://example.com/join"}})},
       {"https://example.com/join qr 2 @1 exact"}},
      {"an OCR and a QR reading on one frame",
       {Shows(1, {{"url", "https://example.com/join"}, {"qr", "https://example.com/join"}})},
       {"https://example.com/join qr 1 @1 exact"}},
      {"a frame counts once per key",
       {Shows(1, {{"url", "https://example.com/a"}, {"url", "https://EXAMPLE.com/a#x"}}),
        Shows(2, {{"url", "https://example.com/a/"}})},
       {"https://example.com/a url 2 @1"}},
      {"junk and empty keys are dropped",
       {Shows(1, {{"url", "ab.cd"},
                  {"url", "  "},
                  {"handle", "@bob"},
                  {"email", "x@y.c0m"},
                  {"handle", "@alice"}})},
       {"@alice handle 1 @1"}},
      {"links of frames not analysed are ignored",
       {[] {
          // Built in a lambda called on the spot, because Shows sets the analysed flag and the
          // table needs a finished frame with it cleared.
          auto f = Shows(1, {{"url", "https://example.com/a"}});
          f.analyzed = false;
          return f;
        }(),
        Shows(2, {})},
       {}},
      {"OCR variants and a cut-off copy fold into the canonical record",
       {Shows(1, {{"url", "https://examp1e.com/pricing"}}),
        Shows(2, {{"url", "https://example.com/pricing"}, {"url", "https://examp1e.com/pricing"}}),
        Shows(3, {{"url", "https://example.com/pricing"}}),
        Shows(4, {{"url", "https://example.com/pri"}})},
       {"https://example.com/pricing url 4 @1"}},
      {"a variant whose canonical key has no record is dropped",
       {Shows(1, {{"url", "https://examp1e.com/a"}}), Shows(2, {{"url", "https://example.com/b"}}),
        Shows(3, {{"url", "https://example.com/b"}})},
       {"https://example.com/b url 2 @2"}},
      {"latest first, equal times by value",
       {Shows(1, {{"url", "https://b.example.com/x"}, {"url", "https://a.example.com/x"}}),
        Shows(2, {{"email", "bob@example.com"}})},
       {"bob@example.com email 1 @2", "https://a.example.com/x url 1 @1",
        "https://b.example.com/x url 1 @1"}},
  };
  // The case name goes into the failure message, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(Brief(LinksOf(c.frames)), c.want) << c.name;
}

// The home link is on 5 of 5 frames, 50 > 35, and becomes chrome; the other two are on one frame
// each, 10 against 35, and do not. Between those two the later frame leads.
TEST(LinksOf, ChromeLinksComeLast) {
  std::vector<ReelFrame> frames;
  for (int n = 0; n < 5; n++)
    frames.push_back(Shows(n, {{"url", "https://intranet.example/home"}}));
  // Shows has filled the optional links of each frame, so it can be dereferenced here.
  frames[0].links->push_back({"url", "https://example.com/early"});
  frames[1].links->push_back({"url", "https://example.com/later"});
  EXPECT_EQ(Brief(LinksOf(frames)),
            (std::vector<std::string>{"https://example.com/later url 1 @1",
                                      "https://example.com/early url 1 @0",
                                      "https://intranet.example/home url 5 @0 chrome"}));
}

// Compares the dumped text, not parsed values, because key order and the absence of a key are part
// of what is checked.
TEST(LinksOf, JsonKeysInOrder) {
  ReelLink l{.value = "https://example.com/a",
             .type = "url",
             .first_seen = "2026-08-30T12:15:00.000Z",
             .vault_path = "W.assets/reel/2026-08-30-141500.png",
             .frames = 2};
  EXPECT_EQ(
      pellinor::DumpJson(ToJson(l)),
      R"({"value":"https://example.com/a","type":"url","firstSeen":"2026-08-30T12:15:00.000Z",)"
      R"("vaultPath":"W.assets/reel/2026-08-30-141500.png","frames":2,"exact":false})");
  // Once set, the flag appears as the last key, after "exact"; the dump above has no such key at
  // all.
  l.chrome = true;
  EXPECT_TRUE(pellinor::DumpJson(ToJson(l)).ends_with(R"("exact":false,"chrome":true})"));

  // A frame whose links were never set gives null, and its text does not appear in the output.
  ReelFrame f;
  f.vault_path = "W.assets/reel/a.png";
  f.text = "never serialised";
  EXPECT_EQ(pellinor::DumpJson(ToJson(f)),
            R"({"vaultPath":"W.assets/reel/a.png","capturedAt":"","width":0,"height":0,)"
            R"("bytes":0,"analyzed":false,"links":null,"inNote":false})");
  // An empty list must give [] and not null, which keeps "nothing found" apart from "no links
  // set". The optional keys appear now that they have values.
  f.links = std::vector<Detection>{};
  f.duplicate_of = "W.assets/reel/b.png";
  f.keep = f.selfie = true;
  EXPECT_TRUE(pellinor::DumpJson(ToJson(f)).ends_with(
      R"("links":[],"inNote":false,"duplicateOf":"W.assets/reel/b.png","keep":true,"selfie":true})"));
}

// An empty list gives an empty string, without heading or caveat, so a caller can append the
// result to a note unconditionally.
TEST(LinksSection, HeadingCaveatAndOneLinePerLink) {
  EXPECT_EQ(LinksSection({}), "");
  EXPECT_EQ(LinksSection({{.value = "https://example.com/join", .type = "qr", .exact = true}}),
            "\n\n## Links from the slides\n\n"
            "_Links are read from the slides by OCR. Expect mistakes between similar-looking "
            "characters, such as 0 and O._\n\n"
            "- <https://example.com/join> — exact, from a QR code\n");
  // The lines follow the order given; LinksSection does not sort. Plain digits match neither
  // autolink pattern and come out between escaped brackets, while the last link is neither exact
  // nor chrome and gets no remark.
  std::string two = LinksSection({{.value = "4006381333931", .type = "barcode", .exact = true},
                                  {.value = "https://intranet.example/home", .chrome = true},
                                  {.value = "bob@example.com"}});
  EXPECT_TRUE(
      two.ends_with("._\n\n"
                    "- \\<4006381333931\\> — exact, from a QR code\n"
                    "- <https://intranet.example/home> — on nearly every slide\n"
                    "- <bob@example.com>\n"))
      << two;
}

namespace {

// Joins the literals of all descendants in document order, so text nested inside a link is found
// at any depth. Nodes without a literal give null and add nothing themselves.
std::string TextOf(cmark_node* n) {
  std::string out;
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    if (const char* lit = cmark_node_get_literal(c)) out += lit;
    out += TextOf(c);
  }
  return out;
}

// Renders one list line with the extensions the page's Markdown uses and
// reports what a reader would see: the visible text and whether anything but
// plain text and links whose target is their own text came out.
struct Rendered {
  // Literals joined in document order, including those inside links.
  std::string text;
  std::vector<std::string> problems;
};

// Looks at the children of n, so the document node passed in first is not itself judged. Any type
// outside the short list below, such as emph, code, image, html_inline or softbreak, becomes a
// problem.
void Walk(cmark_node* n, Rendered& r) {
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    std::string type = cmark_node_get_type_string(c);
    if (type == "link") {
      std::string url = cmark_node_get_url(c);
      std::string text = TextOf(c);
      if (url != text && url != "mailto:" + text)
        r.problems.push_back("link to " + url + " reading " + text);
    } else if (type != "text" && type != "paragraph" && type != "list" && type != "item") {
      r.problems.push_back(type);
    }
    if (const char* lit = cmark_node_get_literal(c)) r.text += lit;
    // Goes into links and unexpected nodes as well, so the visible text stays complete even when a
    // problem was noted.
    Walk(c, r);
  }
}

// The parser and the tree both belong to the caller in cmark's API, so both are freed here.
Rendered Render(const std::string& md) {
  // Has to come before the lookups below, which find only registered extensions.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser, ext);
  // The extensions are attached before this point because parsing starts with the first feed.
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* doc = cmark_parser_finish(parser);
  Rendered r;
  // Walk copies what it needs into std::string, so the result outlives the tree freed next.
  Walk(doc, r);
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return r;
}

}  // namespace

// Each value is checked twice: the exact Markdown shows which characters were escaped, and the
// parsed result shows that a reader sees the cleaned value and nothing else. For "&amp;" the
// Markdown is "\&amp;", which reads as "&amp;" again instead of turning into "&".
TEST(LinksSection, ValuesCannotInjectMarkdown) {
  struct Case {
    const char* value;
    const char* markdown;  // what LinkMarkdown writes
    const char* shown;     // what a reader sees
  } cases[] = {
      {"https://example.com/a_b*c*", "<https://example.com/a_b*c*>", "https://example.com/a_b*c*"},
      {"HTTP://Example.com/x?a=1&b=[2]", "<HTTP://Example.com/x?a=1&b=[2]>",
       "HTTP://Example.com/x?a=1&b=[2]"},
      {"mailto:bob@example.com", "<mailto:bob@example.com>", "mailto:bob@example.com"},
      {"bob_smith@example.com", "<bob_smith@example.com>", "bob_smith@example.com"},
      {"example.com/pricing", "\\<example.com/pricing\\>", "<example.com/pricing>"},
      {"@jane_doe", "\\<@jane\\_doe\\>", "<@jane_doe>"},
      {"[click](https://evil.example)", "\\<\\[click\\](https\\://evil.example)\\>",
       "<[click](https://evil.example)>"},
      {"x> [y](https://evil.example) <z", "\\<x\\> \\[y\\](https\\://evil.example) \\<z\\>",
       "<x> [y](https://evil.example) <z>"},
      {"https://a.example/x> ![i](https://evil.example/p.png)",
       "\\<https\\://a.example/x\\> \\!\\[i\\](https\\://evil.example/p.png)\\>",
       "<https://a.example/x> ![i](https://evil.example/p.png)>"},
      {"img src=x onerror=alert(1)", "\\<img src=x onerror=alert(1)\\>",
       "<img src=x onerror=alert(1)>"},
      {"script", "\\<script\\>", "<script>"},
      {"javascript:alert(1)", "\\<javascript\\:alert(1)\\>", "<javascript:alert(1)>"},
      {"*bold* `code` ~~gone~~ a|b &amp; \\",
       "\\<\\*bold\\* \\`code\\` \\~\\~gone\\~\\~ a\\|b \\&amp; \\\\\\>",
       "<*bold* `code` ~~gone~~ a|b &amp; \\>"},
      {"line\nbreak\r\n# Heading\t\x1b[31m", "\\<linebreak# Heading\\[31m\\>",
       "<linebreak# Heading[31m>"},
      {"https://a.example/\x07x\n", "<https://a.example/x>", "https://a.example/x"},
      {"https://a.example/\xe2\x80\xaegnp.exe", "<https://a.example/gnp.exe>",
       "https://a.example/gnp.exe"},
      {"write to bob@example.com today", "\\<write to bob@example.com today\\>",
       "<write to bob@example.com today>"},
      {"www.example.com/x", "\\<www\\.example.com/x\\>", "<www.example.com/x>"},
      {"see WWW.evil.example/x", "\\<see WWW\\.evil.example/x\\>", "<see WWW.evil.example/x>"},
      {"", "\\<\\>", "<>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkMarkdown(c.value), c.markdown) << c.value;
    std::string section = LinksSection({{.value = c.value, .type = "qr", .exact = true}});
    // Takes the last list item with its leading line break. The section holds one link and line
    // breaks are removed from values, so this is the whole item.
    std::string line = section.substr(section.rfind("\n- "));
    Rendered r = Render(line);
    // The remark is part of the expected text because the link was built with exact set.
    EXPECT_EQ(r.text, std::string(c.shown) + " — exact, from a QR code") << c.value;
    EXPECT_TRUE(r.problems.empty()) << c.value << ": " << testing::PrintToString(r.problems);
  }
}
