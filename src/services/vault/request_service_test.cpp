// RequestService over real request files: answers, refusals that keep a
// request pending, and the watch of the request folder.
#include "services/vault/request_service.h"

#include <sys/stat.h>

#include <atomic>

#include "services/vault/vault_test_fixture.h"

namespace pellinor::services::testing {
namespace {

// Runs the service over a vault on disk, with the vault service itself as the note catalog.
// Changed() counts the events sent to the page and raised_ counts the calls to bring the window
// forward, so a test can tell an answer from an announcement.
class Requests : public VaultFixture {
 protected:
  RequestService& Reqs() {
    // Built on first use and then kept, so every call in a test meets the same watch and the same
    // lock on answers.
    if (!reqs_) {
      Svc();
      RequestService::Deps deps;
      deps.vault = VaultAccessOf(svc_);
      deps.notes = svc_;
      deps.raise = [this] { raised_++; };
      deps.clock = clock_;
      reqs_ = std::make_unique<RequestService>(&shell_, std::move(deps));
    }
    return *reqs_;
  }
  void TearDown() override {
    // The service goes before the rest of the fixture: it holds &shell_ and a callback that
    // captures this, and its watch task may use both until the destructor has joined it.
    reqs_.reset();
    VaultFixture::TearDown();
  }

  // Files a pending request as the agent server does; returns its id.
  std::string File(const std::string& path, const std::string& kind = "delete") {
    vault::Request r;
    r.id = vault::NewRequestID();
    r.kind = kind;
    // The path is written unchecked, which lets a test file one such as "../a.md" that Approve has
    // to refuse.
    r.path = path;
    r.reason = "tidying up";
    r.status = "pending";
    r.requested_at = "2025-03-04T08:00:00Z";
    EXPECT_TRUE(vault::WriteRequest(vault_dir_, r));
    return r.id;
  }
  fs::path RequestFile(const std::string& id) {
    return vault_dir_ / ".pellinor" / "requests" / (id + ".json");
  }
  Json RequestJson(const std::string& id) {
    auto j = ParseJson(ReadText(RequestFile(id)));
    // A file that does not parse gives a null value, so the comparisons of its fields fail in the
    // test instead of a missing result being dereferenced.
    return j ? *j : Json();
  }
  size_t Changed() { return shell_.events_named("requests:changed").size(); }

