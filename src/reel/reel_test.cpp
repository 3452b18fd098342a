#include "reel/reel.h"

#include <gtest/gtest.h>

using namespace pellinor::reel;

TEST(Sidecar, PathBesideThePicture) {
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
  ASSERT_EQ(full->detected.size(), 3u);
  EXPECT_EQ(full->detected[0].type, "url");
  EXPECT_EQ(full->detected[0].value, "https://a.example");
  EXPECT_EQ(full->detected[1].type, "");
  EXPECT_EQ(full->detected[2].value, "");

  auto empty = ParseSidecar(R"({"text":null,"edited":null,"detected":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->edited);
  EXPECT_TRUE(empty->detected.empty());

  for (const char* bad : {"", "{", "[]", R"({"text":1})", R"({"edited":"true"})",
                          R"({"detected":{}})", R"({"detected":["url"]})",
                          R"({"detected":[{"type":1}]})", R"({"detected":[{"value":false}]})"})
    EXPECT_FALSE(ParseSidecar(bad)) << bad;
}

TEST(Frames, CaptureTimeOnlyFromAStampNamedReelFrame) {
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
