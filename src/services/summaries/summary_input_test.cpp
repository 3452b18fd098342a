// SummaryInputs over a real vault: the refusals of the summary instruction in
// their order, and the whole input of a fixture meeting whose files were
// written by the capture code's own writers.
#include "services/summaries/summary_input.h"

#include "base/localtime.h"
#include "base/log.h"
#include "base/testing/huge_input.h"
#include "reel/reel.h"
#include "services/vault/project_templates.h"
#include "services/vault/vault_test_fixture.h"
#include "transcript/transcript.h"
#include "vault/paths.h"
#include "vault/templates.h"

namespace pellinor::services::testing {
namespace {

// Runs one SummaryInputs against the fixture's vault. The helpers write transcripts, frames and
// sidecars through the formats' own functions, so the tests follow a change of format or file name
// without being edited.
class SummaryInputsTest : public VaultFixture {
 protected:
  // Made on the first call and then kept for the whole test. It takes svc_ as it is at that
  // moment, so each test calls Svc() or OpenAndIndex() first. The same object is used before and
  // after a vault is opened, which shows that the vault is looked up on each call.
  SummaryInputs& Inputs() {
    if (!inputs_) {
      auto vault = VaultAccessOf(svc_);
      templates_ = std::make_shared<ProjectService>(vault);
      SummaryInputs::Deps deps;
      deps.vault = vault;
      deps.templates = templates_;
      deps.folders = ProjectFoldersOf(svc_);
      // The switch is read at each call, so a test can flip dev_split_ after the object is made.
      deps.dev_split = [this] { return dev_split_; };
      inputs_ = std::make_unique<SummaryInputs>(std::move(deps));
    }
    return *inputs_;
  }
  fs::path Prompt() { return vault_dir_ / "_ai-prompts" / "PROMPT.md"; }
  // Read from the embedded template, so the expected messages stay right when the shipped prompt
  // gets a new version.
  static int ShippedPromptVersion() {
    return vault::TemplateVersion(EmbeddedTemplates().at("PROMPT.md"));
  }

  void WriteTranscript(const std::string& note, const transcript::Build& build) {
    auto t = transcript::BuildTranscript(build);
    // The source is part of the name, which lets a window and a microphone recording with the same
    // start lie side by side.
    std::string name =
        transcript::TranscriptFileName(LocalFileStamp(build.recorded_at), build.source);
    WriteText(vault_dir_ / transcript::FolderOf(note) / name, transcript::EncodeTranscript(t));
  }
  // A frame and its sidecar; a text of nullopt stands for a failed analysis.
  void WriteFrame(const std::string& note, SystemTime at, std::optional<std::string> text) {
    fs::path frame = vault_dir_ / vault::ReelPath(note) / reel::FrameName(at, 0, ".png");
    WriteText(frame, "\x89PNG not really");
    reel::Sidecar s;
    if (text) {
      s.engine = "pn-vision";
      s.text = *text;
    } else {
      // A failed analysis still leaves a sidecar, with an error and a time but no text, so the
      // slide is counted and has nothing to show.
      s.error = "analysis failed";
      s.failed_at = FormatRFC3339Local(at);
    }
    WriteText(reel::SidecarPathOf(frame.native()), reel::FormatSidecar(s));
  }

