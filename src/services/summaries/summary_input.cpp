/*
 * Turns a note of the open vault into the input of a summary. Build reads the note, then the
 * instruction, then the project, and hands them to summary::Compose with the transcripts, the
 * slides and the split policy. The vault is looked up again on each call, so one object serves
 * before and after a vault is opened. Only the split overrides change after construction, and a
 * mutex guards them.
 */
#include "services/summaries/summary_input.h"

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"

namespace pellinor::services {

SummaryInputs::SummaryInputs(Deps deps) : deps_(std::move(deps)) {}

Result<std::string> SummaryInputs::Instruction() {
  auto setup = deps_.leave_vault ? deps_.templates->Inspect() : deps_.templates->Setup();
  if (!setup) return Fail(setup.error());
  const std::string dir = "_ai-prompts";
  // Checked before the version, so a copy that is both blank and outdated is reported as blank.
  if (TrimSpace(setup->prompt).empty())
    return Fail(Format("%s/PROMPT.md has no prompt in it", dir));
  // Only an outdated PROMPT.md stops a summary; updates to other templates are passed over.
  for (const auto& u : setup->updates) {
    if (u.name != "PROMPT.md") continue;
    return Fail(Format(
        "%s/%s is an edited copy of an older prompt, so summaries would be worse than they should "
        "be. The current one is at %s/%s/%s. Either replace your copy with it, or merge your "
        "changes into it and keep its %s line — that line is how you say you have taken this "
        "version, and it is what stops this message",
        dir, "PROMPT.md", dir, "upstream", "PROMPT.md",
        Format("<!-- pellinor:template v%d -->", u.latest)));
  }
  return setup->prompt;
}

summary::SplitPolicy SummaryInputs::SplitMinutes() {
  int64_t above, part;
  {
    // Both values are copied under one lock, so a pair is never half old and half new, and the
    // lock is released before the settings are read.
    std::lock_guard lock(mu_);
    above = split_above_;
    part = split_part_;
  }
  // One value alone is no override: 90 and 0 fall through to the developer switch.
  if (above > 0 && part > 0) return summary::SplitMinutes(above, part, false);
  bool dev = false;
  if (deps_.dev_split) {
    dev = deps_.dev_split();
  } else {
    auto loaded = config::Load();
    dev = !loaded.error && loaded.settings.dev_split_summaries;
  }
  return summary::SplitMinutes(0, 0, dev);
}

void SummaryInputs::SetSplitOverride(int64_t above, int64_t part) {
  std::lock_guard lock(mu_);
  split_above_ = above;
  split_part_ = part;
}

Result<std::filesystem::path> SummaryInputs::PartCachePath(std::string_view note,
                                                           std::string_view model,
                                                           std::string_view prompt) {
  if (!deps_.vault) return NoVaultOpen();
  auto v = deps_.vault->Current();
  if (!v) return Fail(v.error());
  if (deps_.part_cache_dir.empty()) return summary::PartCachePath(*v, note, model, prompt);
  // The note's place in the cache is its cleaned vault path, as in the vault's own.
  auto abs = v->Abs(note);
  if (!abs) return Fail(abs.error());
  // The note's path becomes a folder: "A/N.md" gives <part_cache_dir>/A/N.md/<name>, with the name
  // made from the model and the prompt.
  return deps_.part_cache_dir / abs->lexically_relative(v->Root()) /
         summary::PartCacheName(model, prompt);
}

Result<summary::SummaryInput> SummaryInputs::Build(const std::string& note) {
  if (note.empty()) return Fail("no note is open");
  if (!deps_.vault) return NoVaultOpen();
  auto v = deps_.vault->Current();
  if (!v) return Fail(v.error());
  auto read = v->Read(note);
  if (!read) return Fail(read.error());

  summary::Sources src;
  src.note = note;
  src.body = read->body;
  auto instruction = Instruction();
  if (!instruction) return Fail(instruction.error());
  src.instruction = std::move(*instruction);
  if (deps_.folders)
    if (auto project = deps_.folders->ProjectOf(note))
      src.project = summary::ProjectLine(project->name, project->description);
  // The transcripts and the reel are separate files: each is read and worked
  // out on a thread of its own.
  return summary::Compose(src,
                          summary::WorkOut([&] { return summary::ReadTranscripts(*v, note); },
                                           [&] { return summary::SlideFrames(*v, note); }),
                          SplitMinutes());
}

}  // namespace pellinor::services
