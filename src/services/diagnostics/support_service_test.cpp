/*
 * Runs SupportService against real files in a private home directory and a small HTTP server on
 * the loopback address. The fixture supplies a fixed clock, a probe that finds no helpers, and a
 * relay address that a test can change at will, and it records the diagnostic log lines. The
 * bundle tests follow the data to its end: they decrypt and unzip what the server received and
 * compare it with the preview. The others cover size caps, vault counting, the prompt schedule
 * kept in the settings, and the mail drafts.
 */
#include "services/diagnostics/support_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/testing/private_home.h"
#include "config/config.h"
#include "crypto/envelope.h"

namespace pellinor::services {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the entries in archive order, so tests can index them by position. An archive that does
// not open gives an empty list.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& zip) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer; it stays with the string, which has to outlive the
  // open archive.
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<std::pair<std::string, std::string>> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, zip_uint64_t(i), 0, &st);
    std::string data(size_t(st.size), '\0');
    zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
    // An empty entry needs no read; its data is already the empty string.
    if (!data.empty()) zip_fread(f, data.data(), data.size());
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  zip_close(za);
  return out;
}

// A vault that stays where it is.
class FixedVault : public VaultLocation {
 public:
  explicit FixedVault(std::string root) : root_(std::move(root)) {}
  // An empty root makes the service act as if no vault were open.
  std::string CurrentVault() override { return root_; }

 private:
  std::string root_;
};

// A relay that keeps what was PUT to /v1/support/<id>.
class FakeSupportRelay {
 public:
  FakeSupportRelay() {
    // The pattern takes only the Base32 letters A to Z and 2 to 7, so an upload with any other id,
    // or with extra slashes before v1, misses this handler and does not get its 204.
    server_.Put(R"(/v1/support/([A-Z2-7]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // The handler runs on a server thread, while the test reads the same fields from
                  // its own.
                  std::lock_guard lock(mu_);
                  path = req.path;
                  type = req.get_header_value("Content-Type");
                  body = req.body;
                  res.status = status;
                  // A 204 answer carries no body, so the text is set for the other statuses only.
                  if (status != 204) res.set_content(answer, "text/plain");
                });
    // Binding comes before the thread starts, so the port is known by the time url() is called.
    // The system picks a free one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeSupportRelay() {
    // stop() makes the listening call return, which lets join() finish. Destroying a thread that
    // is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Public because tests take it themselves when they read or clear the fields during a run.
  std::mutex mu_;
  // status and answer are set by the test and sent back; path, type and body hold the latest
  // upload.
  int status = 204;
  std::string answer;
  std::string path, type, body;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the formatted log lines, so a test can check what was logged and that nothing else
    // was.
    SetDiagLog([this](std::string_view f, std::span<const FmtArg> args) {
      log_.push_back(FormatArgs(f, args));
    });
    ProbeService::Deps pd;
    // All three locators fail, so the probe's report does not depend on helpers installed on the
    // machine.
    pd.locate_screen = []() -> Result<screen::Helper> { return Fail("not here"); };
    pd.locate_vision = []() -> Result<std::string> { return Fail("not here"); };
    pd.locate_text = []() -> Result<std::string> { return Fail("not here"); };
    probe_ = std::make_shared<ProbeService>(pd);
  }
  // The log hook captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { SetDiagLog(nullptr); }
  // The relay callback reads relay_ at each call, so a test may change the address after making
  // the service. The service must not outlive the fixture.
  SupportService Make(std::string vault = "") {
    return SupportService({.probe = probe_,
                           .clock = clock_,
                           .vault = std::make_shared<FixedVault>(vault),
                           .relay = [this] { return relay_; }});
  }
  std::vector<std::string> Names(const std::vector<support::File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  }

  testing::PrivateHome home_{"support-test"};
  // 09:00 UTC. The expected local texts read 10:00:00+01:00, so these tests run in a zone one hour
  // ahead of UTC in December.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 9h);
  std::shared_ptr<ProbeService> probe_;
  std::string relay_;
  std::vector<std::string> log_;
};

