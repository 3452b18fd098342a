// The pellinor executable. "mcp" and "summarise" are dispatched before anything
// else: no log set-up, no redirection, no window.
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "app/summarise.h"
#include "app/window_app.h"
#include "mcpserver/run.h"

int main(int argc, char** argv) {
  // Before any thread starts, so every thread inherits it: a helper that exits
  // while we write to it must give a write error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "mcp") {
    return pellinor::mcpserver::RunMCP(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (mode == "summarise") {
    return pellinor::app::RunSummarise(std::vector<std::string>(argv + 2, argv + argc));
  }
  return pellinor::app::RunWindowApp(argc, argv);
}
