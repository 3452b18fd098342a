#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "summary/summary.h"

namespace pellinor::summary {
namespace {

constexpr std::string_view kFence = "```";

std::string_view TrimLeadingBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || s[i] == '\r' || s[i] == '\t' || s[i] == ' ')) ++i;
  return s.substr(i);
}

// Pieces split at every fence marker; even indexes are outside code.
std::vector<std::string> FencePieces(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at = text.find(kFence); at != std::string_view::npos; at = text.find(kFence, start)) {
    out.emplace_back(text.substr(start, at - start));
    start = at + kFence.size();
  }
  out.emplace_back(text.substr(start));
  return out;
}

std::string JoinPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += kFence;
    out += pieces[i];
  }
  return out;
}

std::string UnescapeLaTeX(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() &&
        std::string_view("$%&_#").find(s[i + 1]) != std::string_view::npos) {
      out += s[++i];
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Replaces every match of re in s with make(captures).
template <typename Make>
std::string ReplaceAll(const std::string& s, const RE2& re, Make make) {
  std::string out;
  re2::StringPiece input(s);
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, groups, 2)) {
    size_t at = static_cast<size_t>(groups[0].data() - s.data());
    out.append(s, pos, at - pos);
    out += make(std::string_view(groups[1].data(), groups[1].size()));
    size_t end = at + groups[0].size();
    if (end == at) {  // an empty match cannot happen with these patterns, but never loop
      if (at < s.size()) out += s[at];
      end = at + 1;
    }
    pos = end;
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

std::string WithoutPreamble(std::string_view text) {
  static const RE2 kPreamble(R"((?i)^(here is|here's|here are|below is|below are)\b.*\bsummar)");
  std::string_view s = TrimLeadingBlank(text);
  size_t nl = s.find('\n');
  std::string_view first = nl == std::string_view::npos ? s : s.substr(0, nl);
  std::string trimmed(TrimSpaces(first));
  if (!RE2::PartialMatch(trimmed, kPreamble)) return std::string(text);
  if (nl == std::string_view::npos) return "";
  return std::string(TrimLeadingBlank(s.substr(nl + 1)));
}

std::string WithoutLaTeX(std::string_view text) {
  if (text.find("$\\") == std::string_view::npos) return std::string(text);
  static const RE2 kText(R"(\$\\text\{([^{}$\n]*(?:\\\$[^{}$\n]*)*)\}\$)");
  static const RE2 kApprox(R"(\$\\(?:sim|approx)\s*([^$\\\n]{1,24})\$)");
  static const RE2 kRight(R"(\$\\(?:rightarrow|to)\$)");
  static const RE2 kLeft(R"(\$\\leftarrow\$)");
  auto pieces = FencePieces(text);
  for (size_t i = 0; i < pieces.size(); i += 2) {
    std::string s =
        ReplaceAll(pieces[i], kText, [](std::string_view g) { return UnescapeLaTeX(g); });
    s = ReplaceAll(s, kApprox, [](std::string_view g) { return "~" + std::string(TrimSpaces(g)); });
    RE2::GlobalReplace(&s, kRight, "->");
    RE2::GlobalReplace(&s, kLeft, "<-");
    pieces[i] = std::move(s);
  }
  return JoinPieces(pieces);
}

std::string WithoutEmoji(std::string_view text) {
  static const RE2 kLine(
      R"(^(#{1,6}[ \t]+|[ \t]*[-*+][ \t]+|[ \t]*\d+[.)][ \t]+)((?:[\p{So}\x{FE0F}\x{200D}\x{1F3FB}-\x{1F3FF}]+[ \t]*)+)(.*)$)");
  auto pieces = FencePieces(text);
  for (size_t i = 0; i < pieces.size(); i += 2) {
    std::string out;
    std::string_view piece = pieces[i];
    size_t start = 0;
    while (true) {
      size_t nl = piece.find('\n', start);
      std::string_view line =
          piece.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      std::string marker, symbols, rest;
      if (RE2::FullMatch(line, kLine, &marker, &symbols, &rest)) {
        std::string_view r = rest;
        while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
        if (!r.empty()) {
          out += marker;
          out += r;
        } else {
          out += line;
        }
      } else {
        out += line;
      }
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
    pieces[i] = std::move(out);
  }
  return JoinPieces(pieces);
}

std::string CleanOutput(std::string_view text) {
  return WithoutEmoji(WithoutLaTeX(WithoutPreamble(text)));
}

}  // namespace pellinor::summary
