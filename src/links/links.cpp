#include "links/links.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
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
  LookAlikeTable() {
    for (std::string_view group :
         {"o0q", "il1", "s5", "ce", "vy", "uv", "gq", "bh", "ft", "opn", "rn", "mn"})
      for (char a : group)
        for (char b : group) same[int(a)][int(b)] = true;
  }
};

bool LookAlike(unsigned char a, unsigned char b) {
  static const LookAlikeTable table;
  if (a == b) return true;
  return a < 128 && b < 128 && table.same[a][b];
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
  if (a.size() != b.size() || a == b) return false;
  int diffs = 0;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == b[i]) continue;
    if (++diffs > 2 || !LookAlike(a[i], b[i])) return false;
  }
  return true;
}

std::unordered_map<std::string, std::string> Collapse(const std::vector<Row>& rows) {
  std::unordered_map<std::string, std::string> result;
  if (rows.size() < 2) return result;

  // Host weights, and each host's look-alike correction (only to a strictly
  // heavier host). Look-alikes have equal lengths, so only those are compared.
  std::unordered_map<std::string, int64_t> host_weight;
  std::map<size_t, std::vector<std::string>> hosts_by_length;
  for (const auto& r : rows) {
    if (r.kind != kUrl) continue;
    std::string host(HostOf(r.key));
    auto [it, fresh] = host_weight.try_emplace(host, 0);
    it->second += r.frames;
    if (fresh) hosts_by_length[host.size()].push_back(host);
  }
  std::unordered_map<std::string, std::string> corrected;
  for (const auto& [len, hosts] : hosts_by_length) {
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
  // look-alike of the same kind (the first met among equals).
  std::map<std::pair<std::string, size_t>, std::vector<size_t>> groups;
  for (size_t i = 0; i < merged.size(); i++)
    groups[{merged[i].kind, merged[i].key.size()}].push_back(i);
  std::unordered_map<std::string, std::string> variants;
  for (const auto& [_, members] : groups) {
    for (size_t a : members) {
      const Row* chosen = nullptr;
      for (size_t b : members) {
        const Row& rb = merged[b];
        if (rb.frames <= merged[a].frames || !Confusable(merged[a].key, rb.key)) continue;
        if (!chosen || rb.frames > chosen->frames) chosen = &rb;
      }
      if (chosen) variants[merged[a].key] = chosen->key;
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
