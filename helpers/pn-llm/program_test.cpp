// Runs the built pn-llm (and pn-llm-scripted, the same program with the
// scripted engine) as the desktop program does: argument words in, lines and
// an exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "pn-llm/machine.h"
#include "pn-llm/models.h"
#include "pn-llm/output.h"
#include "pn-llm/snapshot.h"
#include "pn-llm/testing/fake_hub.h"
#include "pn-llm/testing/fixtures.h"

namespace pellinor::pnllm {
namespace {

namespace fs = std::filesystem;

const std::string kRow3 = "mlx-community/gemma-4-e4b-it-4bit";

struct Ran {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
};

class ProgramTest : public testing::ModelsFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ModelsFolderTest::SetUp());
    prompt_ = tmp_->path() / "prompt.md";
    ASSERT_TRUE(WriteFileAtomic(prompt_, "Summarise the meeting."));
    env_ = {{"HOME", tmp_->path().string()},
            {"XDG_DATA_HOME", (tmp_->path() / "data").string()},
            {"HF_ENDPOINT", "http://127.0.0.1:1"},
            {"PN_LLM_FOOTPRINT_CEILING", std::nullopt}};
  }

  Ran RunProgram(const std::string& binary, std::vector<std::string> words) {
    RunOptions o;
    o.spawn.args = {binary};
    o.spawn.args.insert(o.spawn.args.end(), words.begin(), words.end());
    o.spawn.env = env_;
    auto r =
        pellinor::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), o);
    Ran ran;
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return ran;
    ran.status = r->status.Code();
    ran.err = r->err;
    for (const std::string& line : Split(r->out, "\n")) {
      if (!line.empty()) ran.lines.push_back(line);
    }
    EXPECT_TRUE(r->out.empty() || r->out.ends_with("\n"));
    return ran;
  }
  Ran Pn(std::vector<std::string> words) { return RunProgram(PNLLM_BINARY, std::move(words)); }
  Ran Scripted(std::vector<std::string> words) {
    return RunProgram(PNLLM_SCRIPTED_BINARY, std::move(words));
  }

  fs::path prompt_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
};

TEST_F(ProgramTest, ArgumentTable) {
  const std::string m = models_.string();
  const std::string p = prompt_.string();
  const std::string unknown_model =
      "; expected one of mlx-community/gemma-4-12B-it-4bit, "
      "mlx-community/Qwen3.5-9B-4bit, mlx-community/gemma-4-e4b-it-4bit";
  struct Case {
    std::vector<std::string> words;
    std::string code;
    std::string message;
    int status;
  } cases[] = {
      {{}, "invalid_arguments", "usage: pn-llm <probe|ensure|verify|remove|generate> [flags]", 2},
      {{"--model", "x"},
       "invalid_arguments",
       "usage: pn-llm <probe|ensure|verify|remove|generate> [flags]",
       2},
      {{"-v"},
       "invalid_arguments",
       "usage: pn-llm <probe|ensure|verify|remove|generate> [flags]",
       2},
      {{"nosuch", "--model", "x"}, "invalid_arguments", "unknown subcommand nosuch", 2},
      {{"Probe"}, "invalid_arguments", "unknown subcommand Probe", 2},
      {{"nosuch", "--bad"}, "invalid_arguments", "unknown flag --bad", 2},
      {{"probe", "stray"}, "invalid_arguments", "unknown flag stray", 2},
      {{"verify", "--model"}, "invalid_arguments", "--model needs a value", 2},
      {{"generate", "--max-tokens", "12x"},
       "invalid_arguments",
       "--max-tokens must be a positive integer",
       2},
      {{"generate", "--temperature", ""}, "invalid_arguments", "--temperature must be a number", 2},
      {{"generate"}, "invalid_arguments", "--model is required", 2},
      {{"generate", "--model", kRow3}, "invalid_arguments", "--prompt is required", 2},
      {{"generate", "--model", kRow3, "--prompt", "missing.md"},
       "invalid_arguments",
       "cannot read --prompt missing.md",
       2},
      {{"generate", "--model", "x/Y", "--prompt", p},
       "invalid_arguments",
       "unknown --model x/Y" + unknown_model,
       2},
      {{"ensure", "--models", m}, "invalid_arguments", "--model is required", 2},
      {{"ensure", "--model", "MLX-community/gemma-4-e4b-it-4bit", "--models", m},
       "invalid_arguments",
       "unknown --model MLX-community/gemma-4-e4b-it-4bit" + unknown_model,
       2},
      {{"verify", "--model", "", "--models", m},
       "invalid_arguments",
       "unknown --model " + unknown_model,
       2},
      {{"remove", "--model", "", "--models", m},
       "invalid_arguments",
       "unknown --model " + unknown_model,
       2},
      {{"verify", "--model", kRow3, "--models", m},
       "model_missing",
       kRow3 + " is not on disk; run ensure first",
       1},
      {{"generate", "--model", kRow3, "--prompt", p, "--models", m, "--max-tokens", "5",
        "--temperature", "-1"},
       "model_missing",
       "",
       1},
  };
  for (const Case& c : cases) {
    std::string where = ::testing::PrintToString(c.words);
    Ran r = Pn(c.words);
    EXPECT_EQ(r.status, c.status) << where;
    ASSERT_EQ(r.lines.size(), 1u) << where;
    auto j = ParseJson(r.lines[0]);
    ASSERT_TRUE(j) << r.lines[0];
    EXPECT_TRUE(r.lines[0].starts_with(R"({"contract":1,"ok":false,"error":{"code":)"))
        << r.lines[0];
    EXPECT_EQ((*j)["error"]["code"], c.code) << where;
    if (!c.message.empty()) {
      EXPECT_EQ((*j)["error"]["message"], c.message) << where;
    }
    EXPECT_EQ(r.err, "") << where;
  }
}

