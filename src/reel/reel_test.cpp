/*
 * Checks the sidecar format and the frame names through the functions of reel.h. The sidecar tests
 * cover the path beside a picture, the types that are refused, the exact bytes written, a round
 * trip, and files at or past the size bounds, which go through a temporary folder and a memory
 * limit. The frame tests compare names with times, and their expected local times hold only in the
 * Europe/Berlin zone.
 */
#include "reel/reel.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/files.h"
#include "base/testing/files.h"
#include "base/testing/huge_input.h"

using namespace pellinor::reel;
using pellinor::testing::Repeated;
using pellinor::testing::UnderMemoryLimit;

TEST(Sidecar, PathBesideThePicture) {
  // Only the last extension is replaced, so the inner dot stays.
  EXPECT_EQ(SidecarPathOf("a.assets/reel/x.y.png"), "a.assets/reel/x.y.ocr.json");
  EXPECT_EQ(SidecarPathOf("a.assets/reel/x.heic"), "a.assets/reel/x.ocr.json");
  EXPECT_EQ(SidecarPathOf("a.v2/photo"), "a.v2/photo.ocr.json")
      << "a dot in a folder is no extension";
}

TEST(Sidecar, WrongTypesRefuseTheWholeFileNullsLeaveFieldsEmpty) {
  auto full = ParseSidecar(R"({"captureID":"x","engine":"tesseract","text":"Roadmap\nQ3",
      "edited":true,"lines":[{"t":"Roadmap","c":0.9,"b":[0,0,1,1]}],
      "detected":[{"type":"url","value":"https://a.example"},null,{"type":"qr"}]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "Roadmap\nQ3");
  EXPECT_TRUE(full->edited);
  // The null element counts as an empty detection, which makes three and not two.
  ASSERT_EQ(full->detected.size(), 3u);
  EXPECT_EQ(full->detected[0].type, "url");
  EXPECT_EQ(full->detected[0].value, "https://a.example");
  EXPECT_EQ(full->detected[1].type, "");
  EXPECT_EQ(full->detected[2].value, "");

  // Null is tried on a string, a bool and an array; each keeps its default.
  auto empty = ParseSidecar(R"({"text":null,"edited":null,"detected":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->edited);
  EXPECT_TRUE(empty->detected.empty());

  // The empty and the cut-off text do not parse, "[]" parses but is no object, and the others hold
  // a wrong type, either at the top or inside an element of detected.
  for (const char* bad : {"", "{", "[]", R"({"text":1})", R"({"edited":"true"})",
                          R"({"detected":{}})", R"({"detected":["url"]})",
                          R"({"detected":[{"type":1}]})", R"({"detected":[{"value":false}]})"})
    EXPECT_FALSE(ParseSidecar(bad)) << bad;
}

TEST(Frames, CaptureTimeOnlyFromAStampNamedReelFrame) {
  // The two accepted dates lie in summer and in winter time, hence +02:00 and +01:00. The others
  // lack the reel folder, carry a suffix after the stamp, or have no stamp at all.
  struct Case {
    const char* path;
    const char* at;  // nullptr: none
  } cases[] = {
      {"/v/a.assets/reel/2026-08-30-141500.heic", "2026-08-30T14:15:00+02:00"},
      {"/v/a.assets/reel/2026-01-05-090000.png", "2026-01-05T09:00:00+01:00"},
      {"/v/a.assets/2026-08-30-141500.heic", nullptr},
      {"/v/a.assets/reel/2026-08-30-141500-2.heic", nullptr},
      {"/v/a.assets/reel/2026-08-30-141500-ca1b2.png", nullptr},
      {"/v/a.assets/reel/frame.png", nullptr},
  };
  for (const auto& c : cases) {
    auto at = FrameTime(c.path);
    if (c.at) {
      EXPECT_EQ(at, std::optional<std::string>(c.at)) << c.path;
    } else {
      EXPECT_FALSE(at) << c.path << " " << at.value_or("");
    }
  }
}

TEST(Sidecar, WrittenWithFixedKeyOrderAndEmptyOptionalKeysLeftOut) {
  Sidecar keep;
  keep.capture_id = "2026-08-30-141500";
  keep.keep = true;
  // Comparing the whole text also pins the indentation, 0.0 for a zero double, null for the empty
  // lists and the final newline.
  EXPECT_EQ(FormatSidecar(keep),
            "{\n"
            "  \"captureID\": \"2026-08-30-141500\",\n"
            "  \"engine\": \"\",\n"
            "  \"engineVersion\": \"\",\n"
            "  \"textRevision\": 0,\n"
            "  \"barcodeRevision\": 0,\n"
            "  \"recognitionLevel\": \"\",\n"
            "  \"languageCorrection\": false,\n"
            "  \"ranAt\": \"\",\n"
            "  \"rectified\": false,\n"
            "  \"meanConfidence\": 0.0,\n"
            "  \"edited\": false,\n"
            "  \"keep\": true,\n"
            "  \"text\": \"\",\n"
            "  \"lines\": null,\n"
            "  \"detected\": null\n"
            "}\n");

  // Sets every optional key except keep, which the record above covers.
  Sidecar full;
  full.capture_id = "x";
  full.engine = "tesseract";
  full.engine_version = "5.3.0";
  full.text_revision = 2;
  full.barcode_revision = 3;
  full.recognition_level = "accurate";
  full.language_correction = true;
  full.ran_at = "2026-08-30T12:15:01Z";
  full.rectified = true;
  full.mean_confidence = 0.875;
  full.copied_from = "a.assets/reel/y.png";
  full.error = "boom";
  full.failed_at = "2026-08-30T12:15:02Z";
  full.width = 1920;
  full.height = 1080;
  full.links_revision = 1;
  full.text = "Roadmap\nhttps://a.example";
  full.lines = {{"Roadmap", 0.9, {0.1, 0.2, 0.3, 0.04}}};
  full.detected = {{"url", "https://a.example"}, {"qr", "WIFI:S:x;;"}};
  std::string out = FormatSidecar(full);
  std::vector<std::string> keys = {"captureID",
                                   "engine",
                                   "engineVersion",
                                   "textRevision",
                                   "barcodeRevision",
                                   "recognitionLevel",
                                   "languageCorrection",
                                   "ranAt",
                                   "rectified",
                                   "meanConfidence",
                                   "edited",
                                   "copiedFrom",
                                   "error",
                                   "failedAt",
                                   "width",
                                   "height",
                                   "linksRevision",
                                   "text",
                                   "lines",
                                   "detected"};
  // The output opens with a brace, so the first key is found at position 1 and passes the check
  // against 0.
  size_t at = 0;
  for (const auto& k : keys) {
    // The newline and exactly two spaces match top-level keys only; the keys of lines and
    // detections are indented further.
    size_t found = out.find("\n  \"" + k + "\": ");
    ASSERT_NE(found, std::string::npos) << k;
    EXPECT_GT(found, at) << k << " out of order";
    at = found;
  }
  auto back = ParseSidecar(out);
  ASSERT_TRUE(back);
  // Equal text stands in for comparing field by field. It proves something about an optional field
  // only when that field is set above, so a new one has to be set there and added to keys.
  EXPECT_EQ(FormatSidecar(*back), out) << "every field survives a round trip";
  // The last box number and the second detection show that order within the arrays is kept.
  EXPECT_EQ(back->lines[0].b[3], 0.04);
  EXPECT_EQ(back->detected[1].value, "WIFI:S:x;;");
}

// Covers the kinds of field: a number for a bool, a fraction and a string for an integer, a string
// for a double, a bool for a string, and wrong values within a line and its box.
TEST(Sidecar, TypedFieldsOfTheWholeRecordAreChecked) {
  for (const char* bad :
       {R"({"keep":1})", R"({"width":1.5})", R"({"linksRevision":"1"})",
        R"({"meanConfidence":"high"})", R"({"lines":[{"t":1}]})",
        R"({"lines":[{"b":[0,0,"x",1]}]})", R"({"lines":{}})", R"({"copiedFrom":false})"})
    EXPECT_FALSE(ParseSidecar(bad)) << bad;
  // A whole number is accepted where a double is expected.
  auto ok = ParseSidecar(R"({"meanConfidence":1,"lines":null,"keep":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mean_confidence, 1.0);
}

// Files no analysis writes, each past one bound, read by a process whose memory
// is capped: each is refused as too large, none fills memory.
TEST(Sidecar, FilesPastTheBoundsAreRefusedAsTooLarge) {
  auto dir = *pellinor::TempDir::Create("reel-test-");
  // The answer is the full error text, or the line count for a file that is accepted. The 221000
  // zeros pass the value bound because their array and the outer object count too. The last file
  // sits exactly at the line bound and must be read: its 20000 lines take 8 values each, 160000 in
  // all, which stays under 221000.
  struct Case {
    const char* name;
    std::string json;
    std::string answer;
  } cases[] = {
      {"bytes.ocr.json", R"({"text":")" + std::string(kMaxSidecarBytes, 'a') + R"("})",
       "sidecar bytes.ocr.json is too large: more than 4194304 bytes"},
      {"lines.ocr.json", Repeated(R"({"lines":[)", "null", kMaxSidecarLines + 1, "]}"),
       "sidecar is too large: more than 20000 lines"},
      {"detected.ocr.json", Repeated(R"({"detected":[)", "{}", kMaxSidecarDetections + 1, "]}"),
       "sidecar is too large: more than 20000 detections"},
      {"values.ocr.json", Repeated(R"({"other":[)", "0", 221'000, "]}"),
       "sidecar is too large: more than 221000 JSON values"},
      {"most.ocr.json",
       Repeated(R"({"lines":[)", R"({"t":"a","c":1,"b":[0,0,1,1]})", kMaxSidecarLines, "]}"),
       "20000 lines"},
  };
  for (const auto& c : cases) {
    pellinor::testing::Put(dir.path() / c.name, c.json);
    // Reading and parsing both run under the limit, so the memory of either step counts; the
    // outcome comes back as a string.
    std::string answer = UnderMemoryLimit([&]() -> std::string {
      auto data = ReadSidecarFile(dir.path() / c.name);
      // A read error is passed on as the parse result, so one check below serves both steps.
      auto s = data ? ParseSidecar(*data) : std::unexpected(data.error());
      // The added " (no code)" makes the comparison fail when the text is right but the too-large
      // code is absent.
      if (!s)
        return s.error().text() + (s.error().Is(pellinor::codes::kTooLarge) ? "" : " (no code)");
      return std::to_string(s->lines.size()) + " lines";
    });
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST(Sidecar, EditedMarkInABrokenFile) {
  // Cut off inside a string, so it does not parse, yet the mark is found.
  EXPECT_TRUE(MarkedEdited(R"({"edited": true, "text": "x)"));
  EXPECT_TRUE(MarkedEdited(R"({"edited":true,)"));
  EXPECT_FALSE(MarkedEdited(R"({"edited": false, "text": "x)"));
  // A space before the colon is neither of the two spellings looked for.
  EXPECT_FALSE(MarkedEdited(R"({"edited" : true)"));
}

TEST(Frames, NamesAndTimesCarriedByNames) {
  using namespace std::chrono;
  // Tests run in Europe/Berlin: 12:15 UTC is 14:15 local in summer.
  auto at = pellinor::UtcTime(2026, 8, 30, 12, 15, 0) + milliseconds(42);
  EXPECT_EQ(FrameName(at, 0, ".png"), "2026-08-30-141500.png");
  EXPECT_EQ(FrameName(at, 2, ".HEIC"), "2026-08-30-141500-2.HEIC");
  // The 42 milliseconds appear here padded to three digits; the file names above stop at whole
  // seconds.
  EXPECT_EQ(FrameTimeText(at), "2026-08-30T12:15:00.042Z");
  EXPECT_EQ(FrameTimeText(pellinor::UtcTime(2026, 1, 5, 8)), "2026-01-05T08:00:00.000Z");

  // Parts after the fourth are ignored, and a bare stamp without folder or extension is enough. 30
  // February has the right shape but is no date, so it fails.
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"a.assets/reel/2026-08-30-141500.png", true},
      {"a.assets/reel/2026-08-30-141500-2.heic", true},
      {"a.assets/reel/2026-08-30-141500-c1a2b.png", true},
      {"2026-08-30-141500", true},
      {"a.assets/reel/frame.png", false},
      {"a.assets/reel/2026-08-30.png", false},
      {"a.assets/reel/2026-02-30-141500.png", false},
  };
  for (const auto& c : cases) {
    auto t = FrameCapturedAt(c.path);
    EXPECT_EQ(bool(t), c.ok) << c.path;
    if (t) {
      // The accepted names all carry the same stamp, so one expected time serves them all.
      EXPECT_EQ(*t, pellinor::UtcTime(2026, 8, 30, 12, 15, 0)) << c.path;
    }
  }
  // rfind from position 0 matches only at the start, which leaves the wording of the cause after
  // the colon open.
  EXPECT_EQ(FrameCapturedAt("a.assets/reel/frame.png")
                .error()
                .text()
                .rfind("reel frame \"frame.png\" is not named by capture time: ", 0),
            0u);

  // Case does not matter, and a name that begins with a dot still counts by its last extension.
  for (const char* yes : {"a.png", "a.PNG", "a.heic", "a.JPG", "a.jpeg", ".pn-convert-x.png"})
    EXPECT_TRUE(IsReelPicture(yes)) << yes;
  // "png" has no dot and so no extension; ".heif" is not in the list although ".heic" is.
  for (const char* no : {"a.webp", "a.gif", "a.ocr.json", "a.txt", "png", "a.heif"})
    EXPECT_FALSE(IsReelPicture(no)) << no;
}
