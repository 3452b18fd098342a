// Merging the notes of a meeting's parts by text, without a final model pass.
#include <re2/re2.h>

#include <map>

#include "base/text.h"
#include "summary/summary.h"

namespace pellinor::summary {
namespace {

std::string TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

std::string CollapseAndTrim(std::string s) { return CollapseSpace(s); }

}  // namespace

bool IsTopLevelBullet(std::string_view line) {
  // An indented bullet belongs to the item above it and must not start a block of its own.
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
  std::string_view t = TrimSpace(line);
  return t.size() >= 2 && (t.starts_with("* ") || t.starts_with("- ") || t.starts_with("+ "));
}

// Makes headings comparable across parts: "Q&A" becomes "q and a", and "Next steps:" gets the same
// key as "next steps".
std::string HeadingKey(std::string_view heading) {
  static const RE2 kOther("[^a-z0-9 ]+");
  std::string s = ReplaceAll(ToLowerUnicode(heading), "&", " and ");
  RE2::GlobalReplace(&s, kOther, " ");
  return CollapseAndTrim(std::string(TrimSpace(s)));
}

// Drops markup but keeps other punctuation, so "- **Ship** it" and "* Ship it" share the key "ship
// it".
std::string BlockKey(std::string_view block) {
  static const RE2 kMarks(R"([`*_#>\-\[\]()]+)");
  std::string s = ToLowerUnicode(block);
  RE2::GlobalReplace(&s, kMarks, " ");
  return CollapseAndTrim(std::move(s));
}

std::vector<NotesSection> SplitSections(std::string_view notes) {
  static const RE2 kHeading(R"(^#{1,6}\s+(.*\S)\s*$)");
  std::vector<NotesSection> out;
  NotesSection section;
  std::vector<std::string> block;
  auto end_block = [&] {
    if (!block.empty()) section.blocks.push_back(Join(block, "\n"));
    block.clear();
  };
  auto end_section = [&] {
    // Text before the first heading forms a section with an empty heading; a section with neither
    // heading nor blocks is not stored.
    if (!section.heading.empty() || !section.blocks.empty()) out.push_back(std::move(section));
    section = {};
  };
  for (const auto& line : Split(notes, "\n")) {
    std::string heading;
    if (RE2::FullMatch(line, kHeading, &heading)) {
      end_block();
      end_section();
      section.heading = TrimRight(heading, " \t\r\n\f\v");
      continue;
    }
    if (TrimSpace(line).empty()) {
      end_block();
      continue;
    }
    // Adjacent bullets become separate blocks, so MergeNotes can drop one repeated item and keep
    // its neighbours. Indented lines stay with their parent.
    if (IsTopLevelBullet(line) && !block.empty()) end_block();
    block.push_back(TrimRight(line, " \t"));
  }
  end_block();
  end_section();
  // A first heading with nothing under it is taken as the document's title and dropped.
  if (!out.empty() && !out[0].heading.empty() && out[0].blocks.empty()) out.erase(out.begin());
  return out;
}

// Headings and blocks keep the order and spelling of their first appearance. "## Actions" with "-
// A", followed by "## actions:" with "* a" and "- B", gives one section holding "- A" and "- B".
std::string MergeNotes(const std::vector<std::string>& notes) {
  struct Merged {
    std::string heading;
    std::vector<std::string> blocks;
    std::unordered_set<std::string> seen;
  };
  std::vector<Merged> merged;
  // Holds indexes rather than pointers, because merged may reallocate as it grows.
  std::map<std::string, size_t> by_key;
  for (const auto& part : notes) {
    for (auto& s : SplitSections(part)) {
      auto [it, fresh] = by_key.try_emplace(HeadingKey(s.heading), merged.size());
      if (fresh) merged.push_back({s.heading, {}, {}});
      Merged& m = merged[it->second];
      for (auto& b : s.blocks) {
        std::string key = BlockKey(b);
        // Repeats are dropped only within one heading; the same text under another heading stays.
        // A block of nothing but markup has an empty key and is dropped too.
        if (key.empty() || !m.seen.insert(key).second) continue;
        m.blocks.push_back(std::move(b));
      }
    }
  }
  std::string out;
  for (const auto& m : merged) {
    if (m.blocks.empty()) continue;
    if (!out.empty()) out += "\n";
    out += "## " + m.heading + "\n\n";
    for (const auto& b : m.blocks) out += b + "\n";
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

}  // namespace pellinor::summary
