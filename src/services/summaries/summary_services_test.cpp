// The summaries as the window program makes them: the offer counts what the
// meeting room's reel and transcripts hold of a note.
#include "services/summaries/summary_services.h"

#include <gtest/gtest.h>

#include "services/vault/vault_test_fixture.h"
#include "transcript/transcript.h"

namespace pellinor::services::testing {
namespace {

class SummaryRooms : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    WriteText(vault_dir_ / "Standup.md", "# Standup\n\nnotes");
    OpenAndIndex();
  }
  void TearDown() override {
    if (meeting_.reel) meeting_.reel->Shutdown();
    if (meeting_.transcripts) meeting_.transcripts->Shutdown();
    VaultFixture::TearDown();
  }

  MeetingServices meeting_;
};

TEST_F(SummaryRooms, TheOfferCountsTheMeetingsFramesAndTranscripts) {
  meeting_ = MakeMeetingServices(svc_, {}, {});
  auto summaries = MakeSummaryServices(svc_, std::make_shared<ProjectService>(VaultAccessOf(svc_)),
                                       meeting_, {});
  auto offer = [&] { return Json(summaries.store->SummaryOffer("Standup.md")); };
  EXPECT_EQ(offer()["why"], "nothing captured");

  WriteText(vault_dir_ / "Standup.assets" / "reel" / "2026-08-30-141500.png", "png");
  EXPECT_EQ(offer()["frames"], 1);
  EXPECT_EQ(offer()["transcripts"], 0);
  EXPECT_EQ(offer()["offer"], true);

  transcript::Transcript t{.schema = 1, .source = "system", .text = "hello"};
  WriteText(vault_dir_ / transcript::FolderOf("Standup.md") / "2026-08-30-141500-system.json",
            transcript::EncodeTranscript(t));
  EXPECT_EQ(offer()["transcripts"], 1);
  // No slide shows a link, so a summary gets no links section.
  EXPECT_EQ(meeting_.capture->LinksSection("Standup.md"), "");
  summaries.summary->Shutdown();
  summaries.models->Shutdown();
}

}  // namespace
}  // namespace pellinor::services::testing
