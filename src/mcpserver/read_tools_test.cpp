#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "base/testing/unprivileged.h"
#include "base/text.h"
#include "index/index.h"
#include "mcpserver/captures.h"
#include "mcpserver/probe.h"
#include "mcpserver/test_support.h"
#include "mcpserver/texts.h"

using namespace pellinor;
using namespace pellinor::mcpserver;
using namespace pellinor::mcpserver::testing;

namespace {

std::unique_ptr<index::Index> MakeIndex(const Env& env) {
  auto idx = index::Index::Open(env.vault() / ".pellinor/index.sqlite");
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().text());
  return std::move(*idx);
}

}  // namespace

TEST(ReadNote, BodyTitleAndRefusals) {
  Env env;
  env.Put("sub/meeting.md", "---\ntitle: Other\ntags: [a]\n---\n\nThe body.\n");
  Server s = env.Open();
  Json r = Call(s, "read_note", {{"path", "./sub/../sub/meeting.md"}});
  EXPECT_EQ(r, Json::parse(R"({"path":"sub/meeting.md","title":"meeting","body":"The body.\n"})"));

  fs::create_directories(env.tmp() / "outside");
  env.Put("../outside/secret.md", "secret");
  fs::create_directory_symlink(env.tmp() / "outside", env.vault() / "link");
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"", "empty note path"},
      {"/etc/passwd", "note path must be relative: /etc/passwd"},
      {"../x.md", "note path escapes the vault: ../x.md"},
      {"a/../../x.md", "note path escapes the vault: a/../../x.md"},
      {"link/secret.md", "note path escapes the vault: link/secret.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CallError(s, "read_note", {{"path", c.path}}), c.error) << c.path;
  EXPECT_TRUE(CallError(s, "read_note", {{"path", "missing.md"}}).starts_with("reading note: "))
      << "missing";
}

TEST(ReadNote, LongBodiesAreCutOnACharacterBoundary) {
  Env env;
  // A three-byte character straddles the 1 MiB mark.
  std::string body(1048575, 'a');
  body += "\u20ac";
  body += std::string(1 << 20, 'b');
  env.Put("big.md", body);
  env.Put("exact.md", std::string(1 << 20, 'c'));
  Server s = env.Open();
  Json big = Call(s, "read_note", {{"path", "big.md"}});
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["body"].get<std::string>(), std::string(1048575, 'a'));
  Json exact = Call(s, "read_note", {{"path", "exact.md"}});
  EXPECT_FALSE(exact.contains("truncated"));
  EXPECT_EQ(exact["body"].get<std::string>().size(), 1u << 20);

  // Bytes that are not UTF-8 never reach the assistant as such.
  env.Put("latin1.md", "caf\xe9");
  Json latin = Call(s, "read_note", {{"path", "latin1.md"}});
  EXPECT_EQ(latin["body"], "caf\xEF\xBF\xBD");
}

TEST(ListNotes, LimitsTotalsAndPictureCounts) {
  Env env;
  for (int i = 0; i < 205; i++) env.Put("n/" + Padded(i, 3) + ".md", "x");
  env.Put("pics.md", "p");
  for (const char* pic : {"pics.assets/.hidden.png", "pics.assets/.thumbs/t.JPG",
                          "pics.assets/reel/a.heic", "pics.assets/reel/deep/b.webp",
                          "pics.assets/notes.txt", "pics.assets/png", "pics.assets/x.ocr.json"})
    env.Put(pic, "");
  Server s = env.Open();
  struct Case {
    Json limit;
    size_t listed;
  } cases[] = {{nullptr, 200}, {1000, 200}, {0, 200}, {-4, 200}, {3, 3}, {500, 206}, {501, 200}};
  for (const auto& c : cases) {
    Json args = c.limit.is_null() ? Json::object() : Json{{"limit", c.limit}};
    Json r = Call(s, "list_notes", args);
    EXPECT_EQ(r["notes"].size(), c.listed) << c.limit;
    EXPECT_EQ(r["total"], 206) << c.limit;
  }
  Json all = Call(s, "list_notes", {{"limit", 500}});
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?[+-]\d\d:\d\d)");
  bool found = false;
  for (const auto& n : all["notes"]) {
    EXPECT_TRUE(std::regex_match(n["modified"].get<std::string>(), stamp)) << n["modified"];
    if (n["path"] == "pics.md") {
      found = true;
      EXPECT_EQ(n["captures"], 4) << "hidden names and folders count, other files do not";
      EXPECT_EQ(n["title"], "pics");
      EXPECT_EQ(n["size"], 1);
    }
  }
  EXPECT_TRUE(found);
}

