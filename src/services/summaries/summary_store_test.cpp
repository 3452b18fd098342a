// SummaryStore over real note files: states and their cache, the offers file,
// and the offer decision.
#include "services/summaries/summary_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/clock.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "vault/aiblock.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using pellinor::testing::Get;
using pellinor::testing::Put;

// The open vault is whatever root_ names; none while it is empty.
class SwitchableVault final : public VaultAccess {
 public:
  // Opens the vault afresh on each call, so a test switches or closes vaults just by assigning
  // root.
  Result<vault::Vault> Current() override {
    if (root.empty()) return Fail("no vault is open");
    return vault::Open(root.native());
  }
  std::shared_ptr<index::Index> Ix() override { return nullptr; }
  fs::path root;
};

// 09:15 UTC on 1 December 2026, which the tests expect back as "2026-12-01T09:15Z".
const SystemTime kWritten = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} +
                            std::chrono::hours(9) + std::chrono::minutes(15);

// A note body with the summary text in its AI block, as a summary run writes it.
std::string Summarised(std::string_view text) {
  // The fixed clock makes the recorded time predictable. The 3 and 2 are the slide and transcript
  // counts that the state test expects to read back.
  FakeClock clock(kWritten);
  return vault::SpliceAIFrom("# Weekly\n\nMy notes.\n", text, {3, 2, "some-model"}, true, clock)
      .body;
}

