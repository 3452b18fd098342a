/*
 * Turns free text, either a heading the user typed or a model's answer, into a proposed note name
 * and into folders picked from a given list. A heading passes through NoteHeading and HeadingSlug.
 * An answer is divided by SplitNameLine into a name, which NoteNameFor can use, and other lines,
 * which suit ReadSuggestions. Both kinds of name end in CleanSlug, so they obey the same limits,
 * and one that breaks a limit gives an empty string rather than a shortened name. ClassifyPrompt
 * writes the question that such an answer replies to.
 */
#include "summary/naming.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/clock.h"
#include "base/text.h"
#include "slidelines/slidelines.h"
#include "summary/texts.h"
#include "vault/aiblock.h"
#include "vault/paths.h"
#include "vault/projects.h"

namespace pellinor::summary {
namespace {

constexpr std::array<std::string_view, 10> kGenericHeadings = {
    "notes",  "note",    "meeting",    "untitled", "summary",
    "agenda", "minutes", "discussion", "call",     "sync"};

// Tried in this order: the spaced dashes first, so "Acme — big client" splits
// at the dash rather than inside a hyphenated name.
constexpr std::array<std::string_view, 6> kSeparators = {" — ", " – ", " -- ", " - ", "—", "–"};

constexpr std::string_view kQuoteLike = "`*_\"'";
// The length is given explicitly because the last forbidden character is a NUL, at which a plain
// conversion from the literal would stop.
constexpr std::string_view kForbidden = std::string_view("/\\:*?\"<>|\0", 10);

std::string_view TrimAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string WithoutMarkup(std::string_view s) {
  std::string out(s);
  std::erase_if(out, [](char c) { return c == '*' || c == '`' || c == '_'; });
  return out;
}

bool HasAsciiLetter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool HasAsciiAlnum(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Words split at Unicode white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), cp);
    // A length of zero would leave the loop on the same byte for ever.
    if (n == 0) n = 1;
    if (IsSpaceRune(cp)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The whole heading must be the generic word: "Notes:" is generic, "Weekly sync" is not.
bool IsGeneric(std::string_view heading) {
  std::string key = ToLowerUnicode(TrimAny(TrimSpace(heading), " .:-"));
  return std::find(kGenericHeadings.begin(), kGenericHeadings.end(), key) != kGenericHeadings.end();
}

}  // namespace

std::string NoteHeading(std::string_view body) {
  // At most three hashes and then white space, so "#### Deep" and "#tag" do not match. The text is
  // matched lazily so that closing hashes stay out of it: "# Acme ##" gives "Acme".
  static const RE2 heading(R"(^#{1,3}\s+(.*?)(?:\s+#+)?\s*$)");
  for (const auto& raw : Split(vault::WithoutAIBlock(body), "\n")) {
    std::string line(TrimSpace(raw)), text;
    if (!RE2::FullMatch(line, heading, &text)) continue;
    std::string cleaned(TrimSpace(WithoutMarkup(text)));
    // A heading of markup alone, such as "# ***", is passed over and the search goes on.
    if (!cleaned.empty()) return cleaned;
  }
  return {};
}

std::string HeadingSlug(std::string_view body) {
  // A date at the very end: 2025-03-04, 4/3, 4/3/25 or "mar 4th" (month names
  // in lower case only), with the separators and parentheses around it. It
  // starts a word, so "Grammar 2" or "v12/3" keep their ends.
  static const RE2 trailing_date(
      R"((?:\s|-|–|—|,)*\(?\b(?:\d{4}-\d{2}-\d{2}|\d{1,2}/\d{1,2}(?:/\d{2,4})?|)"
      R"((?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+\d{1,2}(?:st|nd|rd|th)?))"
      R"(\)?\s*$)");
  std::string heading = NoteHeading(body);
  if (heading.empty()) return {};
  // The date goes before the generic test, so "Sync — 2025-03-04" is judged as "Sync" and gives no
  // slug.
  RE2::Replace(&heading, trailing_date, "");
  std::string rest(TrimSpace(heading));
  if (rest.empty() || IsGeneric(rest)) return {};
  return CleanSlug(rest);
}

NameLine SplitNameLine(std::string_view answer) {
  NameLine out;
  bool taken = false;
  std::vector<std::string> rest;
  for (const auto& line : Split(answer, "\n")) {
    std::string bare(TrimSpace(WithoutMarkup(line)));
    // The test runs on a copy without markup, so "**Name:** x" is recognised, while lines that go
    // to rest keep their markup.
    if (ToLowerAscii(bare).starts_with("name:")) {
      std::string value(TrimSpace(std::string_view(bare).substr(5)));
      if (!taken && !value.empty()) {
        out.name = std::move(value);
        taken = true;
      }
      // Every name line is left out of rest, including a blank or second one, so none can later be
      // read as a folder suggestion.
      continue;
    }
    rest.push_back(line);
  }
  out.rest = Join(rest, "\n");
  return out;
}

// The order matters. For "Acme". with its quotes and full stop, the first trim takes only the
// opening quote, the full stop goes next, and only then can the second trim reach the closing
// quote.
std::string CleanName(std::string_view text) {
  std::string_view s = TrimAny(TrimSpace(text), kQuoteLike);
  // The last colon wins, so "Folder: Clients: Acme" gives "Acme". A colon at the very end has no
  // name after it and is kept.
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos && colon + 1 < s.size())
    s = TrimSpace(s.substr(colon + 1));
  while (!s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == ',')) s.remove_suffix(1);
  return std::string(TrimSpace(TrimAny(s, kQuoteLike)));
}

