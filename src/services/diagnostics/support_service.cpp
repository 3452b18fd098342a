/*
 * Collects diagnostic texts from disk and from the probe into a list of files, which is either
 * summarised for the user to look at or sealed and PUT to a relay. Preview and Send both call
 * Gather afresh, so a bundle reflects the moment of sending and can differ from an earlier
 * preview. Gather leaves out what it cannot read, while a failure to seal or upload goes back to
 * the caller. The rating prompt keeps its counters in the settings file, so SummaryFinished and
 * NudgeClosed load that file first and stop when it cannot be read.
 */
#include "services/diagnostics/support_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/localtime.h"
#include "base/log.h"
#include "base/text.h"
#include "vault/paths.h"
#include "config/config.h"
#include "reel/reel.h"
#include "relay/relay.h"
#include "support/http.h"

namespace pellinor::services {
namespace fs = std::filesystem;
namespace {

// 24 MiB, applied to the tail of the application log.
constexpr int64_t kLogCap = 25165824;
// 256 KiB, for the JSON files that are taken whole or not at all.
constexpr int64_t kSmallCap = 262144;
// 2 MiB, applied to the tail of Pellinor-mcp.log.
constexpr int64_t kMcpLogCap = 2097152;
// 30 days of 86400 seconds.
constexpr auto kQuiet = std::chrono::seconds(2592000);

// Works byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. The loop
// variable is unsigned because std::isalnum must not get a negative value and because c >> 4 has
// to stay within 0 to 15 as an index. A line feed, 0x0A, gives hex[0] and hex[10], that is "%0A".
std::string Escape(std::string_view s, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string VersionOr(const std::string& when_empty) {
  const auto& v = Build().version;
  return v.empty() ? when_empty : v;
}

// The details are returned on their own as well as inside the body, so a caller can show them
// apart from the mailto link.
ContactDetails Draft(const std::string& email, const std::string& subject,
                     const std::string& details, const std::string& body) {
  return {email, subject, details,
          "mailto:" + email + "?subject=" + MailEscape(subject) + "&body=" + MailEscape(body)};
}

// Loads the settings on every call, so a changed relay address counts from the next preview or
// upload.
std::string RelayBase() { return config::Load().settings.WithDefaults().relay_url; }

// vaultFreeBytes is left out when no vault is open, when statvfs fails, and also when the result
// is zero.
Json MachineFacts(const std::string& root) {
  Json j = Json::object();
  j["model"] = MachineModel();
  j["memoryBytes"] = MemoryBytes();
  if (!root.empty()) {
    struct statvfs st;
    if (::statvfs(root.c_str(), &st) == 0) {
      // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
      // 4096 bytes are 4096000 bytes. Both are widened before the multiplication.
      int64_t free_bytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
      if (free_bytes != 0) j["vaultFreeBytes"] = free_bytes;
    }
  }
  j["cpus"] = CpuCount();
  return j;
}

}  // namespace

void to_json(Json& j, const ContactDetails& c) {
  j = Json{
      {"email", c.email}, {"subject", c.subject}, {"details", c.details}, {"mailto", c.mailto}};
}
void to_json(Json& j, const SupportPreview& p) {
  Json files = Json::array();
  for (const auto& f : p.files)
    files.push_back({{"name", f.name}, {"bytes", f.bytes}, {"contains", f.contains}});
  j = Json{{"files", files}, {"total", p.total}, {"relay", p.relay}};
}
void to_json(Json& j, const SupportSent& s) {
  j = Json{{"code", s.code}, {"id", s.id}, {"bytes", s.bytes}, {"sentAt", s.sent_at}};
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string MailEscape(std::string_view s) { return Escape(s, false); }

// Gives "" for a name it does not know. A new file in Gather needs an entry here, or the preview
// lists it without a description.
std::string Describe(const std::string& name) {
  if (name.starts_with("crashes/"))
    return "A crash report for Pellinor or one of its helpers: what the code was doing when it "
           "stopped. No note names "
           "and no note text.";
  // These texts tell the user what is sent, so they must change along with Gather. The one for
  // settings.json, for example, holds because Gather erases statisticsID.
  static const std::map<std::string, std::string> texts{
      {"about.json", "App version, system architecture, and the time this was made."},
      {"Pellinor.log",
       "Everything the app has logged: note names, the titles of windows you have shared, folder "
       "paths inside your "
       "home directory, and error messages. Not note text, and not any picture or recording."},
      {"machine.json",
       "Your computer's model, how much memory it has, and free space on the drive holding your "
       "vault. No serial "
       "number and nothing that identifies you."},
      {"session.json",
       "What the app thought was happening: which note is open, which has unsaved edits, and which "
       "is being "
       "recorded into. Note paths, no note text."},
      {"settings.json",
       "Your Pellinor settings, including the path to your vault, without your usage-statistics "
       "number. Not the key "
       "that decrypts your phone captures, which is a separate file and is not included."},
      {"diagnostics.txt",
       "The Diagnostics facts above, and any probe you have run. No note names, no note text."},
      {"Pellinor-mcp.log",
       "What an AI assistant asked your vault for, if you have connected one. Note paths and "
       "search terms; no note "
       "text."},
      {"vault-counts.json",
       "How many notes, slides and transcripts your vault holds. Counts only — no names and no "
       "text."},
  };
  auto it = texts.find(name);
  return it == texts.end() ? "" : it->second;
}

// The model and version are left out when empty, while source=app is present in both cases, so the
// query string is not empty.
std::string FeedbackURL(const std::string& model) {
  std::vector<std::string> pairs;
  if (!model.empty()) pairs.push_back("model=" + QueryEscape(model));
  pairs.push_back("source=app");
  if (!Build().version.empty()) pairs.push_back("version=" + QueryEscape(Build().version));
  return Build().site_url + "/feedback?" + Join(pairs, "&");
}

bool ShouldNudge(int64_t count, const std::string& quiet_until, SystemTime now) {
  // The comparison is strict, so the quiet time is over at the very second it names. Text that
  // does not parse, the empty string included, counts as no quiet time.
  if (auto until = ParseRFC3339(quiet_until); until && now < *until) return false;
  if (count < 2) return false;
  // True for counts 2, 5, 8 and so on: 5 % 3 is 2, while 6 % 3 is 0.
  return count % 3 == 2;
}

std::pair<int64_t, std::string> NudgeAfter(int64_t ignored, bool rated, SystemTime now) {
  if (rated) return {0, ""};
  // From 0, an unrated close gives {1, ""}, which also clears an older quiet time. From 1 it falls
  // through to the last line: the count returns to 0 and the quiet period starts.
  if (ignored + 1 < 2) return {ignored + 1, ""};
  return {0, FormatRFC3339(now + kQuiet)};
}

Result<std::string> ReadLogTail(const fs::path& path, int64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("stat", path.string(), err));
  }
  std::string out;
  // For a 16-byte file and a cap of 10 the read starts at offset 6, and the line in front reports
  // 6 bytes. The cut can fall in the middle of a log line.
  if (st.st_size > cap) {
    if (::lseek(fd, st.st_size - cap, SEEK_SET) < 0) {
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("seek", path.string(), err));
    }
    out = Format("[truncated: the first %d bytes of this log were not sent]\n",
                 int64_t(st.st_size - cap));
  }
  char buf[65536];
  // Reads to the end of the file and not to the size seen by fstat, so lines appended meanwhile
  // come along and the result can run a little past the cap.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadCapped(const fs::path& path, int64_t cap) {
  // An empty path stands for a file that has no location, and is reported as not found without
  // touching the disk.
  if (path.empty()) return Fail("does not exist", std::string(codes::kNotFound));
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Fail(ec.message());
  // A file of exactly cap bytes passes. A larger one is refused whole, since the tail of a JSON
  // document would not parse.
  if (int64_t(size) > cap)
    return Fail(
        Format("%s is %d bytes, over the %d cap", path.filename().string(), int64_t(size), cap));
  return ReadFile(path);
}