TEST(ListCaptures, PicturesSidecarsAndTimes) {
  Env env;
  env.Put("m.md",
          "See ![slide](m.assets/reel/2026-08-30-141500.heic) and [x](<m.assets/a b.png>).\n");
  env.Put("m.assets/reel/2026-08-30-141500.heic", "");
  env.Put(
      "m.assets/reel/2026-08-30-141500.ocr.json",
      R"({"text":"Roadmap  Q3\nLaunch","edited":true,"detected":[{"type":"url","value":"https://a.example"}]})");
  env.Put("m.assets/reel/2026-08-30-141500-2.heic", "");
  env.Put("m.assets/reel/2026-08-30-141500-ca1b2.png", "");
  env.Put("m.assets/a b.png", "");
  env.Put("m.assets/.hidden.png", "");
  env.Put("m.assets/.thumbs/t.jpg", "");
  env.Put("m.assets/blank.png", "");
  env.Put("m.assets/blank.ocr.json", R"({"text":" \n\t "})");
  env.Put("m.assets/long.webp", "");
  env.Put("m.assets/long.ocr.json", R"({"text":")" + std::string(200, 'q') + R"("})");
  env.Put("m.assets/broken.jpeg", "");
  env.Put("m.assets/broken.ocr.json", R"({"text":5})");
  env.Put("m.assets/readme.txt", "");
  // A sidecar that leads out of the vault counts as absent.
  env.Put("../outside.ocr.json", R"({"text":"secret"})");
  env.Put("m.assets/leak.png", "");
  fs::create_symlink(env.tmp() / "home/outside.ocr.json", env.vault() / "m.assets/leak.ocr.json");
  Server s = env.Open();

  Json r = Call(s, "list_captures", {{"note", "m.md"}});
  EXPECT_FALSE(r.contains("caveat"));
  EXPECT_EQ(r["note"], "m.md");
  std::vector<std::string> paths;
  for (const auto& c : r["captures"]) paths.push_back(c["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"m.assets/.thumbs/t.jpg", "m.assets/a b.png",
                                             "m.assets/blank.png", "m.assets/broken.jpeg",
                                             "m.assets/leak.png", "m.assets/long.webp",
                                             "m.assets/reel/2026-08-30-141500-2.heic",
                                             "m.assets/reel/2026-08-30-141500-ca1b2.png",
                                             "m.assets/reel/2026-08-30-141500.heic"}));
  auto at = [&](size_t i) { return r["captures"][i]; };
  EXPECT_EQ(at(0),
            Json::parse(R"({"path":"m.assets/.thumbs/t.jpg","kind":"unlinked","hasText":false})"));
  EXPECT_EQ(at(1)["kind"], "linked");
  EXPECT_EQ(
      at(2),
      Json::parse(R"({"path":"m.assets/blank.png","kind":"unlinked","hasText":false,"chars":4})"));
  EXPECT_EQ(at(3),
            Json::parse(R"({"path":"m.assets/broken.jpeg","kind":"unlinked","hasText":false})"));
  EXPECT_EQ(at(4),
            Json::parse(R"({"path":"m.assets/leak.png","kind":"unlinked","hasText":false})"));
  EXPECT_EQ(at(5)["snippet"], std::string(160, 'q') + "\u2026");
  EXPECT_EQ(at(5)["chars"], 200);
  EXPECT_FALSE(at(6).contains("at"));
  EXPECT_FALSE(at(7).contains("at"));
  EXPECT_EQ(at(8), Json::parse(R"({"path":"m.assets/reel/2026-08-30-141500.heic","kind":"linked",
      "at":"2026-08-30T14:15:00+02:00","hasText":true,"chars":18,"snippet":"Roadmap Q3 Launch",
      "textHash":")" + TextHash("Roadmap  Q3\nLaunch") +
                               R"(",
      "detected":[{"type":"url","value":"https://a.example"}]})"));

  // With includeText the caveat comes along and texts are given.
  Json with = Call(s, "list_captures", {{"note", "m.md"}, {"includeText", true}});
  EXPECT_EQ(with["caveat"], texts::kDedupeCaveat);
  EXPECT_EQ(with["captures"][8]["text"], "Roadmap Q3\nLaunch");

  // A valid note path without a note or a sidecar folder: nothing, no error.
  Json none = Call(s, "list_captures", {{"note", "later/none.md"}, {"includeText", true}});
  EXPECT_EQ(none["captures"], Json::array());
  EXPECT_EQ(none["caveat"], texts::kDedupeCaveat);

  EXPECT_EQ(CallError(s, "list_captures", {{"note", ""}}), "note is required");
  EXPECT_EQ(CallError(s, "list_captures", {{"note", "../x.md"}}),
            "note path escapes the vault: ../x.assets");
}

