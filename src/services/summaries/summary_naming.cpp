// The filing suggestion of a summary run: a short second question to the same
// model for a note name and project folders, kept in the run for the page.
#include <sys/stat.h>

#include "base/log.h"
#include "base/text.h"
#include "services/summaries/summary_service.h"
#include "summary/naming.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace {

// Caps the answer, which needs to hold no more than a name line and a few folders.
constexpr int64_t kClassifyMaxTokens = 160;
constexpr int kClassifyProjects = 20;

}  // namespace

// Runs on the summary's own task while the phase is "filing". Failures are logged and not
// returned, because the summary is finished by then and RunSummary goes on to "done" either way.
void SummaryService::Classify(const Context& ctx, const Llm& client, const std::string& model,
                              const std::string& note, const std::string& summary) {
  // Only a note that lies in no folder gets a suggestion; one that is already filed is left where
  // it is.
  if (!vault::DirOf(note).empty() || TrimSpace(summary).empty() || !deps_.vault ||
      !deps_.folders)
    return;
  auto v = deps_.vault->Current();
  if (!v) return;
  ProjectFolders& folders = *deps_.folders;
  const std::string projects_text = folders.ProjectContext(kClassifyProjects);
  std::string heading, slug;
  if (auto read = v->Read(note)) {
    heading = summary::NoteHeading(read->body);
    slug = summary::HeadingSlug(read->body);
  }

  Set(note, {}, [](SummaryRun& r) { r.classifying = true; });
  // Clears the flag on every way out, including the early returns below. If it stayed set,
  // SummaryRun::Busy would remain true and Summarize would refuse the next run.
  struct Cleared {
    SummaryService* self;
    const std::string& note;
    ~Cleared() {
      self->Set(note, {}, [](SummaryRun& r) { r.classifying = false; });
    }
  } cleared{this, note};

  std::vector<std::string> chrome;
  if (auto frames = summary::SlideFrames(*v, note)) chrome = summary::WindowChrome(frames->texts);
  const std::string prompt =
      summary::ClassifyPrompt(vault::TitleOf(note), summary, projects_text, chrome, heading);
  // No event callback is passed, so this second generation cannot move the run from "filing" back
  // to "reading" or "writing". Temperature 0 keeps the answer as steady as the model allows.
  auto answer = client.generate(ctx, llm::Request{model, prompt, kClassifyMaxTokens, 0.0}, {});
  if (!answer) return DiagLog("filing suggestion: %v", answer.error().text());

  auto [model_name, rest] = summary::SplitNameLine(answer->text);
  // A name from the note's own heading goes before the model's; the model's name line is used only
  // when the heading gives no slug.
  const bool from_heading = !slug.empty();
  const std::string source_text = from_heading ? slug : model_name;
  const char* source = from_heading ? "heading" : "model";
  // An unusable name counts as taken, and so does anything already there.
  auto taken = [&](const std::string& path) {
    auto abs = v->Abs(path);
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as taken.
    return !abs || ::lstat(abs->c_str(), &st) == 0;
  };
  const std::string name = summary::NoteNameFor(note, source_text, taken);
  if (!name.empty()) {
    DiagLog("note name: offering %q, from the %s", name, source);
  } else if (!source_text.empty()) {
    DiagLog("note name: nothing usable in %.60q (from the %s)", source_text, source);
  }

  std::vector<summary::FolderChoice> listed;
  if (auto projects = folders.Projects())
    for (const auto& p : *projects) listed.push_back({p.folder, p.name});
  std::vector<SummarySuggestion> suggestions;
  for (auto& s : summary::ReadSuggestions(rest, listed))
    suggestions.push_back({std::move(s.folder), std::move(s.name)});

  if (suggestions.empty() && name.empty())
    return DiagLog("filing suggestion: nothing usable in %.80q", answer->text);
  // Stored only while this note's run is still filing, so a run dismissed in the meantime does not
  // get suggestions.
  Set(note, {"filing"}, [&](SummaryRun& r) {
    r.suggestions = std::move(suggestions);
    r.suggested_name = name;
  });
}

}  // namespace pellinor::services
