/*
 * Loads a byte-pair-encoding tokenizer from tokenizer.json and converts text to token ids and ids
 * back to bytes. Loading turns the JSON's normalizer, pre-tokenizer and decoder into three flat
 * step lists in Impl, next to the vocabulary, the ranked merges and a trie of added tokens. Encode
 * cuts added tokens out of the raw text first, then sends each stretch between them through
 * Normalize, PreTokenize and Bpe in that order. Decode joins what TokenBytes makes of each id by
 * running the decoder steps on that token alone. After loading, only Bpe's word cache still
 * changes.
 */
#include "engine/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <queue>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace pellinor::pnllm::engine {

namespace {

using nlohmann::json;

// GPT-2's byte-to-character table of byte-level tokenizers: printable bytes
// stand for themselves, the others for code points from 256 upwards.
struct ByteLevelTable {
  char32_t to_char[256];
  std::unordered_map<char32_t, uint8_t> to_byte;
  ByteLevelTable() {
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // n numbers the 68 other bytes in byte order, so newline (10) becomes 266 and space (32)
      // becomes 288. Another order would give characters that do not match the vocabulary's.
      to_char[b] = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      to_byte[to_char[b]] = static_cast<uint8_t>(b);
    }
  }
};

const ByteLevelTable& ByteLevel() {
  static const ByteLevelTable t;
  return t;
}

std::string ByteLevelEncode(std::string_view s) {
  std::string out;
  // The largest code point in the table is 323, which takes two bytes in UTF-8, so twice the input
  // size is enough.
  out.reserve(s.size() * 2);
  for (unsigned char c : s) AppendUtf8(out, ByteLevel().to_char[c]);
  return out;
}

// The bytes a byte-level token stands for; a token with a character outside the
// table (an added token such as "\n") stands for its own text.
std::string ByteLevelDecode(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), cp);
    if (n == 0) return std::string(s);
    auto it = ByteLevel().to_byte.find(cp);
    if (it == ByteLevel().to_byte.end()) return std::string(s);
    out.push_back(static_cast<char>(it->second));
    i += n;
  }
  return out;
}

// UTF-16 index -> UTF-8 byte offset for a string converted to ICU.
std::vector<int32_t> Utf16ToUtf8Offsets(std::string_view s) {
  std::vector<int32_t> map;
  map.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    map.push_back(static_cast<int32_t>(i));
    // Code points above U+FFFF take two UTF-16 units, and both get the offset of the character's
    // first byte. A one-byte, a four-byte and a one-byte character in a row give 0, 1, 1, 5, 6.
    if (cp > 0xFFFF) map.push_back(static_cast<int32_t>(i));
    i += n;
  }
  // The extra last entry gives a match that ends at the end of the string its end offset.
  map.push_back(static_cast<int32_t>(s.size()));
  return map;
}

// Owns a compiled ICU pattern. The unique_ptr makes this type move-only, so the step structs hold
// it through a shared_ptr and stay copyable.
struct Regex {
  std::unique_ptr<icu::RegexPattern> pattern;

  static Result<Regex> Compile(std::string_view text) {
    UErrorCode st = U_ZERO_ERROR;
    UParseError pe;
    Regex r;
    r.pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                   text.data(), static_cast<int32_t>(text.size()))),
                                               0, pe, st));
    if (U_FAILURE(st) || !r.pattern) {
      return Fail(Format("tokenizer pattern %q does not compile: %s", text, u_errorName(st)));
    }
    return r;
  }

  // Non-empty matches as UTF-8 byte ranges.
  std::vector<std::pair<size_t, size_t>> Matches(std::string_view s) const {
    std::vector<std::pair<size_t, size_t>> out;
    if (s.empty()) return out;
    std::string valid = SanitizeUtf8(s);  // lengths agree only for valid input
    if (valid.size() != s.size()) s = valid;
    icu::UnicodeString us =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::vector<int32_t> map = Utf16ToUtf8Offsets(s);
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(us, st));
    if (U_FAILURE(st)) return out;
    // The loop also ends when ICU reports an error in st; the matches found up to then are
    // returned.
    while (m->find(st) && U_SUCCESS(st)) {
      int32_t a = m->start(st), b = m->end(st);
      // ICU's positions count UTF-16 units, so they go through map. An empty match, which a
      // pattern such as a* can give, would put an empty piece into SplitBy's result.
      if (b > a) out.emplace_back(map[a], map[b]);
    }
    return out;
  }
};

