#include "services/diagnostics/probe_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/private_home.h"
#include "config/config.h"
#include "config/prefs.h"
#include "helper/scripted_test_support.h"
#include "index/index.h"

namespace pellinor::services {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::testing::Emit;
using helper::testing::List;
using helper::testing::OkEnvelope;
using helper::testing::Scripted;

// Each reading moves time on by one second, so waits measured on the service
// clock pass in a few real milliseconds.
class SteppingClock : public Clock {
 public:
  // Steps before returning, so the first reading is 00:00:01 on the start day. A wait loop that
  // reads the clock on each turn therefore reaches its deadline after a fixed number of turns,
  // whatever the real time.
  SystemTime Now() const override {
    std::lock_guard lock(mu_);
    now_ += 1s;
    return now_;
  }

 private:
  // Both members are mutable because Now is const in the interface yet has to advance the time;
  // the mutex keeps the step and the read together.
  mutable std::mutex mu_;
  mutable SystemTime now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17};
};

// Builds one helper event line for a scenario. Fields of extra are laid over the two fixed ones,
// so an extra "type" or "contract" would replace them.
Json Ev(const std::string& type, Json extra = Json::object()) {
  Json e = {{"contract", 1}, {"type", type}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// Returns a pointer into the caller's vector, so that vector has to outlive its use. The first
// match wins, and a missing label gives nullptr, which a caller that dereferences at once turns
// into a crash rather than a failed check.
const Fact* Find(const std::vector<Fact>& facts, const std::string& label) {
  for (const auto& f : facts)
    if (f.label == label) return &f;
  return nullptr;
}

// gtest builds a new fixture for each test, so the home, the recorded URLs and the hooks start
// afresh. The defaults describe a quiet machine: no network, no helper running, nothing stranded,
// and two of the three helpers not found.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 09:00 UTC. The expected texts print 10:00:00+01:00, the same instant in a zone one hour
    // ahead.
    deps_.clock =
        std::make_shared<FakeClock>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h);
    // Reads answer_ when called, so a test can set it after building the service; with no answer
    // the request fails. The error text holds a line break and extra spaces on purpose, to show
    // that they are folded before display.
    deps_.http_get = [this](const Context&, const std::string& url) -> Result<HttpAnswer> {
      asked_.push_back(url);
      if (!answer_) return Fail("dial tcp: connect:\n  connection refused");
      return *answer_;
    };
    deps_.stranded = [] { return Result<int>(0); };
    deps_.helpers = [] { return std::vector<HelperProcess>{}; };
    deps_.locate_screen = []() -> Result<screen::Helper> { return Fail("pn-screen: not found"); };
    deps_.locate_vision = []() -> Result<std::string> { return Fail("pn-vision: not found"); };
    // HOME is read at the call, so the path falls under the private home and is expected back in
    // its "~/bin/pn-text" form.
    deps_.locate_text = []() -> Result<std::string> {
      return std::string(getenv("HOME")) + "/bin/pn-text";
    };
    // Not inside an .app folder, which is what brings out the "bare binary" note.
    deps_.executable = "/opt/pellinor/bin/pellinor";
  }
  // The ASSERT leaves this helper and not the calling test: after a failed update the test goes on
  // without a remembered vault.
  void RememberVault(const fs::path& vault) {
    ASSERT_TRUE(config::UpdatePrefs([&](config::Prefs& p) { p.last_vault = vault.string(); }));
  }
  // A new service for each call, so no probe result or display reader carries over. Tests that
  // need either keep a service of their own.
  std::vector<FactGroup> Facts() { return ProbeService(deps_).Facts(); }

  testing::PrivateHome home_{"probe-test"};
  ProbeService::Deps deps_;
  std::optional<HttpAnswer> answer_;
  std::vector<std::string> asked_;
};

