// The summary-model dialog's service against a scripted pn-llm: its state,
// the refusals of each action, a download alone, beside another download and
// cancelled, choosing (stored in the settings) and removing.
#include "services/summaries/summary_model_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/private_home.h"
#include "config/config.h"
#include "helper/scripted_test_support.h"
#include "services/vault/vault_test_fixture.h"

namespace pellinor::services {
namespace {

using namespace helper::testing;
using services::testing::WaitUntil;

constexpr int64_t kGiB = int64_t{1} << 30;
// These ids are in the catalogue, so the expected messages carry its labels, such as "Gemma 4
// E4B".
const std::string kE4B = "mlx-community/gemma-4-e4b-it-4bit";
const std::string kQwen = "mlx-community/Qwen3.5-9B-4bit";
const std::string k12B = "mlx-community/gemma-4-12B-it-4bit";

// With a peak of 6 GiB under the 10 GiB ceiling set in Machine, a candidate that fits is rated
// "Comfortable" for memory, since 24 < 30. One that does not fit is rated "Not enough" whatever
// its peak.
Json Candidate(const std::string& id, bool fits, int64_t approx, int64_t installed) {
  return {{"id", id},
          {"offered", true},
          {"measured", true},
          {"fits", fits},
          {"minMemoryBytes", 8 * kGiB},
          {"approxBytes", approx},
          {"installedBytes", installed},
          {"expectedPeakBytes", 6 * kGiB}};
}

// E4B recommended and not downloaded, Qwen downloaded (so it writes the
// summaries), 12B too large for this machine.
Json Machine(bool e4b_installed = false) {
  // EffectiveModel reads this list, while an option's installed flag comes from the candidate's
  // installedBytes, so a test that changes one must change the other as well.
  Json installed = List({{{"id", kQwen}, {"bytes", 5 * kGiB}}});
  // With E4B on disk the recommendation takes over from Qwen as the model in use.
  if (e4b_installed) installed.push_back({{"id", kE4B}, {"bytes", 3 * kGiB}});
  // The models folder is made up: Deps replaces the measuring of free space, so the path matters
  // only to the test that puts the real measuring back.
  return {{"memoryBytes", 16 * kGiB},
          {"recommended", kE4B},
          {"recommendedIsMeasured", true},
          {"installed", installed},
          {"candidates",
           List({Candidate(kE4B, true, 3 * kGiB, e4b_installed ? 3 * kGiB : 0),
                 Candidate(kQwen, true, 5 * kGiB, 5 * kGiB), Candidate(k12B, false, 7 * kGiB, 0)})},
          {"modelsDir", "/nonexistent/models"},
          {"ceilingBytes", 10 * kGiB}};
}

// A null script stands for the plain success of that command. The answers are fixed: the default
// ensure names E4B and remove names Qwen with 5 GiB freed, whichever model was asked for.
Json Scenario(const Json& probe, Json ensure = nullptr, Json verify = nullptr) {
  if (ensure.is_null())
    ensure = List({Emit({{"event", "progress"}, {"bytes", 1}, {"totalBytes", 3 * kGiB}}),
                   Emit(OkEnvelope({{"id", kE4B}, {"path", "/m"}}))});
  if (verify.is_null()) verify = List({Emit(OkEnvelope(Json::object()))});
  return {
      {"commands",
       {{"probe", List({Emit(OkEnvelope(probe))})},
        {"ensure", ensure},
        {"verify", verify},
        {"remove",
         List({Emit(OkEnvelope({{"id", kQwen}, {"removed", true}, {"freedBytes", 5 * kGiB}}))})}}}};
}

class SummaryModelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each line is formatted at once, because the arguments are only a view that may be gone after
    // the call. The lock is needed since a download logs from its own thread in some tests.
    SetDiagLog([this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard lock(mu_);
      log_.push_back(FormatArgs(format, args));
    });
  }
  // The hook holds a pointer to this fixture, so it is taken out before the fixture goes.
  void TearDown() override { SetDiagLog(nullptr); }

