/*
 * Summarises a note without the window program and stores the result as a Markdown file with a
 * JSON record beside it. SummariseHeadless opens the vault, builds the input, readies a model,
 * generates the text and appends the note's links. The input comes before the model, so a note
 * with nothing to summarise fails before pn-llm is even looked for. NotesWithMaterial finds the
 * notes worth passing in, and WriteHeadlessResult saves what comes back.
 */
#include "services/summaries/summary_headless.h"

#include <cstdlib>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "reel/slide_links.h"
#include "services/meeting/reel_service.h"
#include "services/summaries/summary_input.h"
#include "services/summaries/summary_model.h"
#include "services/vault/note_guards.h"
#include "services/vault/project_folders.h"
#include "services/vault/project_service.h"
#include "summary/summary.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;

// One vault, opened once, with no index.
class FixedVault final : public VaultAccess {
 public:
  explicit FixedVault(vault::Vault v) : v_(std::move(v)) {}
  Result<vault::Vault> Current() override { return v_; }
  // There is no index in a headless run, so whoever asks for it gets null and must manage without.
  std::shared_ptr<index::Index> Ix() override { return nullptr; }

 private:
  const vault::Vault v_;
};

// vault::Open takes "" for the working folder, which must never become a vault
// by accident.
Result<vault::Vault> OpenGiven(const std::string& folder) {
  if (folder.empty()) return Fail("no vault folder was given");
  return vault::Open(folder);
}

// Words are runs of characters between white space, so a Markdown mark standing alone counts too:
// "# Key points" gives 3.
int64_t Words(std::string_view text) {
  std::istringstream in{std::string(text)};
  int64_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

double SecondsSince(const Clock& clock, SystemTime start) {
  return std::chrono::duration<double>(clock.Now() - start).count();
}

}  // namespace

void to_json(Json& j, const HeadlessResult& r) {
  // The summary text and the links are left out of the JSON, since WriteHeadlessResult puts the
  // text in the Markdown file.
  j = Json{{"note", r.note},
           {"slides", r.slides},
           {"transcripts", r.transcripts},
           {"parts", r.parts},
           {"words", r.words},
           {"model", r.model},
           {"promptTokens", r.prompt_tokens},
           {"outputTokens", r.output_tokens},
           {"seconds", r.seconds},
           {"truncated", r.truncated},
           {"merged", r.merged}};
}

