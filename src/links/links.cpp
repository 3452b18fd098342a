#include "links/links.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/text.h"

namespace pellinor::links {
namespace {

// ---- URL parsing -------------------------------------------------------------
// Only what a key needs, with the common URL-parsing rules of the Go and WHATWG
// family: a scheme, an authority after "//", a path, a query and a fragment.
// Bad escapes, control bytes, a bad port or a bad host byte fail the parse.

struct Url {
  std::string scheme;  // lower case
  std::string host;    // decoded, as written
  std::string path;    // decoded
  std::string raw_query;
};

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes below 0x80 that may stand in a host name unescaped.
bool HostByte(unsigned char c) {
  return Alnum(c) ||
         std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(char(c)) != std::string_view::npos;
}

// Decodes %XX escapes. A host accepts escapes only of bytes from 0x80 up (and
// "%25"), and only host bytes otherwise.
std::optional<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      if (host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (host && c < 0x80 && !HostByte(c)) return std::nullopt;
    out.push_back(char(c));
  }
  return out;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> ParseHost(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    size_t close = h.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(h.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(h.substr(colon))) return std::nullopt;
  }
  return Unescape(h, true);
}

bool UserinfoByte(unsigned char c) {
  return Alnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(char(c)) != std::string_view::npos;
}

std::optional<Url> ParseUrl(std::string_view raw) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!Unescape(rest.substr(hash + 1), false)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  Url u;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to a ":".
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.scheme = ToLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) return u;  // opaque or relative: no host
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!std::all_of(user.begin(), user.end(), [](char c) { return UserinfoByte(c); }))
        return std::nullopt;
      authority = authority.substr(at + 1);
    }
    auto host = ParseHost(authority);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  }
  auto path = Unescape(rest, false);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  return u;
}

// ---- Look-alikes -------------------------------------------------------------

struct LookAlikeTable {
  bool same[128][128] = {};
  // One member of the union of the groups a byte belongs to: look-alike keys
  // have equal byte classes, so only keys of one class need comparing.
  unsigned char cls[256];
  LookAlikeTable() {
    for (int c = 0; c < 256; c++) cls[c] = static_cast<unsigned char>(c);
    auto root = [&](unsigned char c) {
      while (cls[c] != c) c = cls[c];
      return c;
    };
    for (std::string_view group :
         {"o0q", "il1", "s5", "ce", "vy", "uv", "gq", "bh", "ft", "opn", "rn", "mn"}) {
      for (char a : group) {
        for (char b : group) same[int(a)][int(b)] = true;
        cls[root(a)] = root(group[0]);
      }
    }
    for (int c = 0; c < 256; c++) cls[c] = root(static_cast<unsigned char>(c));
  }
};

const LookAlikeTable& Table() {
  static const LookAlikeTable table;
  return table;
}

bool LookAlike(unsigned char a, unsigned char b) {
  if (a == b) return true;
  return a < 128 && b < 128 && Table().same[a][b];
}

std::string ClassOf(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = char(Table().cls[static_cast<unsigned char>(c)]);
  return out;
}

// ---- Unfold ------------------------------------------------------------------

bool EndsAddressLike(std::string_view text) {
  static const RE2 kAddress(R"((?:https?://|[A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z]{2,}/)[^\s]*$)", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // any byte is one character
    return o;
  }());
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kAddress);
}

bool TailIsContinuation(std::string_view s) {
  if (s.size() < 2) return false;
  bool digits_only = true;
  for (unsigned char c : s) {
    bool digit = c >= '0' && c <= '9';
    if (!Alnum(c) &&
        std::string_view("@/_-.%?&=+#~:!$',;*()[]").find(char(c)) == std::string_view::npos)
      return false;
    digits_only = digits_only && digit;
  }
  return !digits_only;
}