// The emptiest start: no vault remembered, no display reader installed, no probe run. Each group
// still has to say something rather than vanish.
TEST_F(ProbeTest, FactsWithoutPrefsIndexOrDisplays) {
  auto groups = Facts();
  ASSERT_EQ(groups.size(), 5u);
  std::vector<std::string> titles;
  for (const auto& g : groups) titles.push_back(g.title);
  // The order matters beyond this test: the others pick groups by position, 1 for the vault, 2 for
  // displays and 4 for the relay.
  EXPECT_EQ(titles, (std::vector<std::string>{"This build", "Vault", "Displays", "Helpers",
                                              "Phone relay"}));
  // Without a vault the group stops at this one fact; no index facts follow it.
  EXPECT_EQ(groups[1].facts,
            (std::vector<Fact>{
                {"Vault", "none open", "warn", "Nothing below applies until a vault is opened."}}));
  // No reader installed is "not known", which differs from a reader that returns an empty list
  // ("none reported", in the displays test).
  EXPECT_EQ(groups[2].facts, (std::vector<Fact>{{"Displays", "not known", "unknown",
                                                 "This build cannot read the screen layout."}}));
  EXPECT_EQ(groups[3].facts[0].value, "not found");
  EXPECT_EQ(groups[3].facts[0].status, "bad");
  EXPECT_EQ(groups[3].facts[2], (Fact{"pn-text", "~/bin/pn-text", "ok", ""}));
  EXPECT_EQ(*Find(groups[0].facts, "Installed at"),
            (Fact{"Installed at", "/opt/pellinor/bin", "info",
                  "Running as a bare binary rather than from a bundle."}));
  // The built-in relay address has status "ok"; a configured one shows as "info" in the relay
  // test.
  EXPECT_EQ(groups[4].facts[0], (Fact{"Relay", config::DefaultRelayURL(), "ok", ""}));
  EXPECT_EQ(groups[4].facts[1].value, "not checked");

  std::string report = ProbeService(deps_).Report();
  for (const auto& t : titles) EXPECT_NE(report.find("\n## " + t + "\n"), std::string::npos) << t;
  EXPECT_TRUE(report.starts_with("Pellinor diagnostics — 2026-12-17T10:00:00+01:00\n")) << report;
  EXPECT_TRUE(report.ends_with("\n## Probes\n  none run\n")) << report;
  // Values start at column 19: two spaces, "Vault:" (6) and 11 of padding. The note goes on its
  // own line, indented by the same 19 so that it sits under the value.
  EXPECT_NE(report.find("\n  Vault:           none open\n                   Nothing below applies"),
            std::string::npos)
      << report;
}

// Walks one vault through four states of its index file: absent, sound, wrong schema number, and
// not a database. The count fact appears once a file exists, and a failed count must read as
// unreadable and not as zero notes.
TEST_F(ProbeTest, VaultIndexStates) {
  fs::path vault = home_.path() / "Notes";
  fs::create_directories(vault / ".pellinor");
  RememberVault(vault);
  auto g = Facts()[1].facts;
  // Two facts and not three: with no index file there is nothing to count.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], (Fact{"Vault", "~/Notes", "ok", ""}));
  EXPECT_EQ(g[1].value, "not built");

  // A real index, then the same file under another schema number.
  {
    // The block closes the index before the facts read the file and before the raw SQLite handle
    // below changes it.
    auto idx = index::Index::Open(vault / ".pellinor/index.sqlite");
    ASSERT_TRUE(idx) << idx.error().text();
  }
  g = Facts()[1].facts;
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[2], (Fact{"Indexed notes", "0", "ok", ""}));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((vault / ".pellinor/index.sqlite").c_str(), &db), SQLITE_OK);
    // user_version is an integer in the database header that SQLite leaves to the application. The
    // tables stay intact, so this change alone has to make the count unreadable.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  g = Facts()[1].facts;
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[2].value, "unreadable");
  EXPECT_EQ(g[2].status, "bad");

  // An index file that is no index: its size shows, its count does not.
  ASSERT_TRUE(WriteFileAtomic(vault / ".pellinor/index.sqlite", std::string(1572864, 'x')));
  g = Facts()[1].facts;
  ASSERT_EQ(g.size(), 3u);
  // Sizes are in binary units: 1572864 / 1048576 = 1.5. The size fact stays "ok" because it needs
  // the file's length and not its content.
  EXPECT_EQ(g[1], (Fact{"Search index", "1.5 MB", "ok", ""}));
  EXPECT_EQ(g[2].label, "Indexed notes");
  EXPECT_EQ(g[2].value, "unreadable");
  EXPECT_EQ(g[2].status, "bad");
  // The wording comes from the failure underneath, so the test asks just that there is a note and
  // that it fits on one line.
  EXPECT_FALSE(g[2].note.empty());
  EXPECT_EQ(g[2].note.find('\n'), std::string::npos);
}

