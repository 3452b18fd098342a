// The summary run over a real vault with pn-llm replaced by a scripted port:
// refusals, the run's phases and text, writing into the note, insertion later,
// cancellation, failures and long meetings in parts.
#include "services/summaries/summary_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "helper/helper.h"
#include "services/vault/vault_test_fixture.h"
#include "transcript/transcript.h"
#include "vault/aiblock.h"

namespace pellinor::services {
namespace {

using namespace testing;

// Builds an error in the shape the service takes apart: "pn-llm" as the helper's name, then the
// code that picks the text shown to the user, then a detail. LlmError("out_of_memory") must reach
// the log as "pn-llm: out_of_memory: scripted", so changing "scripted" here breaks the log checks
// below.
Error LlmError(const std::string& code) {
  return helper::MakeError("pn-llm", helper::ErrorText::kNamed, {code, "scripted", ""});
}

// A non-empty id gives one fitting candidate that is also the recommendation. An empty id gives no
// candidates and no recommendation, which is how a test describes a computer too small for a
// model.
llm::Machine Machine(const std::string& recommended) {
  llm::Machine m;
  m.recommended = recommended;
  if (!recommended.empty()) m.candidates.push_back({.id = recommended, .fits = true});
  return m;
}

// pn-llm as a script: each generate takes the next reply; a reply may wait
// until released, so a test can act while the model "writes".
struct ScriptedLlm {
  // Held by the generate and naming calls while they touch the queues and prompt lists. Tests fill
  // the queues before starting a run and read the prompts once the run has finished, or take this
  // lock themselves.
  std::mutex mu;
  std::condition_variable cv;
  // Taken from the front, one per summary generation. An empty queue is not an error: the call
  // then answers "- fallback", so a test that does not care about the text need not script any.
  std::deque<Result<llm::Generation>> replies;
  std::vector<std::string> prompts;
  // Set and read by the test thread without the lock.
  std::atomic<bool> hold = false;
  // True from the moment the prompt is stored until the call is let go. The scripted events come
  // before it, so a test that has seen this flag can rely on their effects being in the run
  // record.
  std::atomic<bool> generating = false;
  Result<llm::Machine> machine = Machine("m");

  // The returned functions keep a pointer to this object, so it must outlive the service that
  // holds them.
  SummaryService::Llm Port() {
    SummaryService::Llm l;
    // Reads the field at each call, so a test can swap the machine between two runs of the same
    // service.
    l.probe = [this](const Context&) { return machine; };
    // Reports one half-way step, 5 of 10, and then succeeds at once under the id it was asked for.
    l.ensure = [](const Context&, const std::string& id,
                  std::function<void(const llm::Progress&)> p) -> Result<llm::Model> {
      p({5, 10});
      return llm::Model{.id = id};
    };
    l.generate = [this](const Context& ctx, const llm::Request& req,
                        std::function<void(const llm::Event&)> ev) -> Result<llm::Generation> {
      // The token limit tells the two kinds of question apart: 160 marks the naming question, and
      // anything else must be a summary with the limit of 4000. If the service changes its naming
      // limit, those calls land in the summary branch and fail the expectation there.
      if (req.max_tokens == 160) return Name(ctx, req);
      EXPECT_EQ(req.max_tokens, kSummaryWriteMax);
      // The events are sent before the lock is taken, so the service's handler never runs while
      // this mutex is held. The values 42 and 7 come back later as prompt_tokens and written in
      // the run.
      ev({.type = "tokenized", .prompt_tokens = 42});
      ev({.type = "progress", .phase = "generate", .tokens = 7});
      std::unique_lock lock(mu);
      prompts.push_back(req.prompt);
      generating = true;
      cv.notify_all();
      while (hold && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(5));
      generating = false;
      // The wait above polls every 5 ms because neither a change of hold nor a cancelled context
      // wakes the condition variable. A cancelled call returns before it takes a reply, so the
      // scripted reply stays in the queue for a later call.
      if (ctx.Done()) return Fail(LlmError("cancelled"));
      if (replies.empty()) return llm::Generation{.text = "- fallback"};
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
    return l;
  }

  // The naming question after a summary: greedy, short, no events.
  Result<llm::Generation> Name(const Context& ctx, const llm::Request& req) {
    EXPECT_EQ(req.temperature, std::optional<double>(0.0));
    std::unique_lock lock(mu);
    // Stored before the wait, so the question is on record even while the answer is held back.
    naming_prompts.push_back(req.prompt);
    naming = true;
    cv.notify_all();
    while (hold_naming && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(5));
    naming = false;
    if (ctx.Done()) return Fail(LlmError("cancelled"));
    // The default answer offers neither a name nor a folder, so a run that scripts no naming reply
    // ends without suggestions.
    if (naming_replies.empty()) return llm::Generation{.text = "name: none"};
    auto r = naming_replies.front();
    naming_replies.pop_front();
    return r;
  }

  // Kept apart from the summary queue so that a naming question cannot use up a summary's reply,
  // and so that prompts counts summary generations alone.
  std::deque<Result<llm::Generation>> naming_replies;
  std::vector<std::string> naming_prompts;
  std::atomic<bool> hold_naming = false;
  std::atomic<bool> naming = false;
};

// Runs the real service over the fixture's vault, with the model, the meeting and the settings
// replaced. Most switches below are read through lambdas when the service asks, so a test can
// change them after the service exists. The service runs its work on a task of its own, which is
// why tests wait for a phase or for Busy() to clear before they look at results.
class SummaryServiceTest : public VaultFixture {
 protected:
  // The meeting's side: a fixed links section, flushes through flush_.
  class Records final : public MeetingRecords {
   public:
    explicit Records(SummaryServiceTest& t) : t_(t) {}
    void FlushSlideIndex(const std::string& note) override {
      // Reached while Summarize is still starting, on the caller's side, which gives a test a
      // point between the claim and the start of the task.
      if (t_.flush_) t_.flush_(note);
    }
    std::string LinksSection(const std::string&) override {
      // Begins with a blank line because it is joined straight onto the cleaned summary. Expected
      // run texts therefore end with these lines, while prompts and cached parts must not contain
      // them.
      return "\n\n## Links\n- https://x.test";
    }
    Result<int64_t> ReelFrameCount(const std::string&) override { return 0; }
    Result<int64_t> TranscriptCount(const std::string&) override { return 0; }

