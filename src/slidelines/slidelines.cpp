#include "slidelines/slidelines.h"

#include <re2/re2.h>

#include <map>

#include "base/text.h"

namespace pellinor::slidelines {
namespace {

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

// Counts each key once per text; a key is chrome above 70% of n texts. Chrome
// that would empty some text is no chrome at all.
StringSet Threshold(const std::vector<StringSet>& sets, size_t n) {
  StringSet chrome;
  if (n == 0) return chrome;
  std::map<std::string, size_t> count;
  for (const auto& set : sets)
    for (const auto& key : set) count[key]++;
  for (const auto& [key, c] : count)
    if (static_cast<double>(c) > 0.7 * static_cast<double>(n)) chrome.insert(key);
  for (const auto& set : sets) {
    if (set.empty()) continue;
    bool all = true;
    for (const auto& key : set) all = all && chrome.count(key);
    if (all) return {};
  }
  return chrome;
}

}  // namespace

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line = CollapseSpace(piece);
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string Fold(std::string_view line) {
  std::string lower = ToLowerUnicode(line);
  std::string out;
  bool pending = false;
  char32_t cp;
  for (size_t i = 0; i < lower.size();) {
    size_t n = DecodeUtf8(std::string_view(lower).substr(i), cp);
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    i += n;
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9');
    if (keep) {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out += static_cast<char>(cp);
    } else {
      pending = true;
    }
  }
  if (out.size() < 3) return {};
  return out;
}

bool ClockLike(std::string_view line) {
  static const RE2 kClock(R"(^[\d:.\s]+$|^\d+:\d\d(:\d\d)?\s*(am|pm|AM|PM)?$)");
  return RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kClock);
}

StringSet FoldedSet(std::string_view text) {
  StringSet set;
  for (const auto& line : Lines(text)) {
    if (ClockLike(line)) continue;
    std::string f = Fold(line);
    if (!f.empty()) set.insert(std::move(f));
  }
  return set;
}

StringSet Chrome(const std::vector<std::string>& texts) {
  std::vector<StringSet> sets;
  for (const auto& t : texts) {
    if (Blank(t)) continue;
    auto lines = Lines(t);
    sets.emplace_back(lines.begin(), lines.end());
  }
  return Threshold(sets, sets.size());
}

StringSet FoldedChrome(const std::vector<std::string>& texts) {
  std::vector<StringSet> sets;
  for (const auto& t : texts) {
    if (Blank(t)) continue;
    sets.push_back(FoldedSet(t));
  }
  return Threshold(sets, sets.size());
}

std::vector<std::string> Dedupe(const std::vector<std::string>& texts) {
  StringSet chrome = FoldedChrome(texts);
  StringSet seen;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    std::vector<std::string> kept;
    bool anchored = false;
    for (auto& line : Lines(text)) {
      std::string f = Fold(line);
      if (f.empty() || chrome.count(f)) continue;
      if (!anchored && !ClockLike(line)) {
        seen.insert(f);
        anchored = true;
        kept.push_back(std::move(line));
        continue;
      }
      if (seen.insert(f).second) kept.push_back(std::move(line));
    }
    out.push_back(Join(kept, "\n"));
  }
  return out;
}

}  // namespace pellinor::slidelines