TEST(ListCaptures, RepeatedLinesAreShownOnceWithEachSlidesTitle) {
  Env env;
  const char* slides[][2] = {{"1.png", "Roadmap\nLaunch in May"},
                             {"2.png", "Pricing\nLaunch in May"},
                             {"3.png", "Hiring\nTwo new roles"}};
  for (auto& [name, text] : slides) {
    env.Put(std::string("s.assets/reel/") + name, "");
    env.Put(std::string("s.assets/reel/") + std::string(name).substr(0, 1) + ".ocr.json",
            Json{{"text", text}}.dump());
  }
  Server s = env.Open();
  Json r = Call(s, "list_captures", {{"note", "s.md"}, {"includeText", true}});
  ASSERT_EQ(r["captures"].size(), 3u);
  EXPECT_EQ(r["captures"][0]["text"], "Roadmap\nLaunch in May");
  EXPECT_EQ(r["captures"][1]["text"], "Pricing");
  EXPECT_EQ(r["captures"][2]["text"], "Hiring\nTwo new roles");
  // The other fields still describe the whole text.
  EXPECT_EQ(r["captures"][1]["chars"], 21);
  EXPECT_EQ(r["captures"][1]["snippet"], "Pricing Launch in May");
  EXPECT_EQ(r["captures"][1]["textHash"], TextHash("Pricing\nLaunch in May"));
}

TEST(Captures, SnippetsAndHashes) {
  EXPECT_EQ(Peek("  a \n\t b  "), "a b");
  std::string euros;
  for (int i = 0; i < 60; i++) euros += "\u20ac";  // 180 bytes
  EXPECT_EQ(Peek(euros), euros.substr(0, 159) + "\u2026")
      << "the cut backs off to a character boundary";
  EXPECT_EQ(Peek(std::string(160, 'x')), std::string(160, 'x'));
  EXPECT_EQ(TextHash("hello"), "2cf24dba5fb0a30e");
}

TEST(Search, BlankQueriesAndAMissingIndex) {
  Env env;
  Server s = env.Open();
  for (const char* tool : {"search_notes", "search_captures"}) {
    EXPECT_EQ(Call(s, tool, {{"query", "  \t "}}), Json::parse(R"({"hits":[]})")) << tool;
    std::string err = CallError(s, tool, {{"query", "roadmap"}});
    EXPECT_TRUE(err.starts_with(
        "the search index is unavailable, so this vault cannot be searched (open it in "
        "Pellinor once to build it): opening index: "))
        << err;
  }
  // The transcript search opens the index first and passes its error on as it is.
  std::string err = CallError(s, "search_transcripts", {{"query", ""}});
  EXPECT_TRUE(err.starts_with("opening index: ")) << err;
}