   private:
    SummaryServiceTest& t_;
  };

  // Built on first use, so a test can open the vault and set its fields first. inputs_ and
  // templates_ are null until this has run once.
  SummaryService& Service() {
    if (!service_) {
      auto vault = VaultAccessOf(svc_);
      templates_ = std::make_shared<ProjectService>(vault);
      SummaryInputs::Deps in;
      in.vault = vault;
      in.templates = templates_;
      in.dev_split = [] { return false; };
      inputs_ = std::make_shared<SummaryInputs>(std::move(in));
      SummaryService::Deps d;
      d.vault = vault;
      d.guards = NoteGuardsOf(svc_);
      d.folders = ProjectFoldersOf(svc_);
      d.inputs = inputs_;
      d.locate = [this]() -> Result<SummaryService::Llm> {
        // Looked at on each attempt to start, so setting or clearing the error affects the next
        // Summarize without a new service.
        if (locate_error_) return Fail(*locate_error_);
        return llm_.Port();
      };
      d.activity = activity_;
      d.records = std::make_shared<Records>(*this);
      // With no model chosen the machine's recommendation is used, which is why runs report "m".
      d.chosen_model = [] { return std::string(); };
      // With merging off, a meeting in parts ends with one more generation over the part
      // summaries, and the tests count that extra prompt.
      d.merge_parts = [] { return false; };
      d.keep_prompts = [this] { return keep_prompts_; };
      d.record_stat = [this](const std::string& kind,
                             const std::map<std::string, stats::Value>& f) {
        // The run's task calls this while the test thread may be reading, hence the lock. A record
        // without a text "outcome" throws here. A good run is kept as "summary:ok".
        std::lock_guard lock(mu_);
        stats_.push_back(kind + ":" + std::get<std::string>(f.at("outcome")));
      };
      d.clock = clock_;
      d.before_save = [this](const std::string& note) {
        if (before_save_) before_save_(note);
      };
      service_ = std::make_unique<SummaryService>(std::move(d));
    }
    return *service_;
  }
  void TearDown() override {
    // The service goes first because its destructor cancels the run and waits for the task, which
    // may still be using the vault, the scripted model and the hooks of this fixture.
    service_.reset();
    VaultFixture::TearDown();
  }

