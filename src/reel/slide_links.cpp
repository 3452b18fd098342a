/*
 * Turns the links and codes detected on analysed frames into a list with one record per link, and
 * writes such a list as Markdown. LinksOf gathers detections by key, drops junk, folds variants
 * into their canonical record, then marks and sorts what is left; junk test and folding are both
 * given frame counts, so gathering must finish first. LinksSection writes one line per record
 * through LinkMarkdown, which cleans a value before it chooses between an autolink and escaped
 * text.
 */
#include "reel/slide_links.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "links/links.h"

namespace pellinor::reel {
namespace {

// Paths are kept in a set, not a counter, so two readings on one frame count once and merging two
// records cannot count a shared frame twice.
struct Gathered {
  ReelLink link;
  std::set<std::string> frames;  // vault paths
};

// Control characters (C0, DEL, C1), line and paragraph separators and the
// bidirectional overrides that could make a value read as something else.
bool Removed(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Works on whole code points, so a removed character goes with all its bytes: U+202E takes three.
std::string Clean(std::string_view value) {
  std::string valid = SanitizeUtf8(value);
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(rest, cp);
    if (n == 0) n = 1;  // cannot happen after SanitizeUtf8
    if (!Removed(cp)) out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

// Values that stay clickable: their autolink's target is their own text.
bool Autolink(std::string_view v) {
  // FullMatch holds the whole value to the pattern, so a space, "<" or ">" anywhere rules out an
  // autolink that it would break off. The short scheme list leaves "javascript:" as escaped text.
  static const RE2 kWeb(R"((?i:https?|mailto):[^\x00-\x20<>]*)");
  static const RE2 kEmail(
      R"([a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
      R"((?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*)");
  re2::StringPiece s(v.data(), v.size());
  return RE2::FullMatch(s, kWeb) || RE2::FullMatch(s, kEmail);
}

// Every character that could start emphasis, code, a link, an image, HTML, an
// entity, strikethrough or a table cell inside a list item. ":" and the "." of
// "www." also, because GFM finds bare addresses in the raw text, where
// escapes behind them would be shown as backslashes.
constexpr std::string_view kActive = "\\`*_[]<>&~|!:";

bool AfterWww(std::string_view v, size_t i) {
  return i >= 3 && EqualFoldAscii(v.substr(i - 3, 3), "www");
}

}  // namespace

Json ToJson(const ReelLink& l) {
  Json j = Json::object();
  j["value"] = l.value;
  j["type"] = l.type;
  j["firstSeen"] = l.first_seen;
  j["vaultPath"] = l.vault_path;
  j["frames"] = l.frames;
  j["exact"] = l.exact;
  if (l.chrome) j["chrome"] = true;
  return j;
}

std::vector<ReelLink> LinksOf(const std::vector<ReelFrame>& frames) {
  size_t analysed = 0;
  std::unordered_map<std::string, Gathered> by_key;
  std::vector<std::string> order;  // keys in the order first seen
  for (const ReelFrame& f : frames) {
    if (!f.analyzed) continue;
    // Counted before the links are looked at, so an analysed frame without links still weighs in
    // the chrome share.
    analysed++;
    if (!f.links) continue;
    for (const Detection& d : *f.links) {
      std::string key = links::Key(d.type, d.value);
      if (key.empty()) continue;
      auto [it, fresh] = by_key.try_emplace(key);
      Gathered& g = it->second;
      if (fresh) {
        order.push_back(key);
        g.link = {.value = d.value,
                  .type = d.type,
                  .first_seen = f.captured_at,
                  .vault_path = f.vault_path,
                  .exact = d.type == links::kQr || d.type == links::kBarcode};
      } else if (d.type == links::kQr && !g.link.exact) {
        // A QR reading replaces text and type but leaves first_seen and vault_path, which still
        // tell where the link first appeared.
        g.link.value = d.value;
        g.link.type = d.type;
        g.link.exact = true;
      }
      g.frames.insert(f.vault_path);
    }
  }

  std::vector<links::Row> rows;
  // IsJunk takes the frame count, so it has to wait until all frames are gathered. Erased keys
  // stay in order, and the last loop skips them.
  for (const auto& key : order) {
    Gathered& g = by_key[key];
    g.link.frames = int64_t(g.frames.size());
    if (links::IsJunk(key, g.link.type, g.link.frames))
      by_key.erase(key);
    else
      rows.push_back({key, g.link.type, g.link.frames});
  }

  auto canonical = links::Collapse(rows);
  // Sorted by key, so the folding order does not depend on how the result of Collapse iterates.
  std::vector<std::pair<std::string, std::string>> moves(canonical.begin(), canonical.end());
  std::sort(moves.begin(), moves.end());
  for (const auto& [variant_key, canon_key] : moves) {
    auto variant = by_key.find(variant_key);
    if (variant == by_key.end()) continue;
    if (auto canon = by_key.find(canon_key); canon != by_key.end()) {
      Gathered& c = canon->second;
      const ReelLink& v = variant->second.link;
      // Frames {1, 2} folded into {2, 3} give a count of three, not four.
      c.frames.insert(variant->second.frames.begin(), variant->second.frames.end());
      c.link.frames = int64_t(c.frames.size());
      // Times are compared as text, which matches time order only while they share one format and
      // zone. The path moves with the time, so both keep naming the same frame.
      if (!v.first_seen.empty() &&
          (c.link.first_seen.empty() || v.first_seen < c.link.first_seen)) {
        c.link.first_seen = v.first_seen;
        c.link.vault_path = v.vault_path;
      }
    }
    by_key.erase(variant);
  }

  std::vector<ReelLink> out;
  for (const auto& key : order) {
    auto it = by_key.find(key);
    if (it == by_key.end()) continue;
    // Whole numbers avoid rounding at the limit: 4 of 5 gives 40 > 35 and is chrome, 7 of 10 gives
    // 70 > 70 and is not.
    ReelLink& l = it->second.link;
    // More than 70% of at least 5 analysed frames.
    l.chrome = analysed >= 5 && !l.exact && 10 * size_t(l.frames) > 7 * analysed;
    out.push_back(std::move(l));
  }
  std::sort(out.begin(), out.end(), [](const ReelLink& a, const ReelLink& b) {
    if (a.chrome != b.chrome) return !a.chrome;
    if (a.first_seen != b.first_seen) return a.first_seen > b.first_seen;
    return a.value < b.value;
  });
  return out;
}

std::string LinkMarkdown(std::string_view value) {
  // Cleaning comes first because a control character would fail the autolink patterns and a line
  // break could end the list item.
  std::string v = Clean(value);
  if (Autolink(v)) return "<" + v + ">";
  std::string out = "\\<";
  for (size_t i = 0; i < v.size(); i++) {
    // The active characters are all ASCII, so no byte inside a multi-byte character matches and a
    // backslash cannot split one.
    if (kActive.find(v[i]) != std::string_view::npos || (v[i] == '.' && AfterWww(v, i)))
      out.push_back('\\');
    out.push_back(v[i]);
  }
  return out + "\\>";
}

std::string LinksSection(const std::vector<ReelLink>& links) {
  if (links.empty()) return "";
  std::string out =
      "\n\n## Links from the slides\n\n"
      "_Links are read from the slides by OCR. Expect mistakes between similar-looking "
      "characters, such as 0 and O._\n\n";
  for (const auto& l : links) {
    out += "- " + LinkMarkdown(l.value);
    if (l.exact)
      out += " — exact, from a QR code";
    else if (l.chrome)
      out += " — on nearly every slide";
    out += "\n";
  }
  return out;
}

}  // namespace pellinor::reel