// Sets access and modification time to whole seconds, so a test can keep a file's time across a
// rewrite or change it without waiting. A failed assertion leaves only this helper, not the
// calling test.
void SetMtime(const fs::path& p, int64_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Runs a store over a real temporary vault, with fakes for the note list and the meeting's counts.
// The fakes keep a reference to the fixture instead of copies, so a test can change the list, the
// list error or the counts after the store is made and the next call sees it.
class SummaryStoreTest : public ::testing::Test {
 protected:
  // The vault service's list: listed_, or list_error_.
  class Notes final : public NoteCatalog {
   public:
    explicit Notes(SummaryStoreTest& t) : t_(t) {}
    Result<std::vector<vault::NoteInfo>> ListNotes() override {
      // A set error wins over the listed notes, whatever they are.
      if (t_.list_error_) return Fail(*t_.list_error_);
      std::vector<vault::NoteInfo> out;
      for (const auto& p : t_.listed_) out.push_back({.path = p});
      return out;
    }
    Result<> DeleteNote(std::string) override { return Fail("not here"); }
    Result<services::NoteAssets> NoteAssets(std::string) override { return Fail("not here"); }

   private:
    SummaryStoreTest& t_;
  };
  // The meeting's counts: frames_ and transcripts_; Broken.md's transcripts fail.
  class Records final : public MeetingRecords {
   public:
    explicit Records(SummaryStoreTest& t) : t_(t) {}
    void FlushSlideIndex(const std::string&) override {}
    std::string LinksSection(const std::string&) override { return ""; }
    Result<int64_t> ReelFrameCount(const std::string& note) override {
      // Logged so that a test can prove which notes were counted at all, and in what order.
      t_.counted_.push_back(note);
      // A note without an entry gets one with the value 0, so tests set only the counts they care
      // about.
      return t_.frames_[note];
    }
    Result<int64_t> TranscriptCount(const std::string& note) override {
      if (note == "Broken.md") return Fail("the transcript folder cannot be read");
      return t_.transcripts_[note];
    }

   private:
    SummaryStoreTest& t_;
  };

  void SetUp() override {
    auto tmp = TempDir::Create("summary-store-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    pellinor::testing::UsePrivateHome(tmp_->path() / "home");
    vault_ = std::make_shared<SwitchableVault>();
    // The vault sits one level below the temporary folder, which leaves room beside it for files
    // that are outside the vault and for a second vault.
    vault_->root = tmp_->path() / "vault";
    fs::create_directories(vault_->root);
    store_ = std::make_unique<SummaryStore>(SummaryStore::Deps{
        .vault = vault_,
        .notes = std::make_shared<Notes>(*this),
        .records = std::make_shared<Records>(*this),
    });
  }

  fs::path Abs(const std::string& rel) { return vault_->root / rel; }
  fs::path OffersFile() { return vault_->root / ".pellinor" / "summary-offers.json"; }

  std::optional<TempDir> tmp_;
  std::shared_ptr<SwitchableVault> vault_;
  std::unique_ptr<SummaryStore> store_;
  std::vector<std::string> listed_;
  std::optional<std::string> list_error_;
  std::map<std::string, int64_t> frames_, transcripts_;
  std::vector<std::string> counted_;
};

// Walks one note through both halves of the cache check: first the size differs, then only the
// time, then only the size again.
TEST_F(SummaryStoreTest, StateFollowsTheFileByModificationTimeAndSize) {
  const std::string note = "Team/Weekly sync.md";
  Put(Abs(note), "# Weekly\n\nNo summary yet.\n");
  // This caches "none" for the note. The summary put in next makes the file longer, so the entry
  // no longer matches, whatever the file's time.
  EXPECT_EQ(Json(store_->SummaryOf(note)), (Json{{"path", note}, {"state", "none"}}));

  // Kept in a variable because the edited text below is derived from it and has to match it in
  // length.
  const std::string written = Summarised("The team agreed on May.");
  Put(Abs(note), written);
  SetMtime(Abs(note), 1'000'000);
  EXPECT_EQ(Json(store_->SummaryOf(note)), (Json{{"path", note},
                                                 {"state", "written"},
                                                 {"written", "2026-12-01T09:15Z"},
                                                 {"sourced", true},
                                                 {"slides", 3},
                                                 {"transcripts", 2}}));

  // The user edits one letter of the block: same size. While the file keeps
  // its time the cached answer stands, so the file was not read again.
  std::string edited = written;
  // "May" and "Mai" are both three bytes, so the size cannot give the edit away.
  edited.replace(edited.find("May"), 3, "Mai");
  ASSERT_EQ(edited.size(), written.size());
  Put(Abs(note), edited);
  SetMtime(Abs(note), 1'000'000);
  // The file on disk is already edited here. The answer "written" can therefore come only from the
  // cache, which proves that time and size alone decide.
  EXPECT_EQ(store_->SummaryOf(note).state, "written");
  // Touched: the new time makes it read again.
  SetMtime(Abs(note), 1'000'060);
  NoteSummary now = store_->SummaryOf(note);
  EXPECT_EQ(now.state, "edited");
  // The edit changes the state but not the recorded time, which is still that of the summary run.
  EXPECT_EQ(now.written, "2026-12-01T09:15Z");
  // Touched without a change: read again, the same state.
  SetMtime(Abs(note), 1'000'120);
  EXPECT_EQ(Json(store_->SummaryOf(note)), Json(now));

  // A summary written over the edits is seen as soon as the file differs.
  Put(Abs(note), Summarised("A new summary of the meeting."));
  // The time stays at 1'000'120, so the size alone has to tell the files apart: the new text has
  // 29 bytes, the old one 23.
  SetMtime(Abs(note), 1'000'120);
  EXPECT_EQ(store_->SummaryOf(note).state, "written");
}

// The file outside holds a real summary, so an answer of "written" would show that the store had
// read beyond the vault.
TEST_F(SummaryStoreTest, WhatCannotBeResolvedOrReadIsNone) {
  const std::string summary = Summarised("Outside.");
  Put(tmp_->path() / "outside.md", summary);
  fs::create_symlink(tmp_->path() / "outside.md", Abs("Link.md"));
  fs::create_directories(Abs("Folder.md"));
  // In order: a relative path that climbs out, an absolute path, a link that leads out, a missing
  // file, and a folder, which can be examined but not read as text.
  const std::vector<std::string> paths = {"../outside.md", (tmp_->path() / "outside.md").string(),
                                          "Link.md", "Missing.md", "Folder.md"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // The path comes back exactly as asked, even when it could not be resolved.
    EXPECT_EQ(Json(store_->SummaryState(path)), (Json{{"path", path}, {"state", "none"}}));
  }
  EXPECT_EQ(Json(store_->SummaryState("")), (Json{{"path", ""}, {"state", "none"}}));
  Put(Abs("In.md"), summary);
  // The note does hold a summary, so "none" comes from the missing vault: the store looks that up
  // before its cache or the file.
  vault_->root.clear();
  EXPECT_EQ(store_->SummaryState("In.md").state, "none") << "no vault open";
}

TEST_F(SummaryStoreTest, StatesOfEveryListedNoteInListOrder) {
  Put(Abs("B.md"), Summarised("B."));
  Put(Abs("A.md"), "# A\n");
  // Deliberately not alphabetical, so a store that sorted its answer would fail here.
  listed_ = {"B.md", "A.md"};
  auto states = store_->SummaryStates();
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].path, "B.md");
  EXPECT_EQ((*states)[0].state, "written");
  EXPECT_EQ((*states)[1].path, "A.md");
  EXPECT_EQ((*states)[1].state, "none");

  // Set on the fixture after a listing that worked; the fake reads it on the next call.
  list_error_ = "listing notes: permission denied";
  auto failed = store_->SummaryStates();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "listing notes: permission denied");
}