  // A note with one short transcript, so it has something to summarise.
  void MeetingNote(const std::string& note, const std::string& body = "# Sync\n") {
    // Overwrites a note of the same name, including an AI block left by an earlier run, so a loop
    // can start each case from a fresh note.
    WriteText(vault_dir_ / note, body);
    transcript::Build b;
    b.source = "system";
    // The file name is derived from this time. As long as the test clock stands still, a second
    // call for the same note replaces its transcript rather than adding another, and the run still
    // counts one.
    b.recorded_at = clock_->Now() - std::chrono::minutes(30);
    b.duration = 600;
    b.speakers = 1;
    b.turns = {{0, 8, "S1", "We ship the release in May."}};
    auto t = transcript::BuildTranscript(b);
    WriteText(vault_dir_ / transcript::FolderOf(note) /
                  transcript::TranscriptFileName(LocalFileStamp(b.recorded_at), b.source),
              transcript::EncodeTranscript(t));
  }
  // Half an hour of speech in three parts of ten minutes.
  void LongMeetingNote(const std::string& note) {
    WriteText(vault_dir_ / note, "# Long\n");
    transcript::Build b;
    b.source = "system";
    b.recorded_at = clock_->Now() - std::chrono::hours(2);
    b.duration = 30 * 60;
    b.speakers = 1;
    // The turns start at 60, 720 and 1380 seconds, that is in minutes 1, 12 and 23. Each
    // ten-minute stretch so holds one sentence, and no part is empty.
    b.turns = {{60, 70, "S1", "First we look at the budget."},
               {12 * 60, 12 * 60 + 10, "S1", "Then the hiring plan."},
               {23 * 60, 23 * 60 + 10, "S1", "Finally the launch date."}};
    WriteText(vault_dir_ / transcript::FolderOf(note) /
                  transcript::TranscriptFileName(LocalFileStamp(b.recorded_at), b.source),
              transcript::EncodeTranscript(transcript::BuildTranscript(b)));
    // Called for its side effect: inputs_ does not exist until the service has been built.
    Service();
    inputs_->SetSplitOverride(5, 10);
  }
  bool WaitPhase(const std::string& phase) {
    // Polls the state, so it suits phases that last, such as "done" or a held step. A phase that
    // passes quickly may never be seen this way.
    return WaitUntil([&] { return Service().SummaryState().phase == phase; });
  }
  // The run's task lets go of its claim only after it shows "done"; a next
  // run started before that is refused.
  bool WaitDone() {
    return WaitPhase("done") && WaitUntil([&] { return !Service().Busy(); });
  }
  bool LoggedPrefix(std::string_view prefix) {
    // For messages whose end is not fixed, such as one that carries a system error text.
    for (const auto& l : Log())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::string> Stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

  // Set the hooks before starting a run: the service calls them from its own work, and no lock
  // protects them.
  std::function<void(const std::string&)> before_save_;
  std::function<void(const std::string&)> flush_;
  // A plain flag that a running summary reads, so change it only when no run is busy.
  bool keep_prompts_ = false;
  ScriptedLlm llm_;
  std::optional<Error> locate_error_;
  std::mutex mu_;
  std::shared_ptr<MeetingActivity> activity_ = std::make_shared<MeetingActivity>();
  std::vector<std::string> stats_;
  std::shared_ptr<ProjectService> templates_;
  std::shared_ptr<SummaryInputs> inputs_;
  // Declared after the things it uses, so that even plain destruction of the fixture would end the
  // service before them.
  std::unique_ptr<SummaryService> service_;
};

// Quitting while a summary is being started (its input built, pn-llm probed)
// starts no run that would go on after shutdown and write into the note.
TEST_F(SummaryServiceTest, ShutdownWhileStartingStartsNoRun) {
  OpenAndIndex();
  MeetingNote("M.md");
  const std::string before = ReadText(vault_dir_ / "M.md");
  // Shuts down from inside Summarize, after the request was accepted for starting but before a
  // task exists. Shutdown has no task to wait for here, so the call returns and Summarize must
  // notice the shutdown by itself.
  flush_ = [this](const std::string&) { service_->Shutdown(); };
  auto started = Service().Summarize("M.md", false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the program is quitting");
  EXPECT_FALSE(Service().Busy());
  EXPECT_FALSE(Service().SummaryState().Busy());
  // A repeated Shutdown must be harmless. It also waits for a task that was started by mistake, so
  // the checks below would catch what that task did.
  Service().Shutdown();
  {
    std::lock_guard lock(llm_.mu);
    EXPECT_TRUE(llm_.prompts.empty());
  }
  EXPECT_EQ(ReadText(vault_dir_ / "M.md"), before);
  EXPECT_TRUE(Stats().empty());
}

TEST_F(SummaryServiceTest, RefusalsComeInOrderAndLeaveTheRunAlone) {
  OpenAndIndex();
  WriteText(vault_dir_ / "Empty.md", "nothing captured\n");
  MeetingNote("M.md");
  EXPECT_EQ(Service().SummaryState().phase, "");
  EXPECT_FALSE(Service().Busy());

  // The expectations follow the order of the tests in Summarize: no note, then sharing, then a
  // note without material.
  EXPECT_EQ(Service().Summarize("", false).error().text(), "no note is open");
  // The share belongs to a different note and still blocks this one, since the limit is on the
  // whole machine and not on a note.
  activity_->ShareStarted("Other.md");
  // Recording is refused before pn-llm is even looked for.
  locate_error_ = LlmError("unavailable");
  EXPECT_EQ(Service().Summarize("M.md", false).error().text(),
            "stop sharing first — summarizing needs the whole machine");
  activity_->ShareEnded(false);
  locate_error_.reset();
  EXPECT_EQ(Service().Summarize("Empty.md", false).error().text(),
            "this note has no slides and no transcript to summarize");
  // A refusal comes back as the call's error and leaves the run record as it was, so a page
  // showing an earlier summary would not lose it.
  EXPECT_EQ(Service().SummaryState().phase, "");
  EXPECT_FALSE(Service().Busy()) << "a refusal must release the claim";

  // While a run is busy a second one is refused, and so is a share.
  llm_.hold = true;
  ASSERT_TRUE(Service().Summarize("M.md", false));
  EXPECT_TRUE(Service().Busy());
  EXPECT_EQ(Service().Summarize("M.md", false).error().text(), "a summary is already running");
  // Dismissing a busy run shows idle but the run is still busy for a share.
  ASSERT_TRUE(WaitUntil([&] { return llm_.generating.load(); }));
  // Dismissing clears what the page shows but does not stop the task, so the phase and Busy()
  // disagree until the task ends.
  Service().DismissSummary();
  EXPECT_EQ(Service().SummaryState().phase, "idle");
  EXPECT_TRUE(Service().Busy());
  // hold is still true, so the cancelled context is what makes the waiting generate return.
  Service().CancelSummary();
  ASSERT_TRUE(WaitUntil([&] { return !Service().Busy(); }));
}

// These failures are found after the request was accepted, so Summarize succeeds and the reason is
// in the run record. They are there as soon as the call returns, which is why nothing waits here.
// The unavailable flag follows the error code when pn-llm cannot be located: "odd" gives the same
// text but leaves the flag false.
TEST_F(SummaryServiceTest, NoHelperOrNoModelReportThroughTheRun) {
  OpenAndIndex();
  MeetingNote("M.md");
  struct Case {
    const char* name;
    std::optional<Error> locate;
    Result<llm::Machine> machine;
    std::string error;
    bool unavailable;
  } cases[] = {
      {"pn-llm missing", LlmError("unavailable"), Machine("m"),
       "This build has no local model. Use the assistant route instead.", true},
      {"pn-llm never located as such", Error("odd"), Machine("m"),
       "This build has no local model. Use the assistant route instead.", false},
      {"no model suits", std::nullopt, Machine(""),
       "This computer does not have enough memory to run a summary locally.", true},
      {"probe fails", std::nullopt, Fail(LlmError("internal_error")),
       "This computer does not have enough memory to run a summary locally.", true},
  };
  for (auto& c : cases) {
    locate_error_ = c.locate;
    llm_.machine = c.machine;
    // Also shows that the previous case released its claim, as the call would otherwise be refused
    // as already running.
    EXPECT_TRUE(Service().Summarize("M.md", false)) << c.name;
    auto r = Service().SummaryState();
    EXPECT_EQ(r.phase, "error") << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.unavailable, c.unavailable) << c.name;
    EXPECT_EQ(r.note_title, "M") << c.name;
  }
  // No generation was begun, so no outcome is counted.
  EXPECT_TRUE(Stats().empty());
}

TEST_F(SummaryServiceTest, RunWritesTheCleanedSummaryIntoTheNote) {
  OpenAndIndex();
  MeetingNote("M.md", "# Sync\nmine\n");
  // One reply covers several cleaning steps: the introductory line goes, the rocket leaves the
  // heading, and the formula around 40 becomes "~40". The stop reason "length" is what sets
  // truncated.
  llm_.replies.push_back(llm::Generation{
      .text = "Here is a summary of the meeting:\n\n## \U0001F680 Plan\n- cost $\\sim 40$",
      .stop_reason = "length"});
  ASSERT_TRUE(Service().Summarize("M.md", false));
  ASSERT_TRUE(WaitPhase("done"));
  auto r = Service().SummaryState();
  EXPECT_EQ(r.text, "## Plan\n- cost ~40\n\n## Links\n- https://x.test");
  EXPECT_TRUE(r.inserted);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.transcripts, 1);
  EXPECT_EQ(r.write_max, 4000);
  EXPECT_EQ(r.prompt_tokens, 42);
  EXPECT_EQ(r.written, 7);
  auto body = ReadText(vault_dir_ / "M.md");
  EXPECT_NE(body.find("mine"), std::string::npos);
  // The block in the note and the text in the run must be identical, links included, because the
  // page shows the one and the file holds the other.
  EXPECT_EQ(vault::AIBlockOf(body), r.text);
  auto sources = vault::SourcesOf(body);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->model, "m");
  EXPECT_EQ(Stats(), std::vector<std::string>{"summary:ok"});
  EXPECT_TRUE(WaitUntil([&] { return !Service().Busy(); })) << "the run lets go of its claim";
}

TEST_F(SummaryServiceTest, UnsavedNoteIsInsertedLater) {
  OpenAndIndex();
  MeetingNote("M.md");
  MeetingNote("Other.md");
  // Unsaved edits in the editor block the write but not the run: it still ends in "done", keeps
  // its text, and gives the reason in insert_error so the user can insert later.
  Svc().SetDirty("M.md", true);
  ASSERT_TRUE(Service().Summarize("M.md", false));
  ASSERT_TRUE(WaitPhase("done"));
  auto r = Service().SummaryState();
  EXPECT_FALSE(r.inserted);
  EXPECT_EQ(r.insert_error, "save this note first — it has unsaved edits");
  EXPECT_FALSE(vault::AIBlockOf(ReadText(vault_dir_ / "M.md")));

  // The refusal names the run's note by its title, "M", and not by its file name.
  EXPECT_EQ(Service().InsertSummary("Other.md").error().text(), "this summary is for M");
  EXPECT_EQ(Service().InsertSummary("M.md").error().text(),
            "save this note first — it has unsaved edits");
  Svc().SetDirty("M.md", false);
  // An empty note name stands for the note the run belongs to. Success also clears the earlier
  // insert_error.
  ASSERT_TRUE(Service().InsertSummary(""));
  EXPECT_TRUE(Service().SummaryState().inserted);
  EXPECT_EQ(Service().SummaryState().insert_error, "");
  auto body = ReadText(vault_dir_ / "M.md");
  EXPECT_EQ(vault::AIBlockOf(body), r.text);
  // A second insert writes nothing more.
  WriteText(vault_dir_ / "M.md", "replaced by hand\n");
  // The run is already marked as inserted, so the call succeeds without touching the file. Were it
  // to write again, the text replaced by hand would gain a block.
  ASSERT_TRUE(Service().InsertSummary("M.md"));
  EXPECT_EQ(ReadText(vault_dir_ / "M.md"), "replaced by hand\n");

  Service().DismissSummary();
  EXPECT_EQ(Service().InsertSummary("M.md").error().text(),
            "there is no finished summary to insert");
}

TEST_F(SummaryServiceTest, EditedBlockIsKeptUnlessReplacing) {
  OpenAndIndex();
  MeetingNote("M.md",
              "# Sync\n\n<!-- pellinor:ai h=000000000000 -->\nMy own words.\n"
              "<!-- /pellinor:ai -->\n");
  ASSERT_TRUE(Service().Summarize("M.md", false));
  // Waits for the claim as well as the phase because another run follows straight away.
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(Service().SummaryState().insert_error,
            "you have edited the existing summary in this note, so it was left alone");
  EXPECT_EQ(vault::AIBlockOf(ReadText(vault_dir_ / "M.md")), "My own words.");

  // The same note with replace_edited set: the user's block is now overwritten, where the first
  // run left it alone.
  ASSERT_TRUE(Service().Summarize("M.md", true));
  ASSERT_TRUE(WaitPhase("done"));
  EXPECT_TRUE(Service().SummaryState().inserted);
  EXPECT_EQ(vault::AIBlockOf(ReadText(vault_dir_ / "M.md")), Service().SummaryState().text);
}

TEST_F(SummaryServiceTest, CancelWhileGeneratingGoesIdleWithoutAStatistic) {
  OpenAndIndex();
  MeetingNote("M.md");
  llm_.hold = true;
  ASSERT_TRUE(Service().Summarize("M.md", false));
  // Makes sure the cancel arrives in the middle of a generation and not before it. The "generate"
  // progress event has by then moved the phase to "writing".
  ASSERT_TRUE(WaitUntil([&] { return llm_.generating.load(); }));
  EXPECT_EQ(Service().SummaryState().phase, "writing");
  Service().CancelSummary();
  ASSERT_TRUE(WaitUntil([&] { return !Service().Busy(); }));
  auto r = Service().SummaryState();
  EXPECT_EQ(r.phase, "idle");
  EXPECT_EQ(r.text, "");
  // A cancel by the user is not a failure: it adds neither a statistic nor a log line, and the
  // phase returns to "idle" instead of "error".
  EXPECT_TRUE(Stats().empty());
  EXPECT_FALSE(LoggedPrefix("summary failed"));
}

TEST_F(SummaryServiceTest, FailureTexts) {
  OpenAndIndex();
  MeetingNote("M.md");
  struct Case {
    Error err;
    std::string text;
    bool unavailable;
  } cases[] = {
      {LlmError("unavailable"),
       "This build has no local model. Ask your connected assistant to summarize this note "
       "instead — Help ▸ Connect an AI Assistant…",
       true},
      {LlmError("model_missing"),
       "The model could not be downloaded. Check your connection and try again.", false},
      {LlmError("download_failed"),
       "The model could not be downloaded. Check your connection and try again.", false},
      {LlmError("out_of_memory"),
       "This computer ran out of memory. Close some apps and try again, or ask your connected "
       "assistant to summarize this note.",
       false},
      {LlmError("context_exceeded"),
       "This meeting is too long for the local model. Ask your connected assistant to summarize "
       "it — it can read this note through Pellinor's tools.",
       false},
      {LlmError("generation_failed"), "The summary could not be produced.", false},
      {Error("context canceled"), "The summary could not be produced.", false},
  };
  // Counts the statistics expected so far: each case must add exactly one "summary:failed". The
  // last case reads like a cancel, but the run's own context was not cancelled, so it is reported
  // as an ordinary failure.
  size_t n = 0;
  for (auto& c : cases) {
    llm_.replies.push_back(Fail(c.err));
    ASSERT_TRUE(Service().Summarize("M.md", false));
    ASSERT_TRUE(WaitUntil([&] { return !Service().Busy(); }));
    auto r = Service().SummaryState();
    EXPECT_EQ(r.phase, "error") << c.text;
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(r.unavailable, c.unavailable) << c.text;
    EXPECT_EQ(r.note, "M.md");
    EXPECT_EQ(Stats().size(), ++n);
    EXPECT_EQ(Stats().back(), "summary:failed");
  }
  // The log keeps the helper's own error, while the run shows the friendlier text.
  EXPECT_TRUE(Logged("summary failed: pn-llm: out_of_memory: scripted"));
}

// A meeting of three parts: parts 1 to 3 and the final pass as part 4, with
// two parts already cached only one part and the final pass reach the model.
TEST_F(SummaryServiceTest, LongMeetingInPartsReusesCachedParts) {
  OpenAndIndex();
  const std::string note = "Long.md";
  LongMeetingNote(note);
  // Builds the same input that the run will build later. The cache path depends on the part's
  // prompt, so the note and its transcript must not change between this call and Summarize.
  auto input = inputs_->Build(note);
  ASSERT_TRUE(input) << input.error().text();
  ASSERT_EQ(input->parts.size(), 3u);
  // Fills the cache for the first and third part, as "Cached 1" and "Cached 3", under the model
  // the run will use. The second part is left to be generated.
  for (size_t i : {0, 2}) {
    auto cache = inputs_->PartCachePath(note, "m", input->parts[i].prompt);
    ASSERT_TRUE(cache);
    summary::StorePart(*cache, "## Cached " + std::to_string(i + 1) + "\n- noted");
  }

  std::mutex seen_mu;
  std::vector<std::pair<int64_t, int64_t>> seen;  // (part, parts) at each change
  Service().SetOnSummary([&] {
    auto r = Service().SummaryState();
    std::lock_guard lock(seen_mu);
    if (seen.empty() || seen.back().first != r.part) seen.emplace_back(r.part, r.parts);
  });
  // The order matters: the first reply answers the missing part, the second the final pass.
  llm_.replies.push_back(llm::Generation{.text = "## Middle\n- hired", .stop_reason = "eos"});
  llm_.replies.push_back(llm::Generation{.text = "## Final\n- all", .stop_reason = "eos"});
  ASSERT_TRUE(Service().Summarize(note, false));
  ASSERT_TRUE(WaitPhase("done"));

  ASSERT_EQ(llm_.prompts.size(), 2u);
  EXPECT_EQ(llm_.prompts[0], input->parts[1].prompt);
  // The final prompt must carry all three part summaries, whether they came from the cache or from
  // this run.
  EXPECT_NE(llm_.prompts[1].find("## Cached 1"), std::string::npos);
  EXPECT_NE(llm_.prompts[1].find("## Middle"), std::string::npos);
  EXPECT_NE(llm_.prompts[1].find("## Cached 3"), std::string::npos);
  {
    std::lock_guard lock(seen_mu);
    // The first entry is from before any part was begun and is dropped. The final pass counts as
    // part 4 while parts stays at 3, so a part number above parts is valid and must be handled by
    // whoever displays it.
    std::vector<std::pair<int64_t, int64_t>> parts(seen.begin() + 1, seen.end());
    EXPECT_EQ(parts, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}, {4, 3}}));
  }
  EXPECT_TRUE(
      Logged("summary: part 1 of 3 (" + input->parts[0].label + ") reused from an earlier run"));
  // The generated middle part is cached for next time.
  auto middle = inputs_->PartCachePath(note, "m", input->parts[1].prompt);
  ASSERT_TRUE(middle);
  // The cached text has no links section, as links are added to the finished summary and not to a
  // part.
  EXPECT_EQ(summary::CachedPart(*middle), "## Middle\n- hired");
  EXPECT_EQ(vault::AIBlockOf(ReadText(vault_dir_ / note)), Service().SummaryState().text);
}

