#include <gtest/gtest.h>

#include "base/testing/huge_input.h"
#include "index/index.h"
#include "mcpserver/test_support.h"
#include "mcpserver/texts.h"
#include "reel/reel.h"
#include "services/meeting/transcript_service.h"
#include "transcript/testing/samples.h"

using namespace pellinor;
using namespace pellinor::mcpserver;
using namespace pellinor::mcpserver::testing;
using pellinor::transcript::testing::kFourTurns;
using pellinor::transcript::testing::kNoTurns;

TEST(ReadTranscript, TextFiltersAndRefusals) {
  Env env;
  env.Put("m.assets/transcript/2026-08-30-141500-system.json", kFourTurns);
  env.Put("m.assets/transcript/2026-08-30-141500-microphone.json", kNoTurns);
  env.Put("m.assets/transcript/broken.json", "{");
  env.Put("../elsewhere/x.assets/transcript/t.json", kFourTurns);
  fs::create_directory_symlink(env.home() / "elsewhere", env.vault() / "out");
  Server s = env.Open();
  const std::string path = "m.assets/transcript/2026-08-30-141500-system.json";

  Json whole = Call(s, "read_transcript", {{"path", path}});
  EXPECT_EQ(whole,
            Json::parse(R"({"path":")" + path + R"(","source":"system","label":"Shared window",
      "recordedAt":"2026-08-30T14:15:00+02:00","speakers":2,"confidence":0.875,
      "text":"A: Hi. Yes.\n\nB: Right. OK.","chars":26,"truncated":false,"caveat":)" +
                        Json(std::string(texts::kTranscriptCaveat)).dump() + "}"));

  struct Case {
    Json args;
    const char* text;
    bool truncated;
  } cases[] = {
      {{{"speaker", "B"}}, "B: Right. OK.", true},
      {{{"fromSeconds", 5}, {"toSeconds", 7}}, "Yes.\n\nB: Right.", true},
      {{{"speaker", "nobody"}}, "", true},
      {{{"fromSeconds", 0}, {"toSeconds", 0}}, "A: Hi. Yes.\n\nB: Right. OK.", false},
  };
  for (auto& c : cases) {
    Json args = c.args;
    args["path"] = path;
    Json r = Call(s, "read_transcript", args);
    EXPECT_EQ(r["text"], c.text) << args;
    EXPECT_EQ(r["chars"], std::string(c.text).size()) << args;
    EXPECT_EQ(r["truncated"], c.truncated) << args;
  }

  Json plain = Call(s, "read_transcript",
                    {{"path", "./m.assets/transcript/2026-08-30-141500-microphone.json"},
                     {"speaker", "A"},
                     {"fromSeconds", 1}});
  EXPECT_EQ(plain["text"], "Plain words only.");
  EXPECT_EQ(plain["truncated"], false);
  EXPECT_EQ(plain["path"], "./m.assets/transcript/2026-08-30-141500-microphone.json")
      << "the path as sent";
  EXPECT_FALSE(plain.contains("confidence")) << "left out when 0";
  EXPECT_EQ(plain["speakers"], 0);

  struct Refusal {
    const char* path;
    std::string error;
  } refusals[] = {
      {"", "path is required"},
      {"a.assets/transcript/t.JSON", "not a transcript: a.assets/transcript/t.JSON"},
      {"m.md", "not a transcript: m.md"},
      {"m.assets/t.json", "not a transcript: m.assets/t.json"},
      {"../../etc/x.assets/transcript/t.json", "transcript not found: t.json"},
      {"out/x.assets/transcript/t.json", "outside the vault: out/x.assets/transcript/t.json"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(CallError(s, "read_transcript", {{"path", r.path}}), r.error) << r.path;
  EXPECT_TRUE(CallError(s, "read_transcript", {{"path", "m.assets/transcript/broken.json"}})
                  .starts_with("unreadable transcript broken.json: "));
}

TEST(ListTranscripts, EveryTranscriptNewestFirst) {
  Env env;
  env.Put("m.md", "note");
  env.Put("m.assets/transcript/2026-08-30-141500-microphone.json", kNoTurns);
  env.Put("m.assets/transcript/2026-08-30-141500-system.json", kFourTurns);
  env.Put("m.assets/transcript/2026-08-30-091502-system.json", kFourTurns);
  env.Put("m.assets/transcript/broken.json", "{");
  env.Put("m.assets/transcript/folder.json/inner.json", kFourTurns);
  env.Put("m.assets/transcript/notes.txt", "x");
  // The note of this folder was deleted; its transcript is still listed.
  env.Put("gone/old.assets/transcript/2025-01-01-100000-system.json", kNoTurns);
  env.Put(".hidden/h.assets/transcript/2025-02-02-100000-system.json", kNoTurns);
  env.Put("plain/transcript/2025-03-03-100000-system.json", kNoTurns);  // not in a sidecar folder
  Server s = env.Open();

  Json all = Call(s, "list_transcripts");
  EXPECT_EQ(all["caveat"], texts::kTranscriptCaveat);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : all["transcripts"]) got.emplace_back(t["path"], t["note"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"m.assets/transcript/2026-08-30-141500-system.json", "m.md"},
                     {"m.assets/transcript/2026-08-30-141500-microphone.json", "m.md"},
                     {"m.assets/transcript/2026-08-30-091502-system.json", "m.md"},
                     {"gone/old.assets/transcript/2025-01-01-100000-system.json", "gone/old.md"},
                     {".hidden/h.assets/transcript/2025-02-02-100000-system.json", ".hidden/h.md"},
                 }));
  EXPECT_EQ(all["transcripts"][0],
            Json::parse(R"({"path":"m.assets/transcript/2026-08-30-141500-system.json",
      "note":"m.md","source":"system","label":"Shared window","recordedAt":"2026-08-30T14:15:00+02:00",
      "durationSeconds":10.5,"speakers":2,"turns":4,"chars":26,"empty":false})"));
  EXPECT_EQ(all["transcripts"][1]["turns"], 0);
  EXPECT_EQ(all["transcripts"][1]["chars"], 17);

  Json one = Call(s, "list_transcripts", {{"note", "./gone/old.md"}});
  ASSERT_EQ(one["transcripts"].size(), 1u);
  EXPECT_EQ(one["transcripts"][0]["note"], "./gone/old.md") << "the note as sent";
  EXPECT_EQ(one["transcripts"][0]["path"],
            "gone/old.assets/transcript/2025-01-01-100000-system.json");

  for (const char* nothing : {"none.md", "../x.md"}) {
    Json r = Call(s, "list_transcripts", {{"note", nothing}});
    EXPECT_EQ(r["transcripts"], Json::array()) << nothing;
    EXPECT_EQ(r["caveat"], texts::kTranscriptCaveat);
  }
}

