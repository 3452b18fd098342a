// Opening and revealing through the desktop (GIO and the file manager's D-Bus
// interface); shared by the window and the headless shell. No shell strings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellinor::shell {

// A path (absolute) or a URL, in its default application. A failure says
// what kind of thing found no application, never the path; the log has it.
Result<> OpenWithDefaultApp(std::string_view path_or_url);
// That text: no_application when nothing is registered for it, else why the
// application did not start.
std::string OpenFailureText(std::string_view path_or_url, bool no_application,
                            std::string_view why);
// org.freedesktop.FileManager1.ShowItems (select) or ShowFolders; without a
// file manager on the bus, opens the containing folder instead.
Result<> RevealInFileManager(std::string_view path, bool select);

}  // namespace pellinor::shell
