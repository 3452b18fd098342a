/*
 * Runs one summary at a time, from the request to the block written into the note. Summarize
 * claims the run, builds the input and picks a model on the caller's thread, then starts a task in
 * which RunSummary fetches the model, generates, writes the note and asks for a filing suggestion.
 * The state shown to the page is run_, guarded by mu_; the task changes it through Set, which
 * drops changes meant for another note. claimed_ covers the stretches in which run_ alone does not
 * show that work is going on, and cancel_ is the context through which CancelSummary and Shutdown
 * reach the task.
 */
#include "services/summaries/summary_service.h"

#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "services/diagnostics/stats_service.h"
#include "services/summaries/summary_model.h"
#include "services/vault/note_save.h"
#include "vault/aiblock.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace {

const char* const kLowMemory =
    "This computer does not have enough memory to run a summary locally.";
const char* const kNoModel = "This build has no local model. Use the assistant route instead.";
const char* const kQuitting = "the program is quitting";

// Turns a model error code into the sentence the page shows. An unknown or empty code gets the
// general one at the end; "cancelled" does not get here, since FailSummary handles it first.
std::string FailureText(const std::string& code) {
  if (code == "unavailable")
    return "This build has no local model. Ask your connected assistant to summarize this note "
           "instead — Help ▸ Connect an AI Assistant…";
  if (code == "model_missing" || code == "download_failed")
    return "The model could not be downloaded. Check your connection and try again.";
  if (code == "out_of_memory")
    return "This computer ran out of memory. Close some apps and try again, or ask your "
           "connected assistant to summarize this note.";
  if (code == "context_exceeded")
    return "This meeting is too long for the local model. Ask your connected assistant to "
           "summarize it — it can read this note through Pellinor's tools.";
  return "The summary could not be produced.";
}

// Gives an empty code for an error that did not come from the model helper, which then matches
// none of the codes the callers compare with.
std::string CodeOf(const Error& e) {
  auto rec = llm::AsError(e);
  return rec ? rec->code : "";
}

// Counts runs of characters between white space, so "a  b\nc" gives 3.
int64_t Words(std::string_view s) {
  std::istringstream in{std::string(s)};
  int64_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// A function given in the dependencies takes precedence. Otherwise the settings are loaded anew on
// each call, and settings that cannot be loaded count as off.
bool Setting(const std::function<bool()>& fn, bool config::Settings::*field) {
  if (fn) return fn();
  auto loaded = config::Load();
  return !loaded.error && loaded.settings.*field;
}

}  // namespace

void to_json(Json& j, const SummarySuggestion& s) {
  j = Json{{"folder", s.folder}, {"name", s.name}};
}

// Tests for the resting phases, so a newly added phase counts as busy unless it is listed here.
// The classifying flag counts by itself, whatever the phase.
bool SummaryRun::Busy() const {
  return classifying || !(phase.empty() || phase == "idle" || phase == "done" || phase == "error");
}

// insertError and suggestedName are sent only when they have a value; the other keys are always
// there. began_ms and replace_edited stay inside the service.
void to_json(Json& j, const SummaryRun& r) {
  j = Json{{"phase", r.phase},
           {"note", r.note},
           {"noteTitle", r.note_title},
           {"promptTokens", r.prompt_tokens},
           {"slides", r.slides},
           {"transcripts", r.transcripts},
           {"model", r.model},
           {"part", r.part},
           {"parts", r.parts},
           {"readDone", r.read_done},
           {"readTotal", r.read_total},
           {"written", r.written},
           {"writeMax", r.write_max},
           {"gotBytes", r.got_bytes},
           {"totalBytes", r.total_bytes},
           {"startedMs", r.started_ms},
           {"text", r.text},
           {"inserted", r.inserted}};
  if (!r.insert_error.empty()) j["insertError"] = r.insert_error;
  j["truncated"] = r.truncated;
  j["suggestions"] = r.suggestions;
  if (!r.suggested_name.empty()) j["suggestedName"] = r.suggested_name;
  j["classifying"] = r.classifying;
  j["error"] = r.error;
  j["unavailable"] = r.unavailable;
}

