/*
 * Drives Helper against a Scripted program that plays the part of pn-text. With a null scenario it
 * renders the Markdown it is given; with steps it plays them, such as output, stderr text, an exit
 * status or a signal. It also records its arguments and the files it saw, which the tests read
 * after the call, when the document itself is already gone. The failure tests compare the error's
 * text and, through AsError, the code, message or stderr tail in its record.
 */
#include "text/text.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/files.h"
#include "helper/scripted_test_support.h"

namespace pellinor::text {
namespace {

using namespace helper::testing;

TEST(TextTest, PlainStandInRendersMarkdown) {
  Scripted h("pn-text", Json());
  auto blocks = Helper(h.path()).Blocks(Context::Background(),
                                        "# Title\n\nSome **bold** [[Other]].\n\n- a\n");
  ASSERT_TRUE(blocks) << blocks.error().text();
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[0].kind, "h1");
  // The paragraph splits into five runs: "Some ", "bold", " ", the link and "."; so the bold one
  // has index 1 and the link index 3.
  EXPECT_EQ((*blocks)[1].runs[1].text, "bold");
  EXPECT_TRUE((*blocks)[1].runs[1].bold);
  ASSERT_TRUE((*blocks)[1].runs[3].link);
  EXPECT_EQ((*blocks)[1].runs[3].link->kind, "note");
  EXPECT_EQ((*blocks)[2].kind, "li");
  // Compares the whole text, which fixes the key order and the leaving out of false flags as well
  // as the values.
  EXPECT_EQ(
      ToJson(*blocks).dump(),
      R"([{"kind":"h1","runs":[{"t":"Title"}]},{"kind":"p","runs":[{"t":"Some "},{"t":"bold","bold":true},)"
      R"({"t":" "},{"t":"Other","link":{"kind":"note","target":"Other"}},{"t":"."}]},{"kind":"li","runs":[{"t":"a"}]}])");
  auto plain = Helper(h.path()).Plain(Context::Background(), "# Title\n\nbody *x*\n");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "Title\n\nbody x");
}

// The box is a run of its own in front of the item's text, [X] counts like [x], and two spaces of
// indent give depth 1. Items at depth 0 show no depth key.
TEST(TextTest, PlainStandInShowsTaskItemsWithTheirBox) {
  Scripted h("pn-text", Json());
  auto blocks = Helper(h.path()).Blocks(Context::Background(),
                                        "- [ ] review budget\n- [x] send notes\n- plain\n"
                                        "  - [X] nested **done**\n");
  ASSERT_TRUE(blocks) << blocks.error().text();
  EXPECT_EQ(ToJson(*blocks).dump(),
            R"([{"kind":"li","runs":[{"t":"☐ "},{"t":"review budget"}]},)"
            R"({"kind":"li","runs":[{"t":"☑ "},{"t":"send notes"}]},)"
            R"({"kind":"li","runs":[{"t":"plain"}]},)"
            R"({"kind":"li","depth":1,"runs":[{"t":"☑ "},{"t":"nested "},{"t":"done","bold":true}]}])");
  auto plain = Helper(h.path()).Plain(Context::Background(), "- [ ] review budget\n");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "• ☐ review budget");
}

TEST(TextTest, DocumentIsPrivateAndRemovedOnEveryPath) {
  struct Case {
    std::string name;
    Json scenario;
    bool ok;
  } cases[] = {
      {"success", Steps({Emit(OkEnvelope({{"chars", 5}, {"rtfBytes", 99}}))}), true},
      {"failure", Steps({Emit(FailEnvelope("internal_error", "x")), Exit(1)}), false},
  };
  for (const auto& c : cases) {
    Scripted h("pn-text", c.scenario);
    auto n = Helper(h.path()).Copy(Context::Background(), "héllo");
    EXPECT_EQ(bool(n), c.ok) << c.name;
    if (n) {
      // The scripted count of 5 has to come back, not the 99 given for rtfBytes.
      EXPECT_EQ(*n, 5);
    }
    auto runs = h.Runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 3u);
    EXPECT_EQ(runs[0][0], "copy");
    EXPECT_EQ(runs[0][1], "--file");
    const std::string& doc = runs[0][2];
    EXPECT_NE(doc.find("/pn-text-"), std::string::npos);
    EXPECT_EQ(doc.substr(doc.size() - 3), ".md");
    // Mode and content are what the program recorded while it ran, since the document no longer
    // exists here.
    auto files = h.Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["mode"], 0600);
    EXPECT_EQ(files[0]["content"], "héllo");
    EXPECT_FALSE(PathExists(doc)) << c.name;
  }
}

