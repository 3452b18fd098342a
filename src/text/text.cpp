#include "text/text.h"

#include "base/format.h"

namespace pellinor::text {

namespace {

constexpr const char* kName = "pn-text";

std::unexpected<pellinor::Error> Failure(std::string code, std::string message) {
  return Fail(helper::MakeError(kName, helper::ErrorText::kNamed,
                                {std::move(code), std::move(message), ""}));
}

Result<Run> DecodeRun(const Json& j) {
  Run run;
  helper::ObjectReader r(j);
  r.Text("t", run.T)
      .Bool("bold", run.Bold)
      .Bool("italic", run.Italic)
      .Bool("code", run.Code)
      .Bool("strike", run.Strike);
  if (const Json* l = r.Raw("link")) {
    text::Link link;
    helper::ObjectReader lr(*l);
    lr.Text("kind", link.Kind).Text("target", link.Target);
    if (auto done = lr.Done(); !done) r.Note(done.error());
    run.Link = link;
  }
  if (auto done = r.Done(); !done) return Fail(done.error());
  return run;
}

Result<Cell> DecodeCell(const Json& j) {
  Cell cell;
  helper::ObjectReader r(j);
  r.Text("align", cell.Align);
  if (auto runs = helper::DecodeList<Run>(r.Raw("runs"), DecodeRun))
    cell.Runs = std::move(*runs);
  else
    r.Note(runs.error());
  if (auto done = r.Done(); !done) return Fail(done.error());
  return cell;
}

Result<Block> DecodeBlock(const Json& j) {
  Block b;
  helper::ObjectReader r(j);
  r.Text("kind", b.Kind)
      .Int("depth", b.Depth)
      .Int("ordinal", b.Ordinal)
      .Text("lang", b.Lang)
      .Bool("header", b.Header);
  if (auto runs = helper::DecodeList<Run>(r.Raw("runs"), DecodeRun))
    b.Runs = std::move(*runs);
  else
    r.Note(runs.error());
  if (auto cells = helper::DecodeList<Cell>(r.Raw("cells"), DecodeCell))
    b.Cells = std::move(*cells);
  else
    r.Note(cells.error());
  if (auto done = r.Done(); !done) return Fail(done.error());
  return b;
}

Json RunJson(const Run& run) {
  Json j = {{"t", run.T}};
  if (run.Bold) j["bold"] = true;
  if (run.Italic) j["italic"] = true;
  if (run.Code) j["code"] = true;
  if (run.Strike) j["strike"] = true;
  if (run.Link) j["link"] = {{"kind", run.Link->Kind}, {"target", run.Link->Target}};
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
  helper::RemoveOnExit remove(*doc);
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
  Json j = {{"kind", b.Kind}};
  if (b.Depth) j["depth"] = b.Depth;
  if (b.Ordinal) j["ordinal"] = b.Ordinal;
  if (!b.Lang.empty()) j["lang"] = b.Lang;
  if (b.Header) j["header"] = true;
  if (!b.Runs.empty()) {
    j["runs"] = Json::array();
    for (const auto& r : b.Runs) j["runs"].push_back(RunJson(r));
  }
  if (!b.Cells.empty()) {
    j["cells"] = Json::array();
    for (const auto& c : b.Cells) {
      Json cell = Json::object();
      if (!c.Align.empty()) cell["align"] = c.Align;
      if (!c.Runs.empty()) {
        cell["runs"] = Json::array();
        for (const auto& r : c.Runs) cell["runs"].push_back(RunJson(r));
      }
      j["cells"].push_back(cell);
    }
  }
  return j;
}

Json ToJson(const std::vector<Block>& blocks) {
  Json j = Json::array();
  for (const auto& b : blocks) j.push_back(ToJson(b));
  return j;
}

Result<std::vector<Block>> Helper::Blocks(const Context& ctx, const std::string& markdown) const {
  auto data = RunOnDoc(ctx, Path, {"render", "--as", "blocks"}, markdown);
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
  if (err) return Failure("internal_error", Format("decoding blocks: %v", *err));
  return blocks;
}

Result<std::string> Helper::Plain(const Context& ctx, const std::string& markdown) const {
  auto data = RunOnDoc(ctx, Path, {"render", "--as", "plain"}, markdown);
  if (!data) return Fail(data.error());
  auto present = Present(*data);
  std::string out;
  if (present) {
    helper::ObjectReader r(*present);
    r.Text("text", out);
    if (auto done = r.Done(); !done) present = std::unexpected(done.error());
  }
  if (!present)
    return Failure("internal_error", Format("decoding plain text: %v", present.error()));
  return out;
}

Result<int64_t> Helper::Copy(const Context& ctx, const std::string& markdown) const {
  auto data = RunOnDoc(ctx, Path, {"copy"}, markdown);
  if (!data) return Fail(data.error());
  auto present = Present(*data);
  int64_t chars = 0, rtf_bytes = 0;
  if (present) {
    helper::ObjectReader r(*present);
    r.Int("chars", chars).Int("rtfBytes", rtf_bytes);
    if (auto done = r.Done(); !done) present = std::unexpected(done.error());
  }
  if (!present)
    return Failure("internal_error", Format("decoding the copy result: %v", present.error()));
  return chars;
}

Result<Helper> Locate() {
  auto path =
      helper::Locate({kName, "PELLINOR_PN_TEXT", helper::ErrorText::kNamed, true, true, true});
  if (!path) return Fail(path.error());
  return Helper(*path);
}

}  // namespace pellinor::text
