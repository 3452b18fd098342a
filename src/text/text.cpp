/*
 * Hands Markdown to pn-text through a temporary file and turns the JSON that comes back into
 * blocks, plain text or a character count. Blocks, Plain and Copy share one path: RunOnDoc writes
 * the file and runs the program, Present turns missing data into an error, and an ObjectReader
 * decodes the fields. Errors of the run are passed on as they are, while a decoding error is
 * wrapped in an "internal_error" record that says what was being decoded. ToJson goes the other
 * way and builds JSON from decoded blocks.
 */
#include "text/text.h"

#include "base/format.h"

namespace pellinor::text {

namespace {

constexpr const char* kName = "pn-text";

// Returned as std::unexpected, so it fits any Result type. The empty third field is the stderr
// tail, which errors made here do not carry.
std::unexpected<pellinor::Error> Failure(std::string code, std::string message) {
  return Fail(helper::MakeError(kName, helper::ErrorText::kNamed,
                                {std::move(code), std::move(message), ""}));
}

Result<Run> DecodeRun(const Json& j) {
  Run run;
  helper::ObjectReader r(j);
  r.Text("t", run.text)
      .Bool("bold", run.bold)
      .Bool("italic", run.italic)
      .Bool("code", run.code)
      .Bool("strike", run.strike);
  if (const Json* l = r.Raw("link")) {
    text::Link link;
    helper::ObjectReader lr(*l);
    lr.Text("kind", link.kind).Text("target", link.target);
    // A bad link is noted on the outer reader, so the run's own Done() below reports it and the
    // half-filled run is dropped.
    if (auto done = lr.Done(); !done) r.Note(done.error());
    run.link = link;
  }
  if (auto done = r.Done(); !done) return Fail(done.error());
  return run;
}

Result<Cell> DecodeCell(const Json& j) {
  Cell cell;
  helper::ObjectReader r(j);
  r.Text("align", cell.align);
  if (auto runs = helper::DecodeList<Run>(r.Raw("runs"), DecodeRun))
    cell.runs = std::move(*runs);
  else
    r.Note(runs.error());
  if (auto done = r.Done(); !done) return Fail(done.error());
  return cell;
}

Result<Block> DecodeBlock(const Json& j) {
  Block b;
  helper::ObjectReader r(j);
  r.Text("kind", b.kind)
      .Int("depth", b.depth)
      .Int("ordinal", b.ordinal)
      .Text("lang", b.lang)
      .Bool("header", b.header);
  if (auto runs = helper::DecodeList<Run>(r.Raw("runs"), DecodeRun))
    b.runs = std::move(*runs);
  else
    r.Note(runs.error());
  if (auto cells = helper::DecodeList<Cell>(r.Raw("cells"), DecodeCell))
    b.cells = std::move(*cells);
  else
    r.Note(cells.error());
  if (auto done = r.Done(); !done) return Fail(done.error());
  return b;
}

// Json keeps keys in the order they are added, so moving these lines changes the dumped text.
Json RunJson(const Run& run) {
  Json j = {{"t", run.text}};
  if (run.bold) j["bold"] = true;
  if (run.italic) j["italic"] = true;
  if (run.code) j["code"] = true;
  if (run.strike) j["strike"] = true;
  if (run.link) j["link"] = {{"kind", run.link->kind}, {"target", run.link->target}};
  return j;
}

// Writes the temporary document; failures are "internal_error" records that
// name the step.
Result<std::string> WriteDoc(const std::string& markdown) {
  auto doc = helper::WriteTempDoc("pn-text-", ".md", markdown);
  if (doc) return *doc;
  const pellinor::Error& cause = doc.error().cause;
  switch (doc.error().step) {
    case helper::TempDocFailure::kCreate:
      return Failure("internal_error", Format("could not write a temporary document: %v", cause));
    case helper::TempDocFailure::kMode:
      return Failure("internal_error",
                     Format("could not secure the temporary document: %v", cause));
    case helper::TempDocFailure::kWrite:
      return Failure("internal_error", Format("could not write the temporary document: %v", cause));
    // The close step leaves the switch for the return below it, so every path through the function
    // returns.
    case helper::TempDocFailure::kClose:
      break;
  }
  return Failure("internal_error", Format("could not close the temporary document: %v", cause));
}

// Runs pn-text on a temporary document holding the Markdown.
Result<std::optional<Json>> RunOnDoc(const Context& ctx, const std::string& path,
                                     std::vector<std::string> args, const std::string& markdown) {
  auto doc = WriteDoc(markdown);
  if (!doc) return Fail(doc.error());
  // Removes the file when this function returns, which is after RunOneShot has finished with it.
  helper::RemoveOnExit remove(*doc);
  // Needs at least one argument, the command: {"render", "--as", "plain"} becomes {"render",
  // "--file", F, "--as", "plain"}.
  args.insert(args.begin() + 1, {"--file", *doc});
  return helper::RunOneShot(ctx, path, args, {kName, /*text_client=*/true});
}

Result<Json> Present(const std::optional<Json>& data) {
  if (!data) return Fail("unexpected end of JSON input");
  return *data;
}

}  // namespace

std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e) { return helper::RecordOf(e); }