TEST(TextTest, RenderArguments) {
  // One reply serves both calls, because each picks its own key from it and ignores the other.
  Scripted h("pn-text", Steps({Emit(OkEnvelope({{"blocks", List({})}, {"text", ""}}))}));
  ASSERT_TRUE(Helper(h.path()).Blocks(Context::Background(), "x"));
  ASSERT_TRUE(Helper(h.path()).Plain(Context::Background(), "x"));
  auto runs = h.Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The name of the temporary file cannot be known beforehand, so it is taken from the recorded
  // arguments and only the rest is fixed.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"render", "--file", runs[0][2], "--as", "blocks"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"render", "--file", runs[1][2], "--as", "plain"}));
}

// Where the text client's runner differs from the vision and screen one.
TEST(TextTest, RunnerDifferences) {
  // 904 + 4095 + 1 = 5000 bytes. Keeping the last 4096 drops exactly the 904 a's; the newline is
  // trimmed as well, which leaves 4095 b's behind the ellipsis that marks the cut.
  std::string tail5000 = std::string(904, 'a') + std::string(4095, 'b') + "\n";
  std::string kept = "\u2026" + std::string(4095, 'b');
  struct Case {
    std::string name;
    Json scenario;
    std::string want;
    std::string want_stderr;
  } cases[] = {
      {"the tail is attached even on exit 0",
       Steps({Err("renderer warning\n"), Emit(FailEnvelope("internal_error", "bad markdown"))}),
       "pn-text: internal_error: bad markdown (stderr: renderer warning)", "renderer warning"},
      {"exit 3", Steps({Err("broken\n"), Emit(OkEnvelope({{"blocks", List({})}})), Exit(3)}),
       "pn-text: internal_error: helper exited with status 3 (stderr: broken)", "broken"},
      {"no envelope", Steps({Exit(0)}),
       "pn-text: internal_error: helper stdout was not valid JSON: ", ""},
      {"an event line before the envelope",
       Steps({Emit({{"event", "progress"}}), Emit(OkEnvelope({{"blocks", List({})}}))}),
       "pn-text: internal_error: helper stdout was not valid JSON: ", ""},
      {"output after the envelope", Steps({Emit(OkEnvelope({{"blocks", List({})}})), Out("{}")}),
       "pn-text: internal_error: helper stdout was not valid JSON: ", ""},
      {"not JSON with the tail", Steps({Err("oops\n"), Out("garbage")}),
       "pn-text: internal_error: helper stdout was not valid JSON: ", "oops"},
      {"contract 2 without the tail", Steps({Err("oops\n"), Emit({{"contract", 2}, {"ok", true}})}),
       "pn-text: internal_error: helper speaks contract v2, this build expects v1; the embedded "
       "helper and the "
       "app are out of step",
       ""},
      {"a signal death with the tail", Steps({Err("dying\n"), Signal(SIGKILL)}),
       "pn-text: internal_error: helper exited with status -1 (stderr: dying)", "dying"},
      {"decoding failures carry no tail",
       Steps({Err("noise\n"), Emit(OkEnvelope({{"blocks", 3}}))}),
       "pn-text: internal_error: decoding blocks: cannot decode number as a list", ""},
      {"a tail of 5000 bytes keeps the last 4096",
       Steps({Err(tail5000), Emit(FailEnvelope("internal_error", "bad markdown")), Exit(1)}),
       "pn-text: internal_error: bad markdown (stderr: " + kept + ")", kept},
  };
  for (const auto& c : cases) {
    Scripted h("pn-text", c.scenario);
    auto b = Helper(h.path()).Blocks(Context::Background(), "x");
    ASSERT_FALSE(b) << c.name;
    // Compares only the start, because further details of the parse error may follow "not valid
    // JSON: ". The tail is therefore checked in full through the record below.
    EXPECT_EQ(b.error().text().substr(0, c.want.size()), c.want) << c.name;
    auto rec = AsError(b.error());
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->stderr_text, c.want_stderr) << c.name;
  }
}