Result<std::string> ReadTailCapped(const fs::path& path, int64_t cap) {
  if (path.empty()) return Fail("does not exist", std::string(codes::kNotFound));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path.string(), errno));
  struct stat st;
  // The seek runs only for a file over the cap; a smaller one is read from offset 0.
  if (::fstat(fd, &st) != 0 || (st.st_size > cap && ::lseek(fd, st.st_size - cap, SEEK_SET) < 0)) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("read", path.string(), err));
  }
  // The buffer is fixed at the smaller of size and cap, so unlike ReadLogTail this does not pick
  // up bytes appended during the read.
  std::string out(size_t(std::min<int64_t>(st.st_size, cap)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // An error or an early end of file stops the loop, and the bytes already read are kept.
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // Fails only if a non-empty file yielded nothing. An empty file succeeds with an empty string.
  if (got == 0 && !out.empty())
    return Fail(Format("reading %s: nothing read", path.filename().string()));
  out.resize(got);
  return out;
}

// Counts go by file name and path alone; no file is opened. An iteration error ends the walk and
// the counts so far are returned, so an unreadable root gives zeros.
VaultCounts CountVault(const fs::path& root) {
  VaultCounts c;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) {
      // Keeps the walk out of the state directory at any depth, so files in it are not counted.
      if (it->path().filename() == vault::kStateDir) it.disable_recursion_pending();
      continue;
    }
    std::string p = it->path().string();
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // The first matching rule wins, so the order matters: a sidecar below a transcript folder
    // counts as a sidecar, not as a transcript.
    if (p.ends_with(reel::kSidecarSuffix))
      ++c.ocr_sidecars;
    else if (ToLowerAscii(p).ends_with(reel::kScreenFrameExt))
      ++c.frames;
    else if (p.find("/transcript/") != std::string::npos && p.ends_with(".json"))
      ++c.transcripts;
    else if (EqualFoldAscii(ext, ".md"))
      ++c.notes;
  }
  return c;
}