// A failing step ends the call with its error, with two exceptions: unreadable settings count as
// no choice of model, and an unreadable link list leaves the links out.
Result<HeadlessResult> SummariseHeadless(const Context& ctx, const std::string& vault_folder,
                                         const std::string& note, const HeadlessOptions& options,
                                         const HeadlessDeps& deps) {
  auto opened = OpenGiven(vault_folder);
  if (!opened) return Fail(ErrorfW(opened.error(), "opening the vault: %w", opened.error()));
  const auto clock = deps.clock ? deps.clock : Clock::Real();
  auto access = std::make_shared<FixedVault>(*opened);
  NoteGuards guards(clock);
  ProjectFolders folders(*access, guards, {}, clock);
  // Finished parts are cached for this call only, outside the vault.
  auto scratch = TempDir::Create("pellinor-summarise-");
  if (!scratch)
    return Fail(ErrorfW(scratch.error(), "making a temporary folder: %w", scratch.error()));
  // The folders pointer is built on an empty shared_ptr, so it owns nothing and will not delete
  // the local object. For that reason inputs must not be used after this function returns.
  auto inputs = std::make_shared<SummaryInputs>(SummaryInputs::Deps{
      .vault = access,
      .templates = std::make_shared<ProjectService>(access),
      // Made after folders, so it ends first.
      .folders = std::shared_ptr<ProjectFolders>(std::shared_ptr<void>(), &folders),
      .leave_vault = true,
      .part_cache_dir = scratch->path() / "summary-parts",
  });
  inputs->SetSplitOverride(options.split_above, options.part_minutes);

  auto input = inputs->Build(note);
  if (!input) return Fail(input.error());
  if (input->prompt.empty())
    return Fail(Format("%s has no slides and no transcript to summarise", note));

  auto client = deps.locate ? deps.locate() : []() -> Result<SummaryService::Llm> {
    auto h = llm::Locate();
    if (!h) return Fail(h.error());
    return SummaryService::Llm::Of(*h);
  }();
  if (!client) return Fail(ErrorfW(client.error(), "locating pn-llm: %w", client.error()));
  auto machine = client->probe(ctx);
  if (!machine) return Fail(ErrorfW(machine.error(), "probing the machine: %w", machine.error()));

  // Stays empty when the settings can't be loaded, and EffectiveModel then decides from the
  // probe's answer alone.
  std::string chosen;
  if (deps.chosen_model) {
    chosen = deps.chosen_model();
  } else if (auto loaded = config::Load(); !loaded.error) {
    chosen = loaded.settings.summary_model;
  }
  std::string model = EffectiveModel(*machine, chosen);
  // Forced models are not checked here: pn-llm refuses an id it does not pin.
  const char* kForced = "PELLINOR_LLM_MODEL";
  std::optional<std::string> forced;
  if (deps.getenv) {
    forced = deps.getenv(kForced);
  } else if (const char* env = std::getenv(kForced)) {
    forced = env;
  }
  // An empty variable counts as not set. A forced model also wins when EffectiveModel found none,
  // so the memory error is then skipped.
  if (forced && !forced->empty()) {
    model = *forced;
  } else if (model.empty()) {
    return Fail("this computer does not have enough memory to run a summary locally");
  }
  if (auto ready = client->ensure(ctx, model, nullptr); !ready)
    return Fail(ErrorfW(ready.error(), "the model is not ready: %w", ready.error()));

  // Timing starts after ensure, so a download is not part of the reported seconds, while reading
  // the links is.
  const SystemTime started = clock->Now();
  SummaryService generator(SummaryService::Deps{
      .inputs = inputs,
      .keep_prompts = [] { return false; },
      .record_stat = [](const std::string&, const std::map<std::string, stats::Value>&) {},
      .clock = clock,
  });
  auto generated = generator.GenerateSummary(ctx, *client, model, note, *input, options.merge,
                                             options.temperature, nullptr);
  if (!generated) return Fail(generated.error());

  std::string links;
  ReelService reel(ReelService::Deps{.vault = access, .clock = clock});
  if (auto found = reel.ReelLinksFor(note)) {
    links = reel::LinksSection(*found);
  } else {
    DiagLog("summary: could not read the link list for %s: %v", note, found.error());
  }

  const size_t parts = input->parts.size();
  // Words counts the generated text without the link section. The token counts and the truncated
  // flag come from generated->last, and merged stays false for a single part even when merging was
  // asked for.
  HeadlessResult r{.note = note,
                   .text = generated->text + links,
                   .links = links,
                   .slides = input->slides,
                   .transcripts = input->transcripts,
                   .parts = static_cast<int64_t>(parts),
                   .words = Words(generated->text),
                   .model = model,
                   .prompt_tokens = generated->last.prompt_tokens,
                   .output_tokens = generated->last.output_tokens,
                   .truncated = generated->last.stop_reason == "length",
                   .merged = options.merge && parts > 1};
  r.seconds = SecondsSince(*clock, started);
  return r;
}

Result<std::vector<std::string>> NotesWithMaterial(const std::string& vault_folder) {
  auto v = OpenGiven(vault_folder);
  if (!v) return Fail(v.error());
  auto notes = v->List();
  if (!notes) return Fail(notes.error());
  std::vector<std::string> out;
  for (const auto& n : *notes) {
    // Slides are looked at only when there is no transcript. A note whose slides can't be read
    // counts as having none and does not fail the whole listing.
    bool material = !summary::ReadTranscripts(*v, n.path).empty();
    if (!material)
      if (auto frames = summary::SlideFrames(*v, n.path)) material = !frames->paths.empty();
    if (material) out.push_back(n.path);
  }
  return out;
}

// Turns a note's path into one flat file name, so that no subfolders are needed: "maths/week1.md"
// becomes "maths__week1".
std::string HeadlessName(std::string_view note) {
  if (note.ends_with(".md")) note.remove_suffix(3);
  return ReplaceAll(note, "/", "__");
}

Result<> WriteHeadlessResult(const fs::path& out, const HeadlessResult& result) {
  if (auto made = MakeDirs(out, 0755); !made) return made;
  const std::string name = HeadlessName(result.note);
  const AtomicWriteOptions mode{.fixed_mode = 0644};
  // The Markdown file goes first, and if it can't be written the JSON record is not written
  // either.
  if (auto w = WriteFileAtomic(out / (name + ".md"), result.text, mode); !w) return w;
  return WriteFileAtomic(out / (name + ".json"), DumpJson(Json(result), 2) + "\n", mode);
}

}  // namespace pellinor::services
