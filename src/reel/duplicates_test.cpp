/*
 * Checks the slide comparison and the marking of frames on small texts made of numbered lines.
 * Points builds the lines, Analysed turns them into a frame, and Marks runs MarkDuplicates and
 * gives each frame's mark as an index, so that a result reads like {-1, 0}. Since chrome is worked
 * out from all the frames of a case, adding or removing a frame can change which lines are
 * compared.
 */
#include "reel/duplicates.h"

#include <gtest/gtest.h>

#include "base/text.h"

using namespace pellinor::reel;

namespace {

// Lines "<tag> point N" for N in [from, to).
std::vector<std::string> Points(const char* tag, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; i++) out.push_back(std::string(tag) + " point " + std::to_string(i));
  return out;
}

// The left side is taken by value, so a list such as chrome can be extended for one frame and used
// again for the next.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ReelFrame Analysed(int n, const std::vector<std::string>& lines) {
  ReelFrame f;
  // The number is padded to two digits, so that paths sort in the order of n up to 99, which the
  // test with the map needs.
  f.vault_path = "Weekly.assets/reel/2026-08-30-1415" + std::string(n < 10 ? "0" : "") +
                 std::to_string(n) + ".png";
  f.analyzed = true;
  f.text = pellinor::Join(lines, "\n");
  return f;
}

// Each frame's duplicate_of after marking, by frame index (-1: none).
std::vector<int> Marks(std::vector<ReelFrame>& frames) {
  MarkDuplicates(frames);
  std::vector<int> out;
  for (const auto& f : frames) {
    int at = -1;
    for (size_t i = 0; i < frames.size(); i++)
      if (!f.duplicate_of.empty() && frames[i].vault_path == f.duplicate_of) at = int(i);
    // A mark naming a path that no frame has would otherwise come out as -1 and look like no mark.
    EXPECT_TRUE(f.duplicate_of.empty() || at >= 0) << f.duplicate_of;
    out.push_back(at);
  }
  return out;
}

}  // namespace

TEST(SameSlide, JaccardOrAFewDifferencesOnShortSlides) {
  auto set = [](std::vector<std::string> lines) { return StringSet(lines.begin(), lines.end()); };
  // The cases sit on both sides of each limit. With 8 lines and one changed, 7 are shared and 1 +
  // 1 = 2 differences pass. With 8 and 7 lines of which 6 are shared, 2 + 1 = 3 do not.
  struct Case {
    const char* name;
    StringSet a, b;
    bool same;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"one empty", {}, set(Points("a", 0, 1)), false},
      {"20 lines, one missing: Jaccard 19/20", set(Points("a", 0, 20)), set(Points("a", 0, 19)),
       true},
      {"20 lines, one changed: Jaccard 19/21", set(Points("a", 0, 20)),
       set(Points("a", 0, 19) + Points("b", 0, 1)), false},
      {"8 lines, one changed: 2 differences", set(Points("a", 0, 8)),
       set(Points("a", 0, 7) + Points("b", 0, 1)), true},
      {"9 lines, one changed: too long for the count", set(Points("a", 0, 9)),
       set(Points("a", 0, 8) + Points("b", 0, 1)), false},
      {"8 and 7 lines, 3 differences", set(Points("a", 0, 8)),
       set(Points("a", 0, 6) + Points("b", 0, 1)), false},
      {"2 and 1 lines, 1 difference", set(Points("a", 0, 2)), set(Points("a", 0, 1)), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameSlide(c.a, c.b), c.same) << c.name;
    // Swapped as well, because the answer must not depend on which frame came first.
    EXPECT_EQ(SameSlide(c.b, c.a), c.same) << c.name << " (swapped)";
  }
}

