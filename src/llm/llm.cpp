/*
 * Runs the pn-llm program once per operation and turns what it prints into typed results or
 * errors. An operation checks its arguments, builds a command line and calls Stream, which starts
 * the child, lets ReadStream pass event lines to a callback and pick up the final envelope, waits
 * for the exit and decides which outcome counts. The operation then decodes the returned data. The
 * methods are const and keep nothing between runs. Failures made here carry a code and message
 * that AsError can read back.
 */
#include "llm/llm.h"

#include <utility>

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "stderrtail/tail.h"

namespace pellinor::llm {

namespace {

constexpr const char* kName = "pn-llm";
// Line limit handed to the reader, 8388608 bytes. The envelope is a single line and carries the
// whole generated text, so the limit has to leave room for the longest answer in its JSON form.
constexpr size_t kLongestLine = 8 * 1024 * 1024;

// Builds an error that helper::RecordOf can take apart again. ReadStream leaves stderr_text empty
// because the tail is complete only after the exit; Stream then rebuilds the record with it.
pellinor::Error Record(std::string code, std::string message, std::string stderr_text = {}) {
  return helper::MakeError(kName, helper::ErrorText::kNamed,
                           {std::move(code), std::move(message), std::move(stderr_text)});
}

// At least one member is set on return. Both are set when reading fails or more output arrives
// after the envelope, which lets Stream still prefer a failure the helper reported itself.
struct StreamRead {
  std::optional<helper::Envelope> envelope;
  std::optional<pellinor::Error> error;
};

// Reads event lines and the final envelope.
StreamRead ReadStream(LineReader& reader, const Helper::LineFn& on_line) {
  StreamRead out;
  while (true) {
    auto next = reader.Next();
    if (!next) {
      out.error = ErrorfW(next.error(), "reading pn-llm stdout: %w", next.error());
      return out;
    }
    if (!*next) break;
    std::string line(TrimSpace(**next));
    // Tested before the envelope check, so blank lines after the envelope are not taken for extra
    // output.
    if (line.empty()) continue;
    if (out.envelope) {
      out.error = Record("internal_error", Format("output after the final envelope: %.120q", line));
      return out;
    }
    auto kind = helper::DecodeLineKind(line);
    if (!kind) {
      out.error = Record("internal_error", Format("unparseable line on stdout: %.120q", line));
      return out;
    }
    // Events are recognised first and need no contract number; a line without an event name has to
    // be the envelope.
    if (!kind->event.empty()) {
      if (on_line) {
        if (auto err = on_line(line)) {
          out.error = *err;
          return out;
        }
      }
      continue;
    }
    if (!kind->contract) {
      out.error = Record("internal_error",
                         Format("line is neither an event nor an envelope: %.120q", line));
      return out;
    }
    // Compared before the envelope is decoded, so a helper of another contract is reported as such
    // and not as undecodable.
    if (*kind->contract != helper::kContract) {
      out.error =
          Record("internal_error", Format("helper speaks contract %d, this build expects %d",
                                          *kind->contract, helper::kContract));
      return out;
    }
    auto env = helper::DecodeEnvelope(line);
    if (!env) {
      out.error = Record("internal_error", Format("undecodable envelope: %.120q", line));
      return out;
    }
    // Reading goes on to the end of the stream, since only that shows the envelope was the last
    // line.
    out.envelope = std::move(*env);
  }
  if (!out.envelope) out.error = Record("internal_error", "helper produced no envelope");
  return out;
}

// Called after the fields have been read, because the reader collects failures until Done. The
// step name leads the message, as in "probe: decoding data: ...".
pellinor::Result<> Decoded(const helper::ObjectReader& r, const char* step) {
  if (auto done = r.Done(); !done)
    return Fail(
        Record("internal_error", std::string(step) + ": decoding data: " + done.error().text()));
  return {};
}

// Returns the plain decoding error without a code; Probe notes it on its own reader, and Decoded
// adds the code once for the whole answer.
pellinor::Result<Model> DecodeModel(const Json& j) {
  Model m;
  helper::ObjectReader r(j);
  r.Text("id", m.id).Int("bytes", m.bytes).Text("path", m.path);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return m;
}

pellinor::Result<Candidate> DecodeCandidate(const Json& j) {
  Candidate c;
  helper::ObjectReader r(j);
  r.Text("id", c.id)
      .Bool("offered", c.offered)
      .Bool("measured", c.measured)
      .Bool("fits", c.fits)
      .Int("minMemoryBytes", c.min_memory_bytes)
      .Int("contextTokens", c.context_tokens)
      .Int("approxBytes", c.approx_bytes)
      .Int("installedBytes", c.installed_bytes)
      .Int("expectedPeakBytes", c.expected_peak_bytes);
  if (auto done = r.Done(); !done) return Fail(done.error());
  return c;
}

}  // namespace

std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e) { return helper::RecordOf(e); }