  // Leaves models null, so downloads go straight to the helper's Ensure. The busy flag and the
  // free space are read at each call, which lets a test change them after the service is built.
  SummaryModelService::Deps Deps(const Scripted& pn) {
    SummaryModelService::Deps d;
    d.locate = [path = pn.path()]() -> Result<llm::Helper> { return llm::Helper{.path = path}; };
    d.summary = gate_;
    d.free_space = [this](const std::string&) -> Result<int64_t> { return free_.load(); };
    return d;
  }
  // Matches the whole line, not a part of it.
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // The first argument of a run is its command. Runs add up over the life of the scripted helper,
  // also across a change of scenario.
  static int Runs(const Scripted& pn, const std::string& command) {
    int n = 0;
    for (const auto& run : pn.Runs())
      if (run[0] == command) ++n;
    return n;
  }

  pellinor::testing::PrivateHome home_{"summary-model-"};
  std::atomic<bool> busy_ = false;
  // A summary run holds the machine while busy_ is set.
  struct Gate final : SummaryGate {
    explicit Gate(const std::atomic<bool>& busy) : busy_(busy) {}
    bool Busy() override { return busy_; }
    const std::atomic<bool>& busy_;
  };
  // Refers to busy_ and does not copy it, so a test that sets the flag is seen by the service at
  // its next call.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(busy_);
  // Far above the 5 GiB that E4B needs, 3 for the model and 2 to spare, so the room check passes
  // unless a test lowers this.
  std::atomic<int64_t> free_ = 100 * kGiB;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(SummaryModelServiceTest, StateOfTheDialog) {
  Scripted pn("pn-llm", Scenario(Machine()));
  SummaryModelService svc(Deps(pn));
  auto st = svc.SummaryModelStateOf();
  EXPECT_FALSE(st.unavailable);
  // Nothing is stored and the recommended E4B is not on disk, which leaves Qwen as the one
  // installed candidate.
  EXPECT_EQ(st.current, kQwen);
  EXPECT_FALSE(st.busy);
  ASSERT_EQ(st.options.size(), 3u);
  // E4B leads as the recommendation; Qwen with rank 1 and 12B with rank 2 follow.
  EXPECT_EQ(st.options[0].id, kE4B);
  EXPECT_TRUE(st.options[0].recommended);
  EXPECT_TRUE(st.options[1].current);
  EXPECT_TRUE(st.options[1].installed);
  EXPECT_FALSE(st.options[2].fits);
  const Json j = st;
  // An empty error is left out of the JSON altogether, here and inside switching below.
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["switching"], Json({{"model", ""}, {"phase", ""}, {"bytes", 0}, {"totalBytes", 0}}));
  busy_ = true;
  EXPECT_TRUE(svc.SummaryModelStateOf().busy);

  struct Case {
    const char* name;
    Json scenario;  // null: no pn-llm
    std::string error;
  } cases[] = {
      {"no pn-llm", nullptr, "This build cannot run a summary model."},
      {"probe fails",
       {{"commands", {{"probe", List({Emit(FailEnvelope("internal_error", "boom")), Exit(1)})}}}},
       "Could not ask this computer what it can run."},
      {"nothing fits",
       Scenario({{"recommended", ""}, {"candidates", Json::array()}, {"installed", Json::array()}}),
       "This computer does not have enough memory to run a summary locally."},
  };
  // The last case is a probe that succeeds but has neither a recommendation nor candidates. Each
  // case gets its own helper and service, so no progress carries over.
  for (const auto& c : cases) {
    Scripted other("pn-llm", c.scenario);
    auto d = Deps(other);
    // A null scenario stands for a missing helper, so the failure has to come from locate itself.
    if (c.scenario.is_null())
      d.locate = []() -> Result<llm::Helper> { return Fail("pn-llm not found"); };
    auto got = SummaryModelService(d).SummaryModelStateOf();
    EXPECT_TRUE(got.unavailable) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_TRUE(got.options.empty()) << c.name;
  }
}