// The note changes on disk between the read and the write (an assistant's
// edit): the summary goes into the new text, which is not lost.
TEST_F(SummaryServiceTest, WriteKeepsAnEditMadeDuringTheWrite) {
  OpenAndIndex();
  MeetingNote("M.md", "# Sync\nbefore\n");
  // The flag limits the edit to the first call. The hook runs whenever a save is about to happen,
  // so an edit on each call would change the file again under a repeated save.
  before_save_ = [this, once = true](const std::string& note) mutable {
    if (!std::exchange(once, false)) return;
    WriteText(vault_dir_ / note, "# Sync\nedited by the assistant\n");
  };
  ASSERT_TRUE(Service().Summarize("M.md", false));
  ASSERT_TRUE(WaitPhase("done"));
  EXPECT_TRUE(Service().SummaryState().inserted);
  auto body = ReadText(vault_dir_ / "M.md");
  EXPECT_NE(body.find("edited by the assistant"), std::string::npos);
  EXPECT_EQ(vault::AIBlockOf(body), Service().SummaryState().text);
}

// With the developer switch on, every prompt of a run is kept under the
// vault's own folder, named by note, local time and kind.
TEST_F(SummaryServiceTest, PromptCopiesAreKeptByNoteTimeAndKind) {
  OpenAndIndex();
  keep_prompts_ = true;
  MeetingNote("M.md");
  ASSERT_TRUE(Service().Summarize("M.md", false));
  ASSERT_TRUE(WaitDone());
  const fs::path kept = vault_dir_ / ".pellinor" / "summary-prompts";
  // 08:15 UTC is 09:15 in Berlin.
  ASSERT_EQ(llm_.prompts.size(), 1u);
  EXPECT_EQ(ReadText(kept / "M-2025-03-04-091500-single.md"), llm_.prompts[0]);
  EXPECT_TRUE(Logged("summary: kept the single prompt as M-2025-03-04-091500-single.md"));

  // The clock has not moved, so both runs share the same time stamp and the note's title alone
  // keeps their copies apart.
  LongMeetingNote("Long.md");
  ASSERT_TRUE(Service().Summarize("Long.md", false));
  ASSERT_TRUE(WaitDone());
  // Built after the run, when the note already holds its AI block. The prompts must still match
  // the kept ones, so a written summary must not find its way into the parts' prompts.
  auto input = inputs_->Build("Long.md");
  ASSERT_TRUE(input);
  ASSERT_EQ(input->parts.size(), 3u);
  for (size_t k = 1; k <= 3; ++k)
    EXPECT_EQ(ReadText(kept / Format("Long-2025-03-04-091500-part%d.md", k)),
              input->parts[k - 1].prompt);
  EXPECT_EQ(ReadText(kept / "Long-2025-03-04-091500-final.md"), llm_.prompts.back());
  EXPECT_FALSE(fs::exists(kept / "Long-2025-03-04-091500-single.md"));

  // Off again: nothing more is written.
  keep_prompts_ = false;
  // Moves the name a new copy would get to 091501. Without this step the copy from the first run
  // would have the same name and the check for a missing file could not work.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Service().Summarize("M.md", false));
  ASSERT_TRUE(WaitPhase("done"));
  EXPECT_FALSE(fs::exists(kept / "M-2025-03-04-091501-single.md"));
}