// Finds occurrences from left to right without overlap: "aa" in "aaa" matches only at 0 to 2. An
// empty pattern returns early because find would succeed at the same position forever.
std::vector<std::pair<size_t, size_t>> StringMatches(std::string_view s, std::string_view pat) {
  std::vector<std::pair<size_t, size_t>> out;
  if (pat.empty()) return out;
  size_t pos = 0;
  while ((pos = s.find(pat, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + pat.size());
    pos += pat.size();
  }
  return out;
}

// What SplitBy does with the matched parts. For "a-b--c" split at "-": kRemoved gives a, b, c;
// kIsolated gives a, -, b, -, -, c; kMergedWithPrevious gives a-, b-, -, c; kMergedWithNext gives
// a, -b, -, -c; kContiguous gives a, -, b, --, c.
enum class Behavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

Result<Behavior> ParseBehavior(const std::string& s) {
  if (s == "Removed") return Behavior::kRemoved;
  if (s == "Isolated") return Behavior::kIsolated;
  if (s == "MergedWithPrevious") return Behavior::kMergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::kMergedWithNext;
  if (s == "Contiguous") return Behavior::kContiguous;
  return Fail(Format("tokenizer split behaviour %q is not supported", s));
}

// Splits s at the given matches the way the behaviour says.
std::vector<std::string> SplitBy(std::string_view s, std::vector<std::pair<size_t, size_t>> matches,
                                 Behavior behavior, bool invert) {
  struct Seg {
    size_t a, b;
    bool match;
  };
  std::vector<Seg> segs;
  size_t pos = 0;
  // Needs the matches in ascending order and without overlap, as Matches and StringMatches deliver
  // them; segs then covers s without gaps.
  for (auto [a, b] : matches) {
    if (a > pos) segs.push_back({pos, a, false});
    segs.push_back({a, b, true});
    pos = b;
  }
  if (pos < s.size()) segs.push_back({pos, s.size(), false});
  // Inverting swaps the roles, so with kRemoved the pattern describes what to keep instead of what
  // to drop.
  if (invert) {
    for (auto& g : segs) g.match = !g.match;
  }
  std::vector<std::string> out;
  switch (behavior) {
    case Behavior::kRemoved:
      for (const auto& g : segs) {
        if (!g.match) out.emplace_back(s.substr(g.a, g.b - g.a));
      }
      break;
    case Behavior::kIsolated:
      for (const auto& g : segs) out.emplace_back(s.substr(g.a, g.b - g.a));
      break;
    case Behavior::kMergedWithPrevious: {
      std::string cur;
      for (const auto& g : segs) {
        cur += s.substr(g.a, g.b - g.a);
        // clear() puts the moved-from string back into a known empty state before the next append.
        if (g.match) out.push_back(std::move(cur)), cur.clear();
      }
      if (!cur.empty()) out.push_back(std::move(cur));
      break;
    }
    case Behavior::kMergedWithNext: {
      std::string cur;
      for (const auto& g : segs) {
        if (g.match && !cur.empty()) out.push_back(std::move(cur)), cur.clear();
        cur += s.substr(g.a, g.b - g.a);
      }
      if (!cur.empty()) out.push_back(std::move(cur));
      break;
    }
    case Behavior::kContiguous: {
      std::string cur;
      bool cur_match = false;
      for (const auto& g : segs) {
        if (!cur.empty() && (!g.match || !cur_match)) out.push_back(std::move(cur)), cur.clear();
        cur += s.substr(g.a, g.b - g.a);
        cur_match = g.match;
      }
      if (!cur.empty()) out.push_back(std::move(cur));
      break;
    }
  }
  return out;
}

// GPT-2's split rule. An optional leading space stays with the word after it, and \s+(?!\S) stops
// a run of whitespace one short of a word so that the last space can join that word: "a", two
// spaces and "b" split into "a", " " and " b".
constexpr std::string_view kGpt2Pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// One normalizer step; kind decides which fields count. kReplace turns a into b, kReplaceRegex
// puts b in place of each match, and kPrepend puts a in front. unicode points to an instance that
// ICU owns and that must not be deleted.
struct NormStep {
  enum Kind { kReplace, kReplaceRegex, kPrepend, kUnicode, kStrip } kind;
  std::string a, b;
  std::shared_ptr<Regex> regex;
  const icu::Normalizer2* unicode = nullptr;
  bool left = false, right = false;
};

// One pre-tokenizer step. kSplit matches with regex if it is set and with literal otherwise;
// kByteLevel without a regex does not split at all.
struct PreStep {
  enum Kind { kSplit, kByteLevel, kMetaspace } kind;
  std::string literal;
  std::shared_ptr<Regex> regex;  // split pattern, or byte-level's own
  Behavior behavior = Behavior::kIsolated;
  bool invert = false;
  bool add_prefix_space = false;
  std::string replacement;
  // kFirst adds the replacement only to text at the very start of the input, not to text that
  // follows an added token.
  enum class Prepend { kAlways, kFirst, kNever } prepend = Prepend::kAlways;
  bool split = true;
};

struct DecStep {
  enum Kind { kReplace, kByteFallback, kFuse, kStrip, kByteLevel, kMetaspace } kind;
  std::string a, b;
  // The largest number of copies of a that kStrip takes off the front and the back.
  int start = 0, stop = 0;
  bool prepend = false;
  // Set when a kFuse step came earlier in the list, so that the strip concerns the joined text and
  // not each token.
  bool after_fuse = false;
};

std::string ReplaceAllText(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  return ReplaceAll(s, from, to);
}

}  // namespace

