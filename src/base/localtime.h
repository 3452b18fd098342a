// Local-time forms of RFC 3339 (records that carry the user's zone offset) and
// the reverse of LocalFileStamp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pellinor {

// "2026-08-30T14:15:00+02:00" in the process's local zone, whole seconds; "Z"
// when the offset is zero (Go's time.RFC3339 of a local time).
std::string FormatRFC3339Local(SystemTime t);
// The same with the fraction, trailing zeros dropped (Go's RFC3339Nano).
std::string FormatRFC3339NanoLocal(SystemTime t);
// Whole seconds with the offset always written out: "+00:00", never "Z".
std::string FormatRFC3339Offset(SystemTime t);

// Reads exactly "YYYY-MM-DD-HHMMSS" as a local time; anything else, also a
// date that does not exist, gives nullopt.
std::optional<SystemTime> ParseLocalFileStamp(std::string_view s);

}  // namespace pellinor
