// stats: the allow-list of usage-statistics events and the check every event
// passes before it may leave the machine. The list is embedded in the program
// (schema.json, parsed once); an event that does not pass it is never sent.
// Depends on base only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace pellinor::stats {

// A field's value: text, a whole number or a floating-point number.
using Value = std::variant<std::string, int64_t, double>;
// Field name -> value; "kind" names the event's kind.
using Event = std::map<std::string, Value>;

// Field name -> type: a type word ("str", "num", "id") or a list of allowed words.
using Fields = std::map<std::string, Json>;

struct Schema {
  Fields common;
  std::map<std::string, Fields> kinds;
};

// The embedded document, byte for byte.
std::string_view SchemaText();
// The parsed document. A document that does not parse ends the program with
// "stats: schema.json does not parse: ..." the first time it is needed.
const Schema& Embedded();
// Parses a schema document (tests give their own).
Result<Schema> ParseSchema(std::string_view text);

// Nothing returned means the event may be sent. Errors: "stats: unknown kind
// %q", "stats: %s may not carry %q", "stats: %s.%s: <type error>".
Result<> Validate(const Event& event, const Schema& schema = Embedded());

// The record sent to the relay: one compact object, members sorted by name.
std::string Encode(const Event& event);

// The first HTTP status named in an error text ("HTTP 503", "Status 429",
// "statusCode: 404"), or 0.
int HttpStatusIn(std::string_view text);

}  // namespace pellinor::stats