struct Tokenizer::Impl {
  // BPE model
  std::unordered_map<std::string, Token> vocab;
  // Indexed by id. An empty string marks an id the vocabulary does not use, and TokenText then
  // looks among the added tokens.
  std::vector<std::string> id_to_token;
  // The lower rank merges first. The key holds a in the upper 32 bits and b in the lower, so (a,b)
  // and (b,a) are different pairs.
  std::unordered_map<uint64_t, std::pair<int32_t, Token>> merges;  // (a,b) -> (rank, merged)
  bool byte_fallback = false;
  bool ignore_merges = false;
  bool fuse_unk = false;
  std::optional<Token> unk;
  // Usable only while have_byte_tokens is true, that is when the vocabulary holds all 256 names
  // from <0x00> to <0xFF>.
  Token byte_tokens[256];
  bool have_byte_tokens = false;

  // Added tokens, in a byte trie keyed by (node << 8 | byte).
  struct Added {
    Token id;
    std::string content;
    // lstrip and rstrip make the token take in the whitespace next to it; single_word lets it
    // match only where no word byte touches it.
    bool lstrip = false, rstrip = false, single_word = false;
  };
  std::vector<Added> added;
  // Node 0 is the root, and a node's number is also its index in node_token.
  std::unordered_map<uint64_t, int32_t> trie;  // -> node
  std::vector<int32_t> node_token;             // node -> index in added, or -1
  std::unordered_map<Token, size_t> added_by_id;

  std::vector<NormStep> norm;
  std::vector<PreStep> pre;
  std::vector<DecStep> dec;

  // Finished tokens by word. Const calls write here without a lock, so calls to Encode on one
  // instance must not overlap.
  mutable std::unordered_map<std::string, std::vector<Token>> cache;

  std::string Normalize(std::string s) const;
  std::vector<std::string> PreTokenize(std::string s, bool first) const;
  void Bpe(std::string_view word, std::vector<Token>& out) const;
  void AddToken(const Added& a);
  std::string TokenText(Token id) const {
    if (id < 0) return {};
    if (static_cast<size_t>(id) < id_to_token.size() && !id_to_token[id].empty())
      return id_to_token[id];
    auto it = added_by_id.find(id);
    return it == added_by_id.end() ? std::string() : added[it->second].content;
  }
};

// Walks the token's bytes down the trie, creating nodes as needed, and marks the last node with
// the token's index. When two tokens share their content or their id, the later one wins in the
// trie or in added_by_id, though both stay in added.
void Tokenizer::Impl::AddToken(const Added& a) {
  // Encode reads node_token only after following a byte, so an empty token could never match.
  if (a.content.empty()) return;
  size_t index = added.size();
  added.push_back(a);
  added_by_id[a.id] = index;
  if (node_token.empty()) node_token.push_back(-1);
  int32_t node = 0;
  for (unsigned char c : a.content) {
    uint64_t key = static_cast<uint64_t>(node) << 8 | c;
    auto it = trie.find(key);
    if (it == trie.end()) {
      int32_t next = static_cast<int32_t>(node_token.size());
      node_token.push_back(-1);
      trie.emplace(key, next);
      node = next;
    } else {
      node = it->second;
    }
  }
  node_token[node] = static_cast<int32_t>(index);
}

