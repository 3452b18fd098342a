/*
 * Exercises the session file and the request files under a root's ".pellinor" folder, working on
 * real files in a temporary folder and with real process ids. SharedFilesTest supplies that
 * folder. The session tests write or plant session.json and read it back to see whether its
 * process still runs. The request tests make ids from a fake clock, write files named after them,
 * and read them back singly or as the pending list. The fake clock fixes the time part of ids and
 * stamps, so exact text and order can be compared.
 */
#include "vault/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/files.h"
#include "vault/request.h"

namespace pellinor::vault {
namespace {

namespace fs = std::filesystem;

using testing::ModeOf;
using testing::Put;

// A process id that belonged to a child that has exited and been reaped.
pid_t ReapedPid() {
  pid_t pid = ::fork();
  // _exit ends the child at once, without running exit handlers or flushing buffers it inherited
  // from the test process.
  if (pid == 0) ::_exit(0);
  int status = 0;
  // Until it is waited for, an exited child stays a zombie and its process id still exists, so a
  // liveness check could find it.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

// googletest builds a new fixture object for each test, so no test sees the files of another.
class SharedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("vault-shared-");
    // A fatal failure in SetUp keeps the test body from running, so Root() is not reached with a
    // null tmp_.
    ASSERT_TRUE(dir);
    tmp_ = std::make_unique<TempDir>(std::move(*dir));
  }
  const fs::path& Root() const { return tmp_->path(); }
  fs::path SessionFile() const { return Root() / ".pellinor" / "session.json"; }

  // A pointer, because the folder is made in SetUp, after the fixture has been constructed.
  std::unique_ptr<TempDir> tmp_;
};

TEST_F(SharedFilesTest, PublishesTheSessionFile) {
  FakeClock clock(UtcTime(2025, 3, 4, 9, 15, 0));
  Session s;
  s.pid = 4242;  // replaced by the own process id
  s.open_note = "a/b.md";
  s.updated_at = "ignored";
  // With this mask an ordinary create asking for 0644 would end up as 0600. The 0644 expected
  // below therefore shows that the mode does not depend on the caller's mask.
  mode_t old_mask = ::umask(077);
  WriteSession(Root(), s, clock);
  ::umask(old_mask);

  auto data = ReadFile(SessionFile());
  ASSERT_TRUE(data);
  // The whole text is compared, which pins the key order, the empty lists written as [] and the
  // time taken from the clock instead of "ignored".
  EXPECT_EQ(
      *data,
      "{\"pid\":" + std::to_string(::getpid()) +
          R"(,"openNote":"a/b.md","dirty":[],"recording":[],"updatedAt":"2025-03-04T09:15:00Z"})");
  EXPECT_EQ(ModeOf(SessionFile()), 0644u);

  SessionRead read = ReadSession(Root());
  EXPECT_TRUE(read.live);
  EXPECT_EQ(read.session.open_note, "a/b.md");
  EXPECT_EQ(read.session.pid, ::getpid());

  // Only session.json is left in the folder; clearing removes it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root() / ".pellinor"), fs::directory_iterator()),
            1);
  ClearSession(Root());
  EXPECT_FALSE(fs::exists(SessionFile()));
  ClearSession(Root());  // nothing to remove: no failure
  EXPECT_FALSE(ReadSession(Root()).live);
}

TEST_F(SharedFilesTest, SessionLivenessAndDecoding) {
  pid_t gone = ReapedPid();
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    bool live;
    std::string open_note;
  };
  const std::string me = std::to_string(::getpid());
  // Two kinds of failure are told apart. A file that decodes keeps its open note even when its
  // process is gone or its pid is not positive. A file that does not decode gives an empty session
  // that is not live, even where, as in "wrong type", it names this running process.
  const Case cases[] = {
      {"own process", R"({"pid":)" + me + R"(,"openNote":"x.md"})", true, "x.md"},
      {"reaped child", R"({"pid":)" + std::to_string(gone) + R"(,"openNote":"x.md"})", false,
       "x.md"},
      {"pid zero", R"({"pid":0,"openNote":"x.md"})", false, "x.md"},
      {"negative pid", R"({"pid":-1,"openNote":"x.md"})", false, "x.md"},
      {"null lists", R"({"pid":)" + me + R"(,"openNote":"x.md","dirty":null,"recording":null})",
       true, "x.md"},
      {"no file", "", false, ""},
      {"malformed", R"({"pid":)", false, ""},
      {"wrong type", R"({"pid":)" + me + R"(,"openNote":7})", false, ""},
      {"list of numbers", R"({"pid":)" + me + R"(,"dirty":[1]})", false, ""},
      {"not an object", "[]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so that "no file" really runs without one. Removing a
    // missing file is no error, which the first pass relies on.
    fs::remove(SessionFile());
    if (!c.file.empty()) Put(SessionFile(), c.file);
    SessionRead read = ReadSession(Root());
    EXPECT_EQ(read.live, c.live);
    EXPECT_EQ(read.session.open_note, c.open_note);
  }
  EXPECT_FALSE(ProcessAlive(gone));
  EXPECT_TRUE(ProcessAlive(::getpid()));
  // 2^40 does not fit a 32-bit pid_t. Its low 32 bits are all zero, so plain narrowing would give
  // 0, which kill() takes as the caller's own process group.
  EXPECT_FALSE(ProcessAlive(int64_t(1) << 40));
}

