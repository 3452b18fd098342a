// text: the client of pn-text, which renders Markdown into styled blocks or
// plain text and copies it to the clipboard as formatted text. Depends on base
// and helper.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "helper/helper.h"

namespace pellinor::text {

// The record inside an error of this client (a failure reported by pn-text or
// made here); nullopt for other errors. Such an error reads
// "pn-text: code: message" with " (stderr: ...)" when the tail is not empty.
std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e);

struct Link {
  std::string kind;  // "capture", "note" or "web"
  std::string target;
};

struct Run {
  std::string text;  // "t"
  bool bold = false;
  bool italic = false;
  bool code = false;
  bool strike = false;
  std::optional<Link> link;
};

struct Cell {
  std::string align;
  std::vector<Run> runs;
};

// One rendered block: "h1".."h6", "p", "li", "oli", "quote", "code", "hr", "tr".
struct Block {
  std::string kind;
  int64_t depth = 0;
  int64_t ordinal = 0;
  std::string lang;
  bool header = false;
  std::vector<Run> runs;
  std::vector<Cell> cells;
};

// The page's form: every key but kind (of a block) and t (of a run) is left
// out when empty, zero or false.
Json ToJson(const Block& b);
Json ToJson(const std::vector<Block>& blocks);
// For JSON conversion by the bridge.
inline void to_json(Json& j, const Block& b) { j = ToJson(b); }

// What TextService needs of pn-text; Helper meets it.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual Result<std::vector<Block>> Blocks(const Context& ctx,
                                            const std::string& markdown) const = 0;
  virtual Result<int64_t> Copy(const Context& ctx, const std::string& markdown) const = 0;
};

// Each operation writes the Markdown into a 0600 temporary document
// ("pn-text-*.md"), runs pn-text on it (killed at once when ctx ends) and
// removes the document on every path.
struct Helper : Operations {
  std::string path;

  explicit Helper(std::string path = {}) : path(std::move(path)) {}
  // "render" "--file" F "--as" "blocks".
  Result<std::vector<Block>> Blocks(const Context& ctx, const std::string& markdown) const override;
  // "render" "--file" F "--as" "plain".
  Result<std::string> Plain(const Context& ctx, const std::string& markdown) const;
  // "copy" "--file" F; the number of characters copied.
  Result<int64_t> Copy(const Context& ctx, const std::string& markdown) const override;
};

// PELLINOR_PN_TEXT, then beside the executable; every failure is an
// "unavailable" record.
Result<Helper> Locate();

}  // namespace pellinor::text