TEST_F(ProbeTest, DisplaysAndMixedScaling) {
  // One service is kept through the test, since the reader is state of the service and is replaced
  // in place.
  ProbeService svc(deps_);
  svc.SetDisplayReader([] { return std::vector<share::Display>{}; });
  // A reader that works but finds nothing.
  EXPECT_EQ(svc.Facts()[2].facts[0].value, "none reported");
  // Shown in a browser the program has no screen to see, and says why.
  svc.SetDisplayReader([] { return std::vector<share::Display>{}; }, true);
  EXPECT_EQ(
      svc.Facts()[2].facts,
      (std::vector<Fact>{{"Displays", "no display: Pellinor runs in a browser", "info", ""}}));
  // Two displays at scale 2 and one at 1, with the scale-1 display in the middle so that the
  // repeat of 2 is not next to the first.
  std::vector<share::Display> displays{{.name = "Built-in",
                                        .primary = true,
                                        .width = 1440,
                                        .height = 900,
                                        .pixel_width = 2880,
                                        .pixel_height = 1800,
                                        .scale = 2},
                                       {.name = "Left",
                                        .width = 1920,
                                        .height = 1080,
                                        .pixel_width = 1920,
                                        .pixel_height = 1080,
                                        .scale = 1},
                                       {.name = "Right",
                                        .width = 1280,
                                        .height = 800,
                                        .pixel_width = 2560,
                                        .pixel_height = 1600,
                                        .scale = 2}};
  // Captures displays by reference, so the vector has to outlive the calls below. Leaving out the
  // second argument passes false for in_browser, which takes back the browser answer from above.
  svc.SetDisplayReader([&] { return displays; });
  auto g = svc.Facts()[2].facts;
  // One count, three displays and the mixed scaling warning make five.
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0], (Fact{"Attached", "3", "info", ""}));
  EXPECT_EQ(g[1].label, "Display 1 (main)");
  EXPECT_EQ(g[1].value, share::DisplayText(displays[0]));
  EXPECT_EQ(g[2].label, "Display 2");
  EXPECT_EQ(g[4].label, "Mixed scaling");
  // Each distinct scale is listed once: 2, 1, 2 becomes two entries.
  EXPECT_EQ(g[4].value, "2.00x, 1.00x");
  EXPECT_EQ(g[4].status, "warn");
  // A label of 16 characters pushes its value right; shorter ones line up.
  std::string report = svc.Report();
  // "  Display 1 (main):" takes 2 + 16 + 1 = 19 characters, the whole label column, so a single
  // space follows and the value starts at 20. "  Display 2:" takes 12 and is padded by 7 to reach
  // 19.
  EXPECT_NE(report.find("\n  Display 1 (main): " + g[1].value + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n  Display 2:       " + g[2].value + "\n"), std::string::npos) << report;
}

// Runs the relay probe against four answers and follows each result into the relay facts and the
// report, which both draw on the stored last run.
TEST_F(ProbeTest, RelayProbeAnswers) {
  struct Case {
    const char* name;
    std::optional<HttpAnswer> answer;
    const char* verdict;
    const char* headline;
    const char* third;  // label of the third detail, "" for none
  };
  // The probe asks for a path the relay does not serve, so its own 404 is the good answer. The
  // second row has the status without the text and the third has the text without the status; both
  // fail, so the two are needed together.
  const Case cases[] = {
      {"the relay", HttpAnswer{404, "404 no such endpoint\n"}, "pass", "The relay answered.",
       "Identified as"},
      {"a portal's 404", HttpAnswer{404, "<html>Sign in</html>"}, "fail",
       "Something answered, but it was not the relay.", "Likely cause"},
      {"a 200", HttpAnswer{200, "no such endpoint"}, "fail",
       "Something answered, but it was not the relay.", "Likely cause"},
      {"no network", std::nullopt, "fail", "The relay could not be reached.", ""},
  };
  // The trailing slash is deliberate: the request must not contain a double slash, while the URL
  // fact shows the setting as it was written.
  ASSERT_TRUE(config::Update([](config::Settings& s) { s.relay_url = "https://relay.example/"; }));
  for (const auto& c : cases) {
    // A new service per row keeps the previous row's stored result out of the facts checked at the
    // end. answer_ is set after it is built, which works because the hook reads the fixture.
    ProbeService svc(deps_);
    answer_ = c.answer;
    asked_.clear();
    auto r = svc.Run("relay");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(asked_, std::vector<std::string>{"https://relay.example/v1/probe"}) << c.name;
    EXPECT_EQ(r->verdict, c.verdict) << c.name;
    EXPECT_EQ(r->headline, c.headline) << c.name;
    EXPECT_EQ(r->detail[0], (Fact{"URL", "https://relay.example/", "info", ""})) << c.name;
    // Tests the first character: the empty string in the last row is zero there and takes the
    // other branch. That row is also the one without an answer, so the dereference of c.answer
    // inside is covered.
    if (*c.third) {
      ASSERT_EQ(r->detail.size(), 3u) << c.name;
      EXPECT_EQ(r->detail[1].value, "HTTP " + std::to_string(c.answer->status));
      EXPECT_EQ(r->detail[2].label, c.third) << c.name;
    } else {
      ASSERT_EQ(r->detail.size(), 2u);
      // The line break and two spaces of the fake error have become one space.
      EXPECT_EQ(r->detail[1].value, "dial tcp: connect: connection refused");
      EXPECT_EQ(r->detail[1].status, "bad");
    }
    // The run is remembered for the facts and the report.
    auto relay = svc.Facts()[4].facts;
    // "info" because the address is a configured one and not the default.
    EXPECT_EQ(relay[0].status, "info");
    // The first letter is enough to tell "pass" from "fail" in this table.
    EXPECT_EQ(relay[1], (Fact{"Reachability", c.headline, *c.verdict == 'p' ? "ok" : "bad",
                              "Checked 2026-12-17T10:00:00+01:00."}));
    std::string report = svc.Report();
    std::string verdict = c.verdict;
    // The report prints the verdict in capitals, so the expected text is built the same way.
    for (auto& ch : verdict) ch = char(toupper(ch));
    EXPECT_NE(report.find("\n## Probes\n  relay — " + verdict + " (" + c.headline +
                          ", 2026-12-17T10:00:00+01:00)\n"
                          "      URL: https://relay.example/\n"),
              std::string::npos)
        << report;
  }
}

// Ids are matched with case, so "Relay" is not "relay". The refused run must leave no trace in the
// stored results, which the report would otherwise list.
TEST_F(ProbeTest, UnknownProbeStoresNothing) {
  ProbeService svc(deps_);
  auto r = svc.Run("Relay");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unknown probe \"Relay\"");
  EXPECT_TRUE(svc.Report().ends_with("  none run\n"));
  EXPECT_EQ(svc.Probes().size(), 5u);
}

