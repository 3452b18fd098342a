// The "summarise" mode of the pellinor executable: summaries of a vault's notes
// written into an output folder, one line of progress per note, without the
// window. The work itself is services/summary_headless.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "services/summaries/summary_headless.h"

namespace pellinor::app {

struct SummariseOptions {
  std::string vault;  // default: the vault the window program had open last
  std::string note;   // empty: every note with material
  std::string out;
  std::string merge;  // exactly "on" merges
  double temperature = 0;
  bool app_temperature = false;  // no temperature at all
  int64_t split_above = 0;
  int64_t part_minutes = 0;
  int64_t limit = 0;
  bool skip_done = true;
};

// Parses the arguments after "summarise" in the manner of Go's flag package:
// "-name" or "--name", with the value after "=" or as the next argument, bare
// booleans, "--" ending the options. Help ("-h", "--help") and every error
// print their message and the usage text on err and give false; so does a
// stray argument that is not an option.
bool ParseSummariseOptions(const std::vector<std::string>& args, SummariseOptions& options,
                           std::ostream& err);

// What the mode reaches outside; tests replace them.
struct SummariseDeps {
  std::function<Result<services::HeadlessResult>(const Context&, const std::string& vault,
                                                 const std::string& note,
                                                 const services::HeadlessOptions&)>
      summarise;  // empty: SummariseHeadless
  std::function<Result<std::vector<std::string>>(const std::string& vault)>
      notes_with_material;                   // empty: NotesWithMaterial
  std::function<config::Loaded()> settings;  // empty: config::Load
  std::function<std::string()> last_vault;   // empty: prefs.json
  std::function<void()> install_log;         // empty: the application log
  std::shared_ptr<const Clock> clock;        // null: the real clock
};

// Returns the exit status: 0 when every note attempted succeeded (or there was
// nothing to do); 1 when the terms are not accepted, the notes cannot be
// listed, or a note failed or could not be written; 2 for bad options or a
// missing --out. Progress goes to out, everything else to err.
int RunSummarise(const std::vector<std::string>& args, const SummariseDeps& deps, std::ostream& out,
                 std::ostream& err);
// The same on standard output and standard error.
int RunSummarise(const std::vector<std::string>& args);

}  // namespace pellinor::app