// Compares the listing, which tries the quick way first, with single lookups, which always examine
// the path in full. The two ways must agree whether the cache is empty, filled or out of date.
TEST_F(SummaryStoreTest, EveryListedStateAnsweredAgainFromTheCacheIsTheOneAskedAlone) {
  const std::string summary = Summarised("The team agreed on May.");
  std::string edited = summary;
  edited.replace(edited.find("May"), 3, "Mai");
  Put(tmp_->path() / "outside.md", summary);
  fs::create_symlink(tmp_->path() / "outside.md", Abs("Link.md"));
  Put(Abs("Team/Weekly.md"), summary);
  // This link stays inside the vault, so its target may be read and its state is "written", unlike
  // that of the link leading out.
  fs::create_symlink(Abs("Team/Weekly.md"), Abs("Inner link.md"));
  // The same time and size, so only where the link leads tells them apart.
  SetMtime(tmp_->path() / "outside.md", 2'000'000);
  SetMtime(Abs("Team/Weekly.md"), 2'000'000);
  fs::create_directories(Abs("Folder.md"));
  Put(Abs("Edited.md"), edited);
  Put(Abs("Plain.md"), "# Plain\n");
  Put(Abs("Changes.md"), "# Soon summarised\n");
  // A fixed time that round 2 sets again after the rewrite, so that only the size differs.
  SetMtime(Abs("Changes.md"), 1'000'000);
  listed_ = {"Team/Weekly.md", "Inner link.md", "Link.md", "Folder.md", "Missing.md",
             "Edited.md",      "Plain.md",      "Changes.md"};
  // Matches the listed notes position by position; round 2 overrides two of these.
  const std::vector<std::string> first = {"written", "written", "none", "none",
                                          "none",    "edited",  "none", "none"};

  // Asks for each note singly and collects whole JSON objects, so the times and counts are
  // compared along with the states.
  auto asked_alone = [&] {
    Json all = Json::array();
    for (const auto& p : listed_) all.push_back(Json(store_->SummaryState(p)));
    return all;
  };
  // Round 0 starts with an empty cache, round 1 finds unchanged regular files in it, and round 2
  // runs after two files have changed. Links, folders and missing files take the long way in each
  // round.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      // Same time, new size: read again.
      Put(Abs("Changes.md"), summary);
      SetMtime(Abs("Changes.md"), 1'000'000);
      // The link now leaves the vault.
      fs::remove(Abs("Inner link.md"));
      // The new target has the same text and time as the old one, so the cached "written" would
      // still match by time and size. Only checking where the link leads gives "none".
      fs::create_symlink(tmp_->path() / "outside.md", Abs("Inner link.md"));
    }
    auto states = store_->SummaryStates();
    ASSERT_TRUE(states);
    Json all = Json::array();
    for (const auto& s : *states) all.push_back(Json(s));
    EXPECT_EQ(all, asked_alone());
    ASSERT_EQ(states->size(), listed_.size());
    for (size_t i = 0; i < listed_.size(); ++i) {
      std::string want = first[i];
      // Only these two notes change their state in round 2; the others must keep their first
      // answer.
      if (round == 2 && listed_[i] == "Changes.md") want = "written";
      if (round == 2 && listed_[i] == "Inner link.md") want = "none";
      EXPECT_EQ((*states)[i].path, listed_[i]);
      EXPECT_EQ((*states)[i].state, want) << listed_[i];
    }
  }
}