TEST_F(ProgramTest, SuccessEnvelopesOfProbeAndRemove) {
  Ran probe = Pn({"probe", "--model", "anything", "--models", models_.string()});
  EXPECT_EQ(probe.status, 0);
  ASSERT_EQ(probe.lines.size(), 1u);
  EXPECT_TRUE(probe.lines[0].starts_with(R"({"contract":1,"ok":true,"data":{"memoryBytes":)"))
      << probe.lines[0];
  auto j = ParseJson(probe.lines[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["data"]["modelsDir"], models_.string());
  EXPECT_EQ((*j)["data"]["candidates"].size(), 3u);

  // The default models folder is under XDG_DATA_HOME.
  Ran by_default = Pn({"probe"});
  ASSERT_EQ(by_default.lines.size(), 1u);
  EXPECT_EQ((*ParseJson(by_default.lines[0]))["data"]["modelsDir"],
            (tmp_->path() / "data" / "Pellinor" / "models").string());

  Ran removed = Pn({"remove", "--model", kRow3, "--models", models_.string()});
  EXPECT_EQ(removed.status, 0);
  ASSERT_EQ(removed.lines.size(), 1u);
  EXPECT_EQ(
      removed.lines[0],
      R"({"contract":1,"ok":true,"data":{"id":"mlx-community\/gemma-4-e4b-it-4bit","removed":false,"freedBytes":0}})");
}

TEST_F(ProgramTest, RemoveThatCannotDeleteFails) {
  // As nobody, the root-owned repository folder cannot be deleted.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const Candidate& row3 = PinnedCandidates()[2];
  testing::PlaceSnapshot(models_, row3, {{"config.json", "{}"}});
  fs::permissions(tmp_->path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  Ran r = RunProgram("/usr/bin/setpriv",
                     {"--reuid=nobody", "--regid=nogroup", "--clear-groups", PNLLM_BINARY, "remove",
                      "--model", kRow3, "--models", models_.string()});
  if (r.status == 127 || (r.lines.empty() && !r.err.empty()))
    GTEST_SKIP() << "cannot run as nobody: " << r.err;
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 1u);
  auto j = ParseJson(r.lines[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["error"]["code"], "generation_failed");
  EXPECT_TRUE(
      (*j)["error"]["message"].get<std::string>().starts_with("could not remove " + kRow3 + ": "))
      << r.lines[0];
  EXPECT_TRUE(fs::exists(RepoFolder(models_, kRow3)));
}

TEST_F(ProgramTest, SigtermWhileReadingAFifoPromptEndsWith143AndNoOutput) {
  const fs::path fifo = tmp_->path() / "prompt.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SpawnOptions o;
  o.args = {PNLLM_BINARY, "generate",    "--model",  kRow3,
            "--prompt",   fifo.string(), "--models", models_.string()};
  o.env = env_;
  auto child = Process::Spawn(o);
  ASSERT_TRUE(child) << child.error().text();

  // A writer can open the FIFO only once the program has opened it for
  // reading, by which time its signal handling is in place.
  UniqueFd writer;
  while (!writer.valid()) {
    writer.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer.valid() || errno == ENXIO) << strerror(errno);
    ASSERT_FALSE(child->Exited()) << "pn-llm ended before reading its prompt";
    if (!writer.valid()) std::this_thread::yield();
  }
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto status = child->Wait();
  writer.reset();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->Code(), 143);
  char buf[256];
  auto n = child->Read(Process::Stream::kStdout, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << std::string(buf, *n);
}

// Whether the process has taken SIGTERM into its own hands: blocked, ignored
// or caught, as its status in /proc shows.
bool TakesSigterm(pid_t pid) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  for (const std::string& line : Split(*status, "\n")) {
    for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
      if (!line.starts_with(field)) continue;
      uint64_t mask = std::stoull(line.substr(std::strlen(field)), nullptr, 16);
      if (mask & (uint64_t{1} << (SIGTERM - 1))) return true;
    }
  }
  return false;
}

