// ProbeService: what Help > Diagnostics shows. Facts about this build, the
// remembered vault, the displays, the helpers and the relay (no network);
// the plain-text report; the tail of the application log; and the probes that
// answer by doing the thing (relay, screen permission, leftovers, and two
// short shares with window audio), with the last result of each kept in
// memory for the report and the relay facts.
//
// Lock: mu_ guards last_ and displays_ only; the display reader, files, the
// index and helper programs are used outside it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "screen/screen.h"
#include "services/diagnostics/diag_text.h"
#include "share/share.h"

namespace pellinor::services {

struct ProbeDef {
  std::string id, title, question, warning, setup;
  int64_t seconds = 0;
};
void to_json(Json& j, const ProbeDef& p);

struct ProbeResult {
  std::string id;
  std::string verdict;  // "pass", "fail", "inconclusive"
  std::string headline;
  std::vector<Fact> detail;
  std::string asked;
  std::string ran_at;
};
void to_json(Json& j, const ProbeResult& r);

// A process of one of our helpers found running.
struct HelperProcess {
  std::string name;
  int64_t pid = 0;
  std::string age;  // as ps prints elapsed time, or "unknown"
};

struct HttpAnswer {
  int status = 0;
  std::string body;  // the first 4096 bytes
};

// The five probes in the order the dialog lists them.
std::vector<ProbeDef> Probes();

// The system look-ups the program installs (argument vectors, no shell).
Result<HttpAnswer> HttpGetOnce(const Context& ctx, const std::string& url);
std::vector<HelperProcess> RunningHelpers();
Result<int> StrandedCaptureSessions();
// Counts the distinct capture sessions in a system log text that names a
// terminated client; 0 when it names none.
int CountStranded(std::string_view log);

class ProbeService {
 public:
  struct Deps {
    std::shared_ptr<const Clock> clock = Clock::Real();
    std::function<Result<HttpAnswer>(const Context&, const std::string&)> http_get = HttpGetOnce;
    std::function<Result<int>()> stranded = StrandedCaptureSessions;
    std::function<std::vector<HelperProcess>()> helpers = RunningHelpers;
    // The helpers' finders; the default ones look where the program does.
    std::function<Result<screen::Helper>()> locate_screen = screen::Locate;
    std::function<Result<std::string>()> locate_vision;
    std::function<Result<std::string>()> locate_text;
    // "" reads the running executable.
    std::string executable;
    // The share-audio probes' waits: the whole session, picking, listening.
    std::chrono::nanoseconds session_limit = std::chrono::seconds(132);
    std::chrono::nanoseconds pick_limit = std::chrono::seconds(90);
    std::chrono::nanoseconds listen_limit = std::chrono::seconds(12);
    std::chrono::nanoseconds tick = std::chrono::milliseconds(250);
  };
  ProbeService();
  explicit ProbeService(Deps deps);

  // Installed once at start with the reader the share service gets;
  // in_browser: the page is shown by a browser, with no window of its own.
  void SetDisplayReader(std::function<std::vector<share::Display>()> reader,
                        bool in_browser = false);

  std::vector<FactGroup> Facts();
  std::string Report();
  Result<std::vector<std::string>> LogTail();
  std::string LogLocation();
  std::vector<ProbeDef> Probes() { return services::Probes(); }
  // Runs in the calling thread; the only error is "unknown probe %q".
  Result<ProbeResult> Run(const std::string& id);

 private:
  FactGroup BuildGroup();
  FactGroup VaultGroup();
  FactGroup DisplaysGroup();
  FactGroup HelpersGroup();
  FactGroup RelayGroup();
  ProbeResult RelayProbe();
  ProbeResult ScreenPermissionProbe();
  ProbeResult LeftoversProbe();
  ProbeResult ShareAudioProbe(bool with_microphone);

  Deps deps_;
  std::mutex mu_;
  std::map<std::string, ProbeResult> last_;                // guarded by mu_
  std::function<std::vector<share::Display>()> displays_;  // guarded by mu_
  bool in_browser_ = false;                                // guarded by mu_
};

// The log's last lines: at most the last 256 KiB read, blank lines dropped, the
// first (cut) line dropped when reading started past the start, the last 400.
// A missing file gives none; other failures "reading the log: ...".
Result<std::vector<std::string>> TailLines(const std::filesystem::path& path);

// What the share-audio watch saw (exposed for its verdict tests).
struct ShareObservation {
  bool ready = false, captures_audio = false, captures_microphone = false;
  bool picked = false, cancelled = false, timed_out = false, asked_for = false;
  std::string target, mic_auth, first_error, stop_reason;
  std::map<std::string, screen::Event> audio;
};
ProbeResult ShareAudioVerdict(bool with_microphone, bool granted_before, bool granted_after,
                              const ShareObservation& seen);
Fact MicAuthFact(const ShareObservation& seen);
Fact LevelFact(const std::string& label, const std::optional<screen::Event>& audio);

}  // namespace pellinor::services
