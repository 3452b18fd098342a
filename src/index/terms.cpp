// Text rules of the index: wikilink targets and the FTS5 query built from user
// text.
#include <re2/re2.h>

#include <unordered_set>

#include "base/text.h"
#include "index/index.h"

namespace pellinor::index {

std::vector<std::string> ExtractLinks(std::string_view body) {
  // Byte-wise (Latin-1) matching: every excluded character is ASCII, so UTF-8
  // passes through whole and invalid bytes cannot stop the scan.
  static const re2::RE2 kWikilink(R"(\[\[([^\[\]\n|#]+)(?:[|#][^\[\]\n]*)?\]\])", re2::RE2::Latin1);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece target;
  while (re2::RE2::FindAndConsume(&input, kWikilink, &target)) {
    std::string t = ToLowerUnicode(TrimSpace(std::string_view(target.data(), target.size())));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string FtsQuery(std::string_view text) {
  std::string query;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!query.empty()) query += " AND ";
    query += '"';
    query += word;
    query += "\"*";
    word.clear();
  };
  while (!text.empty()) {
    char32_t cp;
    size_t n = DecodeUtf8(text, cp);
    if (n != 0 && IsSpaceRune(cp)) {
      flush();
    } else if (n == 0) {
      word += text.front();
      n = 1;
    } else if (cp != '"' && cp != '(' && cp != ')' && cp != '*' && cp != ':' && cp != '^') {
      word.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  flush();
  return query.empty() ? std::string("\"\"") : query;
}

}  // namespace pellinor::index