struct Held {
  std::string trouble;  // why the run could not be set up
  bool ready = false;
  int status = -1;       // exit status; -1 after a death by a signal
  std::string envelope;  // what the program wrote
};

// Runs the program with its standard output on a pipe that the test has
// filled, so the program cannot print its envelope until the test drains the
// pipe: SIGTERM sent as soon as ready(pid) holds lands before the envelope is
// out, while the subcommand is still running.
Held SigtermBeforeTheEnvelope(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
    const std::function<bool(pid_t)>& ready) {
  Held held;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    held.trouble = "pipe2 failed";
    return held;
  }
  UniqueFd read_end(p[0]), write_end(p[1]);
  const int blocking = ::fcntl(write_end.get(), F_GETFL);
  ::fcntl(write_end.get(), F_SETFL, blocking | O_NONBLOCK);
  size_t filler = 0;
  for (size_t chunk : {size_t(4096), size_t(1)}) {
    const std::string block(chunk, 'f');
    for (ssize_t n; (n = ::write(write_end.get(), block.data(), chunk)) > 0;) filler += size_t(n);
    if (errno != EAGAIN) held.trouble = std::string("filling the pipe: ") + strerror(errno);
  }
  // The program must wait on the full pipe, not be told to try again.
  ::fcntl(write_end.get(), F_SETFL, blocking);

  std::vector<std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string_view var(*e);
    bool changed = false;
    for (const auto& [name, value] : env) changed |= var.starts_with(name + "=");
    if (!changed) vars.emplace_back(var);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (spawned != 0 || !held.trouble.empty()) {
    if (spawned == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    read_end.reset();
    if (held.trouble.empty()) held.trouble = std::string("posix_spawn: ") + strerror(spawned);
    return held;
  }

  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held.ready && !exited && std::chrono::steady_clock::now() < deadline) {
    held.ready = ready(pid);
    if (!held.ready) exited = ::waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::yield();
  }
  if (!exited) ::kill(pid, held.ready ? SIGTERM : SIGKILL);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno != EINTR) break;
    if (n > 0) out.append(buf, size_t(n));
  }
  read_end.reset();
  if (!exited) ::waitpid(pid, &status, 0);
  held.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (out.size() >= filler) held.envelope = out.substr(filler);
  return held;
}

TEST_F(ProgramTest, SigtermDuringProbeStillEndsWithTheEnvelopeAndZero) {
  Held r = SigtermBeforeTheEnvelope({PNLLM_BINARY, "probe", "--models", models_.string()}, env_,
                                    TakesSigterm);
  ASSERT_EQ(r.trouble, "");
  ASSERT_TRUE(r.ready) << "pn-llm never took SIGTERM in hand";
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.envelope.starts_with(R"({"contract":1,"ok":true,"data":{"memoryBytes":)"))
      << r.envelope;
  EXPECT_EQ(r.envelope.find('\n'), r.envelope.size() - 1) << r.envelope;
  auto j = ParseJson(r.envelope);
  ASSERT_TRUE(j) << r.envelope;
  EXPECT_EQ((*j)["data"]["modelsDir"], models_.string());
}

