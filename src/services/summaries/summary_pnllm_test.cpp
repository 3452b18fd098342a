// The summary run end to end with the real pn-llm: a tiny model placed at the
// chosen model's pinned id in the default models folder of a private data
// folder, found through the settings, made present by "ensure", run by
// "generate", and the summary written into the note's AI block on disk.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/text.h"
#include "pn-llm/testing/tiny_models.h"
#include "services/summaries/summary_input.h"
#include "services/summaries/summary_service.h"
#include "services/vault/project_service.h"
#include "services/vault/vault_test_fixture.h"
#include "transcript/transcript.h"
#include "vault/aiblock.h"

namespace pellinor::services {
namespace {

using namespace testing;
namespace tiny = pnllm::testing;

class SummaryWithPnLlm : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    ASSERT_TRUE(tiny::PlaceTinyModel(tiny::ModelsDirUnder(home_ / "data"), tiny::kTinyGemma));
    SetEnv("PELLINOR_PN_LLM", tiny::PnLlmProgram().string());
    SetEnv("HF_ENDPOINT", "http://127.0.0.1:1");  // nothing may be downloaded
    SetEnv("PN_LLM_FOOTPRINT_CEILING", std::string(tiny::kRoomyFootprintCeiling));
    ASSERT_TRUE(config::Update(
        [](config::Settings& s) { s.summary_model = std::string(tiny::kTinyGemma.id); }));
  }
  void TearDown() override {
    service_.reset();
    VaultFixture::TearDown();
    for (auto& [name, old] : saved_env_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void SetEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  SummaryService& Service() {
    if (!service_) {
      auto vault = VaultAccessOf(svc_);
      SummaryInputs::Deps in;
      in.vault = vault;
      in.templates = std::make_shared<ProjectService>(vault);
      inputs_ = std::make_shared<SummaryInputs>(std::move(in));
      SummaryService::Deps d;
      d.vault = vault;
      d.guards = NoteGuardsOf(svc_);
      d.folders = ProjectFoldersOf(svc_);
      d.inputs = inputs_;
      d.record_stat = [this](const std::string& kind,
                             const std::map<std::string, stats::Value>& f) {
        std::lock_guard lock(mu_);
        stats_.push_back(kind + ":" + std::get<std::string>(f.at("outcome")));
      };
      d.clock = clock_;
      service_ = std::make_unique<SummaryService>(std::move(d));
    }
    return *service_;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::mutex mu_;
  std::vector<std::string> stats_;
  std::shared_ptr<SummaryInputs> inputs_;
  std::unique_ptr<SummaryService> service_;
};

TEST_F(SummaryWithPnLlm, NoteWithATranscriptGetsItsAIBlockOnDisk) {
  OpenAndIndex();
  const std::string note = "Review.md";
  WriteText(vault_dir_ / note, "# Release review\n\nMy own notes stay.\n");
  transcript::Build b;
  b.source = "system";
  b.recorded_at = clock_->Now() - std::chrono::minutes(30);
  b.duration = 120;
  b.speakers = 2;
  b.turns = {{0, 6, "S1", "We ship the release on the fourth of May."},
             {6, 12, "S2", "Then the fox team writes the notes by Friday."}};
  WriteText(vault_dir_ / transcript::FolderOf(note) /
                transcript::TranscriptFileName(LocalFileStamp(b.recorded_at), b.source),
            transcript::EncodeTranscript(transcript::BuildTranscript(b)));

  // The tiny model samples from random weights and now and then ends before
  // its first word, which fails the run: it is tried again, a few times.
  SummaryRun run;
  for (int attempt = 0; attempt < 4 && run.phase != "done"; ++attempt) {
    {
      std::lock_guard lock(mu_);
      stats_.clear();
    }
    Service().DismissSummary();
    ASSERT_TRUE(Service().Summarize(note, false));
    ASSERT_TRUE(WaitUntil([&] {
      auto phase = Service().SummaryState().phase;
      return phase == "done" || phase == "error";
    }));
    ASSERT_TRUE(WaitUntil([&] { return !Service().Busy(); }));
    run = Service().SummaryState();
  }
  ASSERT_EQ(run.phase, "done") << run.error;
  EXPECT_EQ(run.model, tiny::kTinyGemma.id);
  EXPECT_EQ(run.transcripts, 1);
  EXPECT_GT(run.prompt_tokens, 0) << "the tokenized event reached the run";
  EXPECT_FALSE(run.text.empty());
  EXPECT_TRUE(run.inserted) << run.insert_error;

  const std::string body = ReadText(vault_dir_ / note);
  EXPECT_NE(body.find("My own notes stay."), std::string::npos);
  // The block is read back without the white space around it, which the tiny
  // model's random output may begin with (a vertical tab, say).
  EXPECT_EQ(vault::AIBlockOf(body), std::string(TrimSpace(run.text)));
  auto sources = vault::SourcesOf(body);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->model, tiny::kTinyGemma.id);
  EXPECT_EQ(sources->transcripts, 1);
  EXPECT_EQ(vault::SummaryOf(body).state, vault::SummaryState::kWritten);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(stats_, std::vector<std::string>{"summary:ok"});
  }
  // The generation's own figures are logged (no download could have run: the
  // hub's address leads nowhere).
  auto log = Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("summary: ") && l.find(" prompt tokens, ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace pellinor::services