TEST_F(SharedFilesTest, DirtyAndRecordingCompareCleanedPaths) {
  Session s;
  // The stored entries are left uncleaned on purpose: "a/./b.md" must match a question about
  // "a/b.md". The "./a/b.md" check below covers the other side, an uncleaned question.
  s.dirty = {"a/./b.md", "c//d.md"};
  s.recording = {"rec/x.md"};
  EXPECT_TRUE(s.IsDirty("a/b.md"));
  EXPECT_TRUE(s.IsDirty("c/d.md"));
  EXPECT_TRUE(s.IsDirty("./a/b.md"));
  // Cleaning does not fold case, and the next check shows that a recording path does not count as
  // dirty.
  EXPECT_FALSE(s.IsDirty("A/b.md"));
  EXPECT_FALSE(s.IsDirty("rec/x.md"));
  EXPECT_TRUE(s.IsRecording("rec/../rec/x.md"));
  EXPECT_FALSE(s.IsRecording("a/b.md"));
}

TEST(RequestIds, NewIdsAndAcceptedIds) {
  FakeClock clock(UtcTime(2025, 3, 4, 9, 15, 0) + std::chrono::nanoseconds(123456789));
  std::string id = NewRequestID(clock);
  // 36 is 4 for "req_", 14 for the date and time, 9 for the nanoseconds, 1 for the underscore and
  // 8 for the hex tail, which therefore starts at offset 28.
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_TRUE(id.starts_with("req_20250304091500123456789_")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 28), std::string::npos) << id;
  EXPECT_TRUE(ValidRequestID(id));

  // 7 nanoseconds must come out as 000000007. The fixed width makes ids sort as text in the order
  // of their times.
  clock.Set(UtcTime(2025, 3, 4, 9, 15, 0) + std::chrono::nanoseconds(7));
  EXPECT_TRUE(NewRequestID(clock).starts_with("req_20250304091500000000007_"));
  // The clock is not moved between the two calls, so the difference has to come from the hex tail.
  EXPECT_NE(NewRequestID(clock), NewRequestID(clock));

  struct Case {
    std::string id;
    bool ok;
  };
  // The rows with 60 and 61 letters sit on either side of the length limit: 4 + 60 = 64 characters
  // pass, 65 do not. The prefix alone is accepted.
  const Case cases[] = {
      {"req_1", true},
      {"req_", true},
      {"req_" + std::string(60, 'a'), true},
      {"req_" + std::string(61, 'a'), false},
      {"../x", false},
      {"req_a-b", false},
      {"req_a.b", false},
      {"req_a/b", false},
      {"REQ_1", false},
      {"req_ä", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidRequestID(c.id), c.ok);
  }
}