pellinor::Result<Json> Helper::Stream(const Context& ctx, std::vector<std::string> args,
                                      const LineFn& on_line) const {
  if (path.empty()) return Fail(Record("unavailable", "pn-llm was never located"));
  // Taken before "--models" is appended; from here on it serves only to name the operation in
  // messages.
  const std::string sub = args.empty() ? std::string() : args[0];
  if (!models_dir.empty()) {
    args.push_back("--models");
    args.push_back(models_dir);
  }
  // Declared before the child, so it is destroyed after it and the sink stays usable for as long
  // as the child exists.
  stderrtail::Tail tail;
  ChildOptions options;
  options.spawn.args.push_back(path);
  options.spawn.args.insert(options.spawn.args.end(), args.begin(), args.end());
  options.spawn.drain = kill_grace;
  options.stderr_sink = tail.Sink();
  options.on_done = ChildOptions::OnDone::kTerminate;
  options.grace = kill_grace;
  auto child = Child::Start(ctx, options);
  if (!child) {
    const pellinor::Error& e = child.error();
    // A program that is absent or may not be executed gets the code "unavailable"; other start
    // failures are wrapped as they are.
    if (e.Is(codes::kNotFound) || e.Is(codes::kPermission))
      return Fail(Record("unavailable", Format("%s: %v", path, e)));
    return Fail(ErrorfW(e, "pn-llm %s: start: %w", sub, e));
  }
  LineReader reader((*child)->process(), Process::Stream::kStdout, kLongestLine);
  StreamRead read = ReadStream(reader, on_line);
  // ReadStream may have stopped early with output still to come. That rest is dealt with before
  // Wait, because a child blocked on a full pipe would not reach its exit. The stderr tail is read
  // after Wait so that it includes the last words.
  reader.Discard();
  auto waited = (*child)->Wait();
  std::string stderr_text = tail.String();
  // Stays false when waiting itself failed, so Code() is only asked of a real exit status; the
  // failed wait is reported further down.
  bool exit_failed = waited && !waited->Success();

  // The helper's own failure comes first because it is the most precise. With "out_of_memory" in
  // the envelope and exit status 1, the caller gets "out_of_memory" and not an exit-status
  // message, even if the context has ended meanwhile.
  if (read.envelope && !read.envelope->ok) {
    if (read.envelope->error)
      return Fail(Record(read.envelope->error->code, read.envelope->error->message, stderr_text));
    return Fail(Record("internal_error", "helper reported failure with no error", stderr_text));
  }
  // Checked before read errors, since a terminated helper usually leaves no envelope and would
  // otherwise be reported as "internal_error". A success that arrives after the context ended
  // counts as cancelled too.
  if (auto ctx_err = ctx.Err())
    return Fail(
        Record("cancelled", Format("pn-llm %s was cancelled: %v", sub, *ctx_err), stderr_text));
  if (read.error) {
    // Adds what was unknown while reading: the stderr tail and a failed exit, as in "helper
    // produced no envelope (pn-llm probe exited with status 3)". Errors without a record pass
    // unchanged.
    if (auto rec = helper::RecordOf(*read.error)) {
      std::string message = rec->message;
      if (exit_failed) message += Format(" (pn-llm %s exited with status %d)", sub, waited->Code());
      return Fail(Record(rec->code, message, stderr_text));
    }
    return Fail(*read.error);
  }
  if (exit_failed)
    return Fail(Record("internal_error",
                       Format("pn-llm %s exited with status %d", sub, waited->Code()),
                       stderr_text));
  if (!waited) return Fail(ErrorfW(waited.error(), "pn-llm %s: %w", sub, waited.error()));
  // The envelope is present here, because its absence sets read.error and has already returned.
  if (!read.envelope->data)
    return Fail(Record("internal_error", Format("pn-llm %s reported success with no data", sub),
                       stderr_text));
  return *read.envelope->data;
}