TEST_F(ProgramTest, SigtermDuringRemoveStillEndsWithTheEnvelopeAndZero) {
  testing::PlaceSnapshot(models_, PinnedCandidates()[2], {{"config.json", "{}"}});
  const fs::path repo = RepoFolder(models_, kRow3);
  const uint64_t bytes = TreeBytes(repo);
  ASSERT_GT(bytes, 0u);
  // Once the folder is gone the removal is done and only the envelope is left.
  Held r = SigtermBeforeTheEnvelope(
      {PNLLM_BINARY, "remove", "--model", kRow3, "--models", models_.string()}, env_,
      [&](pid_t) { return !fs::exists(repo); });
  ASSERT_EQ(r.trouble, "");
  ASSERT_TRUE(r.ready) << "the model's folder is still there";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.envelope,
      R"({"contract":1,"ok":true,"data":{"id":"mlx-community\/gemma-4-e4b-it-4bit","removed":true,"freedBytes":)" +
          std::to_string(bytes) + "}}\n");
}

TEST_F(ProgramTest, GenerateWithTheScriptedEngine) {
  const Candidate& row3 = PinnedCandidates()[2];
  Json script = {{"chat_overhead", 3}, {"pieces", std::vector<std::string>(9, "w")}};
  testing::PlaceSnapshot(models_, row3, testing::ScriptedSnapshotFiles(script));
  Ran r = Scripted({"generate", "--model", kRow3, "--prompt", prompt_.string(), "--models",
                    models_.string(), "--max-tokens", "4000"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 4u);
  const int64_t budget = TokenBudget(row3, FootprintCeiling(std::nullopt, InstalledMemory()), 4000);
  EXPECT_EQ(r.lines[0], R"({"event":"tokenized","promptTokens":25,"budgetTokens":)" +
                            std::to_string(budget) + "}");
  EXPECT_EQ(r.lines[1], R"({"event":"progress","phase":"prefill","done":25,"total":25})");
  EXPECT_EQ(r.lines[2], R"({"event":"progress","phase":"generate","tokens":8})");
  EXPECT_TRUE(r.lines[3].starts_with(
      R"({"contract":1,"ok":true,"data":{"text":"wwwwwwwww","promptTokens":25,)"))
      << r.lines[3];
  auto j = ParseJson(r.lines[3]);
  ASSERT_TRUE(j);
  EXPECT_GT((*j)["data"]["peakFootprintBytes"].get<uint64_t>(), 0u);
}

// The ceiling leaves the prompt room, and the engine makes the process grow
// past it after its pieces and then holds: only the watchdog sampling during
// generation can end the run, with its own envelope after the events.
TEST_F(ProgramTest, WatchdogStopsAGenerationThatGrowsPastTheCeiling) {
  const Candidate& row3 = PinnedCandidates()[2];
  const uint64_t ceiling = uint64_t(row3.footprint_base + row3.footprint_per_thousand_tokens * 2);
  const uint64_t grown = ceiling + (256u << 20);
  Json script = {{"chat_overhead", 3},
                 {"pieces", std::vector<std::string>(9, "w")},
                 {"resident_bytes", grown}};
  testing::PlaceSnapshot(models_, row3, testing::ScriptedSnapshotFiles(script));
  env_.back() = {"PN_LLM_FOOTPRINT_CEILING", std::to_string(ceiling)};
  Ran r = Scripted(
      {"generate", "--model", kRow3, "--prompt", prompt_.string(), "--models", models_.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], R"({"event":"tokenized","promptTokens":25,"budgetTokens":1000})");
  EXPECT_EQ(r.lines[2], R"({"event":"progress","phase":"generate","tokens":8})");
  auto j = ParseJson(r.lines[3]);
  ASSERT_TRUE(j) << r.lines[3];
  ASSERT_EQ((*j)["error"]["code"], "out_of_memory") << r.lines[3];
  const std::string message = (*j)["error"]["message"];
  const std::string suffix = " GB of memory, over this computer's limit of 7.4 GB";
  ASSERT_TRUE(message.starts_with("stopped at ") && message.ends_with(suffix)) << message;
  // A tick may come while the process is still growing: anything over the
  // ceiling stops it.
  const double seen_gb = std::stod(message.substr(11, message.size() - 11 - suffix.size()));
  EXPECT_GE(seen_gb, 7.4) << message;
}

TEST_F(ProgramTest, ZeroCeilingFailsAfterTheTokenizedEvent) {
  testing::PlaceSnapshot(
      models_, PinnedCandidates()[2],
      testing::ScriptedSnapshotFiles({{"chat_overhead", 3}, {"pieces", {"never"}}}));
  env_.back() = {"PN_LLM_FOOTPRINT_CEILING", "0"};
  Ran r = Scripted(
      {"generate", "--model", kRow3, "--prompt", prompt_.string(), "--models", models_.string()});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], R"({"event":"tokenized","promptTokens":25,"budgetTokens":0})");
  EXPECT_EQ(
      r.lines[1],
      R"({"contract":1,"ok":false,"error":{"code":"context_exceeded","message":"the prompt is 25 tokens; this computer and model take at most 0"}})");
}