// Every refusal names its reason, changes nothing stored and runs nothing
// beyond the probe.
TEST_F(SummaryModelServiceTest, Refusals) {
  Scripted pn("pn-llm", Scenario(Machine()));
  SummaryModelService svc(Deps(pn));
  // Below the 5 GiB that E4B needs, but the models that are unknown or too large are refused
  // before the room is looked at.
  free_ = 1 * kGiB;
  struct Case {
    const char* name;
    std::function<Result<SummaryModelState>()> action;
    bool busy;
    std::string error;
  } cases[] = {
      {"download of an unknown model", [&] { return svc.DownloadSummaryModel("nope"); }, false,
       "\"nope\" is not a model this version can run"},
      {"download of a model too large", [&] { return svc.DownloadSummaryModel(k12B); }, false,
       "this computer does not have enough memory for Gemma 4 12B"},
      {"download without room", [&] { return svc.DownloadSummaryModel(kE4B); }, false,
       "not enough room: this needs about 5.0 GB free and there is 1.0 GB"},
      {"choice during a summary", [&] { return svc.ChooseSummaryModel(kQwen); }, true,
       "a summary is being written right now; try again when it has finished"},
      {"choice of a model not downloaded", [&] { return svc.ChooseSummaryModel(kE4B); }, false,
       "Gemma 4 E4B is not downloaded yet"},
      {"choice of a model too large", [&] { return svc.ChooseSummaryModel(k12B); }, false,
       "this computer does not have enough memory for Gemma 4 12B"},
      {"removal during a summary", [&] { return svc.RemoveSummaryModel(k12B); }, true,
       "a summary is being written right now; try again when it has finished"},
      {"removal of the model in use", [&] { return svc.RemoveSummaryModel(kQwen); }, false,
       "Qwen 3.5 9B writes your summaries; switch to another model before removing it"},
  };
  for (const auto& c : cases) {
    // Set for each case, since one left busy would change the reason given by the next choice or
    // removal.
    busy_ = c.busy;
    auto got = c.action();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    // These refusals come before the slot is claimed, so none leaves a "failed" phase behind.
    EXPECT_EQ(svc.SwitchProgressOf().phase, "") << c.name;
  }
  // Probes are not counted: most of the refusals need one to find their reason.
  EXPECT_EQ(Runs(pn, "ensure") + Runs(pn, "verify") + Runs(pn, "remove"), 0);
  EXPECT_EQ(config::Load().settings.summary_model, "");

  // An installed model needs no download: nothing runs, the progress is untouched.
  busy_ = false;
  // Works with only 1 GiB free, because the installed check comes before the room check.
  auto installed = svc.DownloadSummaryModel(kQwen);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(Runs(pn, "ensure"), 0);
}

// The room is measured on the file system itself, where the models folder
// will be made when it does not exist yet.
TEST_F(SummaryModelServiceTest, FreeSpaceOfAModelsFolderStillToBeMade) {
  Json machine = Machine();
  // Several levels are missing, so the service has to climb to the nearest folder that exists.
  machine["modelsDir"] = (home_.path() / "data" / "not-yet" / "models").string();
  // 2^60 bytes are 1073741824 GiB; with the 2 GiB to spare the message must say 1073741826.0. No
  // ordinary disk has that much free, so the refusal is certain.
  machine["candidates"][0]["approxBytes"] = int64_t{1} << 60;
  Scripted pn("pn-llm", Scenario(machine));
  auto d = Deps(pn);
  // An empty function makes the service measure with statvfs.
  d.free_space = nullptr;
  SummaryModelService svc(d);
  auto got = svc.DownloadSummaryModel(kE4B);
  ASSERT_FALSE(got);
  const std::string prefix = "not enough room: this needs about 1073741826.0 GB free and there is ";
  // The free figure depends on the disk under test, so only the text around it is compared.
  EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
  EXPECT_TRUE(got.error().text().ends_with(" GB")) << got.error().text();
  std::lock_guard lock(mu_);
  // A failed measurement would be logged and would let the download go ahead, so the missing line
  // shows that a real figure was used.
  for (const auto& line : log_) EXPECT_FALSE(line.starts_with("summary model: could not measure"));
}

