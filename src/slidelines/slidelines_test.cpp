#include "slidelines/slidelines.h"

#include <gtest/gtest.h>

using namespace pellinor::slidelines;

TEST(Slidelines, FoldAndLines) {
  struct Case {
    const char* in;
    const char* folded;
  } cases[] = {
      {"Q3 \u2014 Revenue, FY26!", "q3 revenue fy26"},
      {"OK", ""},
      {"\u00dcn\u00efcode", "n code"},
      {"  --Hello--World--  ", "hello world"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to an ASCII k
      {"ab", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fold(c.in), c.folded) << c.in;

  EXPECT_EQ(Lines(" a \n\nb\tc"), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(Lines("x\r\n  y\u00a0 z  \n"), (std::vector<std::string>{"x", "y z"}));
  EXPECT_TRUE(Lines("").empty());
}

TEST(Slidelines, ClockLikeLines) {
  for (const char* yes : {"10:42", "9:41", "12:30:05 PM", "12:30pm", "3.14", "1 2 3", "42"})
    EXPECT_TRUE(ClockLike(yes)) << yes;
  for (const char* no : {"10:42 meeting", "Q3", "12:3 pm", "\u0661\u0662:\u0663\u0664", "9:41 Pm"})
    EXPECT_FALSE(ClockLike(no)) << no;
}

TEST(Slidelines, ChromeThresholdAndEmptySlides) {
  EXPECT_EQ(Chrome({"Inbox\nA", "Inbox\nB", "Inbox\nC"}), (StringSet{"Inbox"}));
  // Removing it would leave the first text empty.
  EXPECT_TRUE(Chrome({"Inbox", "Inbox\nReport"}).empty());

  auto texts = [](int with, int of) {
    std::vector<std::string> t;
    for (int i = 0; i < of; i++)
      t.push_back("slide " + std::to_string(i) + (i < with ? "\nToolbar" : ""));
    return t;
  };
  EXPECT_TRUE(Chrome(texts(7, 10)).empty()) << "exactly 70% is not chrome";
  EXPECT_EQ(Chrome(texts(8, 10)), (StringSet{"Toolbar"}));
  EXPECT_EQ(FoldedChrome(texts(8, 10)), (StringSet{"toolbar"}));
  // Blank texts do not count towards n.
  auto with_blanks = texts(8, 10);
  with_blanks.insert(with_blanks.end(), {"", "  \n "});
  EXPECT_EQ(Chrome(with_blanks), (StringSet{"Toolbar"}));
}

TEST(Slidelines, DedupeKeepsEachSlidesTitle) {
  EXPECT_EQ(Dedupe({"Title\nfoo bar", "Title\nfoo bar\nnew line"}),
            (std::vector<std::string>{"Title\nfoo bar", "Title\nnew line"}));
  // The capture tools' example: a line on two of three slides is not chrome.
  EXPECT_EQ(
      Dedupe({"Roadmap\nLaunch in May", "Pricing\nLaunch in May", "Hiring\nTwo new roles"}),
      (std::vector<std::string>{"Roadmap\nLaunch in May", "Pricing", "Hiring\nTwo new roles"}));
  // A clock line never anchors but is kept the first time; short folds are dropped.
  EXPECT_EQ(Dedupe({"10:42\nAgenda\n\u2014\n42", "10:42\nNext"}),
            (std::vector<std::string>{"10:42\nAgenda", "Next"}));
  // Chrome on every frame is dropped.
  EXPECT_EQ(Dedupe({"Mail - Inbox\nOne", "Mail - Inbox\nTwo", "Mail - Inbox\nThree"}),
            (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_TRUE(Dedupe({}).empty());
  EXPECT_EQ(Dedupe({"", " \n "}), (std::vector<std::string>{"", ""}));
}

TEST(Slidelines, ALongReelIsCleanedAcrossItsWholeLength) {
  // Enough slides to be split and folded on several threads: a line first
  // met early is dropped wherever it comes back, however far on.
  std::vector<std::string> texts;
  for (int i = 0; i < 300; i++)
    texts.push_back("Acme \u2014 Confidential\nSlide " + std::to_string(i) + "\nAgenda item " +
                    std::to_string(i % 10));
  texts[280] = "Acme \u2014 Confidential\nAgenda item 3";  // only a line met before
  texts[150] = "  ";
  auto out = Dedupe(texts);
  ASSERT_EQ(out.size(), texts.size());
  for (int i = 0; i < 300; i++) {
    std::string want = "Slide " + std::to_string(i);
    if (i < 10) want += "\nAgenda item " + std::to_string(i);
    if (i == 280) want = "Agenda item 3";  // a slide keeps its first line
    if (i == 150) want = "";
    EXPECT_EQ(out[size_t(i)], want) << i;
  }
}