// Sets up every source that Gather reads, then checks that the preview, the upload and the
// decrypted archive agree with each other.
TEST_F(SupportTest, SendRoundTrip) {
  fs::path vault = home_.path() / "Vault";
  fs::create_directories(vault / ".pellinor");
  ASSERT_TRUE(WriteFileAtomic(vault / "a.md", "# A\n"));
  ASSERT_TRUE(WriteFileAtomic(vault / ".pellinor/session.json", R"({"pid":1})"));
  ASSERT_TRUE(config::Update([](config::Settings& s) {
    // A recognisable id is stored so that its absence from the bundled settings means something.
    s.statistics_id = std::string(32, 'c');
    s.summary_model = "m";
  }));
  fs::create_directories(LogPath()->parent_path());
  ASSERT_TRUE(WriteFileAtomic(*LogPath(), "2026-12-17T10:00:00.000  vault: opened\n"));
  ASSERT_TRUE(WriteFileAtomic(McpLogPath(), "tool call\n"));
  FakeSupportRelay relay;
  // The preview must show the address with both slashes, as stored, while the upload must strip
  // them to reach the handler's path.
  relay_ = relay.url() + "//";

  auto svc = Make(vault.string());
  auto preview = svc.Preview();
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(preview->relay, relay_);
  std::vector<std::string> names;
  int64_t total = 0;
  for (const auto& f : preview->files) {
    names.push_back(f.name);
    total += f.bytes;
    // Catches a file added to Gather without a text in Describe.
    EXPECT_FALSE(f.contains.empty()) << f.name;
  }
  // The positions matter below: entries[0] is the log, [2] the machine facts, [3] the counts, [4]
  // the session, [5] the settings and [7] about.json.
  const std::vector<std::string> order{"Pellinor.log",      "diagnostics.txt", "machine.json",
                                       "vault-counts.json", "session.json",    "settings.json",
                                       "Pellinor-mcp.log",  "about.json"};
  EXPECT_EQ(names, order);
  EXPECT_EQ(preview->total, total);

  auto sent = svc.Send();
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(relay.path, "/v1/support/" + sent->id);
  EXPECT_EQ(relay.type, "application/octet-stream");
  EXPECT_EQ(int64_t(relay.body.size()), sent->bytes);
  EXPECT_EQ(sent->sent_at, "2026-12-17T10:00:00+01:00");

  // The code alone opens what the relay holds.
  auto code = support::ParseCode(sent->code);
  ASSERT_TRUE(code);
  // The first half of the parsed code is the bundle id in raw form, and the second half is what
  // opens the envelope.
  EXPECT_EQ(support::Base32(code->first), sent->id);
  auto opened = crypto::Open(code->second, sent->id, relay.body);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->metadata, R"({"kind":"support"})");
  auto entries = Unzip(opened->payload);
  std::vector<std::string> got;
  for (const auto& [name, data] : entries) got.push_back(name);
  EXPECT_EQ(got, order);
  EXPECT_EQ(entries[0].second, "2026-12-17T10:00:00.000  vault: opened\n");
  // The session file is passed on byte for byte, whereas the settings are written anew with an
  // indent, hence the space after the colon expected below.
  EXPECT_EQ(entries[4].second, R"({"pid":1})");
  EXPECT_EQ(entries[5].second.find("statisticsID"), std::string::npos);
  EXPECT_NE(entries[5].second.find("\"summaryModel\": \"m\""), std::string::npos)
      << entries[5].second;
  auto counts = ParseJson(entries[3].second);
  ASSERT_TRUE(counts);
  // Only a.md counts; session.json lies in the state directory, which the walk skips.
  EXPECT_EQ((*counts)["notes"], 1);
  auto machine = ParseJson(entries[2].second);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(machine->contains("vaultFreeBytes"));
  auto about = ParseJson(entries[7].second);
  ASSERT_TRUE(about);
  EXPECT_EQ((*about)["logInclude"], true);
  EXPECT_FALSE(about->contains("logError"));

  std::string tampered = relay.body;
  // Flips one bit of the last byte: an altered envelope must fail to open instead of giving
  // altered contents.
  tampered.back() ^= 1;
  EXPECT_FALSE(crypto::Open(code->second, sent->id, tampered));

  // Logged with its id and size; the code never.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "support: uploaded bundle " + sent->id + " (" + std::to_string(sent->bytes) +
                         " bytes)");
}