TEST_F(SummaryServiceTest, PromptCopyThatCannotBeWrittenDoesNotStopTheRun) {
  OpenAndIndex();
  keep_prompts_ = true;
  MeetingNote("M.md");
  // A plain file where the folder belongs makes it impossible to create the copy.
  WriteText(vault_dir_ / ".pellinor" / "summary-prompts", "a file in the way");
  ASSERT_TRUE(Service().Summarize("M.md", false));
  ASSERT_TRUE(WaitPhase("done"));
  EXPECT_TRUE(Service().SummaryState().inserted);
  EXPECT_TRUE(LoggedPrefix("summary: could not keep the single prompt: "));
}

// --- Naming and filing suggestions ---

class SummaryNamingTest : public SummaryServiceTest {
 protected:
  // Projects are created in the open vault, so it is opened here and not in each test.
  // "Clients/Beta" is nested to show that the full folder is offered while the name is just
  // "Beta".
  void SetUp() override {
    SummaryServiceTest::SetUp();
    OpenAndIndex();
    ASSERT_TRUE(Svc().Folders().CreateProject("acme", "the client"));
    ASSERT_TRUE(Svc().Folders().CreateProject("Clients/Beta", "second client"));
  }
  // Runs a summary of note and returns the finished run; records whether
  // "classifying" was ever shown.
  SummaryRun Run(const std::string& note) {
    // The callback asks for the state again, which takes the service's lock. This works because
    // the service notifies with its lock released.
    Service().SetOnSummary([this] {
      if (Service().SummaryState().classifying) saw_classifying_ = true;
    });
    EXPECT_TRUE(Service().Summarize(note, false));
    EXPECT_TRUE(WaitDone());
    return Service().SummaryState();
  }
  // Flattens each suggestion to "folder|name", so order and both fields are compared at once.
  std::vector<std::string> Folders(const SummaryRun& r) {
    std::vector<std::string> out;
    for (const auto& s : r.suggestions) out.push_back(s.folder + "|" + s.name);
    return out;
  }
  // Written by the service's callback, and destroyed before the base class's members. The reset in
  // TearDown ends the service while this flag still exists.
  std::atomic<bool> saw_classifying_ = false;
};