std::string CleanSlug(std::string_view text) {
  static const RE2 leading_date(R"(^\d{4}-\d{2}-\d{2}(?:-\d{6})?[-\s]*)");
  std::string name = CleanName(text);
  if (name.empty() || EqualFoldAscii(name, "none")) return {};
  // Takes the date, an optional six-digit time and the dashes or blanks after them:
  // "2025-03-04-091500 - roadmap" leaves "roadmap".
  RE2::Replace(&name, leading_date, "");
  // These become spaces before the words are split, so "design/ops" gives two words; the removal
  // of forbidden characters further down would join them into "designops".
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '+') c = ' ';
  std::vector<std::string> kept;
  // A lone dash or ellipsis is no word, so it neither uses up one of the six places nor leaves
  // extra hyphens.
  for (auto& word : Fields(name))
    if (HasAsciiAlnum(word)) kept.push_back(std::move(word));
  if (kept.size() > 6) return {};
  std::string slug = Join(kept, "-");
  std::erase_if(slug, [](char c) { return kForbidden.find(c) != std::string_view::npos; });
  slug = ToLowerUnicode(slug);
  std::string collapsed;
  for (char c : slug)
    if (c != '-' || collapsed.empty() || collapsed.back() != '-') collapsed += c;
  slug = std::string(TrimAny(collapsed, "-"));
  // The parts are counted again because hyphens inside a word add to them: "a-b-c-d-e-f-g" is one
  // word above but seven parts here. The length limit is in bytes, so accented letters use up more
  // of it.
  if (slug.empty() || slug.size() > 60 || !HasAsciiLetter(slug) || Split(slug, "-").size() > 6)
    return {};
  return slug;
}

std::string NoteNameFor(std::string_view note_path, std::string_view name, const PathTaken& taken) {
  const std::string title = vault::TitleOf(note_path);
  auto stamp = vault::AutoNamed(title);
  // No stamp means the user has named the note, and that name is left alone.
  if (!stamp) return {};
  const std::string slug = CleanSlug(name);
  if (slug.empty()) return {};
  const std::string base = LocalFileStamp(*stamp).substr(0, 10) + "-" + slug;
  const std::string dir = vault::DirOf(note_path);
  for (int n = 1; n <= 5; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    // Comes before the taken check, because the note's own file could be reported as taken and
    // push the proposal on to the next number.
    if (candidate == title) return {};
    if (taken((dir.empty() ? "" : dir + "/") + candidate + ".md")) continue;
    return candidate;
  }
  return {};
}

