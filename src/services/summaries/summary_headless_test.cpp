// Headless summaries over a real vault with pn-llm replaced by a scripted
// port: the result, the model choice and its refusals, the notes with
// material, and a vault that is byte for byte the same afterwards.
#include "services/summaries/summary_headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/localtime.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "reel/reel.h"
#include "services/vault/project_templates.h"
#include "transcript/transcript.h"
#include "vault/paths.h"
#include "vault/templates.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using pellinor::testing::Put;
using pellinor::testing::TreeOf;

// The sys_days date makes this 09:00 UTC whatever the computer's zone. File names are made from it
// through LocalFileStamp, so the date in a name may depend on the zone, and tests build the name
// instead of spelling it out.
const SystemTime kRecorded =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::hours(9);

// The scripted helper reads and writes the fixture's own members. A test sets machine_, chosen_,
// forced_ or one of the error members before the call, and afterwards reads requests_ to see what
// was asked of the model. The port's lambdas capture this, so a value changed after SetUp still
// takes effect on the next run.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = TempDir::Create("headless-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    // The private home sits beside the vault and not inside it, so files put there do not show up
    // when a test compares the vault's tree before and after a run.
    pellinor::testing::UsePrivateHome(tmp_->path() / "home");
    vault_ = tmp_->path() / "vault";
    fs::create_directories(vault_);
    deps_.locate = [this]() -> Result<SummaryService::Llm> {
      if (locate_error_) return Fail(*locate_error_);
      SummaryService::Llm l;
      l.probe = [this](const Context&) -> Result<llm::Machine> {
        if (probe_error_) return Fail(*probe_error_);
        return machine_;
      };
      l.ensure = [this](const Context&, const std::string& id,
                        std::function<void(const llm::Progress&)>) -> Result<llm::Model> {
        ensured_.push_back(id);
        if (ensure_error_) return Fail(*ensure_error_);
        return llm::Model{.id = id};
      };
      // The answer is numbered by the request just recorded: the first says "point 1" with 100
      // prompt tokens, the fourth "point 4" with 400. A test can therefore tell from the token
      // count which generation a result was taken from. Only the second stops with "length", which
      // in a split run makes one part hit its limit while the final pass does not.
      l.generate = [this](const Context&, const llm::Request& req,
                          std::function<void(const llm::Event&)>) -> Result<llm::Generation> {
        requests_.push_back(req);
        return llm::Generation{.text = Format("## Part\n- point %d\n", requests_.size()),
                               .prompt_tokens = 100 * int64_t(requests_.size()),
                               .output_tokens = 7,
                               .stop_reason = requests_.size() == 2 ? "length" : "stop"};
      };
      return l;
    };
    deps_.chosen_model = [this] { return chosen_; };
    deps_.getenv = [this](const char* name) -> std::optional<std::string> {
      // Any other variable name asked of the environment fails the test, even when the run itself
      // succeeds.
      EXPECT_STREQ(name, "PELLINOR_LLM_MODEL");
      return forced_;
    };
    machine_.recommended = "row/recommended";
    // Both rows fit the machine, so a test that picks the second one is not refused for size.
    machine_.candidates.push_back({.id = "row/recommended", .fits = true});
    machine_.candidates.push_back({.id = "row/chosen", .fits = true});
  }

  // A meeting of minutes long, spoken into the note's one transcript.
  void WriteMeeting(const std::string& note, int minutes) {
    Put(vault_ / note, "---\ntitle: Weekly\n---\n# Weekly sync\n\nAgenda: the May release.\n");
    // The duration is in seconds, as are the turns below: 3 minutes give 180.
    transcript::Build b{.source = "system", .recorded_at = kRecorded, .duration = minutes * 60.0};
    b.speakers = 2;
    b.confidence = 0.9;
    // Each minute holds one turn, from second 5 to second 20, so minute 2 runs from 125 to 140 and
    // no turn crosses a minute. Split into one-minute parts, every part has something to
    // summarise. Even minutes go to A, odd ones to B.
    for (int m = 0; m < minutes; ++m)
      b.turns.push_back({.start = m * 60.0 + 5,
                         .end = m * 60.0 + 20,
                         .speaker = m % 2 ? "B" : "A",
                         .text = Format("In minute %d we talked about the release.", m)});
    auto t = transcript::BuildTranscript(b);
    Put(vault_ / transcript::FolderOf(note) /
            transcript::TranscriptFileName(LocalFileStamp(kRecorded), "system"),
        transcript::EncodeTranscript(t));
  }

  Result<HeadlessResult> Summarise(const std::string& note, HeadlessOptions o = {}) {
    return SummariseHeadless(Context::Background(), vault_.native(), note, o, deps_);
  }

  std::optional<TempDir> tmp_;
  fs::path vault_;
  HeadlessDeps deps_;
  llm::Machine machine_;
  std::string chosen_;
  std::optional<std::string> forced_;
  std::optional<std::string> locate_error_, probe_error_, ensure_error_;
  std::vector<std::string> ensured_;
  // In the order they were made. The size also numbers the scripted answers, so clearing it starts
  // again at "point 1".
  std::vector<llm::Request> requests_;
};

