#include "vault/links.h"

#include <re2/re2.h>

#include "base/paths.h"
#include "base/text.h"
#include "vault/paths.h"

namespace pellinor::vault {
namespace {

// The five characters every written target escapes, plus (when full) the three
// that otherwise call for angle brackets.
std::string Escape(std::string_view target, bool full) {
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '#':
        out += "%23";
        break;
      case '?':
        out += "%3F";
        break;
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      case ' ':
        out += full ? "%20" : " ";
        break;
      case '(':
        out += full ? "%28" : "(";
        break;
      case ')':
        out += full ? "%29" : ")";
        break;
      default:
        out += c;
    }
  }
  return out;
}


std::vector<std::string_view> Elements(const std::string& cleaned_abs) {
  std::vector<std::string_view> out;
  std::string_view s = cleaned_abs;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty()) {
    size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

std::vector<MarkdownLink> FindMarkdownLinks(std::string_view body) {
  static const RE2 pattern{std::string(kMarkdownLinkPattern)};
  std::vector<MarkdownLink> out;
  re2::StringPiece text(body.data(), body.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos <= body.size() && pattern.Match(text, pos, body.size(), RE2::UNANCHORED, groups, 3)) {
    MarkdownLink link;
    link.begin = size_t(groups[0].data() - body.data());
    link.end = link.begin + groups[0].size();
    link.label = std::string(groups[1].data(), groups[1].size());
    link.target = std::string(groups[2].data(), groups[2].size());
    out.push_back(std::move(link));
    // A match always holds at least "[](" and ")", so this moves forward.
    pos = out.back().end;
  }
  return out;
}

std::string LinkTarget(std::string_view target) {
  std::string out = Escape(target, false);
  if (out.find_first_of(" ()") != std::string::npos) return "<" + out + ">";
  return out;
}

std::string LinkTargetLike(std::string_view target, std::string_view old_raw) {
  std::string_view old = TrimSpace(old_raw);
  if (old.size() >= 2 && old.front() == '<' && old.back() == '>')
    return "<" + Escape(target, false) + ">";
  if (old.find('%') != std::string_view::npos) return Escape(target, true);
  return LinkTarget(target);
}

std::optional<std::string> ParseLinkTarget(std::string_view raw) {
  static const RE2 scheme(R"(^[a-z][a-z0-9+.-]*:)");
  std::string_view t = TrimSpace(raw);
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
  if (t.empty() || t.front() == '/' || t.front() == '#') return std::nullopt;
  if (t.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (RE2::PartialMatch(ToLowerAscii(t), scheme)) return std::nullopt;
  if (auto decoded = PercentDecode(t)) return decoded;
  return std::string(t);
}

std::set<std::string> LinkedPaths(std::string_view note_path, std::string_view body) {
  std::set<std::string> out;
  std::string dir = DirOf(note_path);
  for (const auto& link : FindMarkdownLinks(body)) {
    auto target = ParseLinkTarget(link.target);
    if (!target) continue;
    std::string p = CleanPath("/" + dir + "/" + *target);
    out.insert(p.substr(1));
  }
  return out;
}

std::string RelativeTarget(std::string_view note_path, std::string_view vault_path) {
  std::string from = CleanPath("/" + DirOf(note_path));
  std::string to = CleanPath("/" + std::string(vault_path));
  auto a = Elements(from), b = Elements(to);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) common++;
  std::string rel;
  for (size_t i = common; i < a.size(); i++) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < b.size(); i++) {
    if (!rel.empty()) rel += '/';
    rel += b[i];
  }
  if (rel.empty()) rel = ".";
  if (rel.starts_with('.')) return rel;
  return "./" + rel;
}

NoteLink LinkTo(std::string_view note_path, std::string_view vault_path, SystemTime at) {
  NoteLink link;
  link.rel_path = RelativeTarget(note_path, vault_path);
  link.markdown = "[" + FormatLocal(at, "%H:%M") + "](" + LinkTarget(link.rel_path) + ")";
  return link;
}

}  // namespace pellinor::vault