TEST_F(ProgramTest, EnsureAgainstTheFakeHub) {
  const Candidate& row3 = PinnedCandidates()[2];
  std::vector<testing::FakeHub::File> files;
  for (const auto& [name, content] : testing::ScriptedSnapshotFiles({{"pieces", {"hello"}}})) {
    files.push_back({name, content, name.ends_with(".safetensors")});
  }
  testing::FakeHub hub(kRow3, std::string(row3.revision), files);
  env_[2] = {"HF_ENDPOINT", hub.endpoint()};

  Ran r = Pn({"ensure", "--model", kRow3, "--models", models_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines.back(),
            R"({"contract":1,"ok":true,"data":{"id":"mlx-community\/gemma-4-e4b-it-4bit","path":)" +
                JsonString(models_.string()) + "}}");
  int64_t last = -1;
  for (size_t i = 0; i + 1 < r.lines.size(); i++) {
    auto e = ParseJson(r.lines[i]);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["event"], "progress");
    EXPECT_GE((*e)["bytes"].get<int64_t>(), last);
    EXPECT_LE((*e)["bytes"], (*e)["totalBytes"]);
    last = (*e)["bytes"];
  }
  auto final_progress = ParseJson(r.lines[r.lines.size() - 2]);
  EXPECT_EQ((*final_progress)["bytes"], (*final_progress)["totalBytes"]);
  EXPECT_TRUE(SnapshotIsComplete(models_, row3));

  // The snapshot generates through the same program.
  Ran gen = Scripted(
      {"generate", "--model", kRow3, "--prompt", prompt_.string(), "--models", models_.string()});
  EXPECT_EQ(gen.status, 0) << gen.err;
  ASSERT_FALSE(gen.lines.empty());
  EXPECT_NE(gen.lines.back().find(R"("text":"hello")"), std::string::npos);

  Ran again = Pn({"ensure", "--model", kRow3, "--models", models_.string()});
  EXPECT_EQ(again.status, 0);
  ASSERT_EQ(again.lines.size(), 1u);
  EXPECT_TRUE(again.lines[0].ends_with(R"(,"alreadyComplete":true}})")) << again.lines[0];

  // A file the hub does not have ends the download at once.
  testing::FakeHub empty(kRow3, std::string(row3.revision), {});
  env_[2] = {"HF_ENDPOINT", empty.endpoint()};
  Ran missing = Pn({"remove", "--model", kRow3, "--models", models_.string()});
  EXPECT_EQ(missing.status, 0);
  empty.CueFailure(testing::FakeHub::Route::kTree, {404, {}});
  Ran failed = Pn({"ensure", "--model", kRow3, "--models", models_.string()});
  EXPECT_EQ(failed.status, 1);
  ASSERT_EQ(failed.lines.size(), 1u);
  EXPECT_NE(failed.lines[0].find(R"("code":"download_failed")"), std::string::npos);
  EXPECT_EQ(failed.err, "");
}

}  // namespace
}  // namespace pellinor::pnllm