TEST_F(Headless, OnePassOrPartsAndTheVaultStaysAsItWas) {
  struct Case {
    std::string name;
    HeadlessOptions options;
    size_t generations;
    Json want;  // the result's JSON without seconds
  };
  // The answer "## Part", "- point 1" counts as 5 words. In the split rows a 3 minute meeting with
  // one-minute parts makes 3 generations, and the final pass is the fourth, hence 400 prompt
  // tokens. Merged as text there is no final pass: the token counts are 0, and the second part's
  // "length" does not mark the result as truncated. Its 11 words equal one heading and three
  // points, 2 + 3 * 3. That row generates its parts afresh although the row before used the same
  // split.
  const std::vector<Case> cases = {
      {"one pass",
       {.temperature = 0.0},
       1,
       {{"note", "Team/Weekly sync.md"},
        {"slides", 0},
        {"transcripts", 1},
        {"parts", 0},
        {"words", 5},
        {"model", "row/recommended"},
        {"promptTokens", 100},
        {"outputTokens", 7},
        {"truncated", false},
        {"merged", false}}},
      // Three one-minute parts: the second stops at its limit, the final pass does not.
      {"parts and a final pass",
       {.split_above = 1, .part_minutes = 1},
       4,
       {{"note", "Team/Weekly sync.md"},
        {"slides", 0},
        {"transcripts", 1},
        {"parts", 3},
        {"words", 5},
        {"model", "row/recommended"},
        {"promptTokens", 400},
        {"outputTokens", 7},
        {"truncated", false},
        {"merged", false}}},
      {"parts merged as text",
       {.merge = true, .split_above = 1, .part_minutes = 1},
       3,
       {{"note", "Team/Weekly sync.md"},
        {"slides", 0},
        {"transcripts", 1},
        {"parts", 3},
        {"words", 11},
        {"model", "row/recommended"},
        {"promptTokens", 0},
        {"outputTokens", 0},
        {"truncated", false},
        {"merged", true}}},
  };
  WriteMeeting("Team/Weekly sync.md", 3);
  // Compared again after each row, so a run that wrote into the vault is reported under its own
  // row name.
  const auto before = TreeOf(vault_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_.clear();
    auto r = Summarise("Team/Weekly sync.md", c.options);
    ASSERT_TRUE(r) << r.error().text();
    Json got = *r;
    // The seconds come from the real clock, as no clock is set in deps_. The other keys are
    // compared as a whole, so a key that is added or lost fails too.
    got.erase("seconds");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(requests_.size(), c.generations);
    // This covers the parts as well as the final pass: the model, the temperature and the token
    // limit have to reach each request. Where a row sets no temperature, the request must carry
    // none.
    for (const auto& req : requests_) {
      EXPECT_EQ(req.model, "row/recommended");
      EXPECT_EQ(req.temperature, c.options.temperature);
      EXPECT_EQ(req.max_tokens, kSummaryWriteMax);
    }
    // The instruction of the single or final pass is the shipped one, read
    // without installing it.
    if (!c.options.merge) {
      EXPECT_NE(requests_.back().prompt.find(
                    vault::TemplatePrompt(EmbeddedTemplates().at("PROMPT.md")).substr(0, 200)),
                std::string::npos);
    }
    EXPECT_EQ(TreeOf(vault_), before) << "nothing written into the vault";
  }
}

