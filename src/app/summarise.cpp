/*
 * Summarises meeting notes from the command line and writes the results to a folder outside the
 * vault. ParseSummariseOptions fills the options through a table of Flag entries that point into
 * them; RunSummarise then checks the output folder and the accepted terms, gathers the notes and
 * handles them one after another. A function set in SummariseDeps takes the place of the real one.
 * The exit code is 2 for refused options, 1 for unaccepted terms, a failed note search or a failed
 * note, and 0 otherwise.
 */
#include "app/summarise.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <variant>

#include "app/app_log.h"
#include "base/files.h"
#include "base/format.h"
#include "config/prefs.h"

namespace pellinor::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "pellinor summarise";

// One option: where its value goes, its usage text and its default as shown.
struct Flag {
  // The pointer type held here selects both the parser in SetValue and the type name in the usage
  // text. The pointed-to variable belongs to the caller and must outlive the table.
  std::variant<std::string*, double*, bool*, int64_t*> target;
  std::string usage;
  std::string shown_default;  // "" and "false" and "0" are not shown

  bool IsBool() const { return std::holds_alternative<bool*>(target); }
  // Empty for a boolean, so that its usage line shows no value to fill in.
  std::string TypeName() const {
    if (std::holds_alternative<std::string*>(target)) return "string";
    if (std::holds_alternative<double*>(target)) return "float";
    if (std::holds_alternative<int64_t*>(target)) return "int";
    return "";
  }
};

// Only these spellings count; "yes" or "on" gives nullopt, which SetValue reports as a parse
// error.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// The error of a value that does not fit its option, or none.
std::optional<std::string> SetValue(const Flag& flag, const std::string& value) {
  // Each branch assigns to the target only after the value has parsed, so a refused value leaves
  // the option as it was.
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
  } else if (auto* b = std::get_if<bool*>(&flag.target)) {
    auto v = ParseBool(value);
    if (!v) return "parse error";
    **b = *v;
  } else if (auto* i = std::get_if<int64_t*>(&flag.target)) {
    int64_t v = 0;
    std::string_view s = value;
    // from_chars does not accept a leading plus, so "+5" is cut to "5" first.
    if (s.starts_with('+')) s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return "value out of range";
    // The whole text must be used up: "5m" stops at the "m" and is refused.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return "parse error";
    **i = v;
  } else if (auto* d = std::get_if<double*>(&flag.target)) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could
    // be mistaken for a new one.
    errno = 0;
    double v = std::strtod(value.c_str(), &end);
    // "1e999" becomes infinity with ERANGE and is reported as out of range, while "inf" and "nan"
    // parse without it and are reported as parse errors.
    if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v))
      return errno == ERANGE ? "value out of range" : "parse error";
    **d = v;
  }
  return std::nullopt;
}

void PrintUsage(const std::map<std::string, Flag>& flags, std::ostream& err) {
  err << "Usage of " << kName << ":\n";
  for (const auto& [name, flag] : flags) {
    std::string line = "  -" + name;
    if (std::string type = flag.TypeName(); !type.empty()) line += " " + type;
    line += "\n    \t" + flag.usage;
    // A string default is quoted and others are plain, so a true skip-done ends in " (default
    // true)".
    if (!flag.shown_default.empty() && flag.shown_default != "false" && flag.shown_default != "0")
      line += std::holds_alternative<std::string*>(flag.target)
                  ? Format(" (default %q)", flag.shown_default)
                  : Format(" (default %s)", flag.shown_default);
    err << line << "\n";
  }
}

// Returns false so that the parser can report and stop in one return statement.
bool Refuse(const std::map<std::string, Flag>& flags, std::ostream& err, const std::string& why) {
  err << why << "\n";
  PrintUsage(flags, err);
  return false;
}

