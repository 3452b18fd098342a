/*
 * Turns typed project names into folder paths, shortens descriptions for prompts, words the
 * refusal to delete a folder and tells a filled-in project note from an untouched one. The
 * functions share no changing state and work on the strings passed in. ProjectFolder refuses the
 * same leading "_" and "." that IsReservedFolder looks for in existing paths, so the two have to
 * change together. TrackerHasContent leans on the table tests, where a row's meaning depends on
 * the line after it.
 */
#include "vault/projects.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "vault/aiblock.h"

namespace pellinor::vault {

namespace {

// The length is given because the list ends in a NUL byte, which a view built from the bare
// literal would stop at: nine visible characters and the NUL make 10.
constexpr std::string_view kForbidden("/\\:*?\"<>|\0", 10);

// The words of s (split at Unicode white space) joined with "-".
std::string HyphenateWords(std::string_view s) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += '-';
    out += word;
    word.clear();
  };
  while (!s.empty()) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, cp);
    if (n == 0) {
      // A byte that cannot be decoded is kept as it stands; stepping over it by hand is what lets
      // the loop end.
      word += s[0];
      s.remove_prefix(1);
      continue;
    }
    if (IsSpaceRune(cp)) {
      flush();
    } else {
      word += s.substr(0, n);
    }
    s.remove_prefix(n);
  }
  flush();
  return out;
}

bool IsTableRow(std::string_view line) {
  // Two bytes at least, or a single "|" would serve as both borders.
  return line.size() >= 2 && line.front() == '|' && line.back() == '|';
}

}  // namespace

bool IsReservedFolder(std::string_view path) {
  for (const auto& part : Split(path, "/"))
    if (part.starts_with('_') || part.starts_with('.')) return true;
  return false;
}

Result<std::string> ProjectFolder(std::string_view name) {
  std::vector<std::string> parts;
  for (const auto& raw : Split(name, "/")) {
    std::string part = HyphenateWords(raw);
    if (part.empty()) continue;
    // Runs after the words are joined, so "a ? b" becomes "a-?-b" and then "a--b".
    std::erase_if(part, [](char c) { return kForbidden.find(c) != std::string_view::npos; });
    if (part.empty()) part = "Untitled";
    // Tested after the removal, since ":.:" has become "." by now, and before the reserved test,
    // which would otherwise claim both names with its own message.
    if (part == "." || part == "..") return Fail(Format("%q is not a name", name));
    if (part.starts_with('_') || part.starts_with('.'))
      return Fail(
          Format("%q is reserved — a name starting with %q or %q is Pellinor's own, not a "
                 "project",
                 part, "_", "."));
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return Fail("a project needs a name");
  return Join(parts, "/");
}

std::string PromptDescription(std::string_view description) {
  constexpr size_t kMax = 300, kKeepAfter = 150;
  std::string d = CollapseSpace(description);
  if (d.size() <= kMax) return d;
  std::string cut(CutUtf8(d, kMax));
  if (size_t space = cut.rfind(' '); space != std::string::npos && space > kKeepAfter)
    cut.resize(space);
  return cut + "…";
}

std::string ProjectContextLine(std::string_view folder, std::string_view description) {
  std::string d = PromptDescription(description);
  if (d.empty()) return Format("- %s\n", folder);
  return Format("- %s — %s\n", folder, d);
}

std::string FolderBlocker(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string held;
  if (names.size() <= 3) {
    held = Join(names, ", ");
  } else {
    held = Format("%s and %d more",
                  Join(std::vector<std::string>(names.begin(), names.begin() + 3), ", "),
                  names.size() - 3);
  }
  return Format(
      "This folder still holds %s. Move or delete what is inside it first — deleting a folder "
      "full of notes would take their slides and transcripts with them.",
      held);
}

bool IsTableSeparator(std::string_view line) {
  line = TrimSpace(line);
  if (!IsTableRow(line)) return false;
  return line.find_first_not_of(" -:|") == std::string_view::npos;
}

bool TrackerHasContent(std::string_view body) {
  if (auto ai = AIBlockOf(body); ai && !TrimSpace(*ai).empty()) return true;
  std::vector<std::string> lines = Split(WithoutAIBlock(body), "\n");
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view line = TrimSpace(lines[i]);
    if (line.empty() || line.starts_with('#') || line.starts_with("<!--")) continue;
    if (line.starts_with('*') && line.ends_with('*') && !line.starts_with("**")) continue;
    if (!IsTableRow(line)) return true;
    if (IsTableSeparator(line)) continue;
    // A row directly above a separator is taken for its header; with a blank line between the two
    // it counts as content.
    if (i + 1 < lines.size() && IsTableSeparator(lines[i + 1])) continue;
    return true;
  }
  return false;
}

std::vector<std::string> AncestorsOf(std::string_view note_path) {
  std::vector<std::string> out;
  std::vector<std::string> parts = Split(note_path, "/");
  std::string prefix;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    prefix = prefix.empty() ? parts[i] : prefix + "/" + parts[i];
    out.push_back(prefix);
  }
  return out;
}

bool HasUnderscoreAncestor(std::string_view path) {
  std::vector<std::string> parts = Split(path, "/");
  // Stops before the last element: "a/_b" is false here, while IsReservedFolder is true for it.
  for (size_t i = 0; i + 1 < parts.size(); i++)
    if (parts[i].starts_with('_')) return true;
  return false;
}

}  // namespace pellinor::vault