TEST_F(SummaryNamingTest, TimeStampedNoteGetsANameAndListedFolders) {
  // Has no heading, so the offered name can come only from the model.
  MeetingNote("2025-03-04-091500.md", "no heading here\n");
  // Occupies the name the model's answer leads to, which forces the "-2" ending.
  WriteText(vault_dir_ / "2025-03-04-acme-pricing-review.md", "taken\n");
  llm_.replies.push_back(llm::Generation{.text = "## Prices\n- up 5%"});
  // The name line becomes "acme-pricing-review" behind the note's date. Of the other lines, "1.
  // Acme — the client" matches the folder acme despite number, capital and description, "Omega" is
  // no project and is dropped, and "- beta" finds Clients/Beta by its last part.
  llm_.naming_replies.push_back(llm::Generation{
      .text = "**name: Acme pricing review**\n1. Acme — the client\nOmega\n- beta\n"});
  auto r = Run("2025-03-04-091500.md");
  EXPECT_EQ(r.suggested_name, "2025-03-04-acme-pricing-review-2");
  EXPECT_EQ(Folders(r), (std::vector<std::string>{"acme|acme", "Clients/Beta|Beta"}));
  EXPECT_FALSE(r.classifying);
  EXPECT_TRUE(saw_classifying_);
  EXPECT_TRUE(Logged("note name: offering \"2025-03-04-acme-pricing-review-2\", from the model"));
  Json j = r;
  EXPECT_EQ(j["suggestions"][1], (Json{{"folder", "Clients/Beta"}, {"name", "Beta"}}));
  EXPECT_EQ(j["suggestedName"], "2025-03-04-acme-pricing-review-2");

  // The question: the summary without its links, the folders, the answer rules.
  ASSERT_EQ(llm_.naming_prompts.size(), 1u);
  const std::string& q = llm_.naming_prompts[0];
  EXPECT_NE(q.find("## Prices\n- up 5%\n"), std::string::npos);
  EXPECT_EQ(q.find("## Links"), std::string::npos);
  EXPECT_NE(q.find("- acme — the client\n"), std::string::npos);
  EXPECT_NE(q.find("- Clients/Beta — second client\n"), std::string::npos);
  // That section of the question appears when the user typed a heading, and this note has none.
  EXPECT_EQ(q.find("What the user called"), std::string::npos);
}