SupportService::SupportService(Deps deps) : deps_(std::move(deps)) {
  // Filled in here so that Preview and Upload can call relay without testing it.
  if (!deps_.relay) deps_.relay = RelayBase;
}

// No step here makes the whole call fail: what cannot be read is dropped. Only the application
// log's failure is recorded, as logError in about.json. The order of the pushes is the order seen
// in the preview and in the archive.
Result<std::vector<support::File>> SupportService::Gather() {
  std::vector<support::File> files;
  Json about = Json::object();
  about["app"] = VersionOr("unknown");
  about["arch"] = Arch();
  about["builtAt"] = FormatRFC3339Offset(deps_.clock->Now());
  auto log_path = LogPath();
  Result<std::string> log =
      log_path ? ReadLogTail(*log_path, kLogCap) : Result<std::string>(Fail(log_path.error()));
  if (log)
    files.push_back({"Pellinor.log", *std::move(log)});
  else
    about["logError"] = log.error().text();
  about["logInclude"] = bool(log);
  about["os"] = OsVersion();
  if (deps_.probe) files.push_back({"diagnostics.txt", deps_.probe->Report()});

  // An empty root means no vault is open, which drops vault-counts.json, session.json and the free
  // space figure.
  std::string root = deps_.vault ? deps_.vault->CurrentVault() : "";
  files.push_back({"machine.json", DumpJson(MachineFacts(root), 2)});
  if (!root.empty()) {
    auto c = CountVault(root);
    Json counts{{"notes", c.notes},
                {"frames", c.frames},
                {"transcripts", c.transcripts},
                {"ocrSidecars", c.ocr_sidecars}};
    files.push_back({"vault-counts.json", DumpJson(counts, 2)});
    if (auto s = ReadCapped(fs::path(root) / vault::kStateDir / "session.json", kSmallCap))
      files.push_back({"session.json", *std::move(s)});
  }
  if (auto dir = config::Dir()) {
    // The install id stays out: the bundle must not tie statistics to a person.
    if (auto s = ReadCapped(*dir / "settings.json", kSmallCap)) {
      // The settings are parsed and written out again so that the id can be taken out. If they do
      // not parse to an object they are left out, never copied raw.
      auto doc = ParseJson(*s);
      if (doc && doc->is_object()) {
        doc->erase("statisticsID");
        files.push_back({"settings.json", DumpJson(*doc, 2) + "\n"});
      }
    }
  }
  if (auto s = ReadTailCapped(McpLogPath(), kMcpLogCap))
    files.push_back({"Pellinor-mcp.log", *std::move(s)});
  // No crash reports: this system keeps none for a user's programs to read.

  Json sorted = Json::object();
  // Sorting fixes the key order whatever order the values were set in, so logError, present only
  // after a failure, lands before logInclude.
  std::vector<std::string> keys;
  for (auto& [k, v] : about.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) sorted[k] = about[k];
  files.push_back({"about.json", DumpJson(sorted, 2)});
  return files;
}

Result<SupportPreview> SupportService::Preview() {
  auto files = Gather();
  if (!files) return Fail(files.error());
  SupportPreview p;
  for (const auto& f : *files) {
    p.files.push_back({f.name, int64_t(f.data.size()), Describe(f.name)});
    // Sums the plain file sizes. SupportSent::bytes is the size of the sealed envelope, so the two
    // figures need not agree.
    p.total += int64_t(f.data.size());
  }
  p.relay = deps_.relay();
  return p;
}