// Each function holds its own copy of the helper, so the result does not depend on h and can be
// moved into the task.
SummaryService::Llm SummaryService::Llm::Of(const llm::Helper& h) {
  Llm l;
  l.probe = [h](const Context& ctx) { return h.Probe(ctx); };
  l.ensure = [h](const Context& ctx, const std::string& model,
                 std::function<void(const llm::Progress&)> progress) {
    return h.Ensure(ctx, model, std::move(progress));
  };
  l.generate = [h](const Context& ctx, const llm::Request& req,
                   std::function<void(const llm::Event&)> on_event) {
    return h.Generate(ctx, req, std::move(on_event));
  };
  return l;
}

// The callback is copied out of deps_ because SetOnSummary may replace it later, under mu_.
SummaryService::SummaryService(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : Clock::Real()),
      on_summary_(deps_.on_summary) {}

SummaryService::~SummaryService() { Shutdown(); }

// The flag is set first so that Summarize starts nothing new, then the running task is told to
// stop, and last the group is closed. The context is cancelled outside the lock, so that work set
// off by it can take mu_.
void SummaryService::Shutdown() {
  Context cancel = Context::Background();
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    cancel = cancel_;
  }
  cancel.Cancel();
  // Closing also refuses the task of a run that passed its check before
  // shut_down_ was set.
  tasks_.Close();
}

int64_t SummaryService::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
      .count();
}

// Calls a copy of the callback with mu_ released, so the callback may call SummaryState or Busy
// without a deadlock. For the same reason callers must not hold mu_ here.
void SummaryService::Notify() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_summary_;
  }
  if (fn) fn();
}

// A Notify that has already copied the old callback may still call it once after this returns.
void SummaryService::SetOnSummary(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_summary_ = std::move(fn);
}

// claimed_ is needed as well as the phase: while Summarize builds the input, run_ still shows the
// previous run, which may be "done".
bool SummaryService::Busy() {
  std::lock_guard lock(mu_);
  return claimed_ || run_.Busy();
}

bool SummaryService::SummaryIsRunning() { return Busy(); }

SummaryRun SummaryService::SummaryState() {
  std::lock_guard lock(mu_);
  return run_;
}

// The fresh run has an empty note, so Set calls that still come from a task find no match and
// change nothing. The claim is not touched here; the task gives it up when it ends.
void SummaryService::DismissSummary() {
  {
    std::lock_guard lock(mu_);
    run_ = SummaryRun{.phase = "idle"};
  }
  Notify();
}

// The gate for changes from the task. It returns false and changes nothing when the run belongs to
// another note or its phase is not in the list; an empty list accepts any phase. fn runs with mu_
// held, so it must not call a method that locks it.
bool SummaryService::Set(const std::string& note, const std::vector<std::string>& phases,
                         const std::function<void(SummaryRun&)>& fn) {
  {
    std::lock_guard lock(mu_);
    if (run_.note != note) return false;
    if (!phases.empty() && std::find(phases.begin(), phases.end(), run_.phase) == phases.end())
      return false;
    const std::string before = run_.phase;
    fn(run_);
    // The clock measures the current phase. The first download report moves "starting" to
    // "downloading" and restarts it; the reports after that leave it alone.
    if (run_.phase != before) run_.started_ms = NowMs();
  }
  Notify();
  return true;
}

// Settings that cannot be loaded leave the choice empty, and the machine alone then decides. The
// result may be empty too, which Summarize turns into an error run.
std::string SummaryService::ChosenModel(const llm::Machine& machine) {
  std::string chosen;
  if (deps_.chosen_model) {
    chosen = deps_.chosen_model();
  } else {
    auto loaded = config::Load();
    if (!loaded.error) chosen = loaded.settings.summary_model;
  }
  return EffectiveModel(machine, chosen);
}