TEST_F(SupportTest, NoVaultNoLogAndARefusal) {
  FakeSupportRelay relay;
  // The answer has spaces and a line feed around it to show that the error text is trimmed.
  relay.status = 413;
  relay.answer = "  too big\n";
  relay_ = relay.url();
  auto svc = Make();
  auto files = svc.Gather();
  ASSERT_TRUE(files);
  // With no vault, log or settings on disk, only the files that need none of them remain.
  EXPECT_EQ(Names(*files),
            (std::vector<std::string>{"diagnostics.txt", "machine.json", "about.json"}));
  auto machine = ParseJson((*files)[1].data);
  EXPECT_FALSE(machine->contains("vaultFreeBytes"));
  auto about = ParseJson(files->back().data);
  EXPECT_EQ((*about)["logInclude"], false);
  EXPECT_TRUE((*about)["logError"].get<std::string>().find("Pellinor.log") != std::string::npos);
  // Collects the keys in document order, which must be alphabetical, with logError present because
  // the log is missing.
  std::vector<std::string> keys;
  for (auto& [k, v] : about->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app", "arch", "builtAt", "logError", "logInclude", "os"}));
  EXPECT_EQ((*about)["builtAt"], "2026-12-17T10:00:00+01:00");

  auto sent = svc.Send();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "the relay refused the bundle (413 Payload Too Large): too big");
  // The log line is written after a successful upload, so a refusal leaves none.
  EXPECT_TRUE(log_.empty());
}

// The bundle goes only to an https relay, or over http to this computer:
// 0.0.0.0 reaches a local listener yet is no loopback address.
TEST_F(SupportTest, TheUploadKeepsToTheRelayAddressRule) {
  FakeSupportRelay relay;
  const std::string port = relay.url().substr(relay.url().rfind(':') + 1);
  struct Case {
    std::string relay;
    std::string error;  // "" when it is sent; else the start of the error
  } cases[] = {
      {"http://0.0.0.0:" + port,
       "building the upload: relay address \"http://0.0.0.0:" + port + "\" must use https"},
      {"http://0.0.0.0:" + port + "//",
       "building the upload: relay address \"http://0.0.0.0:" + port + "\" must use https"},
      {"http://10.0.0.7:" + port, "building the upload: relay address"},
      {"http://relay.example", "building the upload: relay address"},
      // Allowed, so tried: the plain-http listener cannot speak TLS.
      {"https://127.0.0.1:" + port, "uploading the bundle: "},
      {"http://localhost:" + port, ""},
      {relay.url(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    {
      std::lock_guard lock(relay.mu_);
      // Cleared before each case, so that an empty body afterwards proves that this case sent
      // nothing.
      relay.body.clear();
    }
    relay_ = c.relay;
    auto sent = Make().Send();
    // Taken after Send has returned; holding it during the upload would block the handler.
    std::lock_guard lock(relay.mu_);
    if (c.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().text();
      EXPECT_EQ(int64_t(relay.body.size()), sent->bytes);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_TRUE(sent.error().text().starts_with(c.error)) << sent.error().text();
      EXPECT_EQ(relay.body, "");
    }
  }
}

TEST_F(SupportTest, CapsAndCuts) {
  fs::path dir = home_.path() / "files";
  fs::create_directories(dir);
  // 16 bytes: a cap of 10 skips the first 6 and keeps "6789abcdef", while a cap of 16 cuts nothing
  // and adds no line in front.
  ASSERT_TRUE(WriteFileAtomic(dir / "log", "0123456789abcdef"));
  auto cut = ReadLogTail(dir / "log", 10);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, "[truncated: the first 6 bytes of this log were not sent]\n6789abcdef");
  EXPECT_EQ(*ReadLogTail(dir / "log", 16), "0123456789abcdef");
  EXPECT_EQ(*ReadTailCapped(dir / "log", 4), "cdef");
  // One byte under the file size, so the file is refused whole and not shortened.
  auto over = ReadCapped(dir / "log", 15);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "log is 16 bytes, over the 15 cap");
  // An empty path is an error and not an empty file.
  EXPECT_FALSE(ReadCapped("", 15));

  // A settings file over 256 KiB is left out whole.
  fs::create_directories(*config::Dir());
  // The text is valid JSON of a little over 307200 bytes against a cap of 262144, so size is the
  // one reason to leave it out.
  ASSERT_TRUE(WriteFileAtomic(*config::Dir() / "settings.json",
                              "{\"relayURL\": \"" + std::string(300 * 1024, 'x') + "\"}"));
  auto files = Make().Gather();
  ASSERT_TRUE(files);
  for (const auto& f : *files) EXPECT_NE(f.name, "settings.json");
}