Result<> SupportService::Upload(const support::Bundle& bundle) {
  std::string base = deps_.relay();
  while (base.ends_with("/")) base.pop_back();
  // The bundle is sealed, but its size and the fact of sending still go in the
  // clear over plain http; the relay rule of phone capture holds here too.
  if (auto ok = relay::CheckBaseURL(base); !ok) return Wrap(ok.error(), "building the upload");
  auto resp = support::Exchange(Context::Background(),
                                {.method = "PUT",
                                 .url = base + "/v1/support/" + bundle.id,
                                 .headers = {{"Content-Type", "application/octet-stream"}},
                                 .body = bundle.envelope,
                                 .timeout = std::chrono::seconds(120),
                                 .body_cap = 512});
  if (!resp) {
    // Tells a request that could not be built from a failed transfer by the start of the message,
    // so this depends on the wording used by support::Exchange.
    if (resp.error().message().starts_with("building the request"))
      return Wrap(resp.error(), "building the upload");
    return Wrap(resp.error(), "uploading the bundle");
  }
  // Only 204 counts as accepted; even a 200 is reported as a refusal.
  if (resp->status != 204)
    return Fail(
        Format("the relay refused the bundle (%s): %s", resp->status_line, TrimSpace(resp->body)));
  return {};
}

Result<SupportSent> SupportService::Send() {
  auto files = Gather();
  if (!files) return Fail(files.error());
  auto bundle = support::Seal(*files, deps_.clock->Now());
  if (!bundle) return Fail(bundle.error());
  if (auto up = Upload(*bundle); !up) return Fail(up.error());
  // Reached only after a successful upload. The line names the id and size but leaves out the
  // code, which opens the bundle and goes only to the caller.
  DiagLog("support: uploaded bundle %s (%d bytes)", bundle->id, int64_t(bundle->envelope.size()));
  return SupportSent{bundle->code, bundle->id, int64_t(bundle->envelope.size()),
                     FormatRFC3339Offset(deps_.clock->Now())};
}

ContactDetails SupportService::Contact() {
  std::string version = VersionOr("dev");
  std::string subject = Format("[Pellinor %s]", version);
  std::string details = Format(
      "Pellinor %s (%s)\n%s\nSupport code, if you sent a log from Help > Diagnostics: ", version,
      Arch(), OsVersion());
  // The blank lines leave room to write above the separator, and the details end with the support
  // code prompt so that a code can be typed last.
  return Draft(Build().support_email, subject, details, "\n\n---\n" + details);
}

ContactDetails SupportService::Feedback(const std::string& given) {
  std::string model = given;
  if (model.empty()) {
    auto loaded = config::Load();
    // Unreadable settings are not an error here: the model stays empty and the text says "the
    // recommended model".
    if (!loaded.error) model = loaded.settings.summary_model;
  }
  std::string version = VersionOr("dev");
  std::string subject = Format("[Pellinor %s feedback]", version);
  std::string details =
      Format("Pellinor %s (%s)\n%s\nSummary model: %s", version, Arch(), OsVersion(),
             model.empty() ? std::string("the recommended model") : model);
  return Draft(Build().feedback_email, subject, details,
               "What was wrong with the summary?\n\n\n---\n" + details);
}

bool SupportService::SummaryFinished() {
  auto loaded = config::Load();
  // Stops before Update, so that a settings file that cannot be read is not saved over.
  if (loaded.error) return false;
  int64_t count = 0;
  std::string quiet;
  // The count rises during quiet time too. Count and quiet time are taken inside the update, so
  // the decision rests on the values being saved.
  auto saved = config::Update([&](config::Settings& s) {
    s.feedback_summaries += 1;
    count = s.feedback_summaries;
    quiet = s.feedback_quiet_until;
  });
  // If the new count could not be saved, no prompt is shown.
  if (!saved) return false;
  return ShouldNudge(count, quiet, deps_.clock->Now());
}

void SupportService::NudgeClosed(bool rated) {
  if (config::Load().error) return;
  const SystemTime now = deps_.clock->Now();
  (void)config::Update([&](config::Settings& s) {
    // Both fields are replaced together, since the count and the quiet time belong to one decision
    // of NudgeAfter.
    auto [ignored, until] = NudgeAfter(s.feedback_ignored, rated, now);
    s.feedback_ignored = ignored;
    s.feedback_quiet_until = until;
  });
}

}  // namespace pellinor::services
