/*
 * Runs the speech helper as a child process and turns its JSON output into typed results or
 * errors. Transcribe collects a whole run and decodes the standard output as one envelope, while
 * Ensure reads line by line, hands progress events to the caller and stops at the first envelope.
 * Both gather the end of standard error in a Tail and put it into the errors built by Record. A
 * success payload is decoded only after the envelope's contract number has matched. Locate
 * supplies the Helper whose path both calls start.
 */
#include "audio/audio.h"

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "stderrtail/tail.h"

namespace pellinor::audio {

namespace {

constexpr const char* kName = "pn-audio";
constexpr size_t kLongestLine = 64 * 1024;

// The record is what AsError later finds. With kCodeOnly the standard error stays out of the error
// text, so callers can compare that text exactly.
pellinor::Error Record(std::string code, std::string message, std::string stderr_text = {}) {
  return helper::MakeError(kName, helper::ErrorText::kCodeOnly,
                           {std::move(code), std::move(message), std::move(stderr_text)});
}

// Scalars and lists report into one reader, and r.Done() at the end is the single place that
// decides success. Absent keys such as "processingTime" leave the field at its default.
Result<Transcript> DecodeTranscript(const std::optional<Json>& data) {
  if (!data) return Fail("unexpected end of JSON input");
  Transcript t;
  helper::ObjectReader r(*data);
  r.Text("text", t.text)
      .Text("engine", t.engine)
      .Float("confidence", t.confidence)
      .Float("duration", t.duration)
      .Float("processingTime", t.processing_time)
      .Float("realtimeFactor", t.realtime_factor)
      .Int("modelBytes", t.model_bytes)
      .Int("speakers", t.speakers)
      .Float("diarizeTime", t.diarize_time);
  auto segments =
      helper::DecodeList<Segment>(r.Raw("segments"), [](const Json& j) -> Result<Segment> {
        Segment s;
        helper::ObjectReader sr(j);
        sr.Text("speaker", s.speaker)
            .Float("start", s.start)
            .Float("end", s.end)
            .Float("quality", s.quality);
        if (auto done = sr.Done(); !done) return Fail(done.error());
        return s;
      });
  // Named rather than inline because the words below have the same four keys and reuse it.
  auto turn = [](const Json& j) -> Result<Turn> {
    Turn x;
    helper::ObjectReader tr(j);
    tr.Text("speaker", x.speaker).Float("start", x.start).Float("end", x.end).Text("text", x.text);
    if (auto done = tr.Done(); !done) return Fail(done.error());
    return x;
  };
  auto turns = helper::DecodeList<Turn>(r.Raw("turns"), turn);
  // Parses each word as a Turn and copies the fields over; a bad field fails the word with the
  // turn's error.
  auto words = helper::DecodeList<Word>(r.Raw("words"), [&](const Json& j) -> Result<Word> {
    auto x = turn(j);
    if (!x) return Fail(x.error());
    return Word{x->speaker, x->start, x->end, x->text};
  });
  // A list that failed is noted instead of returned at once, so r.Done() below turns it into the
  // error. Without the note, a value like "turns": "many" would pass as an empty list.
  if (segments)
    t.segments = std::move(*segments);
  else
    r.Note(segments.error());
  if (turns)
    t.turns = std::move(*turns);
  else
    r.Note(turns.error());
  if (words)
    t.words = std::move(*words);
  else
    r.Note(words.error());
  if (auto done = r.Done(); !done) return Fail(done.error());
  return t;
}

Result<Models> DecodeModels(const std::optional<Json>& data) {
  if (!data) return Fail("unexpected end of JSON input");
  Models m;
  helper::ObjectReader r(*data);
  r.Int("bytes", m.bytes).Bool("alreadyComplete", m.already_complete).Float("seconds", m.seconds);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return m;
}

// At most one member is set. Both empty means the output ended before an envelope came, which
// Ensure judges only after the context and the exit status.
struct EnsureRead {
  std::optional<helper::Envelope> envelope;
  std::optional<pellinor::Error> error;
};

// Reads "ensure" output up to its envelope.
EnsureRead ReadEnsureStream(LineReader& reader,
                            const std::function<void(const ModelProgress&)>& progress) {
  EnsureRead out;
  while (true) {
    auto next = reader.Next();
    if (!next) {
      out.error = ErrorfW(next.error(), "pn-audio ensure: reading output: %w", next.error());
      return out;
    }
    // A successful read that holds nothing is the end of the output, not an error.
    if (!*next) return out;
    const std::string& line = **next;
    if (line.empty()) continue;
    auto kind = helper::DecodeLineKind(line);
    if (!kind) {
      out.error = Record("internal_error", Format("ensure: undecodable line: %.120q", line));
      return out;
    }
    // An event needs a name and a contract that is absent or 0. A line like
    // {"event":"progress","contract":1} falls through and is decoded as the envelope.
    if (kind->contract.value_or(0) == 0 && !kind->event.empty()) {
      if (kind->event == "progress" && progress) {
        // A progress line that does not decode is skipped.
        if (auto parsed = ParseJson(SanitizeUtf8(line))) {
          ModelProgress p;
          helper::ObjectReader r(*parsed);
          r.Text("model", p.model).Float("fraction", p.fraction).Text("phase", p.phase);
          // Forwards only fully decoded events: a "fraction" of "half" is dropped without ending
          // the run. The callback runs inside this loop, so a slow one delays the reading of
          // further lines.
          if (r.Done()) progress(p);
        }
      }
      continue;
    }
    auto env = helper::DecodeEnvelope(line);
    if (!env) {
      out.error = ErrorfW(env.error(), "pn-audio ensure: decoding response: %w", env.error());
      return out;
    }
    // Reading stops at the first envelope. Whatever follows is left in the pipe for the Discard
    // call in Ensure.
    out.envelope = std::move(*env);
    return out;
  }
}

// Call this only for a run known to have failed, since it does not test for success itself. A
// failed wait gives its own error, otherwise the status text does, such as "exit status 3".
pellinor::Error RunFailure(const Result<ExitStatus>& waited) {
  if (!waited) return waited.error();
  return pellinor::Error(waited->Text());
}

}  // namespace

std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e) { return helper::RecordOf(e); }