// Three sources feed this probe: running helpers, stranded captures and unfinished recordings. The
// three runs show their weight: a helper or a stranded capture fails it, while a recording changes
// just the headline.
TEST_F(ProbeTest, Leftovers) {
  fs::path vault = home_.path() / "V";
  fs::create_directories(vault / ".pellinor/audio/old.wav");  // a folder: not counted
  ASSERT_TRUE(WriteFileAtomic(vault / ".pellinor/audio/a.wav", std::string(1048576, 'a')));
  ASSERT_TRUE(WriteFileAtomic(vault / ".pellinor/audio/b.wav", std::string(1048576, 'b')));
  // The capital extension is not counted: with it the fact below would say 3 files.
  ASSERT_TRUE(WriteFileAtomic(vault / ".pellinor/audio/c.WAV", "c"));
  RememberVault(vault);
  deps_.helpers = [] { return std::vector<HelperProcess>{{"pn-screen", 4242, "01:02:03"}}; };
  auto r = ProbeService(deps_).Run("leftovers");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "fail");
  EXPECT_EQ(r->headline, "A helper Pellinor started is still running.");
  ASSERT_EQ(r->detail.size(), 3u);
  EXPECT_EQ(r->detail[0].label, "pn-screen");
  EXPECT_EQ(r->detail[0].value, "pid 4242, up 01:02:03");
  EXPECT_EQ(r->detail[1], (Fact{"Stranded captures", "none", "ok", ""}));
  // Two files of 1048576 bytes. The folder old.wav and c.WAV are left out of both the number and
  // the size.
  EXPECT_EQ(r->detail[2].value, "2 file(s), 2 MB");
  EXPECT_EQ(r->detail[2].status, "warn");
  EXPECT_FALSE(r->asked.empty());

  // Nothing running, the system's log unreadable, a recording left: still a pass.
  deps_.helpers = [] { return std::vector<HelperProcess>{}; };
  // Calls the real look-up in place of a canned error, so this step relies on that look-up failing
  // where the tests run. The failure must show as unknown without turning the verdict.
  deps_.stranded = [] { return StrandedCaptureSessions(); };
  r = ProbeService(deps_).Run("leftovers");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "pass");
  EXPECT_EQ(r->headline, "Nothing running, but a recording was left unfinished.");
  EXPECT_EQ(r->detail[1].value, "could not check");
  EXPECT_EQ(r->detail[1].status, "unknown");
  EXPECT_TRUE(r->detail[1].note.starts_with("reading the system log: ")) << r->detail[1].note;

  // The recordings are still on disk and no helper runs, so the stranded sessions alone decide
  // both verdict and headline.
  deps_.stranded = [] { return Result<int>(2); };
  r = ProbeService(deps_).Run("leftovers");
  EXPECT_EQ(r->verdict, "fail");
  EXPECT_EQ(r->headline, "A capture session is stranded in the system.");
}