pellinor::Result<Machine> Helper::Probe(const Context& ctx) const {
  auto data = Stream(ctx, {"probe"}, nullptr);
  if (!data) return Fail(data.error());
  Machine m;
  helper::ObjectReader r(*data);
  r.Int("memoryBytes", m.memory_bytes)
      .Text("recommended", m.recommended)
      .Bool("recommendedIsMeasured", m.recommended_is_measured)
      .Text("modelsDir", m.models_dir)
      .Int("ceilingBytes", m.ceiling_bytes);
  // A list that fails to decode is noted on the outer reader, so it fails the probe as a whole
  // instead of yielding an empty list.
  if (auto installed = helper::DecodeList<Model>(r.Raw("installed"), DecodeModel))
    m.installed = std::move(*installed);
  else
    r.Note(installed.error());
  if (auto candidates = helper::DecodeList<Candidate>(r.Raw("candidates"), DecodeCandidate))
    m.candidates = std::move(*candidates);
  else
    r.Note(candidates.error());
  if (auto ok = Decoded(r, "probe"); !ok) return Fail(ok.error());
  return m;
}

pellinor::Result<> Helper::Verify(const Context& ctx, const std::string& model) const {
  if (model.empty()) return Fail(Record("invalid_arguments", "verify: no model"));
  // The data is not used, but Stream still demands it: a success without data fails the
  // verification.
  auto data = Stream(ctx, {"verify", "--model", model}, nullptr);
  if (!data) return Fail(data.error());
  return {};
}

pellinor::Result<Removal> Helper::Remove(const Context& ctx, const std::string& model) const {
  if (model.empty()) return Fail(Record("invalid_arguments", "remove: no model"));
  auto data = Stream(ctx, {"remove", "--model", model}, nullptr);
  if (!data) return Fail(data.error());
  Removal out;
  helper::ObjectReader r(*data);
  // A successful run can still say removed = false, so callers have to look at the field and not
  // just at the result.
  r.Text("id", out.id).Bool("removed", out.removed).Int("freedBytes", out.freed_bytes);
  if (auto ok = Decoded(r, "remove"); !ok) return Fail(ok.error());
  return out;
}

pellinor::Result<Model> Helper::Ensure(const Context& ctx, const std::string& model,
                                       std::function<void(const Progress&)> progress) const {
  if (model.empty()) return Fail(Record("invalid_arguments", "a model id is required"));
  // Captures by reference, which holds because Stream calls it only before returning.
  LineFn on_line = [&](const std::string& line) -> std::optional<pellinor::Error> {
    auto parsed = ParseJson(SanitizeUtf8(line));
    std::string event;
    Progress p;
    std::optional<pellinor::Error> bad;
    if (!parsed) {
      bad = parsed.error();
    } else {
      helper::ObjectReader r(*parsed);
      r.Text("event", event).Int("bytes", p.bytes).Int("totalBytes", p.total_bytes);
      if (auto done = r.Done(); !done) bad = done.error();
    }
    // An event that cannot be decoded ends the run even if its kind would have been ignored. The
    // message quotes the line as received, not the sanitized copy that was parsed.
    if (bad) return Record("internal_error", Format("ensure: undecodable event: %.120q", line));
    // A total of 0 or 1 means the size is not known yet.
    if (event == "progress" && progress && p.total_bytes > 1) progress(p);
    return std::nullopt;
  };
  auto data = Stream(ctx, {"ensure", "--model", model}, on_line);
  if (!data) return Fail(data.error());
  helper::ObjectReader r(*data);
  Model m;
  r.Text("id", m.id).Int("bytes", m.bytes).Text("path", m.path);
  if (auto ok = Decoded(r, "ensure"); !ok) return Fail(ok.error());
  // An empty id would leave the caller with a model it cannot name, so it is treated as a failed
  // download.
  if (m.id.empty())
    return Fail(Record("download_failed", "helper reported success without naming a model"));
  return m;
}