// Problems show up in two ways. A failed result leaves the previous run on display, while a
// missing model or too little memory becomes the run's own "error" phase and the call itself
// succeeds. Success therefore means that the outcome is to be read from SummaryState.
Result<> SummaryService::Summarize(std::string note, bool replace_edited) {
  if (note.empty()) return Fail("no note is open");
  {
    std::lock_guard lock(mu_);
    if (shut_down_ || claimed_ || run_.Busy()) return Fail("a summary is already running");
    // Claimed before the share is asked, so a share starting now is refused.
    claimed_ = true;
  }
  // Every return between the claim and the start of the task must go through this, through report,
  // or clear claimed_ itself; otherwise Busy stays true and no further summary can start.
  auto release = [&] {
    std::lock_guard lock(mu_);
    claimed_ = false;
  };
  if (deps_.activity && !deps_.activity->RecordingNote().empty()) {
    release();
    return Fail("stop sharing first — summarizing needs the whole machine");
  }
  const std::string title = vault::TitleOf(note);
  // Stores the failed run and gives up the claim under one lock, so nobody can start another run
  // between the two.
  auto report = [&](SummaryRun r) {
    r.note = note;
    r.note_title = title;
    {
      std::lock_guard lock(mu_);
      run_ = std::move(r);
      claimed_ = false;
    }
    Notify();
    return Result<>{};
  };

  auto client = deps_.locate ? deps_.locate() : []() -> Result<Llm> {
    auto h = llm::Locate();
    if (!h) return Fail(h.error());
    return Llm::Of(*h);
  }();
  if (!client) {
    SummaryRun r{.phase = "error", .error = kNoModel};
    r.unavailable = CodeOf(client.error()) == "unavailable";
    return report(r);
  }
  if (deps_.records) deps_.records->FlushSlideIndex(note);
  if (!deps_.inputs) {
    release();
    return NoVaultOpen();
  }
  auto input = deps_.inputs->Build(note);
  if (!input) {
    release();
    return Fail(input.error());
  }
  if (input->prompt.empty()) {
    release();
    return Fail("this note has no slides and no transcript to summarize");
  }
  // CancelSummary does not reach this call: cancel_ is replaced only further down, once the model
  // is known.
  auto machine = client->probe(Context::Background());
  // A failed probe and a machine without a usable model both end in an empty name and the same
  // message; the log tells them apart.
  std::string model = machine ? ChosenModel(*machine) : "";
  if (model.empty()) {
    if (!machine) DiagLog("summary: probe failed: %v", machine.error().text());
    return report(SummaryRun{.phase = "error", .error = kLowMemory, .unavailable = true});
  }

  Context ctx = Context::WithCancel(Context::Background());
  Context previous = Context::Background();
  {
    std::lock_guard lock(mu_);
    // Shutdown may have come while the input was built: no run starts after it.
    if (shut_down_) {
      claimed_ = false;
      return Fail(kQuitting);
    }
    previous = cancel_;
    cancel_ = ctx;
    const int64_t now = NowMs();
    // Both times begin equal. started_ms is reset with each phase, while began_ms stays and gives
    // RecordSummary the length of the whole run.
    run_ = SummaryRun{.phase = "starting",
                      .note = note,
                      .note_title = title,
                      .slides = input->slides,
                      .transcripts = input->transcripts,
                      .model = model,
                      .parts = static_cast<int64_t>(input->parts.size()),
                      .write_max = kSummaryWriteMax,
                      .started_ms = now,
                      .began_ms = now,
                      .replace_edited = replace_edited};
  }
  previous.Cancel();
  Notify();
  // The client and the input are moved into the task and must not be used below. The claim is
  // given up only after RunSummary has returned, so a new run cannot overlap the last steps of
  // this one, even once its phase reads "error" or "done".
  const bool started = tasks_.Start(
      [this, ctx, c = std::move(*client), model, note, in = std::move(*input)]() mutable {
        RunSummary(ctx, std::move(c), model, note, std::move(in));
        std::lock_guard lock(mu_);
        claimed_ = false;
      });
  if (!started) {
    // Shut down since the check above; the group is closed.
    std::lock_guard lock(mu_);
    run_ = SummaryRun{.phase = "idle"};
    claimed_ = false;
    return Fail(kQuitting);
  }
  return {};
}

// Only signals the context; the phase changes when the task notices. During the download or the
// summary itself, FailSummary then returns the run to "idle". During filing only the suggestion is
// lost, and the run still ends as "done" because its summary exists already.
void SummaryService::CancelSummary() {
  Context cancel = Context::Background();
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  cancel.Cancel();
}

