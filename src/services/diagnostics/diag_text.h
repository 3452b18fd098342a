// What the diagnostics, the support bundle and the statistics say about this
// build and this machine, and the small texts they share: home-shortened
// paths, one-line errors, the two log files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "share/share.h"

namespace pellinor::services {

// Build settings compiled into the program.
struct BuildInfo {
  std::string version;         // empty: a development build
  std::string app_id;          // the application id in permission hints
  std::string support_email;   // the maker's support mailbox
  std::string feedback_email;  // the maker's feedback mailbox
  std::string site_url;        // the maker's web site, without a trailing "/"
};
const BuildInfo& Build();

// The operating system's own name and version (os-release), or "unknown".
std::string OsVersion();
// This machine's architecture as the kernel names it ("x86_64", "aarch64").
std::string Arch();
// Installed memory in bytes, 0 when unknown.
int64_t MemoryBytes();
int64_t CpuCount();
// The product name the firmware reports, "" when unknown.
std::string MachineModel();
// The running executable, links resolved; "" when unknown.
std::string ExecutablePath();

// "Pellinor.log" and "Pellinor-mcp.log" in the log folder. Failure only when
// no home or state folder is known: "$HOME is not defined".
Result<std::filesystem::path> LogPath();
std::filesystem::path McpLogPath();

// The home folder written as "~" (a plain prefix test); other paths unchanged.
std::string TildePath(const std::string& path);
// One line of at most 200 bytes (then "…"), home shortened; "" for none.
std::string ShortErr(const std::optional<Error>& err);
std::string ShortErr(const Error& err);
// An application folder ("X.app") for an executable in X.app/Contents/MacOS,
// else the executable's folder; "" for "".
std::string BundleRoot(const std::string& executable);
// Each display's scale as "%.2fx", first occurrences only.
std::vector<std::string> DistinctScales(const std::vector<share::Display>& displays);

// Labelled diagnostic value; status is "ok", "info", "warn", "bad" or "unknown".
struct Fact {
  std::string label, value, status, note;
  bool operator==(const Fact&) const = default;
};
void to_json(Json& j, const Fact& f);

struct FactGroup {
  std::string title;
  std::vector<Fact> facts;
};
void to_json(Json& j, const FactGroup& g);

// {name, "not found", "bad", why} on a locate error, else {name, ~path, "ok", ""}.
Fact HelperFact(const std::string& name, const std::string& path, const std::optional<Error>& err,
                const std::string& why);

}  // namespace pellinor::services