TEST_F(SummaryModelServiceTest, DownloadFailsThenSucceeds) {
  // The helper reports 7 of 9 bytes, then an error, and exits with 1.
  Scripted pn(
      "pn-llm",
      Scenario(Machine(), List({Emit({{"event", "progress"}, {"bytes", 7}, {"totalBytes", 9}}),
                                Emit(FailEnvelope("download_failed", "hub said 503")), Exit(1)})));
  SummaryModelService svc(Deps(pn));
  auto failed = svc.DownloadSummaryModel(kE4B);
  ASSERT_FALSE(failed);
  // The service puts the catalogue's label in front; the rest is the helper's own error code and
  // message.
  const std::string text = "downloading Gemma 4 E4B: pn-llm: download_failed: hub said 503";
  EXPECT_EQ(failed.error().text(), text);
  auto p = svc.SwitchProgressOf();
  EXPECT_EQ(p.model, kE4B);
  EXPECT_EQ(p.phase, "failed");
  EXPECT_EQ(p.error, text);
  // MarkFailed keeps the byte count of the last report.
  EXPECT_EQ(p.bytes, 7);
  EXPECT_TRUE(Logged("summary model: " + text));

  // The same service goes on with a new script: a failed phase must not block the next download.
  pn.SetScenario(Scenario(Machine()));
  auto done = svc.DownloadSummaryModel(kE4B);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(svc.SwitchProgressOf().phase, "");
  // One run from each attempt.
  EXPECT_EQ(Runs(pn, "ensure"), 2);
  EXPECT_TRUE(Logged("summary model: downloaded " + kE4B));
}

// While one download runs, a second is refused and the model cannot be
// removed; a cancel ends the wait and clears the progress.
TEST_F(SummaryModelServiceTest, DownloadInProgressAndCancel) {
  // E4B, recommended and installed, writes the summaries; Qwen is not on disk.
  Json machine = Machine(true);
  // Qwen is taken off the disk in both places, here and in the installed list, or the service
  // would return early without downloading.
  machine["candidates"][1]["installedBytes"] = 0;
  machine["installed"] = List({{{"id", kE4B}, {"bytes", 3 * kGiB}}});
  // The script reports once and then hangs, which holds the download open for the checks below
  // until it is cancelled.
  Scripted pn(
      "pn-llm",
      Scenario(machine,
               List({Emit({{"event", "progress"}, {"bytes", 2 * kGiB}, {"totalBytes", 3 * kGiB}}),
                     WaitForever()})));
  SummaryModelService svc(Deps(pn));
  Result<SummaryModelState> got;
  // The call returns only when the download ends, so it needs a thread of its own.
  std::thread t([&] { got = svc.DownloadSummaryModel(kQwen); });
  // Waits for the bytes and not just the phase, because "downloading" is already set before the
  // first report comes in.
  ASSERT_TRUE(WaitUntil([&] { return svc.SwitchProgressOf().bytes == 2 * kGiB; }));
  auto p = svc.SwitchProgressOf();
  EXPECT_EQ(p.phase, "downloading");
  // The reported total of 3 GiB has replaced the 5 GiB taken from the candidate.
  EXPECT_EQ(p.total_bytes, 3 * kGiB);

  // Passes the checks on the model and the room and is stopped by Begin, which names the model in
  // the slot.
  auto second = svc.DownloadSummaryModel(kQwen);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Qwen 3.5 9B is being downloaded right now");
  // Stopped by the slot before any probe, as the slot names the same model.
  auto removal = svc.RemoveSummaryModel(kQwen);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().text(), "Qwen 3.5 9B is in use by a download or a switch");
  EXPECT_EQ(svc.SummaryModelStateOf().switching.phase, "downloading");

  svc.CancelSummaryModelDownload();
  // The thread writes got, so it may be read only after the join.
  t.join();
  // A cancel returns the new state and not an error.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(svc.SwitchProgressOf().phase, "");
  EXPECT_TRUE(Logged("summary model: download of " + kQwen + " cancelled"));
  svc.CancelSummaryModelDownload();  // nothing runs: nothing happens
}

