/*
 * Works out what should happen to a vault's copy of a template from the texts alone. Each decision
 * rests on two measures: the version number in the marker, and equality once trailing white space
 * is cut. The same trimming goes into the digests, so a copy that gained or lost final line feeds
 * still matches its shipped version. DecideTemplate combines these and touches no files.
 */
#include "vault/templates.h"

#include <charconv>

#include "base/ids.h"
#include "base/text.h"

namespace pellinor::vault {
namespace {

// Ends right before the number, so the digits are expected directly at the end of a match.
constexpr std::string_view kMarker = "<!-- pellinor:template v";

std::string_view TrimTrailing(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int TemplateVersion(std::string_view text) {
  for (size_t at = text.find(kMarker); at != std::string_view::npos;
       at = text.find(kMarker, at + 1)) {
    size_t from = at + kMarker.size(), to = from;
    while (to < text.size() && IsDigit(text[to])) to++;
    if (to == from) continue;  // the pattern needs a digit: look for the next marker
    int n = 0;
    auto [end, ec] = std::from_chars(text.data() + from, text.data() + to, n);
    // A number too large for int ends the search with 0; later markers are not tried.
    return ec == std::errc() && end == text.data() + to ? n : 0;
  }
  return 0;
}

bool SameTemplate(std::string_view a, std::string_view b) {
  return TrimTrailing(a) == TrimTrailing(b);
}

std::string TemplateDigestLine(std::string_view name, std::string_view text) {
  return Sha256Hex(TrimTrailing(text)) + "  " + std::string(name);
}

bool ShippedTemplate(std::string_view list, std::string_view name, std::string_view text) {
  std::string want = TemplateDigestLine(name, text);
  for (const auto& line : Split(list, "\n")) {
    std::string_view l = TrimSpace(line);
    // Tested after trimming, so an indented "#" line is a comment too.
    if (l.starts_with('#')) continue;
    if (l == want) return true;
  }
  return false;
}

TemplateDecision DecideTemplate(std::string_view name, std::string_view shipped,
                                std::string_view list, const std::optional<std::string>& copy,
                                const std::optional<std::string>& baseline) {
  TemplateDecision d;
  d.latest = TemplateVersion(shipped);
  if (!copy) {
    d.action = TemplateAction::kInstall;
    return d;
  }
  d.have = TemplateVersion(*copy);
  // Returns before the baseline is looked at, so d.baseline stays false here even if one is
  // stored.
  if (SameTemplate(*copy, shipped) || d.latest < d.have) return d;

  d.baseline = baseline.has_value();
  // A stored baseline decides alone; the list is consulted only without one.
  bool untouched = baseline ? SameTemplate(*copy, *baseline) : ShippedTemplate(list, name, *copy);
  // Edited copies at the shipped version match neither branch and keep the default action.
  if (untouched)
    d.action = TemplateAction::kApply;
  else if (d.latest > d.have)
    d.action = TemplateAction::kUpstream;
  return d;
}

std::string TemplatePrompt(std::string_view text) {
  size_t open = text.find("```");
  if (open == std::string_view::npos) return std::string(TrimSpace(text));
  std::string_view rest = text.substr(open + 3);
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(nl + 1);
  size_t close = rest.find("```");
  if (close != std::string_view::npos) rest = rest.substr(0, close);
  return std::string(TrimSpace(rest));
}

}  // namespace pellinor::vault