TEST_F(SummaryStoreTest, OffersFileIsByteSortedWrittenOnceAndKeptPerVault) {
  EXPECT_TRUE(store_->MarkSummaryOffered(""));
  // The empty path returns before the folder is made, so not even an empty folder appears.
  EXPECT_FALSE(fs::exists(vault_->root / ".pellinor")) << "an empty path records nothing";

  // Recorded out of order on purpose. By bytes, "B" (0x42) comes before "a" (0x61) and "b" (0x62),
  // and "Ä" comes last because its UTF-8 form starts with 0xC3.
  for (const std::string p : {"b.md", "Ärger.md", "B.md", "a.md"})
    ASSERT_TRUE(store_->MarkSummaryOffered(p));
  EXPECT_EQ(Get(OffersFile()),
            "{\n  \"offered\": [\n    \"B.md\",\n    \"a.md\",\n    \"b.md\",\n    "
            "\"Ärger.md\"\n  ]\n}");
  EXPECT_EQ(pellinor::testing::ModeOf(vault_->root / ".pellinor"), 0755u);
  EXPECT_TRUE(store_->SummaryOffered("B.md"));
  EXPECT_FALSE(store_->SummaryOffered("c.md"));

  // Recording a note again writes nothing: the file removed stays removed.
  fs::remove(OffersFile());
  // The note is still in the loaded set, so the insert finds a duplicate and returns success
  // before any write.
  ASSERT_TRUE(store_->MarkSummaryOffered("a.md"));
  EXPECT_FALSE(fs::exists(OffersFile()));

  // Another vault has its own set, read from its own file.
  const fs::path first = vault_->root;
  // The next question finds a root other than the loaded one, so the set is cleared and filled
  // from this vault's file.
  vault_->root = tmp_->path() / "other";
  Put(OffersFile(), R"({"offered": ["x.md"]})");
  EXPECT_FALSE(store_->SummaryOffered("a.md"));
  EXPECT_TRUE(store_->SummaryOffered("x.md"));
  vault_->root = first;
  // Going back is another change of root. The first vault's set was dropped on leaving and its
  // file was removed above, so nothing remains of the earlier recordings.
  EXPECT_FALSE(store_->SummaryOffered("a.md")) << "read afresh from the file, which is gone";

  vault_->root.clear();
  EXPECT_TRUE(store_->SummaryOffered("a.md")) << "no vault: never offer";
  // Fails while working out the file's path, before the set is touched.
  auto none = store_->MarkSummaryOffered("a.md");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no vault is open");
}

// Each text breaks the expected shape at a different point: one entry that is no string, text that
// does not parse, a list with no object around it, and a string in place of the list.
TEST_F(SummaryStoreTest, ADamagedOffersFileCountsAsEmptyAndIsReplaced) {
  for (const std::string damaged :
       {"{\"offered\": [\"a.md\", 7]}", "not json", "[\"a.md\"]", "{\"offered\": \"a.md\"}"}) {
    SCOPED_TRACE(damaged);
    // A new store for each text, because a store that has loaded this root would not read the file
    // again. The note list and the records stay null, since offers need neither.
    auto store = std::make_unique<SummaryStore>(SummaryStore::Deps{.vault = vault_});
    Put(OffersFile(), damaged);
    // In the first text "a.md" is a proper entry, but the 7 beside it makes the whole list count
    // as empty.
    EXPECT_FALSE(store->SummaryOffered("a.md"));
    ASSERT_TRUE(store->MarkSummaryOffered("new.md"));
    // Only the new note is listed: nothing is carried over from the damaged text.
    EXPECT_EQ(Get(OffersFile()), "{\n  \"offered\": [\n    \"new.md\"\n  ]\n}");
  }
}