TEST(CountVault, FirstMatchingRuleCounts) {
  auto dir = TempDir::Create("counts-");
  ASSERT_TRUE(dir);
  fs::path r = dir->path();
  // Two notes, two frames, one transcript and one sidecar, with both letter cases of .md and
  // .heic. notes.txt matches no rule, and the two .pellinor folders, one at the root and one
  // nested, must be skipped.
  for (const char* f : {"a.md", "B.MD", "n.assets/reel/1.heic", "n.assets/reel/2.HEIC",
                        "n.assets/transcript/t.json", "n.assets/reel/1.ocr.json", "notes.txt",
                        ".pellinor/x.md", "p/.pellinor/y.md"}) {
    fs::create_directories((r / f).parent_path());
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // count.
    std::ofstream(r / f) << "x";
  }
  auto c = CountVault(r);
  EXPECT_EQ(c.notes, 2);
  EXPECT_EQ(c.frames, 2);
  EXPECT_EQ(c.transcripts, 1);
  EXPECT_EQ(c.ocr_sidecars, 1);
}

TEST_F(SupportTest, NudgeSchedule) {
  auto svc = Make();
  std::vector<int> shown;
  // Nobody closes the prompt in this loop, so only the count decides: 2, 5 and 8 leave a remainder
  // of 2 when divided by 3.
  for (int i = 1; i <= 9; ++i)
    if (svc.SummaryFinished()) shown.push_back(i);
  EXPECT_EQ(shown, (std::vector<int>{2, 5, 8}));

  // Quiet for one more day: the count goes on, the prompt waits.
  ASSERT_TRUE(config::Update([&](config::Settings& s) {
    // From 4 the next summary is the fifth, which would show the prompt, so the quiet time alone
    // holds it back.
    s.feedback_summaries = 4;
    s.feedback_quiet_until = FormatRFC3339(clock_->Now() + 24h);
  }));
  EXPECT_FALSE(svc.SummaryFinished());
  EXPECT_EQ(config::Load().settings.feedback_summaries, 5);
  ASSERT_TRUE(config::Update([&](config::Settings& s) {
    s.feedback_summaries = 4;
    // Text that is no date must not silence the prompt.
    s.feedback_quiet_until = "next week";
  }));
  EXPECT_TRUE(svc.SummaryFinished());
  // The quiet time ends at its own second.
  const std::pair<SystemTime, bool> edges[] = {{clock_->Now(), true}, {clock_->Now() + 1s, false}};
  for (const auto& [until, shown] : edges) {
    ASSERT_TRUE(config::Update([&](config::Settings& s) {
      s.feedback_summaries = 4;
      s.feedback_quiet_until = FormatRFC3339(until);
    }));
    EXPECT_EQ(svc.SummaryFinished(), shown) << FormatRFC3339(until);
  }

  // Two unrated closes in a row start 30 quiet days; a rated one clears them.
  svc.NudgeClosed(false);
  EXPECT_EQ(config::Load().settings.feedback_ignored, 1);
  // The loop above left a quiet time one second ahead, so this also shows that a first unrated
  // close clears the old text.
  EXPECT_EQ(config::Load().settings.feedback_quiet_until, "");
  svc.NudgeClosed(false);
  EXPECT_EQ(config::Load().settings.feedback_ignored, 0);
  // 30 days after 17 December: 14 days reach the 31st and 16 more reach 16 January. It is stored
  // in UTC, unlike the local times in the bundle.
  EXPECT_EQ(config::Load().settings.feedback_quiet_until, "2027-01-16T09:00:00Z");
  svc.NudgeClosed(true);
  EXPECT_EQ(config::Load().settings.feedback_quiet_until, "");
  // The rated close in the middle breaks the run, so the last unrated one counts as the first
  // again and starts no quiet time.
  svc.NudgeClosed(false);
  svc.NudgeClosed(true);
  svc.NudgeClosed(false);
  EXPECT_EQ(config::Load().settings.feedback_quiet_until, "");

  // Unreadable settings: nothing counted, nothing saved over them.
  ASSERT_TRUE(WriteFileAtomic(*config::Dir() / "settings.json", "{"));
  EXPECT_FALSE(svc.SummaryFinished());
  svc.NudgeClosed(false);
  EXPECT_EQ(*ReadFile(*config::Dir() / "settings.json"), "{");
}

