// Which links from a note may be opened in the system's default application:
// web pages and e-mail, nothing else. Parsing follows RFC 3986 (GLib's GUri).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellinor::services {

// The link to open, in normalised form, or the sentence telling the user why it
// was not opened. An e-mail link keeps only its address and its subject, body,
// cc and bcc fields, so a link cannot ask the mail program to attach files.
Result<std::string> WebLinkAllowed(std::string_view link);

}  // namespace pellinor::services