// The body of the task. A failed download or generation ends the run through FailSummary. A failed
// write does not: the text stays in the run with the reason, and InsertSummary can try again.
void SummaryService::RunSummary(Context ctx, Llm client, std::string model, std::string note,
                                summary::SummaryInput input) {
  // Accepts only the first two phases, so a late report cannot pull the run back from "loading".
  // If no report comes, the run goes from "starting" straight to "loading".
  auto progress = [this, note](const llm::Progress& p) {
    Set(note, {"starting", "downloading"}, [&](SummaryRun& r) {
      r.phase = "downloading";
      r.got_bytes = p.bytes;
      r.total_bytes = p.total_bytes;
    });
  };
  Result<> fetched;
  // When the models service is given it does the fetching, and the client's own ensure is not
  // called.
  if (deps_.models) {
    auto got = deps_.models->EnsureLanguage(ctx, model, progress);
    if (got.error) fetched = Fail(*got.error);
  } else if (auto got = client.ensure(ctx, model, progress); !got) {
    fetched = Fail(got.error());
  }
  if (!fetched) return FailSummary(note, fetched.error());
  Set(note, {}, [](SummaryRun& r) { r.phase = "loading"; });

  // Turns the generator's events into phases. Both the tokenized event and prefill set "reading",
  // so passing from one to the other does not restart the phase clock.
  auto on_event = [this, note](const llm::Event& e) {
    Set(note, {}, [&](SummaryRun& r) {
      if (e.type == "tokenized") {
        r.prompt_tokens = e.prompt_tokens;
        r.phase = "reading";
      } else if (e.phase == "prefill") {
        r.phase = "reading";
        r.read_done = e.done;
        r.read_total = e.total;
      } else if (e.phase == "generate") {
        r.phase = "writing";
        r.written = e.tokens;
      }
    });
  };
  const bool merge = Setting(deps_.merge_parts, &config::Settings::dev_merge_parts);
  auto generated = GenerateSummary(ctx, client, model, note, input, merge, std::nullopt, on_event);
  if (!generated) return FailSummary(note, generated.error());

  // The links are added after generation, so they are neither written by the model nor part of the
  // text that Classify is given below.
  const std::string text = generated->text + (deps_.records ? deps_.records->LinksSection(note) : "");
  // Recorded before the write, so "ok" speaks of the generation only; a summary that could not be
  // put into the note still counts as "ok".
  RecordSummary("ok");

  int64_t slides, transcripts;
  std::string run_model;
  bool replace;
  {
    std::lock_guard lock(mu_);
    slides = run_.slides;
    transcripts = run_.transcripts;
    run_model = run_.model;
    replace = run_.replace_edited;
  }
  auto written = WriteSummary(note, text, slides, transcripts, run_model, replace);
  if (!written) DiagLog("summary: not written into %s: %v", note, written.error().text());
  Set(note, {}, [&](SummaryRun& r) {
    r.phase = "filing";
    r.text = text;
    r.inserted = written.has_value();
    r.insert_error = written ? "" : written.error().text();
    // The generator stops with "length" when it reaches the token limit, so the text may end in
    // the middle of a sentence.
    r.truncated = generated->last.stop_reason == "length";
  });
  Classify(ctx, client, model, note, generated->text);
  // Moves on only from "filing", so a run dismissed during the suggestion does not come back as
  // "done".
  Set(note, {"filing"}, [](SummaryRun& r) { r.phase = "done"; });
}