// The third row names A1, B2 and A1 again, which makes 2 distinct sessions; it also shows that a
// tab ends an id as a space does. The second row has ids but no terminated client, the fourth a
// terminated client but no id, and both count 0.
TEST(CountStranded, Table) {
  const std::string marker = "replayd: Client terminated the queue\n";
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"x captureSession=A1 y\nz captureSession=B2\n", 0},
      {marker + "x captureSession=A1 y\nq captureSession=B2\tr\ns captureSession=A1\n", 2},
      {marker, 0},
  };
  for (const auto& [log, want] : cases) EXPECT_EQ(CountStranded(log), want) << log;
}

TEST(TailLines, Table) {
  auto dir = TempDir::Create("tail-");
  ASSERT_TRUE(dir);
  // Each call replaces the same file. Binary mode keeps \r\n as written, and the unnamed stream is
  // closed at the end of its statement, so the data is on file before the path is returned.
  auto write = [&](const std::string& data) {
    fs::path p = dir->path() / "Pellinor.log";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
  };
  // Lines of 100 bytes each, numbered.
  auto lines = [](int n, int from = 0) {
    // The head and its dots come to 99 characters and the newline makes 100, so byte offsets and
    // line numbers convert easily.
    std::string s;
    for (int i = from; i < from + n; ++i) {
      std::string head = "line " + std::to_string(i) + " ";
      s += head + std::string(99 - head.size(), '.') + "\n";
    }
    return s;
  };
  // 300 KiB: reading starts mid-line, and that first piece is dropped.
  auto tail = TailLines(write(std::string(307200 - 262144 + 50, 'x') + "\n" + lines(2600)));
  // The file is 45106 x, a newline and 260000 bytes of lines, 305107 in all. Reading the last
  // 262144 starts at 42963, so 2143 x are left as the cut piece. The 2600 numbered lines are read
  // whole and cut down to 400.
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 400u);
  EXPECT_TRUE(tail->back().starts_with("line 2599 "));
  // A log whose cut lands on a line start still loses its first line read.
  tail = TailLines(write(lines(3000)));
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->front().starts_with("line 2600 "));
  // 100 KiB: read whole, nothing dropped; blank lines and \r go.
  tail = TailLines(write("first\r\n\n   \n" + lines(1000).substr(0, 102400 - 14) + "\n"));
  // 100013 bytes are below the 262144 that one read takes, so the read starts at the beginning;
  // the cap of 400 lines applies all the same.
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 400u);
  auto small = TailLines(write("first\r\n\r\n   \nlast"));
  ASSERT_TRUE(small);
  // Blank means empty once the \r is gone: a line of three spaces stays. The last line counts
  // although no newline ends it.
  EXPECT_EQ(*small, (std::vector<std::string>{"first", "   ", "last"}));
  auto blanks = TailLines(write("\n\r\n\n"));
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->empty());
  auto missing = TailLines(dir->path() / "none.log");
  // A log that does not exist is a normal state and gives success with no lines, not an error.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // 1 GB costs the same: a sparse file read from its end.
  fs::path big = dir->path() / "big.log";
  {
    // The block closes the stream, which flushes it, before the file is read. Seeking past the end
    // and then writing leaves a gap that reads as zero bytes.
    std::ofstream out(big, std::ios::binary);
    out.seekp(int64_t(1) << 30);
    out << "\n" << lines(3);
  }
  auto end = TailLines(big);
  ASSERT_TRUE(end);
  // The read starts inside the zeros. They form the cut first line, ended by the newline written
  // in front of the numbered lines, and are dropped, which leaves the 3.
  EXPECT_EQ(end->size(), 3u);
}

// Covers the helpers that make text fit for display: folding white space, cutting length,
// shortening the home folder and finding the bundle.
TEST(ShortErr, OneLineCutAndHomeShortened) {
  testing::PrivateHome home("shorterr-");
  EXPECT_EQ(ShortErr(std::optional<Error>()), "");
  // Three steps show here: the run of newline and tab becomes one space, the trailing spaces go,
  // and the home folder becomes "~".
  EXPECT_EQ(ShortErr(Error(home.path().string() + "/x:\n\tno such file  ")), "~/x: no such file");
  // Only a text that starts with the home folder is shortened.
  EXPECT_EQ(ShortErr(Error("open " + home.path().string())), "open " + home.path().string());
  std::string cut = ShortErr(Error(std::string(300, 'e')));
  // 300 characters are cut to 200, and the ellipsis comes on top of those.
  EXPECT_EQ(cut, std::string(200, 'e') + "…");
  EXPECT_EQ(TildePath(home.path().string()), "~");
  // A sibling whose name merely begins with the home path must stay whole, so the match has to end
  // at a slash or at the end of the text.
  EXPECT_EQ(TildePath(home.path().string() + "x/y"), home.path().string() + "x/y");
  EXPECT_EQ(BundleRoot("/Applications/Pellinor.app/Contents/MacOS/pellinor"),
            "/Applications/Pellinor.app");
  EXPECT_EQ(BundleRoot(""), "");
}

