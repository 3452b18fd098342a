/*
 * Gathers facts about the build, vault, displays, helpers and relay, and runs probes on request,
 * each ending in a verdict with details. Facts are worked out anew on each call, while a probe's
 * outcome is kept in last_ under its id, where the relay group and the text report pick it up. mu_
 * guards last_, the display reader and the browser flag; the code copies what it needs under the
 * lock and does the slow work without it. Helper lookup, the relay request and the clock go
 * through deps_, so a caller can replace them.
 */
#include "services/diagnostics/probe_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/localtime.h"
#include "base/process.h"
#include "base/text.h"
#include "config/config.h"
#include "config/prefs.h"
#include "index/index.h"
#include "support/http.h"
#include "text/text.h"
#include "vault/paths.h"
#include "vision/vision.h"

namespace pellinor::services {
namespace fs = std::filesystem;
namespace {

// TailLines starts reading this many bytes before the end of the file and then keeps at most
// kTailLines of the lines it found.
constexpr int64_t kTailBytes = 262144;
constexpr size_t kTailLines = 400;
constexpr size_t kMaxLine = 1 << 20;

const char* const kHelperNames[] = {"pn-screen", "pn-vision", "pn-audio", "pn-text"};

// Returns the first match in PATH order, or "" for none. Empty PATH entries are skipped, so the
// current folder is not searched through them, and an unset PATH falls back to the two standard
// folders.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Runs a program found through PATH with an argument vector.
Result<RunOutput> RunTool(const Context& ctx, std::vector<std::string> args) {
  // args[0] is the bare program name on entry, so args must not be empty; it is replaced by the
  // full path before the run.
  std::string found = FindInPath(args[0]);
  if (found.empty()) return Fail(Format("%s: not found on the search path", args[0]));
  args[0] = found;
  RunOptions opts;
  opts.spawn.args = std::move(args);
  return Run(ctx, opts);
}

}  // namespace

void to_json(Json& j, const ProbeDef& p) {
  j = Json{{"id", p.id},           {"title", p.title}, {"question", p.question},
           {"warning", p.warning}, {"setup", p.setup}, {"seconds", p.seconds}};
}

void to_json(Json& j, const ProbeResult& r) {
  j = Json{{"id", r.id},         {"verdict", r.verdict}, {"headline", r.headline},
           {"detail", r.detail}, {"asked", r.asked},     {"ranAt", r.ran_at}};
}

// The ids here are the strings Run compares against, so a new or renamed probe has to be changed
// in both places.
std::vector<ProbeDef> Probes() {
  return {
      {"relay", "Check the phone relay",
       "Can this machine reach the relay, and is it the relay answering?", "", "", 5},
      {"screen-permission", "Check screen recording",
       "Does the capture helper inherit this app's permission to capture the screen?", "", "", 1},
      {"leftovers", "Check for leftovers",
       "Is anything Pellinor started still running, or any recording left behind?", "", "", 1},
      {"share-audio", "Share a window with its audio",
       "Does capturing a window's audio change what Pellinor has to ask permission for?",
       "The system may show a consent dialog it has never shown before. That is the thing being "
       "measured — "
       "read it, then allow it. Dismissing it records a refusal that is silent and sticky.",
       "Stop any share you have running, then pick a window that is making a sound — a video, or "
       "music.",
       100},
      {"share-audio-mic", "…and the microphone as well",
       "What does adding the microphone to that same stream cost?",
       "This asks the system for microphone access, which Pellinor has never needed before. "
       "Dismissing the "
       "dialog records a refusal that is silent and sticky.",
       "Same as above, and say something out loud while it is listening.", 100},
  };
}

// The body is capped at 4096 bytes, enough for the short phrase RelayProbe looks for. Any HTTP
// status counts as an answer; an error means the exchange itself failed.
Result<HttpAnswer> HttpGetOnce(const Context& ctx, const std::string& url) {
  auto r = support::Exchange(ctx, {.url = url, .follow_redirects = true, .body_cap = 4096});
  if (!r) return Fail(r.error());
  return HttpAnswer{r->status, std::move(r->body)};
}

// Asks pgrep for the pids of each helper name and ps for each pid's running time. One 10 s limit
// covers all these calls together, not each one.
std::vector<HelperProcess> RunningHelpers() {
  std::vector<HelperProcess> out;
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  for (const char* name : kHelperNames) {
    auto found = RunTool(ctx, {"pgrep", "-x", name});
    // pgrep exits with a non-zero status when nothing matches, so that case simply adds no entry.
    if (!found || !found->status.Success()) continue;
    std::string text = found->out;
    for (char& c : text)
      if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    for (const auto& field : Split(text, " ")) {
      // Only fields made of digits go on, because std::stoll below throws on text that is not a
      // number.
      if (field.empty() ||
          !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::string age = "unknown";
      // The process may end between the two calls; ps then fails and the entry stays in the list
      // with the age "unknown".
      if (auto ps = RunTool(ctx, {"ps", "-o", "etime=", "-p", field}); ps && ps->status.Success())
        age = std::string(TrimSpace(ps->out));
      out.push_back({name, std::stoll(field), age});
    }
  }
  return out;
}

// Counts distinct session ids, not lines: once the termination message occurs anywhere in the log,
// lines with captureSession=7, captureSession=7 and captureSession=9 give 2. Without that message
// the answer is 0, whatever ids are present.
int CountStranded(std::string_view log) {
  if (log.find("Client terminated the queue") == std::string_view::npos) return 0;
  std::set<std::string> seen;
  for (const auto& line : Split(log, "\n")) {
    auto at = line.find("captureSession=");
    if (at == std::string::npos) continue;
    // 15 is the length of "captureSession=". The id runs to the next space or tab, or to the end
    // of the line if there is none.
    std::string rest = line.substr(at + 15);
    seen.insert(rest.substr(0, rest.find_first_of(" \t")));
  }
  return int(seen.size());
}

// The failure is an expected result: LeftoversProbe shows it as "could not check" and leaves its
// verdict unchanged.
Result<int> StrandedCaptureSessions() {
  // The capture daemon whose log this reads exists on one other system only.
  return Fail(
      "reading the system log: this system keeps no log of stranded screen-capture sessions");
}

// Returns the last lines of a file, oldest first, without blank lines. A file that does not exist
// gives an empty list rather than an error, since nothing may have been logged yet.
Result<std::vector<std::string>> TailLines(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Wrap(ErrnoError("open", path.string(), errno), "reading the log");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close can overwrite it before the message is built.
    int err = errno;
    ::close(fd);
    return Wrap(ErrnoError("stat", path.string(), err), "reading the log");
  }
  // A file of 300000 bytes is read from offset 37856; one of 262144 bytes or fewer is read from
  // the start.
  off_t start = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  if (start > 0 && ::lseek(fd, start, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return Wrap(ErrnoError("seek", path.string(), err), "reading the log");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    size_t end = nl == std::string::npos ? data.size() : nl;
    // A line longer than the line buffer ends the reading.
    if (end - at > kMaxLine) break;
    std::string line = data.substr(at, end - at);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are dropped here, before the trim below, so they do not use up places among the
    // 400.
    if (!line.empty()) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // After a seek the reading probably begins in the middle of a line, so the first entry may be a
  // fragment and is discarded.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  // With 450 lines the first 50 go and the newest 400 remain.
  if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
  return lines;
}

ProbeService::ProbeService() : ProbeService(Deps{}) {}

ProbeService::ProbeService(Deps deps) : deps_(std::move(deps)) {
  // Only lookups the caller left empty are filled in, so a replacement survives. The methods below
  // call the other functions in deps_, and its clock, without testing them, so those must already
  // be set.
  if (!deps_.locate_vision)
    deps_.locate_vision = []() -> Result<std::string> {
      auto h = vision::Locate();
      if (!h) return Fail(h.error());
      return h->path;
    };
  if (!deps_.locate_text)
    deps_.locate_text = []() -> Result<std::string> {
      auto h = text::Locate();
      if (!h) return Fail(h.error());
      return h->path;
    };
}

void ProbeService::SetDisplayReader(std::function<std::vector<share::Display>()> reader,
                                    bool in_browser) {
  // The reader and the flag change under one lock, so DisplaysGroup cannot pair a new reader with
  // an old flag.
  std::lock_guard lock(mu_);
  displays_ = std::move(reader);
  in_browser_ = in_browser;
}

FactGroup ProbeService::BuildGroup() {
  FactGroup g{"This build", {}};
  const auto& build = Build();
  if (build.version.empty())
    g.facts.push_back({"Version", "development build", "info",
                       "Not running from a packaged release, so permissions and helper paths "
                       "differ from a release."});
  else
    g.facts.push_back({"Version", build.version, "ok", ""});
  g.facts.push_back({"System", OsVersion(), "ok", ""});
  g.facts.push_back({"Architecture", Arch(), "info", ""});
  std::string exe = deps_.executable.empty() ? ExecutablePath() : deps_.executable;
  // A relative path is joined to the current folder first, so that the bundle tests below see a
  // full path even if canonical fails.
  if (!exe.empty() && fs::path(exe).is_relative()) exe = (fs::current_path() / exe).string();
  std::error_code ec;
  // Links are resolved so that the folder shown is where the program really lies. On failure exe
  // keeps the unresolved path.
  if (auto real = fs::canonical(exe, ec); !ec) exe = real.string();
  std::string root = BundleRoot(exe);
  // The slash after MacOS requires the program to sit below that folder; for
  // /Applications/X.app/Contents/MacOS/X, root is /Applications/X.app and the status is "ok".
  if (exe.find(".app/Contents/MacOS/") != std::string::npos) {
    if (root.starts_with("/Applications/"))
      g.facts.push_back({"Installed at", TildePath(root), "ok", ""});
    else
      g.facts.push_back(
          {"Installed at", TildePath(root), "warn",
           "Outside /Applications. Updates can fail if this location is not writable."});
  } else {
    g.facts.push_back({"Installed at", TildePath(root), "info",
                       "Running as a bare binary rather than from a bundle."});
  }
  return g;
}

// Works on the vault remembered in the preferences. Each step needs the one before, so with no
// vault or no index file the group ends early instead of listing facts that cannot be known.
FactGroup ProbeService::VaultGroup() {
  FactGroup g{"Vault", {}};
  std::string vault = config::LoadPrefs().last_vault;
  if (vault.empty()) {
    g.facts.push_back(
        {"Vault", "none open", "warn", "Nothing below applies until a vault is opened."});
    return g;
  }
  g.facts.push_back({"Vault", TildePath(vault), "ok", ""});
  fs::path index_path = fs::path(vault) / vault::kStateDir / vault::kIndexFileName;
  std::error_code ec;
  // The size query doubles as the existence test: any error, not just a missing file, is shown as
  // "not built".
  auto size = fs::file_size(index_path, ec);
  if (ec) {
    g.facts.push_back({"Search index", "not built", "warn",
                       "Derived and safe to delete; it rebuilds on the next vault open."});
    return g;
  }
  g.facts.push_back({"Search index", Format("%.1f MB", double(size) / 1048576.0), "ok", ""});
  auto idx = index::Index::OpenReadOnly(index_path);
  // A failed open is folded into the same Result as a failed count, so one branch below reports
  // both as "unreadable".
  Result<int64_t> count = idx ? (*idx)->Count() : Result<int64_t>(Fail(idx.error()));
  if (!count)
    g.facts.push_back({"Indexed notes", "unreadable", "bad", ShortErr(count.error())});
  else
    g.facts.push_back({"Indexed notes", std::to_string(*count), "ok", ""});
  return g;
}

FactGroup ProbeService::DisplaysGroup() {
  FactGroup g{"Displays", {}};
  // The reader is copied under the lock and called after it is released. A slow reader then holds
  // nobody up, and one that calls back into this service does not meet a lock held by its own
  // thread.
  std::function<std::vector<share::Display>()> reader;
  bool in_browser = false;
  {
    std::lock_guard lock(mu_);
    reader = displays_;
    in_browser = in_browser_;
  }
  if (!reader) {
    g.facts.push_back(
        {"Displays", "not known", "unknown", "This build cannot read the screen layout."});
    return g;
  }
  auto displays = reader();
  // Without a window of its own the program sees no screen, and that is no fault.
  if (displays.empty() && in_browser) {
    g.facts.push_back({"Displays", "no display: Pellinor runs in a browser", "info", ""});
    return g;
  }
  if (displays.empty()) {
    g.facts.push_back({"Displays", "none reported", "warn",
                       "The system reported no screens, which should not be possible while you are "
                       "reading this."});
    return g;
  }
  g.facts.push_back({"Attached", std::to_string(displays.size()), "info", ""});
  for (size_t i = 0; i < displays.size(); ++i) {
    // Numbering starts at 1 in the order the reader returns, so the main display need not be
    // number 1.
    std::string label = Format("Display %d", int64_t(i + 1));
    if (displays[i].primary) label += " (main)";
    g.facts.push_back({label, share::DisplayText(displays[i]), "info", ""});
  }
  // DistinctScales compares two-decimal text, so displays at 1.00, 2.00 and 2.00 give "1.00x,
  // 2.00x" and a warning, while equal scales add no fact.
  if (auto scales = DistinctScales(displays); scales.size() >= 2)
    g.facts.push_back({"Mixed scaling", Join(scales, ", "), "warn",
                       "These displays do not share one scale factor. Normal, and not a fault. It "
                       "matters only for a share: the "
                       "stream is sized once, from the scale reported when the window was picked, "
                       "so compare that against the "
                       "display the window was on — the log's `share: picked` line carries it."});
  return g;
}

FactGroup ProbeService::HelpersGroup() {
  FactGroup g{"Helpers", {}};
  // Turns each lookup into one fact: a path gives "ok", an error gives "bad" with the reason
  // passed in. The error's own text is not shown.
  auto fact = [&](const std::string& name, Result<std::string> path, const std::string& why) {
    g.facts.push_back(HelperFact(name, path ? *path : "",
                                 path ? std::nullopt : std::optional(path.error()), why));
  };
  // This lookup yields a helper object rather than a path, so it is reduced to its path, or its
  // error, before it fits the shared lambda.
  auto screen_helper = deps_.locate_screen();
  fact("pn-screen",
       screen_helper ? Result<std::string>(screen_helper->path) : Fail(screen_helper.error()),
       "Screen capture and the session reel cannot work without it.");
  fact("pn-vision", deps_.locate_vision(),
       "OCR and the lightbox copy buttons cannot work without it.");
  fact("pn-text", deps_.locate_text(),
       "Reading a note and copying it without the markup cannot work without it. Editing is "
       "unaffected.");
  return g;
}

// Makes no request itself. Reachability comes from the last stored relay probe, so it reads "not
// checked" until Run("relay") has finished once.
FactGroup ProbeService::RelayGroup() {
  FactGroup g{"Phone relay", {}};
  std::string relay = config::Load().settings.WithDefaults().relay_url;
  if (relay == config::DefaultRelayURL())
    g.facts.push_back({"Relay", relay, "ok", ""});
  else
    g.facts.push_back(
        {"Relay", relay, "info", "Not the default. Self-hosted or redirected in settings.json."});
  std::optional<ProbeResult> last;
  {
    std::lock_guard lock(mu_);
    // The result is copied out because Run may replace the map entry as soon as the lock is
    // released.
    if (auto it = last_.find("relay"); it != last_.end()) last = it->second;
  }
  if (!last)
    g.facts.push_back(
        {"Reachability", "not checked", "unknown",
         "Run the relay probe below — it is the only thing here that touches the network."});
  else
    g.facts.push_back({"Reachability", last->headline, last->verdict == "pass" ? "ok" : "bad",
                       "Checked " + last->ran_at + "."});
  return g;
}

std::vector<FactGroup> ProbeService::Facts() {
  // A braced list is evaluated left to right, so the groups are both built and shown in this
  // order.
  return {BuildGroup(), VaultGroup(), DisplaysGroup(), HelpersGroup(), RelayGroup()};
}

// Builds the text from freshly gathered facts plus the stored probe results; it starts no probe.
std::string ProbeService::Report() {
  std::string out = "Pellinor diagnostics — " + FormatRFC3339Offset(deps_.clock->Now()) + "\n";
  out +=
      "No note names and no note contents. Paths are as they are on disk, with your home directory "
      "shortened to ~.\n";
  for (const auto& group : Facts()) {
    out += "\n## " + group.title + "\n";
    for (const auto& f : group.facts) {
      out += Format("  %-16s %s\n", f.label + ":", f.value);
      // The padding repeats the row layout above, two spaces, 16 for the label and one more, so a
      // note lines up under its value.
      if (!f.note.empty()) out += "  " + std::string(16, ' ') + " " + f.note + "\n";
    }
  }
  out += "\n## Probes\n";
  std::vector<ProbeResult> results;
  {
    std::lock_guard lock(mu_);
    // Results are copied under the lock and formatted afterwards, so a probe that finishes
    // meanwhile does not have to wait for the text.
    for (const auto& [id, r] : last_) results.push_back(r);
  }
  if (results.empty()) out += "  none run\n";
  for (const auto& r : results) {
    std::string verdict = r.verdict;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : verdict) c = char(std::toupper(static_cast<unsigned char>(c)));
    out += "  " + r.id + " — " + verdict + " (" + r.headline + ", " + r.ran_at + ")\n";
    for (const auto& d : r.detail) out += "      " + d.label + ": " + d.value + "\n";
    if (!r.asked.empty()) out += "      still unanswered: " + r.asked + "\n";
  }
  return out;
}

Result<std::vector<std::string>> ProbeService::LogTail() {
  auto path = LogPath();
  if (!path) return Fail(path.error());
  return TailLines(*path);
}

// Gives "" where LogTail would return an error, so a caller can show the place without handling a
// failure.
std::string ProbeService::LogLocation() {
  auto path = LogPath();
  return path ? TildePath(path->string()) : "";
}

// Picks the probe by id, then stamps and stores its result. An unknown id returns before anything
// is stored, whereas a probe with the verdict "fail" is still a successful Result: the error path
// is for bad ids.
Result<ProbeResult> ProbeService::Run(const std::string& id) {
  ProbeResult r;
  if (id == "relay")
    r = RelayProbe();
  else if (id == "screen-permission")
    r = ScreenPermissionProbe();
  else if (id == "leftovers")
    r = LeftoversProbe();
  else if (id == "share-audio")
    r = ShareAudioProbe(false);
  else if (id == "share-audio-mic")
    r = ShareAudioProbe(true);
  else
    return Fail(Format("unknown probe %q", id));
  r.id = id;
  // The time is taken after the probe returns, so it marks the end of the check, not its start.
  r.ran_at = FormatRFC3339Offset(deps_.clock->Now());
  // The lock starts here, after the probe, so facts and reports stay available during a slow one.
  // If two runs of the same id overlap, the one that stores last is kept.
  std::lock_guard lock(mu_);
  last_[id] = r;
  return r;
}

ProbeResult ProbeService::RelayProbe() {
  std::string base = config::Load().settings.WithDefaults().relay_url;
  std::string url = base;
  // One trailing slash is removed so that the joined path does not start with two. The detail row
  // still shows the address as configured.
  if (url.ends_with("/")) url.pop_back();
  url += "/v1/probe";
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  ProbeResult r;
  r.detail.push_back({"URL", base, "info", ""});
  auto answer = deps_.http_get(ctx, url);
  if (!answer) {
    r.detail.push_back(
        {"Error", ShortErr(answer.error()), "bad",
         "Phone capture (Ctrl+Shift+P) will not work. Check the network, a VPN, or a firewall."});
    r.verdict = "fail";
    r.headline = "The relay could not be reached.";
    return r;
  }
  r.detail.push_back({"Response", Format("HTTP %d", answer->status), "info", ""});
  // Both the status and the phrase are required. A sign-in page answering 200 fails, and so does a
  // 404 from another server whose body lacks the phrase.
  if (answer->status == 404 && answer->body.find("no such endpoint") != std::string::npos) {
    r.detail.push_back(
        {"Identified as", "the Pellinor relay", "ok",
         "A 404 is the expected answer here — the probe asks for a path that does not exist so it "
         "costs no storage operations."});
    r.verdict = "pass";
    r.headline = "The relay answered.";
    return r;
  }
  r.detail.push_back(
      {"Likely cause", "captive portal or filtering proxy", "bad",
       "A hotel or corporate network is intercepting the request. Phone capture will fail until it "
       "is signed in to or allowed."});
  r.verdict = "fail";
  r.headline = "Something answered, but it was not the relay.";
  return r;
}

// The verdict tells whether the helper can be found and answers, not whether the permission is
// held. It fails for a missing or silent helper and passes for either answer.
ProbeResult ProbeService::ScreenPermissionProbe() {
  ProbeResult r;
  auto helper = deps_.locate_screen();
  if (!helper) {
    r.detail = {{"Error", ShortErr(helper.error()), "bad", ""}};
    r.verdict = "fail";
    r.headline = "The capture helper is missing.";
    return r;
  }
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto perm = helper->Permission(ctx, false);
  std::string path = TildePath(helper->path);
  if (!perm) {
    r.detail = {{"Helper", path, "info", ""}, {"Error", ShortErr(perm.error()), "bad", ""}};
    r.verdict = "fail";
    r.headline = "The capture helper did not answer.";
    return r;
  }
  r.verdict = "pass";
  if (perm->granted) {
    r.detail = {{"Helper", path, "info", ""},
                {"Screen capture", "granted", "ok",
                 "Measured in the spawned helper, which is the process that actually captures."}};
    r.headline = "The helper inherits the grant.";
  } else {
    r.detail = {{"Helper", path, "info", ""},
                {"Screen capture", "not granted", "ok",
                 "The default share path uses the system picker and needs no permission "
                 "(decisions/011). Only the "
                 "pinned-window setting does."}};
    r.headline = "No grant held — which is normal.";
    // Set only when no grant is held, since the answer alone does not tell a refusal from a
    // question never put.
    r.asked =
        "If Ctrl+Shift+S is failing and this says 'not granted', the grant may have been denied "
        "rather than "
        "never asked for — a denial is silent.";
  }
  return r;
}

// The recordings left in the remembered vault's audio folder.
static std::pair<std::vector<std::string>, int64_t> OrphanRecordings() {
  std::string vault = config::LoadPrefs().last_vault;
  if (vault.empty()) return {};
  std::error_code ec;
  // With the error code form, a missing audio folder gives an empty result instead of an
  // exception.
  fs::directory_iterator it(fs::path(vault) / vault::kStateDir / "audio", ec);
  if (ec) return {};
  std::vector<std::string> names;
  int64_t total = 0;
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".wav")) continue;
    names.push_back(name);
    // A file whose size cannot be read stays in the list but adds nothing to the total.
    if (auto size = entry.file_size(e2); !e2) total += int64_t(size);
  }
  // Directory order is unspecified, so sorting gives the same list for the same files.
  std::sort(names.begin(), names.end());
  return {names, total};
}