TEST_F(SummaryNamingTest, TypedHeadingBeatsTheModelsName) {
  MeetingNote("2025-03-04-091500.md", "# Acme pricing review — 2025-03-04\n");
  // The model's name loses to the heading, yet its folder line is still used: the two parts of the
  // answer are judged separately.
  llm_.naming_replies.push_back(llm::Generation{.text = "name: weekly-sync\nacme"});
  auto r = Run("2025-03-04-091500.md");
  // The heading ends with the same date as the note's name, and the date must appear just once in
  // the result.
  EXPECT_EQ(r.suggested_name, "2025-03-04-acme-pricing-review");
  EXPECT_EQ(Folders(r), std::vector<std::string>{"acme|acme"});
  EXPECT_TRUE(Logged("note name: offering \"2025-03-04-acme-pricing-review\", from the heading"));
  ASSERT_EQ(llm_.naming_prompts.size(), 1u);
  EXPECT_NE(llm_.naming_prompts[0].find("\n- Acme pricing review — 2025-03-04\n"),
            std::string::npos);
}

TEST_F(SummaryNamingTest, NothingUsableIsLoggedAndLeavesTheRunBare) {
  struct Case {
    const char* name;
    std::string note;
    Result<llm::Generation> answer;
    std::string log;
  } cases[] = {
      {"name: none alone", "2025-03-04-091500.md", llm::Generation{.text = "name: none"},
       "filing suggestion: nothing usable in \"name: none\""},
      {"seven words and an unknown folder", "2025-03-04-091500.md",
       llm::Generation{.text = "name: one two three four five six seven\nOmega"},
       "note name: nothing usable in \"one two three four five six seven\" (from the model)"},
      {"the model fails", "2025-03-04-091500.md", Fail(LlmError("generation_failed")),
       "filing suggestion: pn-llm: generation_failed: scripted"},
  };
  // The note is the same each time, so MeetingNote resets it before each run. All three answers
  // leave the suggestions empty, and the log alone tells the reasons apart.
  for (auto& c : cases) {
    MeetingNote(c.note);
    llm_.naming_replies.push_back(c.answer);
    auto r = Run(c.note);
    EXPECT_EQ(r.suggested_name, "") << c.name;
    EXPECT_TRUE(r.suggestions.empty()) << c.name;
    EXPECT_FALSE(r.classifying) << c.name;
    EXPECT_TRUE(r.inserted) << c.name << ": the summary stays written";
    EXPECT_TRUE(Logged(c.log)) << c.name;
  }
}