pellinor::Result<Generation> Helper::Generate(const Context& ctx, const Request& request,
                                              std::function<void(const Event&)> on_event) const {
  if (request.model.empty()) return Fail(Record("invalid_arguments", "Request.Model is required"));
  if (request.prompt.empty())
    return Fail(Record("invalid_arguments", "Request.Prompt is required"));
  auto prompt = helper::WriteTempDoc("pn-llm-prompt-", ".md", request.prompt);
  if (!prompt)
    return Fail(
        ErrorfW(prompt.error().cause, "pn-llm generate: writing prompt: %w", prompt.error().cause));
  // Lives until Generate returns, so the child can read the prompt during its whole run and the
  // file goes on every path out, errors included.
  helper::RemoveOnExit remove(*prompt);

  std::vector<std::string> args = {"generate", "--model", request.model, "--prompt", *prompt};
  // Zero or a negative value sends no option and leaves the limit to the helper. Temperature is an
  // optional instead, because 0 is a value that has to be sent.
  if (request.max_tokens > 0) {
    args.push_back("--max-tokens");
    args.push_back(std::to_string(request.max_tokens));
  }
  if (request.temperature) {
    args.push_back("--temperature");
    args.push_back(FloatText(*request.temperature));
  }
  LineFn on_line = [&](const std::string& line) -> std::optional<pellinor::Error> {
    auto parsed = ParseJson(SanitizeUtf8(line));
    Event e;
    std::optional<pellinor::Error> bad;
    if (!parsed) {
      bad = parsed.error();
    } else {
      helper::ObjectReader r(*parsed);
      r.Text("event", e.type)
          .Int("promptTokens", e.prompt_tokens)
          .Int("budgetTokens", e.budget_tokens)
          .Text("phase", e.phase)
          .Int("done", e.done)
          .Int("total", e.total)
          .Int("tokens", e.tokens);
      if (auto done = r.Done(); !done) bad = done.error();
    }
    if (bad) return Record("internal_error", Format("generate: undecodable event: %.120q", line));
    // Every decoded event is passed on, whatever its type. The call runs inside the read loop, so
    // a slow callback delays reading the helper's output.
    if (on_event) on_event(e);
    return std::nullopt;
  };
  auto data = Stream(ctx, args, on_line);
  if (!data) return Fail(data.error());
  Generation out;
  helper::ObjectReader r(*data);
  r.Text("text", out.text)
      .Int("promptTokens", out.prompt_tokens)
      .Int("outputTokens", out.output_tokens)
      .Float("loadSeconds", out.load_seconds)
      .Float("tokenizeSeconds", out.tokenize_seconds)
      .Float("prefillSeconds", out.prefill_seconds)
      .Float("generateSeconds", out.generate_seconds)
      .Text("stopReason", out.stop_reason)
      .Int("peakBytes", out.peak_bytes)
      .Int("peakFootprintBytes", out.peak_footprint_bytes);
  if (auto ok = Decoded(r, "generate"); !ok) return Fail(ok.error());
  if (out.text.empty())
    return Fail(Record("generation_failed", "helper reported success with no text"));
  return out;
}

// Fills in only the path; the models folder stays empty and the grace period keeps its default.
pellinor::Result<Helper> Locate() {
  auto path =
      helper::Locate({kName, "PELLINOR_PN_LLM", helper::ErrorText::kNamed, true, false, true});
  if (!path) return Fail(path.error());
  Helper h;
  h.path = *path;
  return h;
}

}  // namespace pellinor::llm