TEST_F(SupportTest, DraftsAndFeedbackPage) {
  // Written to hold for builds with and without a version, since FeedbackURL drops an empty one.
  EXPECT_EQ(FeedbackURL(""),
            Build().site_url + "/feedback?source=app" +
                (Build().version.empty() ? "" : "&version=" + QueryEscape(Build().version)));
  EXPECT_TRUE(FeedbackURL("Qwen 3 4B")
                  .starts_with(Build().site_url + "/feedback?model=Qwen+3+4B&source=app"));
  auto svc = Make();
  // No settings have been saved yet, so no model is known and the fallback wording appears.
  auto fb = svc.Feedback("");
  EXPECT_TRUE(fb.details.ends_with("\nSummary model: the recommended model")) << fb.details;
  EXPECT_EQ(fb.email, Build().feedback_email);
  // "%5B" is the opening bracket of the subject "[Pellinor ...", and "%20" the space after the
  // name.
  EXPECT_TRUE(fb.mailto.starts_with("mailto:" + Build().feedback_email + "?subject=%5BPellinor%20"))
      << fb.mailto;
  EXPECT_NE(fb.mailto.find(
                "&body=What%20was%20wrong%20with%20the%20summary%3F%0A%0A%0A---%0APellinor%20"),
            std::string::npos)
      << fb.mailto;
  EXPECT_EQ(fb.mailto.find(' '), std::string::npos);
  // In a mailto link a plus sign is a literal plus, so a space written that way would show up as
  // "+" in the mail.
  EXPECT_EQ(fb.mailto.find('+'), std::string::npos);
  ASSERT_TRUE(config::Update([](config::Settings& s) { s.summary_model = "tiny"; }));
  // With an empty argument the saved model is used, read again at each call, so the same service
  // sees the change.
  EXPECT_TRUE(svc.Feedback("").details.ends_with("\nSummary model: tiny"));

  auto c = svc.Contact();
  EXPECT_EQ(c.email, Build().support_email);
  // The trailing space is part of the text, ready for the code to follow.
  EXPECT_TRUE(c.details.ends_with("Support code, if you sent a log from Help > Diagnostics: "))
      << c.details;
  EXPECT_NE(c.mailto.find("&body=%0A%0A---%0APellinor%20"), std::string::npos) << c.mailto;
}

}  // namespace
}  // namespace pellinor::services