// Runs the steps in file order, each on the result of the one before, so changing their order can
// change the tokens.
std::string Tokenizer::Impl::Normalize(std::string s) const {
  for (const auto& n : norm) {
    switch (n.kind) {
      case NormStep::kReplace:
        s = ReplaceAllText(s, n.a, n.b);
        break;
      case NormStep::kReplaceRegex: {
        std::string out;
        size_t pos = 0;
        for (auto [a, b] : n.regex->Matches(s)) {
          out.append(s, pos, a - pos);
          // The replacement goes in as it stands; group references such as $1 are not expanded.
          out += n.b;
          pos = b;
        }
        out.append(s, pos, std::string::npos);
        s = std::move(out);
        break;
      }
      case NormStep::kPrepend:
        if (!s.empty()) s = n.a + s;
        break;
      case NormStep::kUnicode: {
        UErrorCode st = U_ZERO_ERROR;
        icu::UnicodeString us = icu::UnicodeString::fromUTF8(
            icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
        icu::UnicodeString normalized = n.unicode->normalize(us, st);
        // On failure the text stays as it was. The clear is needed because toUTF8String appends.
        if (U_SUCCESS(st)) {
          s.clear();
          normalized.toUTF8String(s);
        }
        break;
      }
      case NormStep::kStrip: {
        std::string_view v = s;
        while (n.left && !v.empty() &&
               (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r'))
          v.remove_prefix(1);
        while (n.right && !v.empty() &&
               (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r'))
          v.remove_suffix(1);
        // v points into s, so the remaining text is copied to a new string before s is replaced.
        s = std::string(v);
        break;
      }
    }
  }
  return s;
}

// Each step turns the whole list of pieces into a new list, so a later step can split what an
// earlier one left but never joins pieces. first tells whether s opens the input, which matters
// only to Metaspace's kFirst.
std::vector<std::string> Tokenizer::Impl::PreTokenize(std::string s, bool first) const {
  std::vector<std::string> pieces{std::move(s)};
  for (const auto& p : pre) {
    std::vector<std::string> next;
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string& piece = pieces[i];
      switch (p.kind) {
        case PreStep::kSplit: {
          auto m = p.regex ? p.regex->Matches(piece) : StringMatches(piece, p.literal);
          for (auto& x : SplitBy(piece, std::move(m), p.behavior, p.invert))
            next.push_back(std::move(x));
          break;
        }
        case PreStep::kByteLevel: {
          std::string text = piece;
          if (p.add_prefix_space && i == 0 && !text.empty() && text[0] != ' ') text.insert(0, " ");
          if (p.regex) {
            // The split has to come before the encoding: ByteLevelEncode turns a space into
            // U+0120, a letter, and the pattern would no longer see whitespace.
            for (auto& x : SplitBy(text, p.regex->Matches(text), Behavior::kIsolated, false)) {
              next.push_back(ByteLevelEncode(x));
            }
          } else {
            next.push_back(ByteLevelEncode(text));
          }
          break;
        }
        case PreStep::kMetaspace: {
          std::string text = ReplaceAllText(piece, " ", p.replacement);
          bool prepend = p.prepend == PreStep::Prepend::kAlways ||
                         (p.prepend == PreStep::Prepend::kFirst && first && i == 0);
          // Text that already begins with the replacement gets no second one. With "_" as the
          // replacement, "hi" and " hi" both become "_hi".
          if (prepend && text.compare(0, p.replacement.size(), p.replacement) != 0) {
            text.insert(0, p.replacement);
          }
          if (p.split) {
            // Keeps the replacement at the front of the word it introduces: "_a_b" splits into
            // "_a" and "_b".
            for (auto& x : SplitBy(text, StringMatches(text, p.replacement),
                                   Behavior::kMergedWithNext, false)) {
              next.push_back(std::move(x));
            }
          } else {
            next.push_back(std::move(text));
          }
          break;
        }
      }
    }
    pieces = std::move(next);
  }
  return pieces;
}

// Byte-pair encoding of one word: start from its characters (or their bytes
// when byte fallback applies), then repeatedly merge the adjacent pair with the
// lowest rank, leftmost first. A heap of candidate pairs with lazy invalidation
// keeps this O(n log n) for words of any length.
void Tokenizer::Impl::Bpe(std::string_view word, std::vector<Token>& out) const {
  if (word.empty()) return;
  // With ignore_merges a word that is itself in the vocabulary is taken whole, whether or not the
  // merges could build it.
  if (ignore_merges) {
    auto it = vocab.find(std::string(word));
    if (it != vocab.end()) {
      out.push_back(it->second);
      return;
    }
  }
  // The cache takes words of up to 64 bytes and stops growing at 100000 entries. Nothing is
  // evicted; other words are worked out anew each time.
  const bool cacheable = word.size() <= 64;
  if (cacheable) {
    auto it = cache.find(std::string(word));
    if (it != cache.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  std::vector<Token> sym;
  size_t i = 0;
  bool last_unk = false;
  while (i < word.size()) {
    char32_t cp;
    size_t n = DecodeUtf8(word.substr(i), cp);
    // Bytes that do not decode are taken one at a time, so the loop still advances.
    if (n == 0) n = 1;
    // A character missing from the vocabulary becomes one token per byte, or failing that the
    // unknown token; with neither available it is dropped. With fuse_unk a run of unknown
    // characters yields a single token.
    auto it = vocab.find(std::string(word.substr(i, n)));
    if (it != vocab.end()) {
      sym.push_back(it->second);
      last_unk = false;
    } else if (byte_fallback && have_byte_tokens) {
      for (size_t k = 0; k < n; ++k)
        sym.push_back(byte_tokens[static_cast<unsigned char>(word[i + k])]);
      last_unk = false;
    } else if (unk) {
      if (!(fuse_unk && last_unk)) sym.push_back(*unk);
      last_unk = true;
    }
    i += n;
  }
  const int64_t count = static_cast<int64_t>(sym.size());
  // prev and next link the slots of sym into a list. A merge writes its result into the left slot
  // and unlinks the right one, so slot numbers keep their left-to-right order and nothing has to
  // be shifted.
  std::vector<int64_t> prev(count), next(count);
  std::vector<bool> alive(count, true);
  for (int64_t k = 0; k < count; ++k) prev[k] = k - 1, next[k] = k + 1 < count ? k + 1 : -1;
  struct Cand {
    int32_t rank;
    int64_t left;
    Token a, b, merged;
    // With std::greater the queue becomes a min-heap: the lowest rank is on top and, among equal
    // ranks, the leftmost pair.
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
  // Queues the pair that starts at slot l if it has a merge. The key must be built as FromJson
  // builds it; the casts through uint32_t keep each id inside its own half.
  auto push = [&](int64_t l) {
    if (l < 0) return;
    int64_t r = next[l];
    if (r < 0) return;
    auto it = merges.find(static_cast<uint64_t>(static_cast<uint32_t>(sym[l])) << 32 |
                          static_cast<uint32_t>(sym[r]));
    if (it != merges.end()) heap.push({it->second.first, l, sym[l], sym[r], it->second.second});
  };
  for (int64_t k = 0; k + 1 < count; ++k) push(k);
  while (!heap.empty()) {
    Cand c = heap.top();
    heap.pop();
    int64_t l = c.left;
    // Outdated entries stay in the heap, so each is compared with the current symbols when it
    // comes up. If a+a is the only merge, "aaa" queues slots 0 and 1; merging at 0 kills slot 1,
    // whose entry is then skipped, leaving aa, a.
    if (!alive[l] || sym[l] != c.a) continue;
    int64_t r = next[l];
    if (r < 0 || sym[r] != c.b) continue;
    sym[l] = c.merged;
    alive[r] = false;
    next[l] = next[r];
    if (next[r] >= 0) prev[next[r]] = l;
    // The merged symbol forms new pairs with both neighbours, so both are offered again; push
    // ignores the ends of the word.
    push(prev[l]);
    push(l);
  }
  std::vector<Token> result;
  // A merge kills only its right slot, so slot 0 stays alive and is the head of the list.
  for (int64_t k = 0; k >= 0 && k < count; k = next[k]) result.push_back(sym[k]);
  out.insert(out.end(), result.begin(), result.end());
  if (cacheable && cache.size() < 100000) cache.emplace(std::string(word), std::move(result));
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
Tokenizer::~Tokenizer() = default;

namespace {

// An absent pattern arrives as null from the callers' value() and ends in the error, with
// *is_regex left as it was.
Result<std::string> PatternText(const json& p, bool* is_regex) {
  if (p.is_object() && p.contains("String") && p["String"].is_string()) {
    *is_regex = false;
    return p["String"].get<std::string>();
  }
  if (p.is_object() && p.contains("Regex") && p["Regex"].is_string()) {
    *is_regex = true;
    return p["Regex"].get<std::string>();
  }
  return Fail("tokenizer pattern is neither a string nor a regular expression");
}

// Gives the fallback when the key is absent or holds another type. contains has to come first,
// because operator[] on a const json must not be used with a missing key.
std::string Str(const json& j, const char* key, std::string fallback = {}) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
}
bool Bool(const json& j, const char* key, bool fallback) {
  return j.contains(key) && j[key].is_boolean() ? j[key].get<bool>() : fallback;
}

// Appends the steps of n to out. Recursion flattens nested sequences in reading order, and null
// adds nothing. An unknown type fails the load, since leaving the step out would give different
// tokens.
Result<> AddNormalizer(const json& n, std::vector<NormStep>& out) {
  if (n.is_null()) return {};
  std::string type = Str(n, "type");
  if (type == "Sequence") {
    if (!n.contains("normalizers") || !n["normalizers"].is_array())
      return Fail("tokenizer normalizer sequence is malformed");
    for (const auto& x : n["normalizers"]) {
      if (auto r = AddNormalizer(x, out); !r) return r;
    }
    return {};
  }
  NormStep s{};
  if (type == "Replace") {
    bool is_regex = false;
    auto pat = PatternText(n.value("pattern", json()), &is_regex);
    if (!pat) return Fail(pat.error());
    s.b = Str(n, "content");
    if (is_regex) {
      auto re = Regex::Compile(*pat);
      if (!re) return Fail(re.error());
      s.kind = NormStep::kReplaceRegex;
      s.regex = std::make_shared<Regex>(std::move(*re));
    } else {
      s.kind = NormStep::kReplace;
      s.a = *pat;
    }
  } else if (type == "Prepend") {
    s.kind = NormStep::kPrepend;
    s.a = Str(n, "prepend");
  } else if (type == "NFC" || type == "NFKC" || type == "NFD" || type == "NFKD") {
    UErrorCode st = U_ZERO_ERROR;
    s.kind = NormStep::kUnicode;
    s.unicode = type == "NFC"    ? icu::Normalizer2::getNFCInstance(st)
                : type == "NFKC" ? icu::Normalizer2::getNFKCInstance(st)
                : type == "NFD"  ? icu::Normalizer2::getNFDInstance(st)
                                 : icu::Normalizer2::getNFKDInstance(st);
    if (U_FAILURE(st) || s.unicode == nullptr) return Fail("unicode normalisation is unavailable");
  } else if (type == "Strip") {
    s.kind = NormStep::kStrip;
    s.left = Bool(n, "strip_left", true);
    s.right = Bool(n, "strip_right", true);
  } else {
    return Fail(Format("tokenizer normalizer %q is not supported", type));
  }
  out.push_back(std::move(s));
  return {};
}

Result<> AddPreTokenizer(const json& p, std::vector<PreStep>& out) {
  if (p.is_null()) return {};
  std::string type = Str(p, "type");
  if (type == "Sequence") {
    if (!p.contains("pretokenizers") || !p["pretokenizers"].is_array())
      return Fail("tokenizer pre-tokenizer sequence is malformed");
    for (const auto& x : p["pretokenizers"]) {
      if (auto r = AddPreTokenizer(x, out); !r) return r;
    }
    return {};
  }
  PreStep s{};
  if (type == "Split") {
    s.kind = PreStep::kSplit;
    bool is_regex = false;
    auto pat = PatternText(p.value("pattern", json()), &is_regex);
    if (!pat) return Fail(pat.error());
    if (is_regex) {
      auto re = Regex::Compile(*pat);
      if (!re) return Fail(re.error());
      s.regex = std::make_shared<Regex>(std::move(*re));
    } else {
      s.literal = *pat;
    }
    // A missing behaviour counts as Isolated, while an unknown one is an error.
    auto b = ParseBehavior(Str(p, "behavior", "Isolated"));
    if (!b) return Fail(b.error());
    s.behavior = *b;
    s.invert = Bool(p, "invert", false);
  } else if (type == "ByteLevel") {
    s.kind = PreStep::kByteLevel;
    s.add_prefix_space = Bool(p, "add_prefix_space", true);
    // Without use_regex the step only maps bytes to characters, and any splitting is up to the
    // other steps.
    if (Bool(p, "use_regex", true)) {
      auto re = Regex::Compile(kGpt2Pattern);
      if (!re) return Fail(re.error());
      s.regex = std::make_shared<Regex>(std::move(*re));
    }
  } else if (type == "Metaspace") {
    s.kind = PreStep::kMetaspace;
    s.replacement = Str(p, "replacement", "\xE2\x96\x81");
    // prepend_scheme decides when it is present; otherwise add_prefix_space selects always or
    // never. Values other than first and never count as always.
    std::string scheme =
        Str(p, "prepend_scheme", Bool(p, "add_prefix_space", true) ? "always" : "never");
    s.prepend = scheme == "first"   ? PreStep::Prepend::kFirst
                : scheme == "never" ? PreStep::Prepend::kNever
                                    : PreStep::Prepend::kAlways;
    s.split = Bool(p, "split", true);
  } else {
    return Fail(Format("tokenizer pre-tokenizer %q is not supported", type));
  }
  out.push_back(std::move(s));
  return {};
}

// fused is passed by reference through nested sequences, so a Strip learns of a Fuse at any level
// before it.
Result<> AddDecoder(const json& d, std::vector<DecStep>& out, bool& fused) {
  if (d.is_null()) return {};
  std::string type = Str(d, "type");
  if (type == "Sequence") {
    if (!d.contains("decoders") || !d["decoders"].is_array())
      return Fail("tokenizer decoder sequence is malformed");
    for (const auto& x : d["decoders"]) {
      if (auto r = AddDecoder(x, out, fused); !r) return r;
    }
    return {};
  }
  DecStep s{};
  if (type == "Replace") {
    bool is_regex = false;
    auto pat = PatternText(d.value("pattern", json()), &is_regex);
    if (!pat) return Fail(pat.error());
    if (is_regex) return Fail("tokenizer decoder with a regular expression is not supported");
    s.kind = DecStep::kReplace;
    s.a = *pat;
    s.b = Str(d, "content");
  } else if (type == "ByteFallback") {
    s.kind = DecStep::kByteFallback;
  } else if (type == "Fuse") {
    s.kind = DecStep::kFuse;
    fused = true;
  } else if (type == "Strip") {
    s.kind = DecStep::kStrip;
    s.a = Str(d, "content", " ");
    // value() throws when the field is not a number; the catch in FromJson turns that into an
    // error result.
    s.start = static_cast<int>(d.value("start", 0));
    s.stop = static_cast<int>(d.value("stop", 0));
    s.after_fuse = fused;
  } else if (type == "ByteLevel") {
    s.kind = DecStep::kByteLevel;
  } else if (type == "Metaspace") {
    s.kind = DecStep::kMetaspace;
    s.a = Str(d, "replacement", "\xE2\x96\x81");
    std::string scheme =
        Str(d, "prepend_scheme", Bool(d, "add_prefix_space", true) ? "always" : "never");
    s.prepend = scheme != "never";
  } else {
    return Fail(Format("tokenizer decoder %q is not supported", type));
  }
  out.push_back(std::move(s));
  return {};
}

// Accepts exactly six characters such as "<0x0A>", which gives 0 * 16 + 10 = 10, with hex digits
// in either case. *byte is written only on success.
bool IsByteToken(std::string_view s, uint8_t* byte) {
  if (s.size() != 6 || s.substr(0, 3) != "<0x" || s[5] != '>') return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int h = hex(s[3]), l = hex(s[4]);
  if (h < 0 || l < 0) return false;
  *byte = static_cast<uint8_t>(h * 16 + l);
  return true;
}

}  // namespace

Result<std::unique_ptr<Tokenizer>> Tokenizer::FromJson(std::string_view text) try {
  // Checking the depth first also bounds the recursion of AddNormalizer, AddPreTokenizer and
  // AddDecoder over nested sequences.
  if (auto deep = CheckJsonDepth(text); !deep) return Wrap(deep.error(), "reading tokenizer.json");
  // With exceptions off, bad syntax yields a discarded value, which is not an object and so fails
  // the next check.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail("tokenizer.json is not a JSON object");
  if (!j.contains("model") || !j["model"].is_object()) return Fail("tokenizer.json has no model");
  const json& model = j["model"];
  std::string type = Str(model, "type", "BPE");
  if (type != "BPE") return Fail(Format("tokenizer model %q is not supported", type));
  // Bpe looks characters up without any affix, so a model that relies on affixes would get wrong
  // tokens.
  if (!Str(model, "continuing_subword_prefix").empty() ||
      !Str(model, "end_of_word_suffix").empty()) {
    return Fail("tokenizer model with subword affixes is not supported");
  }
  auto impl = std::make_unique<Impl>();
  Impl& t = *impl;
  if (!model.contains("vocab") || !model["vocab"].is_object())
    return Fail("tokenizer model has no vocabulary");
  t.vocab.reserve(model["vocab"].size());
  for (auto it = model["vocab"].begin(); it != model["vocab"].end(); ++it) {
    if (!it.value().is_number_integer()) return Fail("tokenizer vocabulary holds a non-integer id");
    int64_t id = it.value().get<int64_t>();
    // The limit of 2^26 (67108864) bounds the resize below, where a single large id creates
    // entries for all the ids before it.
    if (id < 0 || id > (1 << 26)) return Fail("tokenizer vocabulary id out of range");
    t.vocab.emplace(it.key(), static_cast<Token>(id));
    if (static_cast<size_t>(id) >= t.id_to_token.size()) t.id_to_token.resize(id + 1);
    t.id_to_token[id] = it.key();
  }
  t.byte_fallback = Bool(model, "byte_fallback", false);
  t.ignore_merges = Bool(model, "ignore_merges", false);
  t.fuse_unk = Bool(model, "fuse_unk", false);
  // An unk_token that the vocabulary lacks is ignored, and unk stays unset.
  if (std::string unk = Str(model, "unk_token"); !unk.empty()) {
    auto it = t.vocab.find(unk);
    if (it != t.vocab.end()) t.unk = it->second;
  }
  t.have_byte_tokens = true;
  for (int b = 0; b < 256; ++b) {
    // Builds the name from the high and the low hex digit in upper case, so 10 gives <0x0A>. One
    // missing name turns byte fallback off altogether.
    auto it = t.vocab.find(Format("<0x%s>", std::string(1, "0123456789ABCDEF"[b >> 4]) +
                                                std::string(1, "0123456789ABCDEF"[b & 15])));
    if (it == t.vocab.end()) {
      t.have_byte_tokens = false;
      break;
    }
    t.byte_tokens[b] = it->second;
  }
  if (model.contains("merges") && model["merges"].is_array()) {
    int32_t rank = 0;
    for (const auto& m : model["merges"]) {
      std::string a, b;
      if (m.is_string()) {
        std::string s = m.get<std::string>();
        // The string form is cut at its first space; the array form can also hold tokens that
        // contain spaces.
        size_t sp = s.find(' ');
        if (sp == std::string::npos) return Fail(Format("tokenizer merge %q is malformed", s));
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        return Fail("tokenizer merge is malformed");
      }
      auto ia = t.vocab.find(a), ib = t.vocab.find(b), im = t.vocab.find(a + b);
      if (ia == t.vocab.end() || ib == t.vocab.end() || im == t.vocab.end()) {
        // Counting skipped entries keeps the rank equal to the entry's position in the list.
        ++rank;
        continue;  // a merge into a token the vocabulary lacks can never apply
      }
      uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(ia->second)) << 32 |
                     static_cast<uint32_t>(ib->second);
      t.merges.emplace(key, std::make_pair(rank++, im->second));
    }
  }
  if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
    for (const auto& a : j["added_tokens"]) {
      // Entries without an integer id are passed over and do not fail the load.
      if (!a.is_object() || !a.contains("id") || !a["id"].is_number_integer()) continue;
      Impl::Added at;
      at.id = static_cast<Token>(a["id"].get<int64_t>());
      at.content = Str(a, "content");
      at.lstrip = Bool(a, "lstrip", false);
      at.rstrip = Bool(a, "rstrip", false);
      at.single_word = Bool(a, "single_word", false);
      t.AddToken(at);
    }
  }
  if (j.contains("normalizer")) {
    if (auto r = AddNormalizer(j["normalizer"], t.norm); !r) return Fail(r.error());
  }
  if (j.contains("pre_tokenizer")) {
    if (auto r = AddPreTokenizer(j["pre_tokenizer"], t.pre); !r) return Fail(r.error());
  }
  if (j.contains("decoder")) {
    bool fused = false;
    if (auto r = AddDecoder(j["decoder"], t.dec, fused); !r) return Fail(r.error());
  }
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
} catch (const nlohmann::json::exception& e) {
  // A field of an unexpected type somewhere in the file.
  return Fail(Format("tokenizer.json is malformed: %s", e.what()));
}

// A read error is passed on unchanged; a parse error gets the file name, without its directory, as
// context.
Result<std::unique_ptr<Tokenizer>> Tokenizer::FromFile(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto t = FromJson(*text);
  if (!t) return Wrap(t.error(), "reading " + path.filename().string());
  return t;
}

namespace {

// Bytes from 0x80 up, which make up the non-ASCII characters of UTF-8, count as word bytes. An
// accented letter beside a single_word token therefore prevents the match, and so does non-ASCII
// punctuation.
bool IsWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }
bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Works in two passes: the input is first cut into pieces that do not overlap, then the pieces are
// encoded in order. Added tokens are thus matched before normalisation, and no BPE word spans one.
Result<std::vector<Token>> Tokenizer::Encode(std::string_view text) const {
  const Impl& t = *impl_;
  std::vector<Token> out;
  // Split out added tokens: at each position the longest added token that
  // starts there, found by walking the trie.
  struct Piece {
    size_t a, b;
    int32_t added;  // index in t.added, or -1 for text
  };
  std::vector<Piece> pieces;
  size_t text_start = 0, i = 0;
  while (i < text.size()) {
    int32_t node = 0, best = -1;
    size_t best_end = 0;
    if (!t.node_token.empty()) {
      for (size_t k = i; k < text.size(); ++k) {
        auto it =
            t.trie.find(static_cast<uint64_t>(node) << 8 | static_cast<unsigned char>(text[k]));
        if (it == t.trie.end()) break;
        node = it->second;
        // The walk goes on after a hit, so the longest token wins. If single_word rules out a
        // longer one, the shorter hit stands.
        if (t.node_token[node] >= 0) {
          const auto& cand = t.added[t.node_token[node]];
          bool ok = !cand.single_word || ((i == 0 || !IsWordByte(text[i - 1])) &&
                                          (k + 1 >= text.size() || !IsWordByte(text[k + 1])));
          if (ok) best = t.node_token[node], best_end = k + 1;
        }
      }
    }
    if (best < 0) {
      ++i;
      continue;
    }
    const auto& tok = t.added[best];
    size_t a = i, b = best_end;
    // Stops at text_start so as not to take in bytes of the piece before. If "<s>" has lstrip, "a
    // <s> b" gives text 0 to 1, the token 1 to 5 and text 5 to 7.
    if (tok.lstrip) {
      while (a > text_start && IsSpaceByte(text[a - 1])) --a;
    }
    if (tok.rstrip) {
      while (b < text.size() && IsSpaceByte(text[b])) ++b;
    }
    if (a > text_start) pieces.push_back({text_start, a, -1});
    pieces.push_back({a, b, best});
    // b lies beyond i because added tokens are never empty, so the scan moves forward.
    text_start = i = b;
  }
  if (text_start < text.size()) pieces.push_back({text_start, text.size(), -1});
  for (const auto& p : pieces) {
    if (p.added >= 0) {
      out.push_back(t.added[p.added].id);
      continue;
    }
    std::string norm = t.Normalize(std::string(text.substr(p.a, p.b - p.a)));
    // Only text that opens the input has p.a equal to 0; after a leading added token no stretch
    // counts as first.
    for (const auto& word : t.PreTokenize(std::move(norm), p.a == 0)) t.Bpe(word, out);
  }
  return out;
}

// Runs the decoder steps in file order on one token. The result may be just part of a UTF-8
// character, so tokens must be joined before the output is read as text. An unknown id starts out
// as an empty string.
std::string Tokenizer::TokenBytes(Token id, bool first) const {
  const Impl& t = *impl_;
  std::string s = t.TokenText(id);
  for (const auto& d : t.dec) {
    switch (d.kind) {
      case DecStep::kReplace:
        s = ReplaceAllText(s, d.a, d.b);
        break;
      case DecStep::kByteFallback: {
        uint8_t b;
        if (IsByteToken(s, &b)) s = std::string(1, static_cast<char>(b));
        break;
      }
      // Decode does the joining; a Fuse takes effect only through the after_fuse flag of later
      // Strip steps.
      case DecStep::kFuse:
        break;
      case DecStep::kStrip: {
        // After a Fuse the strip belongs to the front of the joined text, hence to the first
        // token. stop is not applied then, as a single token does not show whether it is the last.
        if (d.after_fuse && !first) break;
        for (int k = 0; k < d.start && s.compare(0, d.a.size(), d.a) == 0 && !d.a.empty(); ++k)
          s.erase(0, d.a.size());
        if (!d.after_fuse) {
          for (int k = 0; k < d.stop && !d.a.empty() && s.size() >= d.a.size() &&
                          s.compare(s.size() - d.a.size(), d.a.size(), d.a) == 0;
               ++k) {
            s.erase(s.size() - d.a.size());
          }
        }
        break;
      }
      case DecStep::kByteLevel:
        s = ByteLevelDecode(s);
        break;
      case DecStep::kMetaspace:
        s = ReplaceAllText(s, d.a, " ");
        // Takes off one space at the start of the text, the counterpart of the replacement that a
        // Metaspace pre-tokenizer puts there.
        if (first && d.prepend && !s.empty() && s[0] == ' ') s.erase(0, 1);
        break;
    }
  }
  return s;
}

// Each call treats its own first id as the start of the text, so decoding one list in several
// calls can lose spaces at the seams.
std::string Tokenizer::Decode(std::span<const Token> ids) const {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += TokenBytes(ids[i], i == 0);
  return out;
}

// An added token takes precedence over a vocabulary entry with the same text.
std::optional<Token> Tokenizer::Find(std::string_view token) const {
  for (const auto& a : impl_->added) {
    if (a.content == token) return a.id;
  }
  auto it = impl_->vocab.find(std::string(token));
  if (it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

// One more than the highest id, not the number of tokens: ids 0, 1 and 5 give 6.
int64_t Tokenizer::VocabSize() const {
  int64_t n = static_cast<int64_t>(impl_->id_to_token.size());
  for (const auto& a : impl_->added) n = std::max<int64_t>(n, a.id + 1);
  return n;
}

}  // namespace pellinor::pnllm::engine