// In the growing case the first pass marks nothing, since each frame builds on the ones before;
// the second pass then points the 4-line frame at the 6-line one, which must stay unmarked as a
// target. In the case with "10:42" the frame has 4 raw lines, but the clock is not content, and
// the 3 lines left are one short of what folding needs.
TEST(MarkDuplicates, RepeatsAndBuildUpSteps) {
  // Two unrelated slides follow every case, so that lines two frames share
  // are not on most frames (no chrome).
  struct Case {
    const char* name;
    std::vector<ReelFrame> frames;
    std::vector<int> want;
  } cases[] = {
      {"the same 5 lines twice",
       {Analysed(1, Points("a", 0, 5)), Analysed(2, Points("a", 0, 5))},
       {-1, 0}},
      {"a 6-line frame builds on a 5-line reference, which then points at it",
       {Analysed(1, Points("a", 0, 5)), Analysed(2, Points("a", 0, 6))},
       {1, -1}},
      {"one line each way: duplicates",
       {Analysed(1, Points("a", 0, 5) + Points("b", 0, 1)),
        Analysed(2, Points("a", 0, 5) + Points("c", 0, 1))},
       {-1, 0}},
      {"two lines each way: Jaccard 4/8",
       {Analysed(1, Points("a", 0, 4) + Points("b", 0, 2)),
        Analysed(2, Points("a", 0, 4) + Points("c", 0, 2))},
       {-1, -1}},
      {"20 lines, one changed: Jaccard 19/21 and too long for the count",
       {Analysed(1, Points("a", 0, 20)), Analysed(2, Points("a", 0, 19) + Points("b", 0, 1))},
       {-1, -1}},
      {"3 raw lines are never marked nor references",
       {Analysed(1, Points("a", 0, 3)), Analysed(2, Points("a", 0, 3)),
        Analysed(3, Points("a", 0, 3))},
       {-1, -1, -1}},
      {"of three growing steps only the first is marked, pointing at the second",
       {Analysed(1, Points("a", 0, 4)), Analysed(2, Points("a", 0, 6)),
        Analysed(3, Points("a", 0, 8))},
       {1, -1, -1}},
      {"a build-up step with 3 lines of content is not marked",
       {Analysed(1, Points("a", 0, 3) + std::vector<std::string>{"10:42"}),
        Analysed(2, Points("a", 0, 6))},
       {-1, -1}},
      {"a later frame is compared with the first of its slide, not with repeats",
       {Analysed(1, Points("a", 0, 6)), Analysed(2, Points("x", 0, 6)),
        Analysed(3, Points("a", 0, 6)), Analysed(4, Points("x", 0, 6))},
       {-1, -1, 0, 1}},
  };
  for (auto& c : cases) {
    // With these two, lines shared by two frames stand on 2 of 4 and lines shared by three on 3 of
    // 5, both under the 70% above which a line counts as chrome.
    c.frames.push_back(Analysed(30, Points("f", 0, 5)));
    c.frames.push_back(Analysed(31, Points("g", 0, 5)));
    c.want.push_back(-1);
    c.want.push_back(-1);
    EXPECT_EQ(Marks(c.frames), c.want) << c.name;
  }
}

TEST(MarkDuplicates, ChromeIsLeftOutOfTheComparison) {
  // 6 lines of window chrome on every frame: 9 lines each would be too many
  // for the difference count, 3 lines of content are not.
  auto chrome = Points("toolbar", 0, 6);
  // The toolbar is on all three frames and so is chrome. The lines shared by the first two are on
  // 2 of 3, about 67%, and remain content; those two frames then differ by one line each way.
  std::vector<ReelFrame> frames = {Analysed(1, chrome + Points("a", 0, 3)),
                                   Analysed(2, chrome + Points("a", 0, 2) + Points("b", 0, 1)),
                                   Analysed(3, chrome + Points("x", 0, 3))};
  std::vector<const ReelFrame*> view;
  for (const auto& f : frames) view.push_back(&f);
  StringSet want_chrome;
  // Chrome is held in folded form, so the expected lines have to be folded in the same way.
  for (const auto& l : chrome) want_chrome.insert(pellinor::slidelines::Fold(l));
  EXPECT_EQ(ChromeLines(view), want_chrome);
  EXPECT_EQ(Marks(frames), (std::vector<int>{-1, 0, -1}));

  // Frames not analysed do not count towards chrome: with them, the toolbar
  // would stand on only 3 of 5 frames.
  frames.push_back(Analysed(4, Points("y", 0, 4)));
  frames.push_back(Analysed(5, Points("z", 0, 4)));
  frames[3].analyzed = frames[4].analyzed = false;
  EXPECT_EQ(Marks(frames), (std::vector<int>{-1, 0, -1, -1, -1}));
  frames[3].analyzed = frames[4].analyzed = true;
  // Three of five is 60%, so the toolbar is compared too. The first two frames then share 8 of 10
  // lines, under 0.95, and at 9 lines each they are too long for the count of differences.
  EXPECT_EQ(Marks(frames), (std::vector<int>{-1, -1, -1, -1, -1}))
      << "on 3 of 5 frames the toolbar is content, and 9-line frames differ";

  // Chrome lines count as lines of the frame: 3 of chrome and 1 of content
  // take part, and compare by their content.
  chrome = Points("toolbar", 0, 3);
  // Each of the first two frames has 4 raw lines, just enough to take part, and the same single
  // line of content. That line is on 2 of 3 frames, so it does not become chrome itself.
  frames = {Analysed(1, chrome + Points("a", 0, 1)), Analysed(2, chrome + Points("a", 0, 1)),
            Analysed(3, chrome + Points("x", 0, 3))};
  EXPECT_EQ(Marks(frames), (std::vector<int>{-1, 0, -1}));
}