TEST_F(SummaryNamingTest, NamedNoteGetsFoldersOnlyAndANoteInAFolderNothing) {
  MeetingNote("Pricing.md");
  // The answer holds a usable name, but the note already has a name that is not a time stamp, so
  // the name is ignored and the folder kept.
  llm_.naming_replies.push_back(llm::Generation{.text = "name: acme-pricing\nacme"});
  auto r = Run("Pricing.md");
  EXPECT_EQ(r.suggested_name, "");
  EXPECT_EQ(Folders(r), std::vector<std::string>{"acme|acme"});

  saw_classifying_ = false;
  MeetingNote("acme/2025-03-04-091500.md");
  // This reply stays in the queue, since a note already in a folder leads to no naming question.
  llm_.naming_replies.push_back(llm::Generation{.text = "name: acme-pricing\nacme"});
  r = Run("acme/2025-03-04-091500.md");
  EXPECT_TRUE(r.suggestions.empty());
  EXPECT_EQ(r.suggested_name, "");
  EXPECT_FALSE(saw_classifying_);
  EXPECT_EQ(llm_.naming_prompts.size(), 1u) << "no question for a note in a folder";
}

// Classifying keeps the run busy (no share can start), and a run dismissed
// meanwhile gets no suggestions.
TEST_F(SummaryNamingTest, DismissedWhileClassifyingIsLeftAlone) {
  MeetingNote("2025-03-04-091500.md");
  llm_.hold_naming = true;
  llm_.naming_replies.push_back(llm::Generation{.text = "name: acme pricing\nacme"});
  ASSERT_TRUE(Service().Summarize("2025-03-04-091500.md", false));
  ASSERT_TRUE(WaitUntil([&] { return llm_.naming.load(); }));
  auto r = Service().SummaryState();
  // The run stays in "filing" while the question is open and reaches "done" afterwards, so waiting
  // for "done" here would never succeed.
  EXPECT_EQ(r.phase, "filing");
  EXPECT_TRUE(r.classifying);
  EXPECT_TRUE(Service().Busy());
  Service().DismissSummary();
  EXPECT_TRUE(Service().Busy()) << "the task is still running";
  {
    std::lock_guard lock(llm_.mu);
    // Lets the answer through instead of cancelling. "acme" and the name would both be usable, so
    // the empty results below show that a dismissed run no longer accepts them.
    llm_.hold_naming = false;
  }
  ASSERT_TRUE(WaitUntil([&] { return !Service().Busy(); }));
  r = Service().SummaryState();
  EXPECT_EQ(r.phase, "idle");
  EXPECT_TRUE(r.suggestions.empty());
  EXPECT_EQ(r.suggested_name, "");
}

}  // namespace
}  // namespace pellinor::services