// The share-audio probes against the stand-in pn-screen.
class ShareAudioTest : public ProbeTest {
 protected:
  ProbeResult RunWith(const Json& scenario, bool mic) {
    scripted_.emplace("pn-screen", scenario);
    deps_.clock = std::make_shared<SteppingClock>();
    // Each empty poll is a second on the service clock, so the tick is the real
    // time the stand-in has for each second: long enough for a loaded machine
    // to start it and pass its lines on (90 s to pick take 4.5 s when nobody does).
    deps_.tick = 50ms;
    // The path is copied into the finder, which therefore does not depend on the Scripted object
    // that the next call replaces.
    std::string path = scripted_->path();
    deps_.locate_screen = [path]() -> Result<screen::Helper> {
      screen::Helper h{.path = path};
      // Short waits for the helper's exit and for a crash report, so that a run is not held up by
      // them.
      h.timings.exit_after_stdin = 100ms;
      h.timings.crash_report_wait = 1ms;
      h.timings.crash_report_poll = 1ms;
      return h;
    };
    auto tmp = TempDir::Create("scratch-");
    // EXPECT and not ASSERT, which gtest allows in void functions alone.
    EXPECT_TRUE(tmp);
    scratch_root_.emplace(std::move(*tmp));
    const char* was = std::getenv("TMPDIR");
    // Copied into a string at once: the pointer from getenv may no longer hold after the setenv
    // below.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("TMPDIR", scratch_root_->path().c_str(), 1);
    // TMPDIR has to be set by now, because the probe asks for the temporary folder when it makes
    // its scratch directory.
    auto r = ProbeService(deps_).Run(mic ? "share-audio-mic" : "share-audio");
    // Puts the environment back for later tests, and tells a variable that was unset from one that
    // was empty.
    if (saved)
      ::setenv("TMPDIR", saved->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(scratch_root_->path()));  // the scratch folder never stays
    EXPECT_TRUE(r);
    // A failed run gives an empty result, so the caller's comparisons fail instead of reading a
    // missing value.
    return r ? *r : ProbeResult{};
  }
  // The probe asks for the permission before and after the share, and both get the same answer
  // here. on_pick holds what the helper sends once asked to pick; the default ready event accepts
  // both window audio and microphone.
  static Json Scenario(bool granted, Json on_pick,
                       Json ready = Ev("ready", {{"capturesAudio", true},
                                                 {"capturesMicrophone", true},
                                                 {"micAuth", "authorized"}})) {
    return {
        {"commands",
         {{"permission", List({Emit(OkEnvelope({{"granted", granted}, {"requested", false}}))})},
          {"serve", List({Emit(ready)})}}},
        {"on_cmd", {{"pick", on_pick}}}};
  }
  std::optional<Scripted> scripted_;
  std::optional<TempDir> scratch_root_;
};

// The spaces around the name show that it is trimmed: the fact reads "Firefox".
Json PickedApp() { return Ev("picked", {{"target", {{"app", " Firefox "}, {"title", "Video"}}}}); }
// 11.96 seconds print as "12.0 s", and the rms is half the peak, so 0.25 gives "peak 0.2500, rms
// 0.1250".
Json Audio(const std::string& source, int64_t samples, double peak) {
  return Ev("audio", {{"source", source},
                      {"samples", samples},
                      {"peak", peak},
                      {"rms", peak / 2},
                      {"seconds", 11.96}});
}