TEST_F(SummaryStoreTest, AFailedWriteIsReturnedAndTheNoteStillCountsAsOffered) {
  // A regular file with the folder's name makes creating the folder fail, and reading the offers
  // file fails too, so the set starts empty.
  Put(vault_->root / ".pellinor", "a file where the folder belongs");
  auto r = store_->MarkSummaryOffered("a.md");
  ASSERT_FALSE(r);
  // Answered from memory: the root is unchanged, so the set holding the note is not loaded again.
  EXPECT_TRUE(store_->SummaryOffered("a.md"));
}

// Checks the order of the tests by giving notes more than one reason to be turned down and
// expecting the earliest one.
TEST_F(SummaryStoreTest, OfferDecisionsInOrder) {
  Put(Abs("Summarised.md"), Summarised("Done."));
  Put(Abs("Offered.md"), "# O\n");
  Put(Abs("Frames.md"), "# F\n");
  Put(Abs("Talk.md"), "# T\n");
  Put(Abs("Empty.md"), "# E\n");
  Put(Abs("Broken.md"), "# B\n");
  // The summarised and the offered note have pictures too. Their expected zeros show that counting
  // never began, not that there was nothing to count.
  for (const std::string n : {"Summarised.md", "Offered.md", "Frames.md", "Broken.md"})
    frames_[n] = 4;
  transcripts_["Summarised.md"] = 2;
  transcripts_["Talk.md"] = 1;
  // Done before the cases run, since asking for an offer does not itself record one.
  ASSERT_TRUE(store_->MarkSummaryOffered("Offered.md"));

  // The expected value is the whole JSON object, so a "why" key on a note that is offered would
  // fail the comparison.
  struct Case {
    std::string note;
    Json want;
  };
  const std::vector<Case> cases = {
      {"",
       {{"note", ""},
        {"offer", false},
        {"why", "no note"},
        {"state", "none"},
        {"frames", 0},
        {"transcripts", 0}}},
      {"Summarised.md",
       {{"note", "Summarised.md"},
        {"offer", false},
        {"why", "already summarized"},
        {"state", "written"},
        {"frames", 0},
        {"transcripts", 0}}},
      {"Offered.md",
       {{"note", "Offered.md"},
        {"offer", false},
        {"why", "already offered"},
        {"state", "none"},
        {"frames", 0},
        {"transcripts", 0}}},
      {"Frames.md",
       {{"note", "Frames.md"},
        {"offer", true},
        {"state", "none"},
        {"frames", 4},
        {"transcripts", 0}}},
      {"Talk.md",
       {{"note", "Talk.md"},
        {"offer", true},
        {"state", "none"},
        {"frames", 0},
        {"transcripts", 1}}},
      {"Broken.md",
       {{"note", "Broken.md"},
        {"offer", true},
        {"state", "none"},
        {"frames", 4},
        {"transcripts", 0}}},
      {"Empty.md",
       {{"note", "Empty.md"},
        {"offer", false},
        {"why", "nothing captured"},
        {"state", "none"},
        {"frames", 0},
        {"transcripts", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    // For "Broken.md" the transcript count fails and stays 0, but its 4 pictures are enough for an
    // offer.
    EXPECT_EQ(Json(store_->SummaryOffer(c.note)), c.want);
  }
  // Captures were counted only for the notes that passed the first tests.
  EXPECT_EQ(counted_, (std::vector<std::string>{"Frames.md", "Talk.md", "Broken.md", "Empty.md"}));

  vault_->root.clear();
  // With no vault the state is "none", so the decision goes on to the recorded offers, which
  // answer true. The 4 pictures of this note are never counted.
  EXPECT_EQ(store_->SummaryOffer("Frames.md").why, "already offered") << "no vault open";
}

}  // namespace
}  // namespace pellinor::services
