// The material of a note and the single-pass prompt rendered from it.
#include <future>

#include "base/format.h"
#include "base/text.h"
#include "reel/reel.h"
#include "slidelines/slidelines.h"
#include "summary/summary.h"
#include "summary/texts.h"
#include "vault/aiblock.h"

namespace pellinor::summary {
namespace {

// An empty filter lets every time through, which is how RenderSingle asks for the whole meeting.
bool Accepts(const TimeFilter& filter, SystemTime t) { return !filter || filter(t); }

// Plain text has a single time, its block's start, so it counts whole or not at all, while timed
// lines are tested one by one. Without a filter even a block with no text is present.
bool Present(const SpeechBlock& b, const TimeFilter& filter) {
  if (!filter) return true;
  if (!b.plain.empty() && filter(b.start)) return true;
  for (const auto& line : b.lines)
    if (filter(line.at)) return true;
  return false;
}

// Lines of s with their line feeds; the last may have none.
template <class Fn>
void EachLine(std::string_view s, Fn fn) {
  // Each pass removes at least one byte, so the loop ends. "a\nb" reaches fn as "a\n" and then
  // "b"; an empty text never reaches it.
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t len = nl == std::string_view::npos ? s.size() : nl + 1;
    fn(s.substr(0, len));
    s.remove_prefix(len);
  }
}

size_t Indent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  return i;
}

// A line that reads as a thematic break made of "-" (what the prompt uses to
// part its instructions from the material).
bool DashRule(std::string_view line) {
  // Blanks between the dashes are allowed, so "- - -" counts three and is a rule, "--" is too
  // short, and "- item" fails at the "i". The line feed that EachLine leaves on the line is
  // tolerated.
  int dashes = 0;
  for (char c : line) {
    if (c == '-') {
      dashes++;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  return dashes >= 3;
}

}  // namespace

// The part prompts and the shared material are not written out.
void to_json(Json& j, const SummaryInput& in) {
  j = Json{{"note", in.note},
           {"prompt", in.prompt},
           {"chars", in.chars},
           {"transcripts", in.transcripts},
           {"slides", in.slides}};
}

// The backslash goes after the indent, so "  # Plan" becomes "  \# Plan". Dash rules pass
// unchanged here, unlike in EscapeMaterial.
std::string WithoutHeadings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  EachLine(text, [&](std::string_view line) {
    size_t i = Indent(line);
    if (i < line.size() && line[i] == '#') {
      out.append(line.substr(0, i));
      out += "\\";
      out.append(line.substr(i));
    } else {
      out.append(line);
    }
  });
  return out;
}

namespace {

// EscapeMaterial written onto the end of out, so a long transcript's lines
// make no string of their own.
void AppendEscaped(std::string& out, std::string_view text) {
  EachLine(text, [&](std::string_view line) {
    size_t i = Indent(line);
    // A "---" in the material becomes "\---", so it cannot be mistaken for the rule RenderSingle
    // writes before the material. A bullet such as "- item" is no DashRule and stays a bullet.
    if (i < line.size() && (line[i] == '#' || (line[i] == '-' && DashRule(line)))) {
      out.append(line.substr(0, i));
      out += "\\";
      out.append(line.substr(i));
    } else {
      out.append(line);
    }
  });
}

}  // namespace

std::string EscapeMaterial(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscaped(out, text);
  return out;
}

std::string ProjectLine(std::string_view name, std::string_view description) {
  // A blank description gives no line at all, even when the folder has a name.
  if (TrimSpace(description).empty()) return {};
  std::string desc = CollapseSpace(description);
  // The limit counts bytes, and the ellipsis comes on top of it.
  if (desc.size() > 300) desc = std::string(CutUtf8(desc, 300)) + "…";
  return Format("This note is filed in the project folder %q: %s", name, desc);
}

std::string NoteSection(std::string_view body) {
  // The AI block goes first, so that its text is not presented as the user's own note. A note with
  // nothing else in it gets the placeholder kEmptyNote.
  std::string text(TrimSpace(vault::WithoutAIBlock(body)));
  if (text.empty()) text = kEmptyNote;
  return "# The note\n\n" + EscapeMaterial(text) + "\n\n";
}

std::vector<TimedSlide> TimedSlides(const std::vector<std::string>& frames,
                                    const std::vector<std::string>& texts) {
  // Reading a time off a frame's name takes the C library's time-zone lock
  // and a look at the zone file, for every frame: a long reel's times are
  // read on a thread of their own while the texts are cleaned.
  size_t n = std::min(texts.size(), frames.size());
  // Sized before the thread starts, so the thread only fills existing elements. Nothing else
  // touches them until timed.get() has returned.
  std::vector<std::optional<SystemTime>> at(n);
  auto timed = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < n; i++)
      if (auto t = reel::FrameCapturedAt(frames[i])) at[i] = *t;
  });
  // Entries are matched to frames by index below, so the result must keep one entry for each text,
  // blank ones included.
  auto cleaned = slidelines::Dedupe(texts);
  timed.get();
  std::vector<TimedSlide> out;
  for (size_t i = 0; i < n; i++) {
    if (TrimSpace(cleaned[i]).empty()) continue;
    // The number is the position among the frames, so with the second of three texts blank the
    // slides are numbered 1 and 3. A frame whose name gives no time gets the default SystemTime,
    // and a filter judges it by that.
    out.push_back({int64_t(i) + 1, at[i].value_or(SystemTime{}), std::move(cleaned[i])});
  }
  return out;
}