Json ToJson(const Transcript& t) {
  // Segments and turns start as empty arrays so that a transcript without them still has both
  // keys, as [].
  Json j = {{"text", t.text},
            {"confidence", t.confidence},
            {"duration", t.duration},
            {"processingTime", t.processing_time},
            {"realtimeFactor", t.realtime_factor},
            {"modelBytes", t.model_bytes},
            {"speakers", t.speakers},
            {"diarizeTime", t.diarize_time},
            {"segments", Json::array()},
            {"turns", Json::array()}};
  for (const auto& s : t.segments)
    j["segments"].push_back(
        {{"speaker", s.speaker}, {"start", s.start}, {"end", s.end}, {"quality", s.quality}});
  for (const auto& x : t.turns)
    j["turns"].push_back(
        {{"speaker", x.speaker}, {"start", x.start}, {"end", x.end}, {"text", x.text}});
  // Like "words", the engine key is written only when there is a value.
  if (!t.engine.empty()) j["engine"] = t.engine;
  if (!t.words.empty()) {
    j["words"] = Json::array();
    for (const auto& w : t.words)
      j["words"].push_back(
          {{"speaker", w.speaker}, {"start", w.start}, {"end", w.end}, {"text", w.text}});
  }
  return j;
}

Result<Transcript> Helper::Transcribe(const Context& ctx, const Options& options) const {
  // Checked before anything is started, so an empty file name costs no process.
  if (options.file.empty()) return Fail(Record("invalid_arguments", "Options.File is required"));
  RunOptions run;
  run.spawn.args = {path, "transcribe", "--file", options.file};
  if (options.diarize) {
    run.spawn.args.push_back("--diarize");
    // Nested on purpose: words without diarize is silently dropped, because the flag goes out only
    // together with --diarize.
    if (options.words) run.spawn.args.push_back("--words");
  }
  if (!options.model_dir.empty()) {
    run.spawn.args.push_back("--models");
    run.spawn.args.push_back(options.model_dir);
  }
  stderrtail::Tail tail;
  run.stderr_sink = tail.Sink();
  auto out = pellinor::Run(ctx, run);

  // A run that did not start or did not succeed cannot yield a transcript, even if it printed an
  // ok envelope. A failure envelope with an error comes first, then the exit status or start
  // error.
  if (!out || !out->status.Success()) {
    pellinor::Error failure = out ? pellinor::Error(out->status.Text()) : out.error();
    if (out && !out->out.empty()) {
      if (auto env = helper::DecodeEnvelope(out->out); env && !env->ok && env->error)
        return Fail(Record(env->error->code, env->error->message, tail.String()));
    }
    std::string stderr_text = tail.String();
    // With no standard error to keep, the failure itself is wrapped. Otherwise a record carries
    // the text and the failure survives only in the message.
    if (stderr_text.empty()) return Fail(ErrorfW(failure, "pn-audio transcribe: %w", failure));
    return Fail(Record("internal_error", Format("pn-audio transcribe: %v", failure), stderr_text));
  }

  // The whole output must be one envelope: an event line before it or a second object after it is
  // a decoding error.
  auto env = helper::DecodeEnvelope(out->out);
  if (!env)
    return Fail(ErrorfW(env.error(), "pn-audio transcribe: decoding response: %w", env.error()));
  // Compared before ok is looked at, so after a successful exit even a failure envelope of another
  // contract is reported as a mismatch. Ensure orders this differently.
  if (env->contract != helper::kContract) {
    return Fail(Record("internal_error",
                       Format("helper speaks contract %d, this build expects %d", env->contract,
                              helper::kContract),
                       tail.String()));
  }
  if (env->ok) {
    auto t = DecodeTranscript(env->data);
    if (!t) return Fail(ErrorfW(t.error(), "pn-audio transcribe: decoding data: %w", t.error()));
    return t;
  }
  if (env->error) return Fail(Record(env->error->code, env->error->message, tail.String()));
  return Fail(Record("internal_error", "helper reported failure with no error", tail.String()));
}

