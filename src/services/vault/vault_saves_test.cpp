// Saves of one note racing each other through the real loopback transport,
// and a writer of another process holding the note.
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "services/vault/vault_test_fixture.h"
#include "shell/bridge.h"
#include "shell/events.h"
#include "shell/transport.h"
#include "vault/vault.h"

namespace pellinor::services::testing {
namespace {

// The tests compare this text with the whole response body, so it must match the service's refusal
// to the letter.
std::string Refusal(std::string_view path) {
  return Format(
      "NOT SAVED: %s changed on disk after the editor loaded it (or the editor is trying to save "
      "a buffer it loaded from somewhere else); refusing to overwrite",
      path);
}

// Puts a real HTTP transport in front of the fixture's service, so a save passes through the same
// binding, authorization and error mapping as a page call.
class Saves : public VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    WriteText(vault_dir_ / "notes/a.md", "---\ntags: x\n---\n\nstart");
    OpenAndIndex();
    // Bound before the transport starts, so no request can arrive while SaveNote is still unknown.
    ASSERT_TRUE(
        shell::BindMethod(bridge_, "VaultService", "SaveNote", svc_, &VaultService::SaveNote));
    transport_ = std::make_unique<shell::Transport>(bridge_, hub_, shell::AssetTable{},
                                                    shell::Transport::Options{});
    ASSERT_TRUE(transport_->Start());
  }
  void TearDown() override {
    // Requests have to end before the base fixture takes down what they use.
    transport_->Stop();
    VaultFixture::TearDown();
  }

  struct Answer {
    // The HTTP status, or -1 when no response came; body then holds the client's error text.
    int status = 0;
    std::string body;
  };
  // SaveNote as the page calls it.
  Answer Save(httplib::Client& cli, const std::string& body, const std::string& rev) {
    // The bridge finds the method by the hash of its qualified name, and args follow SaveNote's
    // parameter order: path, body, rev.
    Json call{{"id", shell::Fnv1a32(shell::QualifiedMethodName("VaultService", "SaveNote"))},
              {"args", {"notes/a.md", body, rev}}};
    auto res = cli.Post("/bridge", {{"Authorization", "Bearer " + transport_->secret()}},
                        call.dump(), "application/json");
    if (!res) return {-1, httplib::to_string(res.error())};
    return {res->status, res->body};
  }

  // The transport is built from the bridge and the hub, so both are declared before it and outlive
  // it.
  shell::Bridge bridge_;
  shell::EventHub hub_;
  std::unique_ptr<shell::Transport> transport_;
};

TEST_F(Saves, OfTwoSavesAgainstOneRevisionExactlyOneWrites) {
  std::string rev = Revision("start");
  // Each pair starts from the revision its predecessor's winner returned, so a wrong revision in
  // one round would make both saves of the next one fail.
  for (int pair = 0; pair < 60; pair++) {
    SCOPED_TRACE(Format("pair %d", pair));
    const std::string texts[2] = {Format("left %d", pair), Format("right %d", pair)};
    Answer answers[2];
    // Holds each thread until both have a client, so the two posts leave close together and can
    // overlap.
    std::latch ready(2);
    std::thread sides[2];
    for (int i = 0; i < 2; i++)
      sides[i] = std::thread([&, i] {
        httplib::Client cli("127.0.0.1", transport_->port());
        ready.arrive_and_wait();
        // Each thread fills only its own element, and the joins come before the reads, so no lock
        // is needed.
        answers[i] = Save(cli, texts[i], rev);
      });
    for (auto& t : sides) t.join();

    // One 200 and one 422 leave won at 0 or 1 and refused at 1; two refusals leave won at -1,
    // which must not index texts below.
    int won = -1, refused = 0;
    for (int i = 0; i < 2; i++) {
      if (answers[i].status == 200) {
        EXPECT_EQ(won, -1) << "both saves wrote";
        won = i;
      } else {
        EXPECT_EQ(answers[i].status, 422) << answers[i].body;
        EXPECT_EQ(answers[i].body, Refusal("notes/a.md"));
        refused++;
      }
    }
    ASSERT_EQ(refused, 1);
    ASSERT_NE(won, -1);
    // The save sent only the body, so the front matter must come through unchanged.
    EXPECT_EQ(ReadText(vault_dir_ / "notes/a.md"), "---\ntags: x\n---\n\n" + texts[won])
        << "the text on disk is the one that was answered saved";
    auto next = ParseJson(answers[won].body);
    ASSERT_TRUE(next && next->is_string());
    EXPECT_EQ(next->get<std::string>(), Revision(texts[won]));
    rev = next->get<std::string>();
  }
}

// The agent server writes under the same lock: a save that starts while
// another process holds the note waits, then finds that process's text.
TEST_F(Saves, ASaveWaitsForAWriterInAnotherProcess) {
  auto v = vault::Open(vault_dir_.native());
  ASSERT_TRUE(v);
  // Two one-byte signals: locked tells the parent that the child has the note, go tells the child
  // to write.
  int locked[2], go[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Stays in scope until the process exits, so the read and write below happen under the lock.
    auto held = v->LockNote("notes/a.md");
    char c = held ? 'L' : 'E';
    // A failed lock is reported as 'E', so the parent fails at once instead of waiting for a byte.
    // The child leaves through _exit, which skips the test runner's cleanup.
    if (::write(locked[1], &c, 1) != 1 || !held) ::_exit(1);
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    auto note = v->Read("notes/a.md");
    if (!note) ::_exit(1);
    note->body = "written by the other process";
    ::_exit(v->Write(*note) ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  // Atomic because the main thread reads it while the save may still run; answer is read only
  // after the join.
  std::atomic<bool> returned = false;
  Answer answer;
  std::thread save([&] {
    httplib::Client cli("127.0.0.1", transport_->port());
    // This revision still matches the disk when the request is sent, so the refusal below shows
    // that the comparison is made after the wait for the lock.
    answer = Save(cli, "typed in the editor", Revision("start"));
    returned = true;
  });
  // Time for a save that ignored the lock to finish; one that honours it
  // cannot finish whatever the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned) << "the save wrote while another process held the note";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only when its write succeeded, so the refusal cannot be credited to a
  // write that never happened.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  save.join();
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_EQ(answer.body, Refusal("notes/a.md"));
  EXPECT_EQ(ReadText(vault_dir_ / "notes/a.md"),
            "---\ntags: x\n---\n\nwritten by the other process");
  for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace pellinor::services::testing