// The folder itself or one below it, after following links.
bool Inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec1, ec2;
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so an output
  // folder that has not been created yet can be judged too.
  fs::path p = fs::weakly_canonical(fs::absolute(path), ec1);
  fs::path f = fs::weakly_canonical(fs::absolute(folder), ec2);
  if (ec1 || ec2) return false;
  // Against a folder /v, the path /v/out gives "out", /v itself gives "." and /w gives "../w".
  // Comparing the first component, not the first characters, keeps a child named "..x" inside.
  auto rel = p.lexically_relative(f);
  return !rel.empty() && *rel.begin() != "..";
}

std::string Passes(const services::HeadlessResult& r) {
  std::string s = r.parts > 1 ? Format("%d parts", r.parts) : "1 pass";
  if (r.merged) s += ", merged";
  return s;
}

}  // namespace

// The vault and skip-done defaults shown in the usage come from o as it is on entry, so the caller
// sets them beforehand. On false, which also follows a help request, the options read so far have
// already been stored in o.
bool ParseSummariseOptions(const std::vector<std::string>& args, SummariseOptions& o,
                           std::ostream& err) {
  const std::map<std::string, Flag> flags = {
      {"vault", {&o.vault, "vault to read", o.vault}},
      {"note", {&o.note, "one note, vault-relative; omit for every note with material", ""}},
      {"out", {&o.out, "directory to write summaries and stats into (required)", ""}},
      {"merge",
       {&o.merge, "join a split meeting's parts as text instead of a final model pass (on/off)",
        ""}},
      {"temperature",
       {&o.temperature,
        "sampling temperature; 0 is greedy, which is what makes two runs comparable", "0"}},
      {"app-temperature",
       {&o.app_temperature, "leave the temperature to the helper, as the app does", "false"}},
      {"split-above",
       {&o.split_above, "split a meeting longer than this many minutes (0: the shipped policy)",
        "0"}},
      {"part-minutes",
       {&o.part_minutes, "minutes per part when splitting (0: the shipped policy)", "0"}},
      {"limit", {&o.limit, "stop after this many notes (0: all of them)", "0"}},
      {"skip-done",
       {&o.skip_done, "skip a note whose summary is already in --out, so a run resumes",
        o.skip_done ? "true" : "false"}},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Ends the options. As no plain arguments are taken, anything after it is refused.
    if (s == "--") {
      if (i + 1 < args.size())
        return Refuse(flags, err, Format("unexpected argument %q", args[i + 1]));
      break;
    }
    if (s.size() < 2 || s[0] != '-') return Refuse(flags, err, Format("unexpected argument %q", s));
    // One dash or two mean the same: "-out=x" and "--out=x" both leave "out=x". A third dash is
    // caught by the next check.
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Refuse(flags, err, "bad flag syntax: " + s);
    std::optional<std::string> value;
    // Splits at the first equals sign only, so "vault=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      if (name == "help" || name == "h") {
        PrintUsage(flags, err);
        return false;
      }
      return Refuse(flags, err, "flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    // A boolean takes a value only after an equals sign. In "-skip-done false" the option becomes
    // true and "false" is then refused as an unexpected argument.
    if (flag.IsBool()) {
      if (auto bad = SetValue(flag, value.value_or("true")))
        return Refuse(flags, err,
                      Format("invalid boolean value %q for -%s: %s", *value, name, *bad));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Refuse(flags, err, "flag needs an argument: -" + name);
      // The next argument is taken as it stands, even with a leading dash, and the increment keeps
      // it from being read as an option.
      value = args[++i];
    }
    if (auto bad = SetValue(flag, *value))
      return Refuse(flags, err, Format("invalid value %q for flag -%s: %s", *value, name, *bad));
  }
  return true;
}

