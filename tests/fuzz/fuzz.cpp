// Random-input checks of the parsers that read outside text: the guarded JSON
// parse, the note front-matter reader and the AI block splice. Each input is a
// seed mutated a few times; a broken property aborts with the input in hex, so
// the sanitizers (or the message) point at the fault.
//
//   pellinor_fuzz json|note|aiblock|all [--runs N] [--seconds S] [--seed X]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "vault/aiblock.h"
#include "vault/note.h"

using namespace pellinor;

namespace {

std::string_view g_input;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\ninput (%zu bytes):", what, g_input.size());
  for (unsigned char c : g_input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Broken(what);
}

// Reference depth from nlohmann's own event parser, which never recurses.
struct DepthSax : nlohmann::json_sax<Json> {
  int depth = 0, max = 0;
  bool Open() {
    max = std::max(max, ++depth);
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return depth--, true; }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return depth--, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void FuzzJson(std::string_view data) {
  DepthSax sax;
  // The parser itself ends the input at a NUL byte; JSON text holds none.
  bool valid = Json::sax_parse(data.begin(), data.end(), &sax) &&
               data.find('\0') == std::string_view::npos;
  auto parsed = ParseJson(data);
  // The guard refuses exactly the valid documents deeper than the limit.
  if (valid) Check(bool(parsed) == (sax.max <= kMaxJsonDepth), "depth guard disagrees with parser");
  if (!valid) Check(!parsed, "accepted what the parser refuses");
  if (!parsed) return;
  std::string dumped = DumpJson(*parsed);
  auto again = ParseJson(dumped);
  Check(again.has_value(), "dumped JSON does not parse");
  Check(DumpJson(*again) == dumped, "dump does not round-trip");
}

void FuzzNote(std::string_view data) {
  vault::Note note = vault::ParseNote("n.md", data);
  // Once stored, a note reads back as itself.
  std::string bytes = note.Bytes();
  vault::Note back = vault::ParseNote("n.md", bytes);
  Check(back.extra == note.extra, "front matter does not survive a save");
  Check(back.body == note.body, "body does not survive a save");
  Check(back.Bytes() == bytes, "bytes do not survive a save");
  // Setting an entry keeps the body and reads back.
  std::string value(TrimSpace(data.substr(0, std::min<size_t>(data.size(), 24))));
  if (value.find_first_of("\r\n") != std::string::npos) value.clear();
  note.SetFrontmatter("description", value);
  vault::Note set = vault::ParseNote("n.md", note.Bytes());
  // Only the line ends between front matter and body are the format's own.
  std::string_view body = note.body;
  while (!body.empty() && (body[0] == '\r' || body[0] == '\n')) body.remove_prefix(1);
  Check(set.body == body, "setting an entry changed the body");
  Check(set.Frontmatter("description") == note.Frontmatter("description"),
        "an entry does not read back after a save");
}

void FuzzAIBlock(std::string_view data) {
  FakeClock clock(SystemTime(std::chrono::seconds(1'767'225'600)));
  size_t cut = data.empty() ? 0 : static_cast<unsigned char>(data[0]) % (data.size() + 1);
  std::string_view body = data.substr(0, cut), text = data.substr(cut);
  (void)vault::SummaryOf(body);
  (void)vault::SourcesOf(body);
  (void)vault::AIBlockOf(body);
  (void)vault::WithoutAIBlock(body);
  vault::SpliceResult first = vault::SpliceAI(body, text, clock);
  if (first.outcome == vault::SpliceOutcome::kKept) {
    Check(first.body == body, "a kept block changed the body");
    return;
  }
  vault::SummaryInfo info = vault::SummaryOf(first.body);
  // A summary the program just wrote counts as untouched and is replaced next time.
  if (info.state == vault::SummaryState::kWritten) {
    vault::SpliceResult second = vault::SpliceAI(first.body, "next", clock);
    Check(second.outcome == vault::SpliceOutcome::kReplaced, "own block not replaced");
    Check(vault::AIBlockOf(second.body) == std::optional<std::string>("next"),
          "replaced block does not read back");
    Check(vault::WithoutAIBlock(second.body) == vault::WithoutAIBlock(first.body),
          "replacing the block changed the rest of the note");
  }
}

// Pieces worth splicing into inputs: the syntax each reader looks for.
const std::vector<std::string> kTokens = {
    "[", "]", "{", "}", "\"", "\\", "\\\"", "\\\\", ":", ",", "\n", "\r\n", "---", "---\n",
    "\n---\n", "key: value\n", "```", "\n```\n", "<!--", "-->", "<!-- pellinor:ai",
    "<!-- /pellinor:ai -->", "\xc3\xa9", "\xff", "\u2028", std::string(1, '\0'), "1e400",
    "123456789012345678901234567890", "\\u0000", "\\ud800", std::string(70, '['),
    std::string(70, '{'), "null", "true", "-0"};

const std::vector<std::string> kSeeds = {
    "",
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{}}})",
    R"([1,2.5,"a\"b",{"k":[true,false,null]}])",
    "---\ntitle: Plan\ntags: [a, b]\n---\n\n# Plan\nBody text.\n",
    "---\n---\nbody\n",
    "# Note\n\nText\n\n<!-- pellinor:ai 2026-01-01T00:00Z abcdefabcdef -->\nSummary\n<!-- "
    "/pellinor:ai -->\n",
    "```\n<!-- pellinor:ai -->\n```\n",
};

std::string Mutate(std::mt19937_64& rng, const std::string& seed) {
  std::string s = seed;
  auto pick = [&](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
  int steps = 1 + int(rng() % 8);
  for (int i = 0; i < steps; i++) {
    size_t at = pick(s.size() + 1);
    switch (rng() % 6) {
      case 0:
        s.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = char(rng());
        break;
      case 2:
        s.erase(at, pick(16));
        break;
      case 3: {
        size_t from = pick(s.size() + 1);
        s.insert(at, s.substr(from, pick(32)));
        break;
      }
      case 4: {
        const std::string& other = kSeeds[pick(kSeeds.size())];
        s = s.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
      default:
        s.insert(at, 1, char(rng() % 128));
    }
  }
  return s;
}

struct Target {
  const char* name;
  void (*run)(std::string_view);
};
const Target kTargets[] = {{"json", FuzzJson}, {"note", FuzzNote}, {"aiblock", FuzzAIBlock}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s json|note|aiblock|all [--runs N] [--seconds S] [--seed X]\n",
                 argv[0]);
    return 2;
  }
  std::string which = argv[1];
  long long runs = -1, seconds = -1;
  uint64_t seed = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoll(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoll(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (runs < 0 && seconds < 0) runs = 1000;
  int matched = 0;
  for (const Target& t : kTargets) {
    if (which != "all" && which != t.name) continue;
    matched++;
    std::mt19937_64 rng(seed);
    auto start = std::chrono::steady_clock::now();
    long long n = 0;
    for (const auto& s : kSeeds) {
      g_input = s;
      t.run(s);
    }
    for (;; n++) {
      if (runs >= 0 && n >= runs) break;
      if (seconds >= 0 && n % 256 == 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds))
        break;
      std::string input = Mutate(rng, kSeeds[rng() % kSeeds.size()]);
      g_input = input;
      t.run(input);
    }
    std::printf("%s: %lld inputs, no property broken\n", t.name, n);
    std::fflush(stdout);
  }
  if (matched == 0) {
    std::fprintf(stderr, "unknown target %s\n", which.c_str());
    return 2;
  }
  return 0;
}