Result<Models> Helper::Ensure(const Context& ctx,
                              std::function<void(const ModelProgress&)> progress) const {
  stderrtail::Tail tail;
  ChildOptions options;
  options.spawn.args = {path, "ensure"};
  options.spawn.drain = ensure_grace;
  options.stderr_sink = tail.Sink();
  options.on_done = ChildOptions::OnDone::kTerminate;
  options.grace = ensure_grace;
  auto child = Child::Start(ctx, options);
  if (!child) {
    const pellinor::Error& e = child.error();
    // A missing or forbidden executable gets the code "unavailable", which callers can tell apart
    // from other start errors. Transcribe makes no such distinction.
    if (e.Is(codes::kNotFound) || e.Is(codes::kPermission))
      return Fail(Record("unavailable", Format("%s: %v", path, e)));
    return Fail(ErrorfW(e, "pn-audio ensure: start: %w", e));
  }
  LineReader reader((*child)->process(), Process::Stream::kStdout, kLongestLine);
  EnsureRead read = ReadEnsureStream(reader, progress);
  // Must come before Wait: reading may have stopped early, and a helper still writing could block
  // on a full pipe and not exit. The tail is read after Wait, so it includes what was written
  // late.
  reader.Discard();
  auto waited = (*child)->Wait();
  std::string stderr_text = tail.String();

  // A failure envelope decides whatever the context or the exit status.
  if (read.envelope && !read.envelope->ok) {
    if (read.envelope->error)
      return Fail(Record(read.envelope->error->code, read.envelope->error->message, stderr_text));
    return Fail(Record("internal_error", "helper reported failure with no error", stderr_text));
  }
  // Stands before the read error and exit status because cancelling causes those: a helper ended
  // by SIGTERM would otherwise be reported as a signal death. It also overrides a success
  // envelope.
  if (auto ctx_err = ctx.Err()) return Fail(*ctx_err);
  if (read.error) return Fail(*read.error);
  if (!waited || !waited->Success()) {
    pellinor::Error failure = RunFailure(waited);
    if (stderr_text.empty()) return Fail(ErrorfW(failure, "pn-audio ensure: %w", failure));
    return Fail(Record("internal_error", Format("pn-audio ensure: %v", failure), stderr_text));
  }
  if (!read.envelope)
    return Fail(
        Record("internal_error", "pn-audio ensure exited without an envelope", stderr_text));
  // Only success envelopes get this far, so a failure envelope with contract 7 has already been
  // reported under its own code.
  if (read.envelope->contract != helper::kContract) {
    return Fail(Record("internal_error",
                       Format("helper speaks contract %d, this build expects %d",
                              read.envelope->contract, helper::kContract),
                       stderr_text));
  }
  auto models = DecodeModels(read.envelope->data);
  if (!models)
    return Fail(ErrorfW(models.error(), "pn-audio ensure: decoding data: %w", models.error()));
  return models;
}

Result<Helper> Locate() {
  auto path = helper::Locate(
      {kName, "PELLINOR_PN_AUDIO", helper::ErrorText::kCodeOnly, false, false, false});
  if (!path) return Fail(path.error());
  // Only the path is filled in; ensure_grace keeps its default of three seconds.
  Helper h;
  h.path = *path;
  return h;
}

}  // namespace pellinor::audio