  std::unique_ptr<RequestService> reqs_;
  // Atomic because the callback runs on the watch's thread as well as on the test's.
  std::atomic<int> raised_{0};
};

TEST_F(Requests, PendingNeedsAVaultAndIsNeverNull) {
  auto none = Reqs().Pending();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no vault is open");
  OpenAndIndex();
  auto empty = Reqs().Pending();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::string a = File("a.md"), b = File("b.md");
  auto two = Reqs().Pending();
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // The list is ordered by id, so the smaller id comes first whichever request was filed first.
  EXPECT_EQ((*two)[0].id, std::min(a, b));
}

TEST_F(Requests, ApproveDeletesTheNoteWithItsSidecarOnceOnly) {
  WriteText(vault_dir_ / "team" / "a.md", "notes\n![](a.assets/reel/x.png)\n");
  WriteText(vault_dir_ / "team" / "a.assets" / "reel" / "x.png", "png");
  OpenAndIndex();
  std::string id = File("team/a.md");
  // Counted after the set-up, so that the difference checked below is the answer's own event.
  size_t before = Changed();

  ASSERT_TRUE(Reqs().Approve(id, "team/a.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "team" / "a.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "team" / "a.assets"));
  Json j = RequestJson(id);
  EXPECT_EQ(j["status"], "approved");
  EXPECT_EQ(j["detail"], "Deleted team/a.md");
  // The time comes from the fixture's clock, which makes an exact comparison possible.
  EXPECT_EQ(j["resolvedAt"], "2025-03-04T08:15:00Z");
  EXPECT_EQ(j["reason"], "tidying up");
  EXPECT_EQ(Changed(), before + 1);
  EXPECT_EQ(raised_, 0) << "an answer tells the page, it does not raise the window";

  // The status is checked before the note is looked for, so a second approval is refused and not
  // taken as one for a note already gone.
  auto again = Reqs().Approve(id, "team/a.md");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "this request was already approved");
  auto deny = Reqs().Deny(id);
  ASSERT_FALSE(deny);
  EXPECT_EQ(deny.error().text(), "this request was already approved");
  // Neither of the refused answers may rewrite the outcome or its time.
  EXPECT_EQ(RequestJson(id), j);
}

TEST_F(Requests, DenyRecordsTheRefusal) {
  WriteText(vault_dir_ / "a.md", "keep me");
  OpenAndIndex();
  std::string id = File("a.md", "rename");  // any kind may be denied
  ASSERT_TRUE(Reqs().Deny(id));
  EXPECT_EQ(ReadText(vault_dir_ / "a.md"), "keep me");
  Json j = RequestJson(id);
  EXPECT_EQ(j["status"], "denied");
  EXPECT_EQ(j["detail"], "The user declined.");
  EXPECT_EQ(j["resolvedAt"], "2025-03-04T08:15:00Z");
  EXPECT_EQ(Reqs().Deny(id).error().text(), "this request was already denied");
}

// Every refusal leaves the note and the request file as they were.
TEST_F(Requests, RefusalsKeepTheRequestPending) {
  // Apart from "../a.md", the paths in the cases exist on disk, so a refusal cannot be put down to
  // a missing file, and a deletion that slipped through shows up in the checks after the loop.
  WriteText(vault_dir_ / "a.md", "a");
  WriteText(vault_dir_ / "b.md", "b");
  WriteText(vault_dir_ / "recording.md", "live");
  WriteText(vault_dir_ / "_ai-prompts" / "PROMPT.md", "prompt");
  WriteText(vault_dir_ / "notes.txt", "text");
  // Makes "folder.md" a directory. Its name looks like a note's, so the refusal has to come from
  // what is on disk.
  WriteText(vault_dir_ / "folder.md" / "x.md", "x");
  WriteText(vault_dir_ / ".hidden" / "h.md", "h");
  auto outside = TempDir::Create("outside-");
  ASSERT_TRUE(outside);
  WriteText(outside->path() / "o.md", "outside");
  // "link/o.md" is inside the vault by its spelling but leads to a file outside it.
  fs::create_symlink(outside->path(), vault_dir_ / "link");
  OpenAndIndex();
  Svc().Guards().SetWriting(std::make_shared<RecordingInto>("recording.md"));
  // The guard's own refusal is taken here, so the case below expects the very words that the
  // deletion should pass on through Approve.
  auto busy = Svc().Guards().BusyNote("recording.md");
  ASSERT_TRUE(busy);

  struct Case {
    std::string what;
    std::string kind;
    std::string filed;  // the path in the request file
    std::string shown;  // the path the user approved
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  std::vector<Case> cases = {
      {"the file now names another note", "delete", "b.md", "a.md",
       "This request now names b.md, not a.md. Look at it again before you answer."},
      {"another kind", "move", "a.md", "a.md",
       "this build does not know how to grant a \"move\" request"},
      {"a note being recorded into", "delete", "recording.md", "recording.md", busy->text()},
      {"one of the program's folders", "delete", "_ai-prompts/PROMPT.md", "_ai-prompts/PROMPT.md",
       "_ai-prompts/PROMPT.md is in one of Pellinor's own folders; it cannot be deleted from here"},
      {"a hidden folder", "delete", ".hidden/h.md", ".hidden/h.md", "..."},
      {"not Markdown", "delete", "notes.txt", "notes.txt", "..."},
      {"a folder named like a note", "delete", "folder.md", "folder.md", "folder.md is not a note"},
      {"escaping the vault", "delete", "../a.md", "../a.md",
       "note path escapes the vault: ../a.md"},
      {"through a symbolic link", "delete", "link/o.md", "link/o.md", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = File(c.filed, c.kind);
    // Kept whole to be compared after the attempt: a refusal may not change even one field, or the
    // request would no longer stand as it was filed.
    std::string file_before = ReadText(RequestFile(id));
    auto r = Reqs().Approve(id, c.shown);
    // Going on to the next case keeps error() from being called on a success.
    if (r) {
      ADD_FAILURE() << "approved";
      continue;
    }
    // A bare "..." asks only that the request be refused; any other text has to match in full.
    if (c.error != "...") {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(ReadText(RequestFile(id)), file_before);
  }
  // Both a.md and b.md are checked, because the mismatch in the first case may delete neither the
  // note shown nor the note filed.
  for (auto p : {"a.md", "b.md", "recording.md", "_ai-prompts/PROMPT.md", "notes.txt",
                 "folder.md/x.md", ".hidden/h.md"})
    EXPECT_TRUE(fs::exists(vault_dir_ / p)) << p;
  EXPECT_TRUE(fs::exists(outside->path() / "o.md"));

  // Once the recording ends, the same request can be answered.
  Svc().Guards().SetWriting(nullptr);
  auto pending = Reqs().Pending();
  ASSERT_TRUE(pending);
  // The loop above kept no ids, so the request is found again by its path among all those the
  // refusals left pending.
  std::string recording_id;
  for (const auto& r : *pending)
    if (r.path == "recording.md") recording_id = r.id;
  ASSERT_FALSE(recording_id.empty());
  ASSERT_TRUE(Reqs().Approve(recording_id, "recording.md"));
  EXPECT_FALSE(fs::exists(vault_dir_ / "recording.md"));
}

// CheckNote finds nothing at the path and Approve records the outcome without calling DeleteNote.
// The detail text is what tells this approval from one that deleted a note.
TEST_F(Requests, ANoteAlreadyGoneIsRecordedAsApproved) {
  OpenAndIndex();
  std::string id = File("gone.md");
  ASSERT_TRUE(Reqs().Approve(id, "gone.md"));
  Json j = RequestJson(id);
  EXPECT_EQ(j["status"], "approved");
  EXPECT_EQ(j["detail"], "gone.md was already gone when the user approved deleting it");
}

TEST_F(Requests, WatchAnnouncesPendingOnceAtTheStart) {
  OpenAndIndex();
  Reqs().Watch(vault_dir_.native());
  // Watch makes its first announcement on the calling thread before it returns, so the count can
  // be checked without waiting.
  EXPECT_EQ(Changed(), 0u) << "nothing pending, nothing told";
  File("a.md");
  Reqs().Watch("");  // stops, so only the next start can tell
  // Read after the stop, because the running watch may or may not have told of a.md by then; with
  // its task joined, neither count can move until the next start.
  size_t before = Changed();
  int raised_before = raised_;
  Reqs().Watch(vault_dir_.native());
  EXPECT_EQ(Changed(), before + 1);
  EXPECT_EQ(raised_, raised_before + 1);
}

TEST_F(Requests, ARequestRenamedIntoTheFolderIsAnnouncedOnce) {
  OpenAndIndex();
  Reqs().Watch(vault_dir_.native());
  ASSERT_EQ(Changed(), 0u);
  // Written elsewhere in the vault, then moved in: only IN_MOVED_TO reaches the folder.
  vault::Request r{vault::NewRequestID(), "delete", "a.md", "", "pending", "2025-03-04T08:00:00Z"};
  fs::path staging = vault_dir_ / ".pellinor" / "staging";
  // WriteRequest puts the file under ".pellinor/requests" of the root it is given, so "staging/x"
  // stands in as a root and the file is finished before it reaches the watched folder.
  ASSERT_TRUE(vault::WriteRequest(staging / "x", r));
  fs::rename(staging / "x" / ".pellinor" / "requests" / (r.id + ".json"), RequestFile(r.id));
  // The wait ends at the first event; whether there was exactly one is checked after the watch has
  // stopped.
  ASSERT_TRUE(WaitUntil([&] { return Changed() >= 1; }));
  Reqs().Watch("");  // joins the watch's task: every event it took is handled
  EXPECT_EQ(Changed(), 1u);
  EXPECT_EQ(raised_, 1);
}

}  // namespace
}  // namespace pellinor::services::testing
