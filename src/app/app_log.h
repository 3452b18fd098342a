// The application log of the window program: "Pellinor.log" in the log folder,
// one line per call ("YYYY-MM-DDThh:mm:ss.mmm  message"), opened for append and
// closed again so the agent server and helpers can share it.
#pragma once

#include <filesystem>
#include <string>

namespace pellinor::app {

std::filesystem::path AppLogPath();
// Installs the application log as the process-wide DiagLog sink.
void InstallAppLog();
// "--- startup vVERSION pid=PID Linux RELEASE ARCH exe=PATH".
std::string StartupLine(std::string_view version);
// Points standard error at the log file and writes the unstamped marker line.
// Failure: the log line "startup: could not capture stderr: %v".
void RedirectStderrToLog();
// The window program's first log steps: standard error into the log only when
// it runs from an install folder (bundle not empty; a development run keeps
// its terminal), then the start-up line.
void StartLogging(const std::filesystem::path& bundle, std::string_view version);

}  // namespace pellinor::app