TEST_F(Headless, TheUsersEditedPromptIsReadAndKept) {
  WriteMeeting("Weekly.md", 2);
  // The version line matters: a copy marked older than the shipped prompt counts as an outdated
  // edit and is refused before anything is generated.
  const std::string mine = "<!-- pellinor:template v99 -->\n```\nWrite haiku about it.\n```\n";
  Put(vault_ / "_ai-prompts" / "PROMPT.md", mine);
  const auto before = TreeOf(vault_);
  auto r = Summarise("Weekly.md");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(requests_.back().prompt.find("Write haiku about it."), std::string::npos);
  EXPECT_EQ(TreeOf(vault_), before);
}

// The links read off the slides follow the summary in the text, count no
// words, and reach the written Markdown but not its JSON.
TEST_F(Headless, SlideLinksFollowTheSummaryAndTheFilesAreWritten) {
  Put(vault_ / "Review.md", "# Design review\n");
  const fs::path reel = vault_ / vault::ReelPath("Review.md");
  // The frame's bytes are no real picture. The run takes the slide's text and link from the
  // sidecar of the same stamp beside it.
  Put(reel / "2026-12-01-100000.png", "png");
  Put(reel / "2026-12-01-100000.ocr.json",
      R"({"engine":"pn-vision","text":"Roadmap\nLaunch in May","detected":[{"type":"url","value":"https://acme.example/plan"}]})");
  auto r = Summarise("Review.md");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->slides, 1);
  EXPECT_NE(r->links.find("https://acme.example/plan"), std::string::npos) << r->links;
  // Asserted, because the position worked out next only holds when the links section is the end of
  // the text.
  ASSERT_TRUE(r->text.ends_with(r->links));
  // The first address in the whole text has to be the one in the links section. With a text of 100
  // characters, links of 40 and the address at 12 within them, it must be found at 100 - 40 + 12 =
  // 72; an address in the summary itself would be found earlier.
  EXPECT_EQ(r->text.find("https://"), r->text.size() - r->links.size() + r->links.find("https://"));
  EXPECT_EQ(r->words, 5) << "the summary's words only";

  // Neither folder exists yet, so the write has to make both.
  const fs::path out = tmp_->path() / "out" / "nested";
  ASSERT_TRUE(WriteHeadlessResult(out, *r));
  EXPECT_EQ(pellinor::testing::Get(out / "Review.md"), r->text);
  const std::string json = pellinor::testing::Get(out / "Review.json");
  EXPECT_TRUE(json.ends_with("}\n"));
  EXPECT_EQ(json.find("acme.example"), std::string::npos) << "no text in the JSON";
}