TEST(Search, LimitsNotesOnSlidesAndScopes) {
  Env env;
  auto idx = MakeIndex(env);
  for (int i = 0; i < 60; i++) {
    index::Note n;
    n.path = "budget/" + Padded(i, 2) + ".md";
    n.title = Padded(i, 2);
    n.body = "the budget for this quarter";
    ASSERT_TRUE(idx->Put(n));
  }
  index::Note body_hit{"zoo/body.md", "body", "a zebra in the text", "", {}};
  index::Note slide_a{"zoo/a.md", "a", "nothing here", "a zebra on a slide", {}};
  index::Note slide_b{"zoo/b.md", "b", "nothing here either", "zebra crossing", {}};
  for (const auto& n : {body_hit, slide_a, slide_b}) ASSERT_TRUE(idx->Put(n));
  std::vector<index::Capture> caps = {{"s.md", "s.assets/reel/1.png", "quarterly roadmap review"}};
  ASSERT_TRUE(idx->Put({"s.md", "s", "slides note", "", {}}));
  ASSERT_TRUE(idx->PutSlides("s.md", "quarterly roadmap review", caps));
  ASSERT_TRUE(idx->Close());
  Server s = env.Open();

  struct Case {
    Json limit;
    size_t hits;
  } cases[] = {{nullptr, 20}, {0, 20}, {51, 20}, {-1, 20}, {50, 50}, {7, 7}};
  for (const auto& c : cases) {
    Json args = {{"query", "budget"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    Json r = Call(s, "search_notes", args);
    EXPECT_EQ(r["hits"].size(), c.hits) << c.limit;
    EXPECT_FALSE(r.contains("note"));
  }

  Json zebra = Call(s, "search_notes", {{"query", "zebra"}});
  ASSERT_EQ(zebra["hits"].size(), 3u);
  int on_slide = 0;
  for (const auto& h : zebra["hits"]) on_slide += h["onSlide"].get<bool>();
  EXPECT_EQ(on_slide, 2);
  EXPECT_EQ(zebra["note"],
            "2 of 3 matches were read off a captured image by OCR, not written by the user. "
            "Recognition runs with "
            "language correction off, so characters may be misread and code may be mangled \u2014 "
            "say so when "
            "quoting one.");
  EXPECT_NE(zebra["hits"][0]["snippet"].get<std::string>().find("<<"), std::string::npos);

  Json caps_hit = Call(s, "search_captures", {{"query", "roadmap"}, {"note", "s.md"}});
  ASSERT_EQ(caps_hit["hits"].size(), 1u);
  EXPECT_EQ(caps_hit["hits"][0]["path"], "s.assets/reel/1.png");
  EXPECT_EQ(caps_hit["hits"][0]["note"], "s.md");
  EXPECT_EQ(caps_hit["note"], texts::kCaptureHitsNote);
  // The scope is an exact match on the indexed path.
  Json scoped = Call(s, "search_captures", {{"query", "roadmap"}, {"note", "./s.md"}});
  EXPECT_EQ(scoped, Json::parse(R"({"hits":[]})"));
}

TEST(VaultProbe, ReportsWhatThisProcessCanReadShowingHomeAsTilde) {
  Env env;
  env.Put("b/second.md", "22");
  env.Put("a.md", "1");
  env.Put(".hidden/h.md", "h");
  Server s = env.Open();
  Json p = Call(s, "vault_probe");
  EXPECT_EQ(p["vault"], "~/vault");
  EXPECT_EQ(p["vaultFrom"], "prefs");
  EXPECT_EQ(p["readable"], true);
  EXPECT_EQ(p["notes"], 2);
  EXPECT_EQ(p["readNote"], "a.md");
  EXPECT_EQ(p["readBytes"], 1);
  EXPECT_FALSE(p.contains("error"));
  EXPECT_EQ(p["whoami"]["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(p["whoami"]["uid"], static_cast<int64_t>(::getuid()));
  EXPECT_FALSE(p["whoami"]["parent"].get<std::string>().empty());
  auto log = ReadFile(env.LogFile());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("  vault_probe: vault=\"" + env.vault().native() +
                      "\" readable=true notes=2 read=\"a.md\" err=\"\"\n"),
            std::string::npos)
      << *log;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z)  vault_probe: .*\n)");
  EXPECT_TRUE(std::regex_match(*log, line)) << *log;
}

TEST(VaultProbe, HomeIsShownAsTildeOnlyAsAWholePathElement) {
  EnvGuard env;
  struct Case {
    const char* home;
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/al", "/home/al/vault", "~/vault"},
      {"/home/al/", "/home/al", "~"},
      {"/home/al", "/home/alice/vault", "/home/alice/vault"},
      {"/home/al", "open /home/al/v/b: denied; /home/al/x", "open ~/v/b: denied; ~/x"},
      {"/", "/tmp/vault", "/tmp/vault"},
      {"", "/tmp/vault", "/tmp/vault"},
      {"/home/al", "", ""},
  };
  for (const auto& c : cases) {
    env.Set("HOME", c.home);
    EXPECT_EQ(TildePath(c.in), c.out) << c.home << " " << c.in;
  }
}

TEST(VaultProbe, AnUnreadableFolderStopsTheWalk) {
  Env env;
  env.Put("a.md", "1");
  env.Put("b/inside.md", "2");
  env.Put("c.md", "3");
  fs::permissions(env.tmp(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(env.vault() / "b", fs::perms::owner_all);
  // Root reads every folder; the probe runs as nobody in a child instead.
  std::string out = pellinor::testing::WithoutPrivileges(
      [&] { return ToJson(RunProbe(env.vault().native(), "prefs")).dump(); });
  ASSERT_NE(out, "<child failed>");
  Json p = Json::parse(out);
  EXPECT_EQ(p["readable"], false);
  EXPECT_EQ(p["notes"], 1) << "only the note seen before the failure";
  EXPECT_EQ(p["error"], "open ~/vault/b: Permission denied");
  EXPECT_EQ(p["readNote"], "");
}