  bool dev_split_ = false;
  std::shared_ptr<ProjectService> templates_;
  std::unique_ptr<SummaryInputs> inputs_;
};

TEST_F(SummaryInputsTest, RefusalsComeInOrder) {
  Svc();
  // The empty path is refused before the vault is looked at: no vault is open here either, yet the
  // message is about the note.
  EXPECT_EQ(Inputs().Build("").error().text(), "no note is open");
  EXPECT_EQ(Inputs().Build("N.md").error().text(), "no vault is open");
  OpenAndIndex();
  WriteText(vault_dir_ / "N.md", "Notes\n");
  // The note is read before the instruction, so a missing note is reported first.
  EXPECT_TRUE(Inputs().Build("missing.md").error().text().starts_with("reading note: "));

  const std::string edited_text = Format(
      "_ai-prompts/PROMPT.md is an edited copy of an older prompt, so summaries would be worse "
      "than they should be. The current one is at _ai-prompts/upstream/PROMPT.md. Either replace "
      "your copy with it, or merge your changes into it and keep its <!-- pellinor:template v%d "
      "--> line — that line is how you say you have taken this version, and it is what stops this "
      "message",
      ShippedPromptVersion());
  // One version below the shipped one is enough to count as older.
  const std::string older = Format("<!-- pellinor:template v%d -->\n", ShippedPromptVersion() - 1);
  struct Case {
    const char* row;
    std::string prompt_file;
    std::string error;  // empty: the instruction comes back
    std::string instruction;
  } cases[] = {
      {"an edited older copy", older + "```\nMy own way of summarising.\n```\n", edited_text},
      {"an edited older copy without a prompt: the blank prompt is said first",
       older + "```text\n  \n```\n", "_ai-prompts/PROMPT.md has no prompt in it"},
      {"a newer copy without a prompt", "<!-- pellinor:template v999 -->\n```\n\n```\n",
       "_ai-prompts/PROMPT.md has no prompt in it"},
      {"a newer copy", "<!-- pellinor:template v999 -->\n```\n Mine. \n```\n", "", "Mine."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    std::error_code ec;
    // An earlier row's Build may have installed these folders. They are removed so that every row
    // starts from its prompt file alone; the error code is ignored because they may not exist yet.
    fs::remove_all(vault_dir_ / "_ai-prompts" / "upstream", ec);
    fs::remove_all(vault_dir_ / ".pellinor" / "templates", ec);
    WriteText(Prompt(), c.prompt_file);
    auto built = Inputs().Build("N.md");
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().text();
      // A note without recordings is no error for Build: it succeeds with an empty prompt and no
      // material, and leaves the refusal to its caller.
      EXPECT_TRUE(built->prompt.empty()) << "no transcripts and no frames";
      EXPECT_FALSE(built->material);
      // The blanks around " Mine. " inside the fence are gone from the instruction.
      EXPECT_EQ(Inputs().Instruction().value_or("<refused>"), c.instruction);
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().text(), c.error);
      // Build goes through the template setup on its way to the refusal, so this shows that the
      // setup leaves an edited copy alone.
      EXPECT_EQ(ReadText(Prompt()), c.prompt_file) << "the user's copy is never replaced";
    }
  }
}

TEST_F(SummaryInputsTest, SplitPolicyAndCachePlace) {
  Svc();
  EXPECT_FALSE(Inputs().PartCachePath("N.md", "m", "p")) << "no vault";
  auto policy = Inputs().SplitMinutes();
  // With neither an override nor the developer switch, meetings above 75 minutes are split, with
  // 60 for a part. The switch lowers the pair to 40 and 30.
  EXPECT_EQ(policy.above, 75);
  EXPECT_EQ(policy.part, 60);
  dev_split_ = true;
  EXPECT_EQ(Inputs().SplitMinutes().above, 40);
  // The override wins although the developer switch is still on: the part is 45, not 30. Cleared
  // with zeros, the switch counts again and the part is back at 30.
  Inputs().SetSplitOverride(90, 45);
  EXPECT_EQ(Inputs().SplitMinutes().part, 45);
  Inputs().SetSplitOverride(0, 0);
  EXPECT_EQ(Inputs().SplitMinutes().part, 30);

  OpenAndIndex();
  auto path = Inputs().PartCachePath("A/N.md", "m", "p");
  ASSERT_TRUE(path);
  // No cache folder is set in the deps, so the path lies inside the vault.
  EXPECT_EQ(*path,
            vault_dir_ / ".pellinor/summary-parts/A/N.md" / summary::PartCacheName("m", "p"));
}

// A note with front matter, an AI block and writing that looks like the
// prompt's frame, filed in a project; a window recording and its microphone's;
// six frames, one whose analysis failed. Every file is written by the format's
// own writer.
TEST_F(SummaryInputsTest, FilesTooLargeToReadAreLeftOutAndSaidInTheLog) {
  OpenAndIndex();
  WriteText(Prompt(), "<!-- pellinor:template v999 -->\n```text\nSummarise the meeting.\n```\n");
  const std::string note = "Weekly.md";
  WriteText(vault_dir_ / note, "Agenda\n");
  transcript::Build kept;
  kept.source = "system";
  kept.recorded_at = UtcTime(2026, 8, 30, 12, 0, 0);
  kept.duration = 60;
  kept.text = "Revenue is up.";
  WriteTranscript(note, kept);
  fs::path folder = vault_dir_ / transcript::FolderOf(note);
  // The text alone is as long as the limit; the 11 bytes of JSON around it take the file over.
  WriteText(folder / "bytes.json",
            R"({"text":")" + std::string(transcript::kMaxFileBytes, 'a') + R"("})");
  // One turn more than the limit, in a file far smaller than the byte limit, so it is the count of
  // turns that refuses it.
  WriteText(folder / "turns.json",
            pellinor::testing::Repeated(R"({"turns":[)", "null", transcript::kMaxTurns + 1, "]}"));
  WriteFrame(note, UtcTime(2026, 8, 30, 12, 1, 0), "Roadmap");
  WriteFrame(note, UtcTime(2026, 8, 30, 12, 2, 0), "Hiring");
  fs::path frame = vault_dir_ / vault::ReelPath(note) /
                   reel::FrameName(UtcTime(2026, 8, 30, 12, 2, 0), 0, ".png");
  // Replaces the good sidecar just written for the second frame with one that has a line too many.
  // The slide is still counted, but its text must be missing from the prompt.
  WriteText(reel::SidecarPathOf(frame.native()),
            pellinor::testing::Repeated(R"({"text":"Hiring","lines":[)", "null",
                                        reel::kMaxSidecarLines + 1, "]}"));

  // The outcome comes back as one string, which is compared after the limited run has ended.
  std::string answer = pellinor::testing::UnderMemoryLimit([&] {
    std::vector<std::string> logged;
    std::mutex mu;
    SetDiagLog([&](std::string_view format, std::span<const FmtArg> args) {
      // Build reads the transcripts and the reel on two threads, and both may log at the same
      // time.
      std::lock_guard lock(mu);
      logged.push_back(FormatArgs(format, args));
    });
    auto in = Inputs().Build(note);
    // The log function refers to the vector and the mutex of this block, so it is taken out before
    // they go away.
    SetDiagLog(nullptr);
    if (!in) return in.error().text();
    // The two threads log in no fixed order, so the lines are sorted before they are compared.
    std::sort(logged.begin(), logged.end());
    std::string out = Format("%d transcripts, %d slides, prompt %v\n", in->transcripts, in->slides,
                             in->prompt.find("Revenue is up.") != std::string::npos &&
                                 in->prompt.find("Roadmap") != std::string::npos &&
                                 in->prompt.find("Hiring") == std::string::npos);
    for (const auto& l : logged)
      if (l.starts_with("summary: ")) out += l + "\n";
    return out;
  });
  EXPECT_EQ(answer,
            "1 transcripts, 2 slides, prompt true\n"
            "summary: a transcript is left out: transcript bytes.json is too large: more than "
            "16777216 bytes\n"
            "summary: a transcript is left out: transcript turns.json is too large: more than "
            "100000 turns\n"
            "summary: the text of Weekly.assets/reel/" +
                LocalFileStamp(UtcTime(2026, 8, 30, 12, 2, 0)) +
                ".png is left out: sidecar is too large: more than 20000 lines\n");
}

TEST_F(SummaryInputsTest, FixtureMeetingIsPinnedByteForByte) {
  OpenAndIndex();
  WriteText(Prompt(), "<!-- pellinor:template v999 -->\n```text\nSummarise the meeting.\n```\n");
  // The run of blanks and the line break in the description come out as single blanks in the
  // prompt, which keeps the project on one line.
  ASSERT_TRUE(Svc().Folders().CreateProject("Acme", "Customer work:   Q3 review,\nhiring"));
  const std::string note = "Acme/Weekly sync.md";
  // In the prompt the front matter and the AI block are gone. The rule and the heading of the
  // user's own text get a backslash, so they cannot be taken for the prompt's own sections.
  WriteText(vault_dir_ / note,
            "---\ntags: [weekly]\n---\n\nAgenda:\n- numbers\n---\n# Decisions\nShip in May.\n\n"
            "<!-- pellinor:ai h=000000000000 -->\nAn old summary.\n<!-- /pellinor:ai -->\n");

  const SystemTime start = UtcTime(2026, 8, 30, 12, 0, 0);  // 14:00 in Berlin
  transcript::Build window;
  window.source = "system";
  window.recorded_at = start;
  window.duration = 600;
  window.speakers = 2;
  // The third turn has no speaker, so its line comes out without a label, and its leading "#" is
  // escaped.
  window.turns = {{0, 8, "S1", "Welcome to the weekly sync. Revenue is up 12 percent."},
                  {9, 15, "S2", "Tickets fell to 40."},
                  {16, 20, "", "# not a heading"}};
  WriteTranscript(note, window);
  transcript::Build mic = window;
  mic.source = "microphone";
  mic.speakers = 1;
  mic.turns = {
      {0, 8, "S1", "Welcome to the weekly sync. Revenue is up 12 percent. Sorry, I was muted."}};
  WriteTranscript(note, mic);

  auto minute = [&](int m) { return start + std::chrono::minutes(m); };
  // The company line stands on every readable slide and is left out of all of them. Slide 2
  // repeats its title and shows only the churn line as new. The failed frame at minute 3 has no
  // section but keeps its number, so the sections go from 2 to 4 and the count is still 6.
  WriteFrame(note, minute(1), "Acme Corp — Confidential\nQ3 Review\nRevenue up 12%");
  WriteFrame(note, minute(2), "Acme Corp — Confidential\nQ3 Review\nRevenue up 12%\nChurn 3%");
  WriteFrame(note, minute(3), std::nullopt);
  WriteFrame(note, minute(4), "Acme Corp — Confidential\n# Hiring\nTwo engineers");
  WriteFrame(note, minute(5), "Acme Corp — Confidential\n14:05\nRoadmap\n---\nLaunch in May");
  WriteFrame(note, minute(6), "Acme Corp — Confidential\nQuestions?");

  auto in = Inputs().Build(note);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->transcripts, 2);
  EXPECT_EQ(in->slides, 6);
  EXPECT_TRUE(in->parts.empty());
  // The count is in bytes of the prompt, not in characters.
  EXPECT_EQ(in->chars, int64_t(in->prompt.size()));
  const std::string want =
      R"(Summarise the meeting.

About the material below:
- The transcript is the shared window and microphone. Transcribed automatically on this computer by a speech model. It will contain mistakes. The speaker labels are a guess and are frequently wrong. Check anything you intend to quote. Lines marked mic were heard only by this computer's microphone: the user, someone in the room, or nearby sound that may not belong to the meeting, including things said while muted in the call. Weigh them against the rest of the meeting and attribute them to no one. What the microphone picked up from the speakers was removed, because the shared window's audio already has it.
- This note is filed in the project folder "Acme": Customer work: Q3 review, hiring (This is context for reading the meeting, not part of it.)

Do not describe the recording, the transcription or the project folder. Summarise only what was said and shown. Organise the summary by topic, never by source, and do not walk through the transcript or the slides one at a time.

---

# The note

Agenda:
- numbers
\---
\# Decisions
Ship in May.

# What was said

S1: Welcome to the weekly sync. Revenue is up 12 percent.
mic: Sorry, I was muted.
S2: Tickets fell to 40.
\# not a heading

# Text read off the slides

Lines repeated across slides appear only once, on the slide where they were first seen. Each slide's title is always shown, so a slide may show only what was new on it.

## Slide 1
Q3 Review
Revenue up 12%

## Slide 2
Q3 Review
Churn 3%

## Slide 4
\# Hiring
Two engineers

## Slide 5
14:05
Roadmap
Launch in May

## Slide 6
Questions?
)";
  EXPECT_EQ(in->prompt, want);
  EXPECT_TRUE(
      Logged("summary: Acme/Weekly sync.assets/transcript/2026-08-30-140000-system.json — "
             "4 microphone words kept, 10 dropped as echo of the window"));

  // The same meeting recorded for 80 minutes goes in two parts.
  std::error_code ec;
  // Removes the microphone's recording too, so the longer meeting has the window's transcript
  // alone.
  fs::remove_all(vault_dir_ / transcript::FolderOf(note), ec);
  window.duration = 80 * 60;
  // At 70 minutes this turn falls only into the second part. The 80 minutes are above the limit of
  // 75 and are shared out as two parts of 40, not as 60 and 20.
  window.turns.push_back({70 * 60, 70 * 60 + 5, "S1", "Any other business?"});
  WriteTranscript(note, window);
  in = Inputs().Build(note);
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_EQ(in->parts.size(), 2u);
  EXPECT_EQ(in->parts[0].label, "14:00 to 14:40");
  EXPECT_EQ(in->parts[1].label, "14:40 to 15:20");
  // The frames were taken in minutes 1 to 6, so their text belongs to the first part; the second
  // ends with its one spoken line and has no slide section.
  EXPECT_NE(in->parts[0].prompt.find("## Slide 6\nQuestions?\n"), std::string::npos);
  EXPECT_TRUE(in->parts[1].prompt.ends_with("# What was said\n\nS1: Any other business?\n\n"))
      << in->parts[1].prompt;

  // Built again, the parts' prompts are the same bytes: their cached notes are
  // found under the same names.
  auto cache = *Inputs().PartCachePath(note, "model-a", in->parts[0].prompt);
  summary::StorePart(cache, "- first part\n");
  auto again = Inputs().Build(note);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->parts.size(), 2u);
  EXPECT_EQ(again->parts[1].prompt, in->parts[1].prompt);
  // The path is worked out from the rebuilt prompt, so the stored text is found only if that
  // prompt gives the same name as before.
  EXPECT_EQ(summary::CachedPart(*Inputs().PartCachePath(note, "model-a", again->parts[0].prompt)),
            "- first part\n");
}

}  // namespace
}  // namespace pellinor::services::testing