TEST_F(Headless, ModelChoiceAndRefusals) {
  WriteMeeting("Weekly.md", 2);
  Put(vault_ / "Empty.md", "# Nothing recorded\n");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string note;
    std::string want;  // the model used, or "error: " and the message
  };
  // Each arrange step changes only what its row is about. The forced row names a model that is not
  // among the candidates of an empty machine, and must still run. The row for the missing note
  // gives only "error: ", which accepts any message.
  const std::vector<Case> cases = {
      {"recommended", [] {}, "Weekly.md", "row/recommended"},
      {"chosen", [this] { chosen_ = "row/chosen"; }, "Weekly.md", "row/chosen"},
      {"too small", [this] { machine_ = llm::Machine{}; }, "Weekly.md",
       "error: this computer does not have enough memory to run a summary locally"},
      {"too small but forced",
       [this] {
         machine_ = llm::Machine{};
         forced_ = "mlx-community/gemma-4-e4b-it-4bit";
       },
       "Weekly.md", "mlx-community/gemma-4-e4b-it-4bit"},
      {"forced empty is no force", [this] { forced_ = ""; }, "Weekly.md", "row/recommended"},
      {"no helper", [this] { locate_error_ = "pn-llm not found"; }, "Weekly.md",
       "error: locating pn-llm: pn-llm not found"},
      {"probe fails", [this] { probe_error_ = "pn-llm: exit 3"; }, "Weekly.md",
       "error: probing the machine: pn-llm: exit 3"},
      {"download fails", [this] { ensure_error_ = "download_failed"; }, "Weekly.md",
       "error: the model is not ready: download_failed"},
      {"no material", [] {}, "Empty.md",
       "error: Empty.md has no slides and no transcript to summarise"},
      {"no such note", [] {}, "Gone.md", "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a row may have changed is put back before its arrange step runs; otherwise the
    // error set for "no helper" would also stop the rows after it.
    machine_.recommended = "row/recommended";
    machine_.candidates = {{.id = "row/recommended", .fits = true},
                           {.id = "row/chosen", .fits = true}};
    chosen_.clear();
    forced_.reset();
    locate_error_.reset();
    probe_error_.reset();
    ensure_error_.reset();
    requests_.clear();
    c.arrange();
    auto r = Summarise(c.note);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(("error: " + r.error().text()).starts_with(c.want)) << r.error().text();
      // A refusal has to come before the model is asked for anything.
      EXPECT_TRUE(requests_.empty());
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->model, c.want);
      ASSERT_FALSE(requests_.empty());
      // The result's model is what the run reports; this checks that the same one was really asked
      // to generate.
      EXPECT_EQ(requests_[0].model, c.want);
    }
  }
}

TEST_F(Headless, AVaultMustBeNamedAndExist) {
  auto empty = SummariseHeadless(Context::Background(), "", "Weekly.md", {}, deps_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "opening the vault: no vault folder was given");
  auto missing =
      SummariseHeadless(Context::Background(), (tmp_->path() / "gone").native(), "N.md", {}, deps_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("opening the vault: ")) << missing.error().text();
  // Here the message comes without the "opening the vault: " that SummariseHeadless puts in front.
  auto none = NotesWithMaterial("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no vault folder was given");
}

TEST_F(Headless, NotesWithMaterialInListingOrder) {
  WriteMeeting("Talk.md", 1);
  Put(vault_ / "Slides.md", "# Slides\n");
  // A frame without a sidecar is enough for a note to count as having material.
  Put(vault_ / vault::ReelPath("Slides.md") / reel::FrameName(kRecorded, 0, ".png"), "png");
  Put(vault_ / "Plain.md", "# Plain\n");
  Put(vault_ / "Garbled.md", "# Garbled\n");
  // A transcript file that does not parse does not count, so Garbled.md must be missing from the
  // result.
  Put(vault_ / transcript::FolderOf("Garbled.md") / "2026-12-01-090000-system.json", "not json");
  // The listing is newest first.
  int64_t t = 1'000'000;
  // The times are set after all the files are written, since a later write would change them. They
  // run from 1,000,000 for Garbled.md in steps of 60 seconds to 1,000,180 for Slides.md, which is
  // therefore listed before Talk.md.
  for (const std::string n : {"Garbled.md", "Plain.md", "Talk.md", "Slides.md"}) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (vault_ / n).c_str(), times, 0), 0);
    t += 60;
  }
  auto notes = NotesWithMaterial(vault_.native());
  ASSERT_TRUE(notes) << notes.error().text();
  EXPECT_EQ(*notes, (std::vector<std::string>{"Slides.md", "Talk.md"}));
}

TEST(HeadlessName, FoldersBecomeDoubleUnderscores) {
  EXPECT_EQ(HeadlessName("Team/Weekly sync.md"), "Team__Weekly sync");
  EXPECT_EQ(HeadlessName("a/b/c.md"), "a__b__c");
  // Only a lower-case ".md" is taken off, and only once, as the next line shows.
  EXPECT_EQ(HeadlessName("Notes.MD"), "Notes.MD");
  EXPECT_EQ(HeadlessName("x.md.md"), "x.md");
}

}  // namespace
}  // namespace pellinor::services
