// JSON on nlohmann-json: ordered keys, never thrown at callers, invalid UTF-8
// replaced on output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellinor {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a parse accepts. Copying or
// comparing a parsed value recurses once per level, so outside input nested
// deeper could end the process; no document of ours comes near this.
inline constexpr int kMaxJsonDepth = 64;

// Refuses text whose arrays and objects nest deeper than kMaxJsonDepth
// (brackets inside strings do not count), in one linear pass and before any
// value is built: "JSON nested deeper than 64 levels at byte N". Every parse
// of outside input goes through it; ParseJson does.
Result<> CheckJsonDepth(std::string_view text);
// Parses one JSON document; a syntax error, too deep a nesting or a NUL byte
// anywhere becomes an Error ("parsing JSON: ...", code invalid).
Result<Json> ParseJson(std::string_view text);
// Whether text holds more than limit values (an array or object counts once,
// and so does each value inside), counted in one pass without building any:
// for files from outside whose size alone does not bound what a document of
// them would take. Text the fast reader leaves to the parser counts as far as
// that reader got.
bool JsonValuesOver(std::string_view text, size_t limit);
// Dumps compactly (indent < 0) or indented, replacing invalid UTF-8.
std::string DumpJson(const Json& j, int indent = -1);
// Appends s as a JSON string, byte for byte as DumpJson writes it: for answers
// written straight into text, which large lists are, rather than built as a
// tree of values first.
void AppendJsonString(std::string& out, std::string_view s);

// Typed field access that never throws: the value, or fallback when the key is
// missing or has another type.
std::string JsonString(const Json& j, std::string_view key, std::string_view fallback = {});
int64_t JsonInt(const Json& j, std::string_view key, int64_t fallback = 0);
double JsonNumber(const Json& j, std::string_view key, double fallback = 0);
bool JsonBool(const Json& j, std::string_view key, bool fallback = false);

}  // namespace pellinor
