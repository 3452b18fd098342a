// The summarise mode's command line over fake summaries: options and usage,
// the refusals and their exit codes, skipping, the limit, the progress lines
// and the files of each result.
#include "app/summarise.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "base/testing/files.h"

namespace pellinor::app {
namespace {

namespace fs = std::filesystem;
using pellinor::testing::Get;
using pellinor::testing::Put;

struct Ran {
  int status = -1;
  std::string out, err;
};

class Summarise : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = TempDir::Create("summarise-cli-");
    ASSERT_TRUE(tmp);
    tmp_.emplace(std::move(*tmp));
    vault_ = tmp_->path() / "vault";
    out_ = tmp_->path() / "out";
    fs::create_directories(vault_);
    deps_.summarise = [this](
                          const Context&, const std::string& vault, const std::string& note,
                          const services::HeadlessOptions& o) -> Result<services::HeadlessResult> {
      summarised_.push_back(note);
      EXPECT_EQ(vault, vault_.native());
      options_ = o;
      clock_->Advance(std::chrono::milliseconds(2600));
      if (note.starts_with("Broken")) return Fail("the model is not ready: no space left");
      return services::HeadlessResult{.note = note,
                                      .text = "## Summary\n- agreed\n\n## Links\n- x\n",
                                      .links = "\n## Links\n- x\n",
                                      .transcripts = 1,
                                      .parts = parts_,
                                      .words = 4,
                                      .model = "mlx-community/gemma-4-e4b-it-4bit",
                                      .prompt_tokens = 1234,
                                      .output_tokens = 56,
                                      .seconds = 2.5,
                                      .truncated = note.starts_with("Long"),
                                      .merged = o.merge && parts_ > 1};
    };
    deps_.notes_with_material =
        [this](const std::string& vault) -> Result<std::vector<std::string>> {
      listed_ = true;
      EXPECT_EQ(vault, vault_.native());
      if (list_error_) return Fail(*list_error_);
      return material_;
    };
    deps_.settings = [this] {
      config::Loaded l;
      l.settings.accepted_terms_version = terms_;
      return l;
    };
    deps_.last_vault = [this] { return vault_.native(); };
    deps_.install_log = [this] { log_installed_ = true; };
    deps_.clock = clock_;
  }