// Runs three checks in turn: live helpers, stranded captures, unfinished recordings. The first
// sets the verdict and headline, and the later ones may override them, so the order decides which
// headline is shown.
ProbeResult ProbeService::LeftoversProbe() {
  ProbeResult r;
  auto running = deps_.helpers();
  if (running.empty()) {
    r.detail.push_back({"Pellinor processes", "none running", "ok", ""});
    r.verdict = "pass";
    r.headline = "Nothing left running.";
  } else {
    for (const auto& p : running)
      r.detail.push_back(
          {p.name, Format("pid %d, up %s", p.pid, p.age), "bad",
           "It should have exited when its session ended. Quitting Pellinor does not stop it."});
    r.verdict = "fail";
    r.headline = "A helper Pellinor started is still running.";
  }
  auto stranded = deps_.stranded();
  // Being unable to check is not counted as a failure; the verdict from the helper check stands.
  if (!stranded) {
    r.detail.push_back(
        {"Stranded captures", "could not check", "unknown", ShortErr(stranded.error())});
  } else if (*stranded > 0) {
    r.detail.push_back(
        {"Stranded captures", Format("%d in the capture service", *stranded), "bad",
         "The system's capture service is still holding a session whose client is gone. This is "
         "what keeps the recording indicator lit with no app running. Only logging out or "
         "restarting clears it."});
    // This replaces the headline about a running helper when both are found; the helper rows
    // remain in the details.
    r.verdict = "fail";
    r.headline = "A capture session is stranded in the system.";
  } else {
    r.detail.push_back({"Stranded captures", "none", "ok", ""});
  }
  auto [files, bytes] = OrphanRecordings();
  if (!files.empty()) {
    r.detail.push_back(
        {"Unfinished recordings",
         Format("%d file(s), %.0f MB", int64_t(files.size()), double(bytes) / 1048576.0), "warn",
         "Audio from a session that never produced a transcript. The last vault open already "
         "retried "
         "these. Kept deliberately — it is the only copy — and safe to delete from .pellinor/audio "
         "once you do not want it."});
    // Unfinished recordings do not turn a pass into a fail. The headline changes only on a pass,
    // so a more serious finding keeps its own.
    if (r.verdict == "pass") r.headline = "Nothing running, but a recording was left unfinished.";
  } else {
    r.detail.push_back({"Unfinished recordings", "none", "ok", ""});
  }
  // Set whatever the checks found, so even a pass carries this limit into the report.
  r.asked =
      "This still cannot see the system's recording indicator itself — no interface reports which "
      "process the "
      "system believes is capturing. If the indicator is lit and everything above is clean, the "
      "cause is "
      "outside Pellinor.";
  return r;
}

}  // namespace pellinor::services
