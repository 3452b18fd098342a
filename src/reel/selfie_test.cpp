/*
 * Checks marker matching at two levels. Whole frame texts go through SelfieSetsMatched, which adds
 * folding and the required count, while single markers go through MarkerOnAnyLine with lines that
 * are already folded.
 */
#include "reel/selfie.h"

#include <gtest/gtest.h>

using namespace pellinor::reel;

// The second text differs from the first in case, spacing, punctuation and line ends, and must
// match all the same. Where both sets match, the names are expected in the order the sets are
// declared.
TEST(Selfie, MarkerSetsOnTheFramesLines) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* text;
    Names want;
  } cases[] = {
      {"Stop watching\nCapture via phone\nKeyboard shortcuts", {"main window"}},
      {"  STOP   WATCHING!\r\n• Capture via phone…\nKeyboard-shortcuts", {"main window"}},
      {"Pause slides\nStop watching\nCapture via phone\nKeyboard shortcuts", {"main window"}},
      {"Stop watching\nCapture via phone", {}},
      // Each phrase inside a long sentence does not count...
      {"Please remember to stop watching the clock during the talk\n"
       "We will capture via phone all the receipts from the trip\n"
       "The appendix lists keyboard shortcuts for every single tool",
       {}},
      // ...but up to 3 words more on the line do.
      {"Stop watching now please ok\nCapture via phone here\nKeyboard shortcuts", {"main window"}},
      {"Stop watching now please ok go\nCapture via phone here\nKeyboard shortcuts", {}},
      // Whole words only.
      {"Stop watchingly\nCapture via phones\nKeyboard shortcuts\nPause slideshow", {}},
      {"Try it once\nWatching that window\nPick any window with something in it and share it",
       {"setup trial"}},
      // The prefix marker stands only at the start of a line, with any length.
      {"Try it once\nWatching that window\nNow pick any window with something in it", {}},
      {"Try it once\nStart writing\nPick any window with something in it", {"setup trial"}},
      {"Try it once\nStart writing\nStop watching\nPause slides\nKeyboard shortcuts\n"
       "Watching that window",
       {"main window", "setup trial"}},
      {"", {}},
      {"\n \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SelfieSetsMatched(c.text), c.want) << c.text;
}

TEST(Selfie, MarkerOnALine) {
  // The second line has 6 words, 4 more than its two-word marker; the fourth has 5, 3 more, and so
  // just passes.
  std::vector<std::string> lines = {"stop watching", "a b c pause slides d", "pick any window x",
                                    "a b keyboard shortcuts c"};
  EXPECT_TRUE(MarkerOnAnyLine("stop watching", false, lines));
  EXPECT_FALSE(MarkerOnAnyLine("pause slides", false, lines)) << "4 words more";
  EXPECT_TRUE(MarkerOnAnyLine("keyboard shortcuts", false, lines)) << "3 words more";
  EXPECT_TRUE(MarkerOnAnyLine("pick any window", true, lines));
  EXPECT_FALSE(MarkerOnAnyLine("any window", true, lines)) << "a prefix must start the line";
  // Fails as a prefix but passes as a plain marker, with 2 words more on the line.
  EXPECT_TRUE(MarkerOnAnyLine("any window", false, lines));
  // Found only inside "watching", so it is no whole word.
  EXPECT_FALSE(MarkerOnAnyLine("watch", false, lines));
  EXPECT_FALSE(MarkerOnAnyLine("stop watching", false, {}));
}