// b sits right under a: below it, at most one line height lower (overlapping
// by at most half of it), with the same left edge.
bool Continues(const Line& a, const Line& b) {
  double ay = a.b[1], ah = a.b[3], by = b.b[1], bh = b.b[3];
  if (!(ah > 0) || !(bh > 0) || !(by > ay)) return false;
  double gap = by - (ay + ah);
  if (gap < -0.5 * ah || gap > ah) return false;
  return std::abs(b.b[0] - a.b[0]) <= 0.03;
}

std::string_view TrimRightBlank(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The key up to its first "/".
std::string_view HostOf(std::string_view key) {
  return key.substr(0, std::min(key.find('/'), key.size()));
}

}  // namespace

std::string Key(std::string_view kind, std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (kind == kEmail || kind == kHandle) return ToLowerUnicode(t);
  auto u = ParseUrl(t);
  if (!u || u->host.empty()) return ToLowerUnicode(t);
  std::string host = ToLowerUnicode(u->host);
  if ((u->scheme == "http" && host.ends_with(":80")) ||
      (u->scheme == "https" && host.ends_with(":443")))
    host.resize(host.rfind(':'));
  std::string path = std::move(u->path);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string key = host + path;
  if (!u->raw_query.empty()) key += "?" + u->raw_query;
  return key;
}

bool IsJunk(std::string_view key, std::string_view kind, int64_t /*frames*/) {
  if (kind == kHandle) return key.size() < 5;
  if (kind == kQr || kind == kBarcode) return false;
  if (key.size() < 6 || key.ends_with("-")) return true;
  std::string_view host = HostOf(key);
  size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == host.size() - 1) return true;
  std::string_view top = host.substr(dot + 1);
  if (top.size() < 2) return true;
  return !std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool Confusable(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collapse compares every pair of keys, so differing bytes are found eight
  // at a time: one high bit per differing byte of the XOR.
  size_t at[2];
  int diffs = 0;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= a.size(); i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      uint64_t d = x ^ y;
      if (!d) continue;
      uint64_t marks = (((d & kLow7) + kLow7) | d) & kHigh;
      if (diffs + std::popcount(marks) > 2) return false;
      for (; marks; marks &= marks - 1) at[diffs++] = i + size_t(std::countr_zero(marks)) / 8;
    }
  }
  for (; i < a.size(); i++) {
    if (a[i] == b[i]) continue;
    if (diffs == 2) return false;
    at[diffs++] = i;
  }
  if (diffs == 0) return false;
  for (int k = 0; k < diffs; k++)
    if (!LookAlike(a[at[k]], b[at[k]])) return false;
  return true;
}

