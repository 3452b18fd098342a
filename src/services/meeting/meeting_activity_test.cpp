#include "services/meeting/meeting_activity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellinor::services {
namespace {

using Notes = std::vector<std::string>;

// What a reader sees at each announcement; the listener reads the marks again,
// as the guards do when they publish, so the lock must be released by then.
struct Watched {
  struct Seen {
    bool sharing;
    std::string recording;
    Notes transcribing;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  std::shared_ptr<MeetingActivity> activity = std::make_shared<MeetingActivity>([this] {
    seen.push_back({activity->Sharing(), activity->RecordingNote(), activity->TranscribingNotes()});
  });
};

TEST(MeetingActivity, TranscriptionMarksCountPerNoteAndUndoOnce) {
  Watched w;
  auto& a = *w.activity;
  auto first = a.MarkTranscribing("b/x.md");
  auto second = a.MarkTranscribing("b/x.md");
  auto other = a.MarkTranscribing("a/y.md");
  auto none = a.MarkTranscribing("");
  EXPECT_EQ(a.TranscribingNotes(), (Notes{"a/y.md", "b/x.md"}));
  other();
  first();
  first();  // a second call un-counts nothing more
  none();
  EXPECT_EQ(a.TranscribingNotes(), (Notes{"b/x.md"}));
  second();
  EXPECT_TRUE(a.TranscribingNotes().empty());
  EXPECT_EQ(w.seen.size(), 6u) << "three marks and three undos; the empty note is no change";
}

TEST(MeetingActivity, RecordingNoteOnlyWhileASharesRuns) {
  Watched w;
  auto& a = *w.activity;
  a.RecordInto("early.md");  // no share yet: nothing is recorded into
  EXPECT_EQ(a.RecordingNote(), "");
  a.ShareStarted("");
  EXPECT_TRUE(a.Sharing());
  EXPECT_EQ(a.RecordingNote(), "");
  a.RecordInto("n/a.md");
  EXPECT_EQ(a.RecordingNote(), "n/a.md");
  auto ended = a.ShareEnded(false);
  EXPECT_EQ(ended.note, "n/a.md");
  EXPECT_FALSE(ended.done);
  EXPECT_FALSE(a.Sharing());
  EXPECT_EQ(a.RecordingNote(), "");
  a.ShareStarted("n/b.md");
  EXPECT_EQ(a.RecordingNote(), "n/b.md") << "a new share starts from its own note";
}

// A share that ends with recordings hands its note from "recorded into" to
// "transcribed" in one step: no announcement shows the note free in between,
// which would let a move or delete through.
TEST(MeetingActivity, AShareEndingIntoTranscriptionNeverShowsTheNoteFree) {
  struct Case {
    const char* what;
    std::string note;
    bool transcribe;
    Watched::Seen after;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"recordings to transcribe", "n/a.md", true, {false, "", {"n/a.md"}}, true},
      {"nothing to transcribe", "n/a.md", false, {false, "", {}}, false},
      {"no note bound", "", true, {false, "", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Watched w;
    auto& a = *w.activity;
    a.ShareStarted(c.note);
    auto ended = a.ShareEnded(c.transcribe);
    EXPECT_EQ(ended.note, c.note);
    ASSERT_EQ(w.seen.size(), 2u);
    EXPECT_EQ(w.seen[1], c.after);
    EXPECT_EQ(bool(ended.done), c.counted);
    if (!ended.done) continue;
    ended.done();
    ended.done();
    EXPECT_TRUE(a.TranscribingNotes().empty());
    EXPECT_EQ(w.seen.size(), 3u);
  }
}

}  // namespace
}  // namespace pellinor::services
