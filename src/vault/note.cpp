/*
 * Splits a note's bytes into front-matter lines and body, reads and replaces single entries, and
 * joins the two again for storage. ParseNote fills extra and body; Frontmatter and SetFrontmatter
 * both run ReadEntry over the lines in order, so they settle on the same first match. WrittenValue
 * produces the form that ReadEntry undoes, so the quoting rules of the two must change together.
 */
#include "vault/note.h"

#include <optional>
#include <utility>

#include "base/text.h"

namespace pellinor::vault {
namespace {

struct Entry {
  std::string key;
  std::string value;
};

// True for > or |, alone or with one - or + behind it: the text then stands on the lines below.
// Something like |x is an ordinary value.
bool IsBlockScalar(std::string_view raw) {
  if (raw.empty() || (raw[0] != '>' && raw[0] != '|')) return false;
  return raw.size() == 1 || (raw.size() == 2 && (raw[1] == '-' || raw[1] == '+'));
}

// One "key: value" line; continuation lines, comments and list items are not entries.
std::optional<Entry> ReadEntry(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-')
    return std::nullopt;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Entry e;
  e.key = std::string(TrimSpace(line.substr(0, colon)));
  if (e.key.empty()) return std::nullopt;
  std::string_view raw = TrimSpace(line.substr(colon + 1));
  if (IsBlockScalar(raw)) return e;
  // The length check keeps a lone quote from counting as both ends. The escapes are undone in the
  // reverse order of WrittenValue.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    e.value = ReplaceAll(ReplaceAll(raw.substr(1, raw.size() - 2), "\\\"", "\""), "\\\\", "\\");
  } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    e.value = std::string(raw.substr(1, raw.size() - 2));
  } else {
    e.value = std::string(raw);
  }
  return e;
}

// White space collapses first, so a value with line feeds cannot spill onto a second line. A
// backslash alone needs no quotes, since ReadEntry takes unquoted text as it stands.
std::string WrittenValue(std::string_view value) {
  std::string v = CollapseSpace(value);
  if (v.empty()) return v;
  constexpr std::string_view kQuoteAnywhere = ":#\"'";
  constexpr std::string_view kQuoteFirst = "-?&*!|>%@`[]{},";
  if (v.find_first_of(kQuoteAnywhere) == std::string::npos &&
      kQuoteFirst.find(v[0]) == std::string_view::npos)
    return v;
  return "\"" + ReplaceAll(ReplaceAll(v, "\\", "\\\\"), "\"", "\\\"") + "\"";
}

}  // namespace

Note ParseNote(std::string_view path, std::string_view data) {
  Note note;
  note.path = std::string(path);
  // Stands as the result until a closing line is found; lines gathered before that do not reach
  // extra.
  note.body = std::string(data);

  std::string_view rest;
  if (data.starts_with("---\n")) {
    rest = data.substr(4);
  } else if (data.starts_with("---\r\n")) {
    rest = data.substr(5);
  } else {
    return note;
  }

  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t nl = rest.find('\n', pos);
    if (nl == std::string_view::npos) nl = rest.size();
    std::string_view line = rest.substr(pos, nl - pos);
    if (TrimSpace(line) == "---") {
      // A closing line that ends the data has no line feed behind it, and substr(nl + 1) would
      // throw.
      std::string_view body = nl < rest.size() ? rest.substr(nl + 1) : std::string_view();
      while (!body.empty() && (body[0] == '\r' || body[0] == '\n')) body.remove_prefix(1);
      for (std::string_view l : lines) {
        while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (TrimSpace(l).empty()) continue;
        note.extra.emplace_back(l);
      }
      note.body = std::string(body);
      return note;
    }
    lines.push_back(line);
    if (nl == rest.size()) break;
    pos = nl + 1;
  }
  return note;  // no closing line: all body
}

std::string Note::Bytes() const {
  if (extra.empty()) {
    // Such a body was read from behind an empty block: keep that block, or the
    // body's own block would read back as front matter.
    if (body.starts_with("---") && ParseNote(path, body).body != body) return "---\n---\n" + body;
    return body;
  }
  std::string out = "---\n";
  for (const auto& line : extra) {
    out += line;
    out += '\n';
  }
  out += "---\n\n";
  // ParseNote strips leading line breaks only behind a block, so a body read without one may still
  // hold them; they would add to the empty line just written.
  std::string_view b = body;
  while (!b.empty() && b[0] == '\n') b.remove_prefix(1);
  out += b;
  return out;
}

std::string Note::String() const { return "Note{" + path + "}"; }

std::string Note::Frontmatter(std::string_view key) const {
  for (const auto& line : extra) {
    auto e = ReadEntry(line);
    if (e && EqualFoldUnicode(e->key, key)) return e->value;
  }
  return {};
}

void Note::SetFrontmatter(std::string_view key, std::string_view value) {
  std::string line = std::string(key) + ": " + WrittenValue(value);
  for (auto& existing : extra) {
    auto e = ReadEntry(existing);
    if (e && EqualFoldUnicode(e->key, key)) {
      existing = std::move(line);
      return;
    }
  }
  extra.push_back(std::move(line));
}

void Note::InheritFrontmatterFrom(const Note* other) {
  if (other && extra.empty()) extra = other->extra;
}

}  // namespace pellinor::vault
