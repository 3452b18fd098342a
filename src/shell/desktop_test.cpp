#include "shell/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/files.h"
#include "base/testing/private_home.h"

using namespace pellinor;

// The user reads what kind of thing found no application; the path (a folder
// of the user's, a percent-encoded draft of a message) never shows.
TEST(Desktop, AFailedOpenNamesTheKindOfThingAndNeverThePath) {
  auto dir = TempDir::Create("pellinor-desktop-");
  ASSERT_TRUE(dir);
  const std::string folder = dir->path().string();
  struct Case {
    std::string target;
    bool none;
    std::string text;
  } cases[] = {
      {folder + "/Meeting.assets/reel/2026-03-02-100200.HEIC", true,
       "no application opens .heic pictures here"},
      {folder + "/notes/Plan.md", true, "no application opens .md files here"},
      {folder + "/notes/README", true, "no application opens this kind of file here"},
      {folder, true, "no application opens folders here"},
      {"mailto:help@maker.example?subject=Pellinor%20support&body=Version%3A%201.0", true,
       "no application opens e-mail links here"},
      {"https://example.org/a", true, "no application opens web links here"},
      {folder + "/a.png", false, "the application for .png pictures did not start: it crashed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::OpenFailureText(c.target, c.none, "it crashed"), c.text) << c.target;
}

// With no application registered for anything (empty data folders), GIO's own
// refusal becomes that text.
TEST(Desktop, OpeningWithNoApplicationRegisteredSaysSo) {
  pellinor::testing::PrivateHome home("pellinor-desktop-home-");
  ASSERT_TRUE(home.ok());
  ::setenv("XDG_DATA_DIRS", (home.path() / "none").c_str(), 1);
  auto picture = home.path() / "slide.heic";
  ASSERT_TRUE(WriteFileAtomic(picture, "not really a picture", {.sync = false}));
  auto opened = shell::OpenWithDefaultApp(picture.string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "no application opens .heic pictures here");
}
