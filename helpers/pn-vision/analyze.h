// The subcommands of pn-vision: "analyze" (text lines, codes and the text's
// detections on one picture) and "detect" (detections in a given text).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "pn-vision/envelope.h"

namespace pellinor::pnvision {

using Flags = std::map<std::string, std::string>;

// Reads the picture named by the "in" flag; the clock stamps "ranAt".
Exit RunAnalyze(const Flags& flags, const Clock& clock);
// Finds links, e-mail addresses and handles in the "text" flag.
Exit RunDetect(const Flags& flags);

// "2026-01-31T09:05:07.042Z": UTC with milliseconds, always 24 characters.
std::string Rfc3339Millis(SystemTime t);

// "Linux 6.1.0" from uname's system name and release: always three numbers.
std::string OsVersionText(std::string_view sysname, std::string_view release);
std::string OsVersion();

}  // namespace pellinor::pnvision
