// Markdown links from a note to files of the vault: writing targets, reading
// them back, finding them in a body.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace pellinor::vault {

// The expression links are found with: group 1 the label, group 2 the raw
// target. Image links match too (the "!" stays outside); titled links do not.
inline constexpr std::string_view kMarkdownLinkPattern =
    R"re(\[([^\]\n]*)\]\(\s*(<[^<>\n]*>|[^()\s\n]*)\s*\))re";

struct MarkdownLink {
  size_t begin = 0;  // byte offsets of the whole match in the body
  size_t end = 0;
  std::string label;
  std::string target;  // raw, as written
};
// Every match of kMarkdownLinkPattern, in order.
std::vector<MarkdownLink> FindMarkdownLinks(std::string_view body);

// Writes a target: %, #, ?, <, > escaped; angle brackets when it holds a space
// or a parenthesis.
std::string LinkTarget(std::string_view target);
// Writes a new target in the style of an old raw one (brackets, percent-encoding).
std::string LinkTargetLike(std::string_view target, std::string_view old_raw);
// Reads a raw target; nullopt when it is not a relative vault link (a URL scheme,
// "/", "#", "?", empty). Percent escapes are decoded when they are well formed.
std::optional<std::string> ParseLinkTarget(std::string_view raw);
// The vault paths the body's relative links point to, resolved against the
// note's folder (".." never climbs above the root).
std::set<std::string> LinkedPaths(std::string_view note_path, std::string_view body);

// Relative target from a note's folder to a vault path, "./" prefixed unless it
// begins with "." ("../x.png", "./b.assets/reel/x.png").
std::string RelativeTarget(std::string_view note_path, std::string_view vault_path);

struct NoteLink {
  std::string markdown;  // "[HH:MM](<target>)"
  std::string rel_path;  // unescaped relative target
};
// A link from a note to a vault file labelled with the local time of day.
NoteLink LinkTo(std::string_view note_path, std::string_view vault_path, SystemTime at);

}  // namespace pellinor::vault