std::unordered_map<std::string, std::string> Collapse(const std::vector<Row>& rows) {
  std::unordered_map<std::string, std::string> result;
  if (rows.size() < 2) return result;

  // Host weights, and each host's look-alike correction (only to a strictly
  // heavier host). Look-alikes share their byte classes, so only those are
  // compared.
  std::unordered_map<std::string, int64_t> host_weight;
  std::unordered_map<std::string, std::vector<std::string>> hosts_by_class;
  for (const auto& r : rows) {
    if (r.kind != kUrl) continue;
    std::string host(HostOf(r.key));
    auto [it, fresh] = host_weight.try_emplace(host, 0);
    it->second += r.frames;
    if (fresh) hosts_by_class[ClassOf(host)].push_back(host);
  }
  std::unordered_map<std::string, std::string> corrected;
  for (const auto& [_, hosts] : hosts_by_class) {
    for (const auto& h : hosts) {
      const int64_t own = host_weight[h];
      const std::string* best = &h;
      int64_t best_weight = own;
      for (const auto& o : hosts) {
        if (!Confusable(h, o)) continue;
        int64_t w = host_weight[o];
        if (w > best_weight || (w == best_weight && o < *best)) {
          best = &o;
          best_weight = w;
        }
      }
      if (*best != h && best_weight > own) corrected[h] = *best;
    }
  }

  // Rewrite corrected hosts, then merge rows by key: weights summed, the last
  // row's kind.
  std::vector<Row> merged;
  std::unordered_map<std::string, size_t> index;
  for (const auto& r : rows) {
    std::string key = r.key;
    if (r.kind == kUrl) {
      std::string_view host = HostOf(key);
      if (auto c = corrected.find(std::string(host)); c != corrected.end()) {
        std::string moved = c->second + key.substr(host.size());
        result[key] = moved;
        key = std::move(moved);
      }
    }
    auto [it, fresh] = index.try_emplace(key, merged.size());
    if (fresh) {
      merged.push_back({key, r.kind, r.frames});
    } else {
      merged[it->second].frames += r.frames;
      merged[it->second].kind = r.kind;
    }
  }

  // Truncations: a url key that begins exactly one longer url key. In sorted
  // order the keys a key begins follow it directly.
  std::vector<std::string> urls;
  for (const auto& m : merged)
    if (m.kind == kUrl) urls.push_back(m.key);
  std::sort(urls.begin(), urls.end());
  std::unordered_map<std::string, std::string> truncations;
  for (size_t i = 0; i + 1 < urls.size(); i++) {
    if (!urls[i + 1].starts_with(urls[i])) continue;
    if (i + 2 < urls.size() && urls[i + 2].starts_with(urls[i])) continue;
    truncations[urls[i]] = urls[i + 1];
  }

  // Look-alike variants: a key stands for its heaviest strictly heavier
  // look-alike of the same kind (the first in row order among equals). Each
  // group is walked heaviest first, so the first look-alike met is the one.
  std::unordered_map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < merged.size(); i++)
    groups[merged[i].kind + '\0' + ClassOf(merged[i].key)].push_back(i);
  std::unordered_map<std::string, std::string> variants;
  for (auto& [_, members] : groups) {
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t x, size_t y) { return merged[x].frames > merged[y].frames; });
    for (size_t a : members) {
      for (size_t b : members) {
        if (merged[b].frames <= merged[a].frames) break;
        if (Confusable(merged[a].key, merged[b].key)) {
          variants[merged[a].key] = merged[b].key;
          break;
        }
      }
    }
  }

  for (auto& [k, v] : truncations) result[k] = v;
  for (auto& [k, v] : variants) result.try_emplace(k, v);

  // Follow chains to their end, stopping at a key already visited.
  const auto direct = result;
  for (auto& [k, v] : result) {
    std::unordered_set<std::string> visited{k};
    std::string target = v;
    for (auto next = direct.find(target); next != direct.end() && !visited.count(target);
         next = direct.find(target)) {
      visited.insert(target);
      target = next->second;
    }
    v = std::move(target);
  }
  std::erase_if(result, [](const auto& kv) { return kv.first == kv.second; });
  return result;
}

Unfolded Unfold(const std::vector<Line>& lines) {
  Unfolded out;
  std::vector<std::string> joined_lines;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string current(TrimRightBlank(lines[i].t));
    while (i + 1 < lines.size()) {
      std::string_view next = TrimSpace(lines[i + 1].t);
      if (!EndsAddressLike(current) || !TailIsContinuation(next) ||
          !Continues(lines[i], lines[i + 1]))
        break;
      current += next;
      out.joined = true;
      i++;
    }
    joined_lines.push_back(std::move(current));
  }
  out.text = Join(joined_lines, "\n");
  return out;
}

std::vector<Detection> MergeDetections(const std::vector<Detection>& first,
                                       const std::vector<Detection>& second) {
  std::vector<Detection> out;
  std::unordered_set<std::string> taken;
  auto take = [&](const Detection& d) {
    if (taken.insert(d.type + '\0' + d.value).second) out.push_back(d);
  };
  for (const auto& d : first)
    if (d.type == kQr || d.type == kBarcode) take(d);
  for (const auto& d : second)
    if (d.type != kQr && d.type != kBarcode) take(d);
  return out;
}

}  // namespace pellinor::links