Json ToJson(const Block& b) {
  Json j = {{"kind", b.kind}};
  if (b.depth) j["depth"] = b.depth;
  if (b.ordinal) j["ordinal"] = b.ordinal;
  if (!b.lang.empty()) j["lang"] = b.lang;
  if (b.header) j["header"] = true;
  if (!b.runs.empty()) {
    j["runs"] = Json::array();
    for (const auto& r : b.runs) j["runs"].push_back(RunJson(r));
  }
  if (!b.cells.empty()) {
    j["cells"] = Json::array();
    for (const auto& c : b.cells) {
      // Starts as an object, so a cell without text is still pushed, as {}, and the later cells of
      // the row keep their column.
      Json cell = Json::object();
      if (!c.align.empty()) cell["align"] = c.align;
      if (!c.runs.empty()) {
        cell["runs"] = Json::array();
        for (const auto& r : c.runs) cell["runs"].push_back(RunJson(r));
      }
      j["cells"].push_back(cell);
    }
  }
  return j;
}

Json ToJson(const std::vector<Block>& blocks) {
  // Starts as an array, so that no blocks give [] and not null.
  Json j = Json::array();
  for (const auto& b : blocks) j.push_back(ToJson(b));
  return j;
}

Result<std::vector<Block>> Helper::Blocks(const Context& ctx, const std::string& markdown) const {
  auto data = RunOnDoc(ctx, path, {"render", "--as", "blocks"}, markdown);
  if (!data) return Fail(data.error());
  auto present = Present(*data);
  std::optional<pellinor::Error> err;
  std::vector<Block> blocks;
  if (!present) {
    err = present.error();
  } else {
    helper::ObjectReader r(*present);
    if (auto list = helper::DecodeList<Block>(r.Raw("blocks"), DecodeBlock))
      blocks = std::move(*list);
    else
      r.Note(list.error());
    if (auto done = r.Done(); !done) err = done.error();
  }
  // Covers both missing data and a bad field, and no partial list gets out. A reply of {"blocks":
  // 3} ends as "decoding blocks: cannot decode number as a list".
  if (err) return Failure("internal_error", Format("decoding blocks: %v", *err));
  return blocks;
}

Result<std::string> Helper::Plain(const Context& ctx, const std::string& markdown) const {
  auto data = RunOnDoc(ctx, path, {"render", "--as", "plain"}, markdown);
  if (!data) return Fail(data.error());
  auto present = Present(*data);
  std::string out;
  if (present) {
    helper::ObjectReader r(*present);
    r.Text("text", out);
    // Puts the error in place of the data, so the one check below covers both failures. The JSON
    // that r was built on is gone after this.
    if (auto done = r.Done(); !done) present = std::unexpected(done.error());
  }
  if (!present)
    return Failure("internal_error", Format("decoding plain text: %v", present.error()));
  return out;
}

Result<int64_t> Helper::Copy(const Context& ctx, const std::string& markdown) const {
  auto data = RunOnDoc(ctx, path, {"copy"}, markdown);
  if (!data) return Fail(data.error());
  auto present = Present(*data);
  int64_t chars = 0, rtf_bytes = 0;
  if (present) {
    helper::ObjectReader r(*present);
    // rtfBytes is decoded along with chars but not passed on to the caller.
    r.Int("chars", chars).Int("rtfBytes", rtf_bytes);
    if (auto done = r.Done(); !done) present = std::unexpected(done.error());
  }
  if (!present)
    return Failure("internal_error", Format("decoding the copy result: %v", present.error()));
  return chars;
}

// A Helper can also be built straight from a path, as the tests do; then none of this search takes
// place.
Result<Helper> Locate() {
  auto path =
      helper::Locate({kName, "PELLINOR_PN_TEXT", helper::ErrorText::kNamed, true, true, true});
  if (!path) return Fail(path.error());
  return Helper(*path);
}

}  // namespace pellinor::text