TEST_F(SharedFilesTest, RequestFilesRoundTripAndRefuseBadIds) {
  Request r;
  r.id = "req_20250304091500123456789_0a1b2c3d";
  r.kind = "delete";
  r.path = "a/b.md";
  r.status = "pending";
  r.requested_at = "2025-03-04T09:15:00Z";
  // Under this mask a file created with the usual 0666 would get 0644, so the 0600 checked below
  // has to be asked for by the writer.
  mode_t old_mask = ::umask(022);
  ASSERT_TRUE(WriteRequest(Root(), r));
  ::umask(old_mask);

  fs::path file = Root() / ".pellinor" / "requests" / (r.id + ".json");
  // The optional fields are still empty here, and their keys are left out rather than written as
  // empty strings. The text ends without a line feed.
  EXPECT_EQ(*ReadFile(file),
            "{\n  \"id\": \"req_20250304091500123456789_0a1b2c3d\",\n  \"kind\": \"delete\",\n"
            "  \"path\": \"a/b.md\",\n  \"status\": \"pending\",\n"
            "  \"requestedAt\": \"2025-03-04T09:15:00Z\"\n}");
  EXPECT_EQ(ModeOf(file), 0600u);

  r.reason = "duplicate";
  r.status = "approved";
  r.resolved_at = "2025-03-04T09:16:00Z";
  r.detail = "Deleted a/b.md";
  ASSERT_TRUE(WriteRequest(Root(), r));
  auto back = ReadRequest(Root(), r.id);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the dumps covers each field that ToJson writes, including the three set just above.
  EXPECT_EQ(DumpJson(ToJson(*back)), DumpJson(ToJson(r)));
  // One entry means that the second write replaced the first file and left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // Writing checks the id as reading does, so no file lands outside the folder.
  for (std::string bad : {"../../escape", "req_a/../../x", "req_a-b", ""}) {
    SCOPED_TRACE(bad);
    // Only the id differs from a request that was just written successfully, so the refusal can
    // come from nothing else.
    Request w = r;
    w.id = bad;
    auto written = WriteRequest(Root(), w);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "not a request id: " + bad);
  }
  // These are the places the bad ids would reach from ".pellinor/requests": "../../escape" climbs
  // two levels to the root, and "req_a/../../x" climbs one level to ".pellinor".
  EXPECT_FALSE(fs::exists(Root() / "escape.json"));
  EXPECT_FALSE(fs::exists(Root() / ".pellinor" / "x.json"));
}

TEST_F(SharedFilesTest, ReadingRequestsReportsEachFailure) {
  fs::path dir = Root() / ".pellinor" / "requests";
  // One file is cut off in the middle of the JSON; the next is valid JSON with a number where a
  // string belongs. Both must be reported as unreadable, not as missing.
  Put(dir / "req_broken.json", "{\"id\":");
  Put(dir / "req_typed.json", R"({"id":"req_typed","kind":1})");
  struct Case {
    std::string id;
    // Only the start is compared, because the unreadable cases go on with the decoder's own
    // wording.
    std::string error_start;
  };
  const Case cases[] = {
      {"../x", "not a request id: ../x"},
      {"req_" + std::string(61, 'a'), "not a request id: req_aaa"},
      {"req_a-b", "not a request id: req_a-b"},
      {"req_missing", "no such request: req_missing"},
      {"req_broken", "unreadable request req_broken: "},
      {"req_typed", "unreadable request req_typed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = ReadRequest(Root(), c.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
  }
  // The loop would let extra text after the id pass, so this message is compared in full.
  EXPECT_EQ(ReadRequest(Root(), "req_missing").error().text(), "no such request: req_missing");
}

TEST_F(SharedFilesTest, PendingRequestsInFilingOrder) {
  EXPECT_TRUE(PendingRequests(Root()).empty());  // no folder yet

  FakeClock clock(UtcTime(2025, 3, 4, 9, 15, 0));
  std::vector<std::string> ids;
  for (const char* status : {"pending", "approved", "pending"}) {
    Request r;
    r.id = NewRequestID(clock);
    r.kind = "delete";
    r.path = std::string(status) + ".md";
    r.status = status;
    r.requested_at = FormatRFC3339(clock.Now());
    ASSERT_TRUE(WriteRequest(Root(), r));
    ids.push_back(r.id);
    // One second between requests gives each id a later time part, so filing order and id order
    // agree.
    clock.Advance(std::chrono::seconds(1));
  }
  fs::path dir = Root() / ".pellinor" / "requests";
  // Four entries that must be passed over without failing the whole list: another extension, a
  // folder with a fitting name, broken JSON, and a pending request whose name is not a valid id.
  Put(dir / "notes.txt", "{}");
  fs::create_directories(dir / "req_folder.json");
  Put(dir / "req_broken.json", "{");
  Put(dir / "bad-name.json", R"({"id":"bad-name","status":"pending"})");

  auto pending = PendingRequests(Root());
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, ids[0]);
  EXPECT_EQ(pending[1].id, ids[2]);
  EXPECT_LT(pending[0].id, pending[1].id);
}

}  // namespace
}  // namespace pellinor::vault
