#include "slidelines/slidelines.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <unordered_map>

#include "base/parallel.h"
#include "base/text.h"

namespace pellinor::slidelines {
namespace {

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

// Counts each key once per text; a key is chrome above 70% of n texts. Chrome
// that would empty some text is no chrome at all.
StringSet Threshold(const std::vector<StringSet>& sets, size_t n) {
  StringSet chrome;
  if (n == 0) return chrome;
  std::unordered_map<std::string_view, size_t> count;
  for (const auto& set : sets)
    for (const auto& key : set) count[key]++;
  for (const auto& [key, c] : count)
    if (static_cast<double>(c) > 0.7 * static_cast<double>(n)) chrome.emplace(key);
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
  // Each character is lower-cased on its own (a few outside ASCII become
  // ASCII letters) and then kept or made a gap; a byte that is no UTF-8 is a
  // gap too. Every kept byte and every gap stands for at least one byte of
  // the line, so the line's length is room enough.
  std::string out(line.size(), '\0');
  char* const begin = out.data();
  char* p = begin;
  bool pending = false;
  for (size_t i = 0; i < line.size();) {
    auto c = static_cast<unsigned char>(line[i]);
    char32_t cp;
    if (c < 0x80) {
      cp = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
      i++;
    } else if (size_t n = DecodeUtf8(line.substr(i), cp); n == 0) {
      cp = 0xFFFD;
      i++;
    } else {
      cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
      i += n;
    }
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9');
    if (keep) {
      if (pending && p != begin) *p++ = ' ';
      pending = false;
      *p++ = static_cast<char>(cp);
    } else {
      pending = true;
    }
  }
  out.resize(size_t(p - begin));
  if (out.size() < 3) return {};
  return out;
}

bool ClockLike(std::string_view line) {
  // Both forms begin with a digit, a colon, a dot or white space; most lines
  // do not, and need no match.
  if (line.empty()) return false;
  switch (line[0]) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case ':':
    case '.':
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      break;
    default:
      return false;
  }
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
  // Each line is split, folded and tested once, for the chrome count and for
  // the pass below alike.
  // A long reel's texts are split and folded side by side.
  struct Line {
    std::string text, folded;
    bool clock;
  };
  std::vector<std::vector<Line>> lines(texts.size());
  std::vector<StringSet> text_sets(texts.size());
  constexpr size_t kSmallestChunk = 64;  // texts
  parallel::InChunks(texts.size(), kSmallestChunk, [&](size_t begin, size_t end, size_t) {
    for (size_t i = begin; i < end; i++) {
      for (auto& text : Lines(texts[i])) {
        Line l{std::move(text), {}, false};
        l.folded = Fold(l.text);
        if (l.folded.empty()) continue;  // neither counted nor kept
        l.clock = ClockLike(l.text);
        if (!l.clock) text_sets[i].insert(l.folded);
        lines[i].push_back(std::move(l));
      }
    }
  });
  std::vector<StringSet> sets;
  for (size_t i = 0; i < texts.size(); i++)
    if (!Blank(texts[i])) sets.push_back(std::move(text_sets[i]));
  StringSet chrome = Threshold(sets, sets.size());

  StringSet seen;
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto& text : lines) {
    std::vector<std::string> kept;
    bool anchored = false;
    for (auto& line : text) {
      if (chrome.count(line.folded)) continue;
      if (!anchored && !line.clock) {
        seen.insert(std::move(line.folded));
        anchored = true;
        kept.push_back(std::move(line.text));
        continue;
      }
      if (seen.insert(std::move(line.folded)).second) kept.push_back(std::move(line.text));
    }
    out.push_back(Join(kept, "\n"));
  }
  return out;
}

}  // namespace pellinor::slidelines