// Compares the whole list of facts in order, so an added, missing or moved fact fails the row.
// Status and note are left to the next test.
TEST_F(ShareAudioTest, Scenarios) {
  struct Case {
    const char* name;
    Json scenario;
    bool mic;
    const char* verdict;
    const char* headline;
    std::vector<std::pair<std::string, std::string>> detail;  // label, value
  };
  const std::pair<std::string, std::string> asked{"Asked for", "the shared window's audio"};
  const std::pair<std::string, std::string> none{"Screen capture",
                                                 "not granted before, not granted after"};
  // Silence and a missing audio event still pass: the verdict rests on the permission and the
  // accepted configuration, and levels are reported as facts beside it. In the last row the ready
  // event leaves out capturesMicrophone, which reads as false.
  const Case cases[] = {
      {"dismissed picker",
       Scenario(false, List({Emit(Ev("cancelled"))})),
       false,
       "inconclusive",
       "The picker was dismissed, so nothing was measured.",
       {asked, none}},
      {"nobody picks",
       Scenario(false, List({})),
       false,
       "inconclusive",
       "No window was chosen in time.",
       {asked, none}},
      {"window audio",
       Scenario(false, List({Emit(PickedApp()), Emit(Audio("system", 4800, 0.25))})),
       false,
       "pass",
       "The stream carried the shared window's audio with no screen capture permission.",
       {asked, none, {"Shared", "Firefox"}, {"System audio", "12.0 s, peak 0.2500, rms 0.1250"}}},
      {"silence",
       Scenario(true, List({Emit(PickedApp()), Emit(Audio("system", 4800, 0))})),
       false,
       "pass",
       "The stream carried the shared window's audio.",
       {asked,
        {"Screen capture", "granted before, granted after"},
        {"Shared", "Firefox"},
        {"System audio", "12.0 s, peak 0.0000, rms 0.0000"}}},
      {"no audio event",
       Scenario(false, List({Emit(PickedApp())})),
       false,
       "pass",
       "The stream carried the shared window's audio with no screen capture permission.",
       {asked, none, {"Shared", "Firefox"}, {"System audio", "nothing arrived"}}},
      {"capture failed ends the watch",
       Scenario(false, List({Emit(Ev("error", {{"code", "capture_failed"},
                                               {"message", "The user Declined"}}))})),
       false,
       "fail",
       "The system refused the stream with audio.",
       {asked, none, {"Error", "capture_failed: The user Declined"}}},
      {"microphone ignored",
       Scenario(false, List({Emit(PickedApp())}), Ev("ready", {{"capturesAudio", true}})),
       true,
       "inconclusive",
       "The helper did not accept the audio configuration.",
       {{"Asked for", "the shared window's audio and the microphone"},
        none,
        {"Helper reported", "capturesAudio=true, captureMicrophone=false"}}},
  };
  for (const auto& c : cases) {
    auto r = RunWith(c.scenario, c.mic);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.headline, c.headline) << c.name;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : r.detail) got.emplace_back(f.label, f.value);
    EXPECT_EQ(got, c.detail) << c.name;
  }
}

TEST_F(ShareAudioTest, LevelStatuses) {
  auto r =
      RunWith(Scenario(false, List({Emit(PickedApp()), Emit(Audio("system", 4800, 0))})), false);
  // Asked for, screen capture, shared window, then the level at index 3.
  ASSERT_EQ(r.detail.size(), 4u);
  EXPECT_EQ(r.detail[3].status, "warn");
  EXPECT_EQ(
      r.detail[3].note,
      "Buffers arrived but every sample was zero — silence and a dead stream look the same here.");
  auto none = LevelFact("System audio", std::nullopt);
  EXPECT_EQ(none.status, "bad");
  // The helper exits at once without a ready event, which is a failure and not an undecided run.
  auto missing = RunWith({{"commands", {{"serve", List({helper::testing::Exit(0)})}}}}, false);
  EXPECT_EQ(missing.verdict, "fail");
  EXPECT_EQ(missing.headline, "The helper never came up.");
  EXPECT_EQ(missing.detail.back().label, "Stopped");
}

TEST(ShareAudioVerdict, RulesOnTheirOwn) {
  // An observation that passes by itself. The cases below copy it and change one or two fields, so
  // a changed verdict comes from those fields.
  ShareObservation ok{
      .ready = true, .captures_audio = true, .captures_microphone = true, .picked = true};
  ok.audio["system"].samples = 10;
  ok.audio["system"].peak = 0.1;
  auto changed = ShareAudioVerdict(false, false, true, ok);
  EXPECT_EQ(changed.verdict, "fail");
  EXPECT_EQ(changed.headline, "The screen capture permission changed during the run.");

  // "denied" comes before the declined test, which ignores case.
  ShareObservation denied = ok;
  // With both set, testing the error text first would give the headline about adding the
  // microphone.
  denied.mic_auth = "denied";
  denied.first_error = "start_failed: The user Declined TCCs";
  auto d = ShareAudioVerdict(true, false, false, denied);
  EXPECT_EQ(d.verdict, "fail");
  EXPECT_EQ(d.headline, "Microphone access is denied, so the stream could not start.");
  // Index 2, since what was asked for and the screen grant come first.
  EXPECT_EQ(d.detail[2].label, "Microphone access");
  EXPECT_EQ(d.detail[2].status, "bad");

  ShareObservation unknown = ok;
  unknown.first_error = "start_failed: no stream";
  auto u = ShareAudioVerdict(true, false, false, unknown);
  EXPECT_EQ(u.headline, "The stream would not start with the microphone.");
  // No state was reported, so a dash stands in and the status is unknown.
  EXPECT_EQ(u.detail[2], (Fact{"Microphone access", "—", "unknown", ""}));

  ShareObservation asked = ok;
  asked.asked_for = true;
  // The state is empty here, so the sentence stands alone and its joining space must be trimmed.
  EXPECT_EQ(MicAuthFact(asked).note, "This run raised the prompt.");
  asked.mic_auth = "not_determined";
  EXPECT_EQ(MicAuthFact(asked).note,
            "This run raised the prompt. Still undecided after a run that asked, which means the "
            "request itself "
            "was refused.");

  // An error after a dismissed picker: the dismissal decides.
  ShareObservation cancelled = unknown;
  // This copy still holds the start error, which would give "fail" if errors were judged first.
  cancelled.cancelled = true;
  EXPECT_EQ(ShareAudioVerdict(false, false, false, cancelled).verdict, "inconclusive");
}

}  // namespace
}  // namespace pellinor::services