TEST(SearchTranscripts, IndexHitsWithTheCaveat) {
  Env env;
  {
    auto idx = index::Index::Open(env.vault() / ".pellinor/index.sqlite");
    ASSERT_TRUE(idx);
    for (int i = 0; i < 60; i++) {
      std::string note = "n" + Padded(i, 2) + ".md";
      ASSERT_TRUE((*idx)->Put({note, "n" + Padded(i, 2), "body", "", {}}));
      std::vector<index::Transcript> seg = {
          {note, "n" + Padded(i, 2) + ".assets/transcript/2026-01-01-100000-system.json", "system",
           "we said hello there"}};
      ASSERT_TRUE((*idx)->PutTranscripts(note, seg));
    }
    ASSERT_TRUE((*idx)->Close());
  }
  Server s = env.Open();
  struct Case {
    Json args;
    size_t hits;
  } cases[] = {
      {{{"query", "hello"}}, 20},
      {{{"query", "hello"}, {"limit", 0}}, 20},
      {{{"query", "hello"}, {"limit", 500}}, 60},
      {{{"query", "hello"}, {"limit", 3}}, 3},
      {{{"query", "hello"}, {"note", "n07.md"}}, 1},
      {{{"query", "hello"}, {"note", "./n07.md"}}, 0},
      {{{"query", "   "}}, 0},
      {{{"query", "absent"}}, 0},
  };
  for (const auto& c : cases) {
    Json r = Call(s, "search_transcripts", c.args);
    EXPECT_EQ(r["hits"].size(), c.hits) << c.args;
    EXPECT_EQ(r["caveat"], texts::kTranscriptCaveat);
  }
  Json r = Call(s, "search_transcripts", {{"query", "hello"}, {"note", "n07.md"}});
  EXPECT_EQ(r["hits"][0]["path"], "n07.assets/transcript/2026-01-01-100000-system.json");
  EXPECT_EQ(r["hits"][0]["source"], "system");
  EXPECT_NE(r["hits"][0]["snippet"].get<std::string>().find("<<hello>>"), std::string::npos);
}