TEST_F(SummaryModelServiceTest, ChooseChecksThenStoresTheChoice) {
  // The check fails: the progress says why and the setting is unchanged.
  Scripted pn("pn-llm",
              Scenario(Machine(true), nullptr,
                       List({Emit(FailEnvelope("model_missing", "no weights")), Exit(1)})));
  // A stored value other than the default, so that a choice wrongly reset or overwritten would
  // show.
  ASSERT_TRUE(config::Update([](config::Settings& s) { s.summary_model = k12B; }));
  SummaryModelService svc(Deps(pn));
  auto failed = svc.ChooseSummaryModel(kQwen);
  ASSERT_FALSE(failed);
  const std::string text =
      "Qwen 3.5 9B is downloaded but would not run: pn-llm: model_missing: no weights";
  EXPECT_EQ(failed.error().text(), text);
  EXPECT_EQ(svc.SwitchProgressOf().phase, "failed");
  EXPECT_EQ(svc.SwitchProgressOf().error, text);
  // The check runs before anything is saved, so the earlier choice stays.
  EXPECT_EQ(config::Load().settings.summary_model, k12B);
  EXPECT_TRUE(Logged("summary model: switching to " + kQwen + " failed: " + text));

  // Checked: stored, read back by a fresh load, and the state follows it.
  pn.SetScenario(Scenario(Machine(true)));
  // The failed phase left by the first attempt does not stand in the way.
  auto chosen = svc.ChooseSummaryModel(kQwen);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->current, kQwen);
  EXPECT_EQ(chosen->switching.phase, "");
  auto loaded = config::Load();
  ASSERT_FALSE(loaded.error);
  EXPECT_EQ(loaded.settings.summary_model, kQwen);
  // Saving a choice also fills in the relay address when the settings have none.
  EXPECT_FALSE(loaded.settings.relay_url.empty());
  EXPECT_TRUE(Logged("summary model: now " + kQwen));
  // The failed attempt ran the same command, so this looks for a match and does not count.
  const auto verifies = pn.Runs();
  EXPECT_NE(std::find(verifies.begin(), verifies.end(),
                      std::vector<std::string>{"verify", "--model", kQwen}),
            verifies.end());

  // The recommendation is stored as no choice.
  auto recommended = svc.ChooseSummaryModel(kE4B);
  ASSERT_TRUE(recommended) << recommended.error().text();
  EXPECT_EQ(config::Load().settings.summary_model, "");
  EXPECT_EQ(recommended->current, kE4B);
}

TEST_F(SummaryModelServiceTest, ChoiceRefusedWhenTheSettingsDoNotRead) {
  Scripted pn("pn-llm", Scenario(Machine(true)));
  auto dir = config::Dir();
  ASSERT_TRUE(dir);
  // The private home starts without this folder, and the broken file has to be in place before the
  // choice.
  std::filesystem::create_directories(*dir);
  ASSERT_TRUE(WriteFileAtomic(*dir / "settings.json", "{not json", {.sync = false}));
  SummaryModelService svc(Deps(pn));
  // The check of the model passes, so the refusal comes from reading the settings afterwards.
  auto got = svc.ChooseSummaryModel(kQwen);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("reading the settings: ")) << got.error().text();
  // The text is unchanged byte for byte: the update that would write the file was never reached.
  EXPECT_EQ(*ReadFile(*dir / "settings.json"), "{not json");
}