TEST(MarkDuplicates, StarredInNoteAndUnanalysedFrames) {
  auto slide = Points("a", 0, 5);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(ReelFrame&);  // applied to the first frame
    std::vector<int> want;
  } cases[] = {
      {"plain", [](ReelFrame&) {}, {-1, 0, 0}},
      {"a starred first frame is still a reference",
       [](ReelFrame& f) { f.keep = true; },
       {-1, 0, 0}},
      {"a first frame linked from the note is no reference",
       [](ReelFrame& f) { f.in_note = true; },
       {-1, -1, 1}},
      {"linked and starred: a reference again",
       [](ReelFrame& f) {
         f.in_note = true;
         f.keep = true;
       },
       {-1, 0, 0}},
      {"an unanalysed first frame takes no part",
       [](ReelFrame& f) { f.analyzed = false; },
       {-1, -1, 1}},
  };
  for (const auto& c : cases) {
    // Identical frames would have nothing but chrome, yet chrome is dropped altogether when it
    // would leave a frame empty, so all five lines are compared and no unrelated frames are needed
    // here. When the first frame is no reference, the second becomes one and the third points at
    // index 1.
    std::vector<ReelFrame> frames = {Analysed(1, slide), Analysed(2, slide), Analysed(3, slide)};
    c.change(frames[0]);
    EXPECT_EQ(Marks(frames), c.want) << c.name;
  }

  // The later frames starred or in the note are never marked themselves.
  std::vector<ReelFrame> frames = {Analysed(1, slide), Analysed(2, slide), Analysed(3, slide),
                                   Analysed(4, Points("a", 0, 3))};
  // The fourth frame has only 3 lines and takes no part, so it stays unmarked although the first
  // frame contains all its lines.
  frames[1].keep = true;
  frames[2].in_note = true;
  EXPECT_EQ(Marks(frames), (std::vector<int>{-1, -1, -1, -1}));
  // A starred frame that grows into a later one is not folded into it either.
  frames = {Analysed(1, Points("a", 0, 5)), Analysed(2, Points("a", 0, 6))};
  // Without the star the result would be {1, -1}, as in the build-up case with 5 and 6 lines.
  frames[0].keep = true;
  EXPECT_EQ(Marks(frames), (std::vector<int>{-1, -1}));
}

TEST(MarkDuplicates, StaleMarksAreClearedAndEveryContainerAgrees) {
  std::vector<ReelFrame> frames = {Analysed(1, Points("a", 0, 5)), Analysed(2, Points("b", 0, 5))};
  // One old mark names a real frame and the other a path that no frame has; both must go, as the
  // two slides share no line.
  frames[0].duplicate_of = frames[1].vault_path;
  frames[1].duplicate_of = "gone.png";
  EXPECT_EQ(Marks(frames), (std::vector<int>{-1, -1}));

  // A store keeps frames in a map by vault path; marking walks it in that
  // order whatever order the frames were added in.
  std::map<std::string, ReelFrame> store;
  for (auto f : {Analysed(3, Points("a", 0, 5)), Analysed(1, Points("a", 0, 5)),
                 Analysed(2, Points("a", 0, 6))})
    store[f.vault_path] = f;
  // Taken by path, frame 2 builds on frame 1 and is kept, and frame 3 repeats frame 1 and points
  // at it. Frame 1 is then a target, so the second pass does not fold it into the longer frame 2.
  MarkDuplicates(store);
  // Builds an empty frame only to get the path that Analysed gives to n.
  auto path = [](int n) { return Analysed(n, {}).vault_path; };
  EXPECT_EQ(store[path(1)].duplicate_of, "") << "a frame others point to is not folded";
  EXPECT_EQ(store[path(2)].duplicate_of, "");
  EXPECT_EQ(store[path(3)].duplicate_of, path(1));
}