std::vector<std::string> MeaningfulLines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("- ")) line.remove_prefix(2);
    if (line.starts_with("* ")) line.remove_prefix(2);
    size_t mark = line.find_first_of(".)");
    // The mark's position is also the count of characters before it, so only one or two digits
    // pass as a list number: "12) Beta" loses its number and "123. Gamma" keeps it.
    if ((mark == 1 || mark == 2) &&
        std::all_of(line.begin(), line.begin() + mark, [](char c) { return c >= '0' && c <= '9'; }))
      line = TrimSpace(line.substr(mark + 1));
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::string SplitSuggestion(std::string_view line) {
  for (std::string_view sep : kSeparators) {
    size_t at = line.find(sep);
    // Separators are tried by kind, not by where they stand in the line. One at the very start has
    // no name before it, so "—Acme" is kept whole.
    if (at != std::string_view::npos && at > 0) return CleanName(line.substr(0, at));
  }
  return CleanName(line);
}

std::vector<FolderChoice> ReadSuggestions(std::string_view lines,
                                          const std::vector<FolderChoice>& projects) {
  std::vector<FolderChoice> out;
  std::vector<std::string> seen;  // folders suggested, lower-cased
  for (const auto& line : MeaningfulLines(lines)) {
    std::string name = SplitSuggestion(line);
    if (EqualFoldAscii(name, "none")) break;
    // A line this long is a sentence rather than a folder name.
    if (name.size() > 60 || Fields(name).size() > 6) continue;
    auto folder = vault::ProjectFolder(name);
    if (!folder) continue;
    auto match = std::find_if(projects.begin(), projects.end(), [&](const FolderChoice& p) {
      return EqualFoldUnicode(p.folder, *folder) || EqualFoldUnicode(p.name, *folder);
    });
    if (match == projects.end()) continue;
    // The key comes from the list's entry, so a folder suggested once by name and once by path is
    // returned only once.
    std::string key = ToLowerUnicode(match->folder);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(*match);
    if (out.size() == 3) break;
  }
  return out;
}

std::vector<std::string> WindowChrome(const std::vector<std::string>& slide_texts) {
  std::vector<std::string> out;
  for (const auto& raw : slidelines::Chrome(slide_texts)) {
    std::string_view line = TrimSpace(raw);
    if (RuneCount(line) >= 3 && line.size() <= 90 && HasAsciiLetter(line)) out.emplace_back(line);
  }
  // Sorting before the cut makes the choice of twelve independent of the order in which Chrome
  // returns the lines.
  std::sort(out.begin(), out.end());
  if (out.size() > 12) out.resize(12);
  return out;
}

// The heading and screen text sections vanish with their titles when they have nothing to show.
// The folder section is always written, with a fixed sentence when the list is blank.
std::string ClassifyPrompt(std::string_view title, std::string_view summary,
                           std::string_view projects, const std::vector<std::string>& chrome,
                           std::string_view heading) {
  std::string p(kClassifyTask);
  p += "# The meeting\n\nThe note is now called \"";
  p += title;
  p += "\".\n\n";
  p += TrimSpace(summary);
  p += "\n\n";
  if (std::string_view h = TrimSpace(heading); !h.empty()) {
    p += "# What the user called this note\n\n";
    p += kClassifyHeadingPreface;
    p += "\n- ";
    p += h;
    p += "\n\n";
  }
  if (!chrome.empty()) {
    p += "# Text that stayed on screen for the whole meeting\n\n";
    p += kClassifyChromePreface;
    p += "\n";
    for (const auto& line : chrome) p += "- " + line + "\n";
    p += "\n";
  }
  p += "# Folders that already exist\n\n";
  if (TrimSpace(projects).empty()) {
    p += kClassifyNoFolders;
  } else {
    p += TrimSpace(projects);
    p += "\n";
  }
  p += "\n";
  p += kClassifyRules;
  return p;
}

}  // namespace pellinor::summary