  Ran Go(std::vector<std::string> args) {
    std::ostringstream out, err;
    Ran r;
    r.status = RunSummarise(args, deps_, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  std::optional<TempDir> tmp_;
  fs::path vault_, out_;
  SummariseDeps deps_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(SystemTime{});
  std::vector<std::string> material_;
  std::optional<std::string> list_error_;
  std::vector<std::string> summarised_;
  services::HeadlessOptions options_;
  int64_t parts_ = 0;
  int terms_ = 2;
  bool listed_ = false, log_installed_ = false;
};

TEST_F(Summarise, OptionsInEveryWriting) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const SummariseOptions&)> check;
  };
  const std::vector<Case> cases = {
      {{"--out", "o"},
       [](const SummariseOptions& o) {
         EXPECT_EQ(o.out, "o");
         EXPECT_EQ(o.vault, "remembered");
         EXPECT_TRUE(o.skip_done);
         EXPECT_FALSE(o.app_temperature);
         EXPECT_EQ(o.temperature, 0);
       }},
      {{"-out=o", "-vault", "v", "--note=Team/A b.md", "--limit", "-1", "--temperature", "0.7"},
       [](const SummariseOptions& o) {
         EXPECT_EQ(o.out, "o");
         EXPECT_EQ(o.vault, "v");
         EXPECT_EQ(o.note, "Team/A b.md");
         EXPECT_EQ(o.limit, -1);
         EXPECT_EQ(o.temperature, 0.7);
       }},
      {{
           "--skip-done=false",
           "--app-temperature",
           "--split-above",
           "40",
           "--part-minutes=30",
           "--merge",
           "on",
           "--",
       },
       [](const SummariseOptions& o) {
         EXPECT_FALSE(o.skip_done);
         EXPECT_TRUE(o.app_temperature);
         EXPECT_EQ(o.split_above, 40);
         EXPECT_EQ(o.part_minutes, 30);
         EXPECT_EQ(o.merge, "on");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    SummariseOptions o{.vault = "remembered"};
    std::ostringstream err;
    ASSERT_TRUE(ParseSummariseOptions(c.args, o, err)) << err.str();
    EXPECT_EQ(err.str(), "");
    c.check(o);
  }
}

TEST_F(Summarise, HelpAndBadOptionsPrintTheUsageAndExit2) {
  const std::string usage_head = "Usage of pellinor summarise:\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // "" for help, which prints the usage alone
  };
  const std::vector<Case> cases = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"--out", "o", "-help"}, ""},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--out", "o", "--limit", "three"}, "invalid value \"three\" for flag -limit: parse error"},
      {{"--temperature", "warm"}, "invalid value \"warm\" for flag -temperature: parse error"},
      {{"--skip-done=maybe"}, "invalid boolean value \"maybe\" for -skip-done: parse error"},
      {{"--out"}, "flag needs an argument: -out"},
      {{"---out", "o"}, "bad flag syntax: ---out"},
      {{"--out", "o", "Weekly.md"}, "unexpected argument \"Weekly.md\""},
      {{"--skip-done", "false"}, "unexpected argument \"false\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = Go(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string want = c.first_line.empty() ? usage_head : c.first_line + "\n" + usage_head;
    EXPECT_TRUE(r.err.starts_with(want)) << r.err;
  }
  EXPECT_TRUE(summarised_.empty());
  EXPECT_FALSE(listed_);

  // The usage lists the options by name, with types, texts and defaults.
  Ran help = Go({"--help"});
  EXPECT_NE(help.err.find("  -app-temperature\n    \tleave the temperature to the helper, as the "
                          "app does\n  -limit int\n"),
            std::string::npos)
      << help.err;
  EXPECT_NE(help.err.find("  -out string\n    \tdirectory to write summaries and stats into "
                          "(required)\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("so a run resumes (default true)\n"), std::string::npos);
  EXPECT_NE(help.err.find("  -temperature float\n"), std::string::npos);
  EXPECT_NE(help.err.find("  -vault string\n    \tvault to read (default " +
                          Json(vault_.native()).dump() + ")\n"),
            std::string::npos);
}

TEST_F(Summarise, RefusalsBeforeAnyWork) {
  Ran no_out = Go({"--vault", vault_.native()});
  EXPECT_EQ(no_out.status, 2);
  EXPECT_EQ(no_out.err,
            "pellinor summarise: --out is required; this never writes into the vault\n");

  terms_ = 1;
  Ran terms = Go({"--out", out_.native()});
  EXPECT_EQ(terms.status, 1);
  EXPECT_EQ(terms.err,
            "pellinor summarise: the Terms of Use have not been accepted; open the app once and "
            "accept them\n");
  terms_ = 2;

  Ran inside = Go({"--out", (vault_ / "Summaries").native()});
  EXPECT_EQ(inside.status, 2);
  EXPECT_TRUE(inside.err.find("is inside the vault") != std::string::npos) << inside.err;

  list_error_ = "opening vault: stat /gone: No such file or directory";
  Ran unlisted = Go({"--out", out_.native()});
  EXPECT_EQ(unlisted.status, 1);
  EXPECT_EQ(unlisted.err,
            "pellinor summarise: opening vault: stat /gone: No such file or directory\n");
  EXPECT_FALSE(log_installed_);

  EXPECT_TRUE(summarised_.empty());
  EXPECT_FALSE(fs::exists(out_)) << "nothing written";
}

TEST_F(Summarise, LimitCountsSkippedNotesAndResumes) {
  material_ = {"A.md", "Team/B.md", "C.md", "D.md", "E.md"};
  Put(out_ / "A.md", "done");
  Put(out_ / "Team__B.md", "done");
  Ran r = Go({"--out", out_.native(), "--limit", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summarised_, (std::vector<std::string>{"C.md"}));
  EXPECT_TRUE(log_installed_);
  const std::string pad(46, ' ');
  EXPECT_EQ(r.out, "  1/5  A.md" + pad + "  already done\n" + "  2/5  Team/B.md" +
                       std::string(41, ' ') + "  already done\n" + "  3/5  C.md" + pad +
                       "      4 words    1234 prompt tokens  1 pass     3s\n");
  EXPECT_EQ(r.err, "");

  // Without skipping, the done notes are summarised again.
  summarised_.clear();
  r = Go({"--out", out_.native(), "--limit", "2", "--skip-done=false"});
  EXPECT_EQ(summarised_, (std::vector<std::string>{"A.md", "Team/B.md"}));
}

TEST_F(Summarise, EachResultIsWrittenUnderItsNoteName) {
  parts_ = 3;
  Ran r = Go({"--out", (out_ / "deep" / "er").native(), "--note", "Team/Weekly sync.md", "--merge",
              "on", "--app-temperature"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(options_.merge);
  EXPECT_FALSE(options_.temperature);
  EXPECT_FALSE(listed_) << "one note given: nothing listed";
  const fs::path dir = out_ / "deep" / "er";
  EXPECT_EQ(pellinor::testing::Entries(dir),
            (std::set<std::string>{"Team__Weekly sync.md", "Team__Weekly sync.json"}));
  EXPECT_EQ(Get(dir / "Team__Weekly sync.md"), "## Summary\n- agreed\n\n## Links\n- x\n");
  EXPECT_EQ(pellinor::testing::ModeOf(dir / "Team__Weekly sync.md"), 0644u);
  EXPECT_EQ(
      Get(dir / "Team__Weekly sync.json"),
      "{\n  \"note\": \"Team/Weekly sync.md\",\n  \"slides\": 0,\n  \"transcripts\": 1,\n"
      "  \"parts\": 3,\n  \"words\": 4,\n  \"model\": \"mlx-community/gemma-4-e4b-it-4bit\",\n"
      "  \"promptTokens\": 1234,\n  \"outputTokens\": 56,\n  \"seconds\": 2.5,\n"
      "  \"truncated\": false,\n  \"merged\": true\n}\n");
  EXPECT_TRUE(r.out.ends_with("      4 words    1234 prompt tokens  3 parts, merged     3s\n"))
      << r.out;
}

TEST_F(Summarise, MergeIsOnOnlyForExactlyOn) {
  for (const std::string v : {"yes", "On", "ON", "true", ""}) {
    SCOPED_TRACE(v);
    ASSERT_EQ(
        Go({"--out", out_.native(), "--note", "N.md", "--merge", v, "--skip-done=false"}).status,
        0);
    EXPECT_FALSE(options_.merge);
    EXPECT_EQ(options_.temperature, 0.0) << "greedy unless the helper decides";
  }
}

TEST_F(Summarise, FailuresAreCountedAndTheRunGoesOn) {
  material_ = {"Broken.md", "Long.md",
               "éééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé.md"};
  Put(out_ / "Unwritable.md" / "x", "a folder where the summary belongs");
  material_.push_back("Unwritable.md");
  Ran r = Go({"--out", out_.native(), "--skip-done=false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "2 note(s) failed\n");
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "  1/4  Broken.md" + std::string(41, ' ') +
                          "  FAILED: the model is not ready: no space left");
  EXPECT_TRUE(lines[1].ends_with("1 pass     3s  TRUNCATED")) << lines[1];
  // Cut at 50 characters, not bytes.
  std::string fifty;
  for (int k = 0; k < 50; ++k) fifty += "é";
  EXPECT_TRUE(lines[2].starts_with("  3/4  " + fifty + "      4 words")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("  4/4  Unwritable.md" + std::string(37, ' ') +
                                   "  could not be written: "))
      << lines[3];
}

}  // namespace
}  // namespace pellinor::app