namespace pellinor::services {
namespace {

// Four outcomes in turn: grant absent, grant held, helper silent, helper missing. The first two
// both pass and differ in headline and in whether a question is put to the reader.
TEST_F(ShareAudioTest, ScreenPermission) {
  // Not holding the grant passes: the picker needs none.
  scripted_.emplace(
      "pn-screen",
      Json{{"commands", {{"permission", List({Emit(OkEnvelope({{"granted", false}}))})}}}});
  std::string path = scripted_->path();
  deps_.locate_screen = [path]() -> Result<screen::Helper> { return screen::Helper{.path = path}; };
  auto r = ProbeService(deps_).Run("screen-permission");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, "pass");
  EXPECT_EQ(r->headline, "No grant held — which is normal.");
  ASSERT_EQ(r->detail.size(), 2u);
  EXPECT_EQ(r->detail[1].value, "not granted");
  EXPECT_FALSE(r->asked.empty());

  scripted_->SetScenario(
      {{"commands", {{"permission", List({Emit(OkEnvelope({{"granted", true}}))})}}}});
  r = ProbeService(deps_).Run("screen-permission");
  EXPECT_EQ(r->headline, "The helper inherits the grant.");
  EXPECT_EQ(r->asked, "");

  // An exit with code 3 and no envelope: the helper was found and started but gave no answer.
  scripted_->SetScenario({{"commands", {{"permission", List({helper::testing::Exit(3)})}}}});
  r = ProbeService(deps_).Run("screen-permission");
  EXPECT_EQ(r->verdict, "fail");
  EXPECT_EQ(r->headline, "The capture helper did not answer.");
  EXPECT_EQ(r->detail[1].label, "Error");

  deps_.locate_screen = []() -> Result<screen::Helper> {
    return Fail("pn-screen: not found beside the program");
  };
  r = ProbeService(deps_).Run("screen-permission");
  EXPECT_EQ(r->headline, "The capture helper is missing.");
  // The error is the sole fact when no helper was located.
  EXPECT_EQ(r->detail,
            (std::vector<Fact>{{"Error", "pn-screen: not found beside the program", "bad", ""}}));
}

// A process named like one of the helpers is found through pgrep and ps.
TEST(RunningHelpers, FindsAProcessByItsExactName) {
  // Uses real processes and the real look-up, unlike the leftovers test with its fake list.
  auto dir = TempDir::Create("helpers-");
  ASSERT_TRUE(dir);
  fs::path fake = dir->path() / "pn-text";
  // A copy of sleep under the helper's name gives a harmless process that carries this name and
  // lives for 30 seconds, longer than the look-up should take.
  fs::copy_file("/bin/sleep", fake);
  RunOptions opts;
  opts.spawn.args = {fake.string(), "30"};
  opts.spawn.pipe_stdout = false;
  opts.spawn.pipe_stderr = false;
  auto child = Process::Spawn(opts.spawn);
  ASSERT_TRUE(child) << child.error().text();
  bool found = false;
  // The pid is compared as well, because a real pn-text may be running on the same machine.
  for (const auto& p : RunningHelpers())
    if (p.name == "pn-text" && p.pid == child->pid()) {
      found = true;
      EXPECT_NE(p.age, "unknown");
      // ps prints elapsed time with at least minutes and seconds, such as 00:01, so a colon has to
      // be there.
      EXPECT_NE(p.age.find(':'), std::string::npos) << p.age;
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pellinor::services