// A helper's child that outlives it and keeps its pipes open must not hang the
// run: once the helper has exited, its pipes are read only for a bounded time.
TEST(TextTest, AGrandchildKeepingThePipesDoesNotHangTheRun) {
  Scripted h("pn-text", Steps({Err("spawned a clipboard owner\n"),
                               {{"grandchild", true}},
                               Emit(FailEnvelope("internal_error", "no clipboard")),
                               Exit(1)}));
  auto n = Helper(h.path()).Copy(Context::Background(), "x");
  std::vector<pid_t> alive;
  // Comes before the assertions on the result, since a failed ASSERT leaves the test and the
  // grandchild would live on.
  for (const auto& e : h.Log()) {
    if (!e.contains("grandchild")) continue;
    pid_t pid = e["grandchild"].get<pid_t>();
    // Signal 0 sends nothing and only tells whether the process exists, so this has to come before
    // the SIGKILL.
    if (kill(pid, 0) == 0) alive.push_back(pid);
    kill(pid, SIGKILL);
  }
  // Still there when the call returned, so it did hold the pipes.
  EXPECT_EQ(alive.size(), 1u);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(),
            "pn-text: internal_error: no clipboard (stderr: spawned a clipboard owner)");
}

TEST(TextTest, ProgramThatCannotRun) {
  // A path that does not exist is "unavailable"; the directory below does exist but cannot be
  // executed, and that is an "internal_error".
  auto missing = Helper("/nonexistent/pn-text").Blocks(Context::Background(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "pn-text: unavailable: /nonexistent/pn-text could not be run: exec "
            "/nonexistent/pn-text: No such "
            "file or directory");
  auto dir = TempDir::Create();
  ASSERT_TRUE(dir);
  auto folder = Helper(dir->path().string()).Copy(Context::Background(), "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(AsError(folder.error())->code, "internal_error");
  EXPECT_EQ(AsError(folder.error())->message, "running " + dir->path().string() + ": exec " +
                                                  dir->path().string() + ": Permission denied");
}

TEST(TextTest, CancelledRenderIsKilledWithItsTail) {
  Scripted h("pn-text", Json());
  // Set in a second step because the marker's path comes from h. The marker is touched after the
  // stderr line, so the cancel cannot come before the tail is written.
  h.SetScenario(Steps({Err("rendering a big table\n"), Touch(h.File("started")), WaitForever()}));
  auto ctx = Context::WithCancel(Context::Background());
  // Needs a thread of its own, since Blocks does not return until the program has ended.
  std::thread canceller([&] {
    while (!PathExists(h.File("started")))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.Cancel();
  });
  auto b = Helper(h.path()).Blocks(ctx, "x");
  // Joined before the ASSERT, which may leave the test; destroying a thread that is still joinable
  // ends the whole process.
  canceller.join();
  ASSERT_FALSE(b);
  EXPECT_EQ(
      b.error().text(),
      "pn-text: internal_error: helper exited with status -1 (stderr: rendering a big table)");
}

TEST(TextTest, LocateFailuresAreUnavailable) {
  setenv("PELLINOR_PN_TEXT", "/nonexistent/pn-text", 1);
  auto h = Locate();
  // Cleared before the first ASSERT, so that a failure here does not leave the variable set for
  // later tests.
  unsetenv("PELLINOR_PN_TEXT");
  ASSERT_FALSE(h);
  auto rec = AsError(h.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->code, "unavailable");
  EXPECT_EQ(rec->message,
            "PELLINOR_PN_TEXT=/nonexistent/pn-text: stat /nonexistent/pn-text: No such file or "
            "directory");
}

}  // namespace
}  // namespace pellinor::text