// With fewer than two parts there is one generation from input.prompt. Otherwise each part yields
// notes and a last prompt joins them: with 3 parts, run_.part goes 1, 2, 3 and then 4 for the
// final pass, one more than run_.parts.
Result<SummaryService::Generated> SummaryService::GenerateSummary(
    const Context& ctx, const Llm& client, const std::string& model, const std::string& note,
    const summary::SummaryInput& input, bool merge, std::optional<double> temperature,
    const std::function<void(const llm::Event&)>& on_event) {
  // Clears the counters as well as setting the part, so the progress of the previous part is not
  // shown for the new one.
  auto begin_part = [&](int64_t k) {
    Set(note, {}, [&](SummaryRun& r) {
      r.part = k;
      r.prompt_tokens = r.read_done = r.read_total = r.written = 0;
      r.phase = "reading";
    });
    // A new part restarts the clock even when the phase stays "reading".
    std::lock_guard lock(mu_);
    if (run_.note == note) run_.started_ms = NowMs();
  };
  auto generate = [&](const std::string& prompt) {
    return client.generate(ctx, llm::Request{model, prompt, kSummaryWriteMax, temperature},
                           on_event);
  };

  std::string prompt;
  const size_t n = input.parts.size();
  std::vector<std::string> notes;
  if (n < 2) {
    prompt = input.prompt;
  } else {
    for (size_t i = 0; i < n; ++i) {
      const auto& part = input.parts[i];
      const int64_t k = static_cast<int64_t>(i) + 1;
      begin_part(k);
      KeepPrompt(note, Format("part%d", k), part.prompt);
      // Stays empty when there are no inputs or no path can be given; the part is then generated
      // and not kept.
      std::optional<std::filesystem::path> cache;
      if (deps_.inputs)
        if (auto p = deps_.inputs->PartCachePath(note, model, part.prompt)) cache = *p;
      if (cache)
        if (auto cached = summary::CachedPart(*cache)) {
          DiagLog("summary: part %d of %d (%s) reused from an earlier run", k, n, part.label);
          notes.push_back(*cached);
          continue;
        }
      auto g = generate(part.prompt);
      if (!g) return Fail(g.error());
      // Kept as soon as the part is ready rather than at the end, so if a later part fails, the
      // next run can look for this one.
      if (cache) summary::KeepPart(*cache, g->text, g->stop_reason);
      DiagLog(
          "summary: part %d of %d (%s): %d prompt tokens, %d out, %.1fs prefill, %.1fs generate, "
          "%.1f GB footprint",
          k, n, part.label, g->prompt_tokens, g->output_tokens, g->prefill_seconds,
          g->generate_seconds, static_cast<double>(g->peak_footprint_bytes) / 1e9);
      notes.push_back(g->text);
    }
    // notes has one entry for each part, in the same order, whether it was read from the cache or
    // generated just now.
    prompt = input.material->RenderFinal(input.parts, notes);
    begin_part(static_cast<int64_t>(n) + 1);
  }
  KeepPrompt(note, n < 2 ? "single" : "final", prompt);

  Generated out;
  // Merging replaces the final generation by joining the notes as text. The final prompt has still
  // been rendered and offered to KeepPrompt above, so it can be looked at in this mode too.
  if (merge && n > 1) {
    std::string merged = summary::MergeNotes(notes);
    const int64_t words = Words(merged);
    // No tokens are generated here, so the word count stands in for the written figure.
    Set(note, {}, [&](SummaryRun& r) { r.written = words; });
    DiagLog("summary: the %d parts were merged as text (%d words), with no final pass", n, words);
    out.last.text = merged;
  } else {
    auto g = generate(prompt);
    if (!g) return Fail(g.error());
    DiagLog(
        "summary: %d prompt tokens, %d out, %.1fs load, %.1fs tokenize, %.1fs prefill, %.1fs "
        "generate, %.1f GB peak (pn-llm), %.1f GB footprint",
        g->prompt_tokens, g->output_tokens, g->load_seconds, g->tokenize_seconds,
        g->prefill_seconds, g->generate_seconds, static_cast<double>(g->peak_bytes) / 1e9,
        static_cast<double>(g->peak_footprint_bytes) / 1e9);
    // Moved only after the log line above has read its figures.
    out.last = std::move(*g);
  }
  out.text = summary::CleanOutput(out.last.text);
  return out;
}

// A cancelled run is not a failure: it goes back to "idle" with no message, log line or statistic.
// Any other error is logged and counted and becomes the run's "error" phase.
void SummaryService::FailSummary(const std::string& note, const Error& err) {
  const std::string code = CodeOf(err);
  if (code == "cancelled") {
    Set(note, {}, [](SummaryRun& r) { r = SummaryRun{.phase = "idle"}; });
    return;
  }
  DiagLog("summary failed: %v", err.text());
  RecordSummary("failed");
  Set(note, {}, [&](SummaryRun& r) {
    r.phase = "error";
    r.error = FailureText(code);
    r.unavailable = code == "unavailable";
  });
}

// Works on a copy of the run, so mu_ is not held while the statistic is stored. The seconds are
// left out when the run has no start time; otherwise 1500 ms is recorded as 1.5.
void SummaryService::RecordSummary(const std::string& outcome) {
  SummaryRun r;
  {
    std::lock_guard lock(mu_);
    r = run_;
  }
  std::map<std::string, stats::Value> fields{{"outcome", outcome},
                                             {"model", std::string(CutUtf8(r.model, 80))}};
  if (r.began_ms > 0) fields["seconds"] = static_cast<double>(NowMs() - r.began_ms) / 1000.0;
  if (deps_.record_stat)
    deps_.record_stat("summary", fields);
  else
    RecordStat("summary", fields);
}