// The tools read what the window program's transcript store writes: the same
// files, through the store's own write.
TEST(TranscriptTools, ReadWhatTheStoreWrites) {
  Env env;
  env.Put("Team/Sync.md", "# Sync\n");
  Server s = env.Open();
  services::TranscriptService store({});
  audio::Transcript spoken{.text = "ignored when there are turns",
                           .confidence = 0.5,
                           .duration = 9,
                           .speakers = 2,
                           .turns = {{"S1", 0, 3, " Budget first. "},
                                     {"S2", 3, 5, "  "},
                                     {"S2", 5, 7, "Agreed."},
                                     {"", 7, 9, "Noise."}}};
  services::Recording sys{.source = "system", .path = "/staging/2026-08-30-141500-system.wav"};
  services::Recording mic{.source = "microphone",
                          .path = "/staging/2026-08-30-141500-microphone.wav"};
  auto a = store.WriteTranscript(env.vault(), "Team/Sync.md", sys, spoken, SystemTime{});
  auto b = store.WriteTranscript(env.vault(), "Team/Sync.md", mic, {.text = "  ", .duration = 2},
                                 SystemTime{});
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();

  Json read = Call(s, "read_transcript", {{"path", *a}});
  EXPECT_EQ(read["text"], "S1: Budget first.\n\nS2: Agreed. Noise.");
  EXPECT_EQ(read["label"], "Shared window");
  EXPECT_EQ(read["recordedAt"], "2026-08-30T14:15:00+02:00");
  EXPECT_EQ(read["speakers"], 2);
  EXPECT_EQ(read["confidence"], 0.5);
  Json only = Call(s, "read_transcript", {{"path", *a}, {"speaker", "S2"}});
  EXPECT_EQ(only["text"], "S2: Agreed.");

  Json list = Call(s, "list_transcripts", {{"note", "Team/Sync.md"}});
  ASSERT_EQ(list["transcripts"].size(), 2u);
  EXPECT_EQ(list["transcripts"][0]["path"], *a);  // system sorts before microphone, descending
  EXPECT_EQ(list["transcripts"][0]["turns"], 3);
  EXPECT_EQ(list["transcripts"][0]["durationSeconds"], 9);
  EXPECT_EQ(list["transcripts"][1]["path"], *b);
  EXPECT_EQ(list["transcripts"][1]["empty"], true);
  EXPECT_EQ(list["transcripts"][1]["chars"], 0);
  EXPECT_EQ(list["transcripts"][1]["label"], "Microphone");

  // Unlike the window's store, the tools answer about a file as it stands: a
  // later schema is read, and the stored label is kept.
  env.Put("Team/Sync.assets/transcript/2027-01-01-100000-microphone.json",
          R"({"schema":2,"source":"microphone","label":"Desk mic","text":"later"})");
  Json later = Call(s, "read_transcript",
                    {{"path", "Team/Sync.assets/transcript/2027-01-01-100000-microphone.json"}});
  EXPECT_EQ(later["label"], "Desk mic");
  EXPECT_EQ(later["text"], "later");
}

// Files no recording or analysis writes: read_transcript refuses them by name,
// the lists leave them out and say so in the log, and nothing fills memory.
TEST(TranscriptTools, FilesTooLargeToReadAreRefusedOrLeftOut) {
  Env env;
  env.Put("m.md", "Notes\n");
  env.Put("m.assets/transcript/2026-08-30-141500-system.json", kFourTurns);
  env.Put("m.assets/transcript/bytes.json",
          R"({"text":")" + std::string(transcript::kMaxFileBytes, 'a') + R"("})");
  env.Put("m.assets/transcript/turns.json",
          pellinor::testing::Repeated(R"({"turns":[)", "null", transcript::kMaxTurns + 1, "]}"));
  env.Put("m.assets/reel/2026-08-30-141500.png", "");
  env.Put("m.assets/reel/2026-08-30-141500.ocr.json",
          R"({"text":")" + std::string(reel::kMaxSidecarBytes, 'a') + R"("})");
  env.Put("m.assets/reel/2026-08-30-141501.png", "");
  env.Put("m.assets/reel/2026-08-30-141501.ocr.json",
          pellinor::testing::Repeated(R"({"text":"x","lines":[)", "null",
                                      reel::kMaxSidecarLines + 1, "]}"));
  Server s = env.Open();
  std::string answer = pellinor::testing::UnderMemoryLimit([&] {
    std::string out;
    for (const char* name : {"bytes.json", "turns.json"})
      out +=
          CallError(s, "read_transcript", {{"path", std::string("m.assets/transcript/") + name}}) +
          "\n";
    Json listed = Call(s, "list_transcripts", {{"note", "m.md"}});
    out += Format("%d transcripts listed\n", listed["transcripts"].size());
    Json captures = Call(s, "list_captures", {{"note", "m.md"}});
    for (const auto& c : captures["captures"])
      out += Format("%s hasText %v\n", c["path"].get<std::string>(), c["hasText"].get<bool>());
    return out;
  });
  EXPECT_EQ(answer,
            "transcript bytes.json is too large: more than 16777216 bytes\n"
            "transcript turns.json is too large: more than 100000 turns\n"
            "1 transcripts listed\n"
            "m.assets/reel/2026-08-30-141500.png hasText false\n"
            "m.assets/reel/2026-08-30-141501.png hasText false\n");
  auto log = ReadFile(env.LogFile());
  ASSERT_TRUE(log);
  for (const char* line :
       {"list_transcripts: m.assets/transcript/bytes.json left out: transcript bytes.json is too "
        "large: more than 16777216 bytes",
        "list_captures: m.assets/reel/2026-08-30-141501.ocr.json counts as absent: sidecar is too "
        "large: more than 20000 lines"})
    EXPECT_NE(log->find(line), std::string::npos) << line << "\n" << *log;
}