int RunSummarise(const std::vector<std::string>& args, const SummariseDeps& deps, std::ostream& out,
                 std::ostream& err) {
  SummariseOptions o;
  // Set before parsing, so that -vault can override it and the usage text can show it.
  o.vault = deps.last_vault ? deps.last_vault() : config::LoadPrefs().last_vault;
  if (!ParseSummariseOptions(args, o, err)) return 2;
  if (o.out.empty()) {
    err << kName << ": --out is required; this never writes into the vault\n";
    return 2;
  }
  const config::Loaded loaded = deps.settings ? deps.settings() : config::Load();
  if (loaded.settings.accepted_terms_version < config::kCurrentTermsVersion) {
    err << kName
        << ": the Terms of Use have not been accepted; open the app once and accept them\n";
    return 1;
  }
  // Results written inside the vault would turn up there as notes.
  if (!o.vault.empty() && Inside(o.out, o.vault)) {
    err << kName << ": --out " << o.out
        << " is inside the vault; choose a folder outside it, since this never writes into the "
           "vault\n";
    return 2;
  }

  std::vector<std::string> notes;
  // A named note is used as given; the search for notes with material is skipped.
  if (!o.note.empty()) {
    notes = {o.note};
  } else {
    auto found = deps.notes_with_material ? deps.notes_with_material(o.vault)
                                          : services::NotesWithMaterial(o.vault);
    if (!found) {
      err << Format("%s: %v", kName, found.error()) << "\n";
      return 1;
    }
    notes = std::move(*found);
  }
  if (deps.install_log)
    deps.install_log();
  else
    InstallAppLog();

  const auto clock = deps.clock ? deps.clock : Clock::Real();
  // Merging needs the exact word "on". An empty temperature leaves the choice to the helper, which
  // differs from passing 0.
  const services::HeadlessOptions options{
      .merge = o.merge == "on",
      .temperature = o.app_temperature ? std::nullopt : std::optional<double>(o.temperature),
      .split_above = o.split_above,
      .part_minutes = o.part_minutes,
  };
  const int64_t total = static_cast<int64_t>(notes.size());
  int64_t i = 0, failures = 0;
  for (const std::string& note : notes) {
    // Skipped and failed notes count towards the limit too. The total stays that of the full list,
    // so a limit of 2 over 10 notes prints 1/10 and 2/10.
    if (o.limit > 0 && i >= o.limit) break;
    ++i;
    const std::string name = services::HeadlessName(note);
    if (o.skip_done && PathExists(fs::path(o.out) / (name + ".md"))) {
      out << Format("%3d/%d  %-50.50s  already done", i, total, note) << std::endl;
      continue;
    }
    const SystemTime started = clock->Now();
    auto result = deps.summarise
                      ? deps.summarise(Context::Background(), o.vault, note, options)
                      : services::SummariseHeadless(Context::Background(), o.vault, note, options);
    // A failed note is reported on its own line and counted, and the run goes on with the next
    // one.
    if (!result) {
      out << Format("%3d/%d  %-50.50s  FAILED: %v", i, total, note, result.error()) << std::endl;
      ++failures;
      continue;
    }
    if (auto written = services::WriteHeadlessResult(o.out, *result); !written) {
      out << Format("%3d/%d  %-50.50s  could not be written: %v", i, total, note, written.error())
          << std::endl;
      ++failures;
      continue;
    }
    // Taken after the result is written, so the time covers both summarising and writing.
    const double seconds = std::chrono::duration<double>(clock->Now() - started).count();
    // The name is padded or cut to 50 characters to keep the columns aligned, and endl flushes so
    // that progress shows during a long run.
    out << Format("%3d/%d  %-50.50s  %5d words  %6d prompt tokens  %s  %4.0fs%s", i, total, note,
                  result->words, result->prompt_tokens, Passes(*result), seconds,
                  result->truncated ? "  TRUNCATED" : "")
        << std::endl;
  }
  if (failures > 0) {
    err << Format("%d note(s) failed", failures) << "\n";
    return 1;
  }
  return 0;
}

int RunSummarise(const std::vector<std::string>& args) {
  return RunSummarise(args, SummariseDeps{}, std::cout, std::cerr);
}

}  // namespace pellinor::app