// Puts the summary into the note's AI block. The caller must not hold mu_, and passes the run's
// figures in so that they can be written down as the sources of the block.
Result<> SummaryService::WriteSummary(const std::string& note, const std::string& text,
                                      int64_t slides, int64_t transcripts, const std::string& model,
                                      bool replace_edited) {
  if (!deps_.vault || !deps_.guards) return NoVaultOpen();
  // Unsaved edits exist only in the editor, and saving the file underneath them would set the two
  // against each other.
  if (deps_.guards->IsDirty(note))
    return Fail("save this note first — it has unsaved edits");
  const vault::AISources sources{static_cast<int>(slides), static_cast<int>(transcripts), model};
  // The note is saved against the revision it was read at; a write by someone
  // else in between (an assistant) is read again rather than lost.
  for (int attempt = 0;; ++attempt) {
    auto v = deps_.vault->Current();
    if (!v) return Fail(v.error());
    auto read = v->Read(note);
    if (!read) return Fail(read.error());
    // replace_edited decides whether a block the user has changed may be overwritten. Without it
    // the splice can answer kKept, and the note is left alone.
    auto spliced = replace_edited
                       ? vault::SpliceAIOverEdits(read->body, text, sources, true, *clock_)
                       : vault::SpliceAIFrom(read->body, text, sources, true, *clock_);
    if (spliced.outcome == vault::SpliceOutcome::kKept)
      return Fail("you have edited the existing summary in this note, so it was left alone");
    // Called before each attempt, so it can run up to three times for one summary.
    if (deps_.before_save) deps_.before_save(note);
    // The revision is taken from the body that was spliced, so a note changed since that read is
    // refused instead of overwritten.
    auto saved = SaveNoteAgainst(*deps_.vault, *deps_.guards, note, spliced.body,
                                 Revision(read->body));
    if (saved) return {};
    // Attempts 0, 1 and 2 make three tries at most. A conflict is recognised only by the "NOT
    // SAVED" at the start of the message, so changing that wording in the save code would end the
    // retries.
    if (attempt == 2 || !saved.error().text().starts_with("NOT SAVED")) return Fail(saved.error());
  }
}

// Writes a finished summary on request, for instance after the automatic write failed. An empty
// note means the one the run belongs to; naming a different one is refused. A summary that is
// already in the note returns success without a second write.
Result<> SummaryService::InsertSummary(std::string note) {
  SummaryRun r;
  {
    std::lock_guard lock(mu_);
    r = run_;
  }
  if (r.phase != "done" || TrimSpace(r.text).empty())
    return Fail("there is no finished summary to insert");
  if (!note.empty() && note != r.note) return Fail(Format("this summary is for %s", r.note_title));
  if (r.inserted) return {};
  auto written = WriteSummary(r.note, r.text, r.slides, r.transcripts, r.model, r.replace_edited);
  if (!written) return Fail(written.error());
  // Set checks the note again, because the write ran without the lock and a new run may have taken
  // over since.
  Set(r.note, {}, [](SummaryRun& run) {
    run.inserted = true;
    run.insert_error.clear();
  });
  return {};
}

// Keeps a copy of a prompt under the vault's state folder when the setting is on. Trouble here is
// logged and not returned, so it cannot stop a summary.
void SummaryService::KeepPrompt(const std::string& note, const std::string& kind,
                                const std::string& prompt) {
  if (!Setting(deps_.keep_prompts, &config::Settings::dev_keep_prompts) || !deps_.vault) return;
  auto v = deps_.vault->Current();
  if (!v) return;
  auto dir = v->Root() / vault::kStateDir / "summary-prompts";
  std::string stem = std::filesystem::path(note).stem().string();
  // The kind keeps prompts of one run apart even when their time stamps are equal: for "Review.md"
  // the names begin with "Review-" and end in "-part1.md", "-part2.md" and "-final.md". The note's
  // folder is not part of the name.
  std::string name = Format("%s-%s-%s.md", stem, LocalFileStamp(clock_->Now()), kind);
  if (auto made = MakeDirs(dir, 0755); !made)
    return DiagLog("summary: could not keep the %s prompt: %v", kind, made.error().text());
  if (auto w = WriteFileAtomic(dir / name, prompt); !w)
    return DiagLog("summary: could not keep the %s prompt: %v", kind, w.error().text());
  DiagLog("summary: kept the %s prompt as %s", kind, name);
}

}  // namespace pellinor::services