TEST_F(SummaryModelServiceTest, RemoveAModelNotInUse) {
  Scripted pn("pn-llm", Scenario(Machine(true)));  // E4B in use, Qwen spare
  SummaryModelService svc(Deps(pn));
  auto got = svc.RemoveSummaryModel(kQwen);
  ASSERT_TRUE(got) << got.error().text();
  // The recommendation is on disk and nothing is stored, so E4B is in use before and after.
  EXPECT_EQ(got->current, kE4B);
  EXPECT_EQ(Runs(pn, "remove"), 1);
  // The figure is the 5 GiB that the scripted answer gives as freed.
  EXPECT_TRUE(Logged("summary model: removed " + kQwen + ", freed 5.0 GB"));

  // The probe still lists Qwen as installed, so the second removal gets as far as the helper and
  // fails there.
  pn.SetScenario(
      {{"commands",
        {{"probe", List({Emit(OkEnvelope(Machine(true)))})},
         {"remove", List({Emit(FailEnvelope("internal_error", "busy disk")), Exit(1)})}}}});
  auto failed = svc.RemoveSummaryModel(kQwen);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "removing Qwen 3.5 9B: pn-llm: internal_error: busy disk");
}

// One language download at a time: the dialog's download of a model other
// than the one in use is refused while the shared download moves, and goes
// through the model service once it has ended, leaving the footer's state alone.
TEST_F(SummaryModelServiceTest, DownloadBesideTheSharedOne) {
  // Starts without a scenario because the script needs the path of the gate file, which comes from
  // the helper object itself.
  Scripted pn("pn-llm", nullptr);
  std::atomic<int> notices = 0;
  const std::string gate = pn.File("gate");
  // After one report the helper waits for the gate file, which keeps the shared download open as
  // long as the test wants.
  pn.SetScenario(Scenario(
      Machine(),
      List({Emit({{"event", "progress"}, {"bytes", 1}, {"totalBytes", 5}}),
            Json{{"wait_file", gate}}, Emit(OkEnvelope({{"id", kQwen}, {"path", "/m"}}))})));
  auto models = std::make_shared<ModelService>(ModelService::Deps{
      .locate_llm = [path = pn.path()]() -> Result<llm::Helper> {
        return llm::Helper{.path = path};
      },
      .chosen_model = [] { return std::string(); },
      .record_stat = [](const std::string&, const std::map<std::string, stats::Value>&) {},
      .on_state = [&] { ++notices; },
  });
  auto d = Deps(pn);
  d.models = models;
  SummaryModelService svc(d);

  // Asks for no model by name; with nothing chosen, the model service settles on Qwen, the one
  // installed candidate.
  std::thread prefetch([&] { models->EnsureLanguage(Context::Background(), "", nullptr); });
  // The refusal below depends on the shared download being under way first.
  ASSERT_TRUE(WaitUntil([&] { return models->ModelStateOf().language.phase == "downloading"; }));
  auto refused = svc.DownloadSummaryModel(kE4B);
  ASSERT_FALSE(refused);
  // This longer text comes from the model service and is passed on without a prefix, unlike a
  // download that failed.
  EXPECT_EQ(refused.error().text(),
            "Qwen 3.5 9B is being downloaded right now; try again when it has finished");
  // The slot had been claimed before the model service refused, so an empty phase shows that it
  // was cleared again.
  EXPECT_EQ(svc.SwitchProgressOf().phase, "");

  // Creating the file lets the waiting helper finish. It stays in place, so the later download of
  // E4B does not wait.
  ASSERT_TRUE(WriteFileAtomic(gate, "", {.sync = false}));
  prefetch.join();
  EXPECT_EQ(models->ModelStateOf().language.phase, "ready");
  // Taken once the shared download has ended, so its own notices are not counted against the
  // dialog's download.
  const int before = notices;
  auto done = svc.DownloadSummaryModel(kE4B);
  ASSERT_TRUE(done) << done.error().text();
  std::vector<std::string> ensured;
  // The arguments are the command, "--model" and the id, so the id is the third.
  for (const auto& run : pn.Runs())
    if (run[0] == "ensure") ensured.push_back(run[2]);
  // Two runs for three requests: the refused one never reached the helper.
  EXPECT_EQ(ensured, (std::vector<std::string>{kQwen, kE4B}));
  EXPECT_EQ(models->ModelStateOf().language.phase, "ready");
  // The dialog's download sent no notice to the model service's listener, and the phase above
  // still reads "ready".
  EXPECT_EQ(notices, before);
  models->Shutdown();
}

}  // namespace
}  // namespace pellinor::services