// MaterialNotes and SpeechSection both decide from this count whether transcripts are numbered, so
// they must be given the same filter to agree.
int64_t Material::PresentSpeech(const TimeFilter& filter) const {
  int64_t n = 0;
  for (const auto& b : speech)
    if (Present(b, filter)) n++;
  return n;
}

std::string Material::MaterialNotes(const TimeFilter& filter, bool with_project) const {
  std::string out = "About the material below:\n";
  int64_t present = PresentSpeech(filter);
  for (size_t i = 0; i < speech.size(); i++) {
    const auto& b = speech[i];
    if (!Present(b, filter)) continue;
    if (present < 2) {
      out += Format("- The transcript is the %s. %s\n", b.source, b.caveat);
    } else {
      // The number is the block's place in speech, not among those present. If the second of three
      // is filtered out, the others remain 1 and 3, as in SpeechSection's headings.
      out += Format("- Transcript %d is the %s. %s\n", i + 1, b.source, b.caveat);
    }
  }
  if (with_project && !project.empty()) out += "- " + project + std::string(kProjectContext) + "\n";
  out += "\n";
  out += kClosing;
  return out;
}

std::string Material::SpeechSection(const TimeFilter& filter) const {
  if (speech.empty()) return {};
  int64_t present = PresentSpeech(filter);
  std::string written;
  for (size_t i = 0; i < speech.size(); i++) {
    const auto& b = speech[i];
    std::string body;
    if (!b.plain.empty() && Accepts(filter, b.start)) {
      AppendEscaped(body, b.plain);
      body += '\n';
    }
    for (const auto& line : b.lines) {
      if (!Accepts(filter, line.at)) continue;
      AppendEscaped(body, line.text);
      body += '\n';
    }
    // With a filter, the body is empty exactly when Present is false, because each accepted text
    // adds at least a line feed. The headings therefore match the count taken above.
    if (body.empty() && filter) continue;
    if (present > 1) written += Format("## Transcript %d\n\n", i + 1);
    written += body;
    written += "\n";
  }
  if (written.empty()) return {};
  return "# What was said\n\n" + written;
}

std::string Material::SlideSection(const TimeFilter& filter) const {
  std::vector<std::string> rendered;
  for (const auto& s : slides)
    if (Accepts(filter, s.at))
      rendered.push_back(Format("## Slide %d\n", s.n) + EscapeMaterial(s.text));
  // No heading or preface is written when the filter leaves no slide.
  if (rendered.empty()) return {};
  return "# Text read off the slides\n\n" + std::string(kSlidePreface) + "\n\n" +
         Join(rendered, "\n\n") + "\n";
}

std::string Material::RenderSingle() const {
  return instruction + "\n\n" + MaterialNotes({}, true) + "\n\n---\n\n" + note + SpeechSection({}) +
         SlideSection({});
}

SplitPolicy SplitMinutes(int64_t override_above, int64_t override_part, bool dev_split) {
  // Both overrides must be positive to count. An override of 50 with a part of 0 falls through to
  // the settings below.
  if (override_above > 0 && override_part > 0) return {override_above, override_part};
  if (dev_split) return {40, 30};
  return {75, 60};
}

SummaryInput Assemble(const Sources& src, SplitPolicy policy) {
  // The return type "const auto&" makes the lambdas hand out references; plain "auto" would copy
  // the transcripts and frames.
  return Compose(src,
                 WorkOut(
                     [&]() -> const auto& { return src.transcripts; },
                     [&]() -> const auto& { return src.frames; }),
                 policy);
}

// Worked is taken by value so that its blocks, shares and slides can be moved into the material.
SummaryInput Compose(const Sources& src, Worked worked, SplitPolicy policy) {
  SummaryInput in;
  in.note = src.note;
  in.transcripts = worked.transcripts;
  in.slides = worked.frames;
  // With neither speech nor slides there is nothing to summarise: the prompt stays empty and no
  // material is attached.
  if (in.transcripts == 0 && in.slides == 0) return in;
  auto m = std::make_shared<Material>();
  m->instruction = src.instruction;
  m->project = src.project;
  m->note = NoteSection(src.body);
  m->speech = std::move(worked.speech.blocks);
  m->shares = std::move(worked.speech.shares);
  m->slides = std::move(worked.slides);
  // The single prompt and the part prompts only read the material: they too
  // are written side by side.
  auto windows = PlanParts(m->shares, policy.above, policy.part, m->RecordedSeconds());
  // Declared after m and windows, which the task uses by reference. If RenderSingle throws, this
  // future is destroyed first and waits for the task while both still exist.
  std::future<std::vector<SummaryPart>> parts;
  if (!windows.empty())
    parts = std::async(std::launch::async, [&] { return m->RenderParts(windows); });
  in.prompt = m->RenderSingle();
  in.chars = int64_t(in.prompt.size());
  // Fewer than two rendered parts is no split, so in.parts is left as it was. The get() must also
  // come before m is moved away below, since the task reads through it.
  if (parts.valid())
    if (auto rendered = parts.get(); rendered.size() >= 2) in.parts = std::move(rendered);
  in.material = std::move(m);
  return in;
}

}  // namespace pellinor::summary
