#include "vision/vision.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "helper/scripted_test_support.h"

namespace pellinor::vision {
namespace {

using namespace helper::testing;

const Json kAnalysis = {
    {"barcodeRevision", 1},
    {"detected", List({{{"type", "qr"}, {"value", "https://a.example"}}})},
    {"engine", "tesseract"},
    {"engineVersion", "5.3.0"},
    {"height", 720},
    {"languageCorrection", true},
    {"lines", List({{{"b", {0.1, 0.2, 0.3, 0.05}}, {"c", 0.9}, {"t", "Agenda"}}})},
    {"meanConfidence", 0.9},
    {"ranAt", "2026-01-02T03:04:05.678Z"},
    {"recognitionLevel", "accurate"},
    {"rectified", false},
    {"text", "Agenda"},
    {"textRevision", 3},
    {"width", 1280}};

TEST(VisionTest, AnalyzeDecodesTheData) {
  Scripted h("pn-vision", Steps({Emit(OkEnvelope(kAnalysis))}));
  auto a = Helper{h.path()}.Analyze(Context::Background(), "/frames/x.heic");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(h.Runs(),
            (std::vector<std::vector<std::string>>{{"analyze", "--in", "/frames/x.heic"}}));
  EXPECT_EQ(a->engine, "tesseract");
  EXPECT_EQ(a->width, 1280);
  ASSERT_EQ(a->lines.size(), 1u);
  EXPECT_EQ(a->lines[0].text, "Agenda");
  EXPECT_DOUBLE_EQ(a->lines[0].box[3], 0.05);
  ASSERT_EQ(a->detected.size(), 1u);
  EXPECT_EQ(a->detected[0].type, "qr");
  // The sidecar copy keeps every field.
  Json back = ToJson(*a);
  for (auto& [key, value] : kAnalysis.items())
    EXPECT_EQ(nlohmann::json::parse(back[key].dump()), nlohmann::json::parse(value.dump())) << key;
}

// The one-shot runner's contract, as the vision client meets it.
TEST(VisionTest, OneShotContract) {
  struct Case {
    std::string name;
    Json scenario;
    std::string want_error;  // empty: success
  } cases[] = {
      {"exit 1 with ok true is a success", Steps({Emit(OkEnvelope(kAnalysis)), Exit(1)}), ""},
      {"error envelope on exit 1 carries stderr",
       Steps({Err("cannot open\n"), Emit(FailEnvelope("image_unreadable", "no such picture")),
              Exit(1)}),
       "pn-vision: image_unreadable: no such picture (stderr: cannot open)"},
      {"error envelope on exit 0 carries no stderr",
       Steps({Err("noise\n"), Emit(FailEnvelope("analysis_failed", "bad")), Exit(0)}),
       "pn-vision: analysis_failed: bad"},
      {"exit 3", Steps({Err("panic: x\n"), Emit(OkEnvelope(kAnalysis)), Exit(3)}),
       "pn-vision: internal_error: helper exited with status 3 (stderr: panic: x)"},
      {"signal death", Steps({Signal(SIGSEGV)}),
       "pn-vision: internal_error: helper exited with status -1"},
      {"contract 2 has no stderr part",
       Steps({Err("old helper\n"), Emit({{"contract", 2}, {"ok", true}, {"data", kAnalysis}})}),
       "pn-vision: internal_error: helper speaks contract v2, this build expects v1; the embedded "
       "helper "
       "and the app are out of step"},
      {"ok false without an error body", Steps({Emit({{"contract", 1}, {"ok", false}})}),
       "pn-vision: internal_error: ok=false with no error body"},
      {"data of the wrong shape", Steps({Emit(OkEnvelope({{"width", "wide"}}))}),
       "decoding analyze data: cannot decode a string into \"width\": want an integer"},
  };
  for (const auto& c : cases) {
    Scripted h("pn-vision", c.scenario);
    auto a = Helper{h.path()}.Analyze(Context::Background(), "x.heic");
    if (c.want_error.empty()) {
      EXPECT_TRUE(a) << c.name << ": " << a.error().text();
    } else {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().text(), c.want_error) << c.name;
    }
  }
}

TEST(VisionTest, OutputBesidesTheEnvelopeIsNotJson) {
  std::string prefix = "pn-vision: internal_error: helper stdout was not valid JSON: ";
  struct Case {
    std::string name;
    Json scenario;
  } cases[] = {
      {"event before the envelope",
       Steps({Emit({{"event", "progress"}}), Emit(OkEnvelope(kAnalysis))})},
      {"no envelope", Steps({Exit(0)})},
      {"a non-JSON line", Steps({Out("warming up"), Emit(OkEnvelope(kAnalysis))})},
      {"output after the envelope", Steps({Emit(OkEnvelope(kAnalysis)), Out("{}")})},
  };
  for (const auto& c : cases) {
    Scripted h("pn-vision", c.scenario);
    auto a = Helper{h.path()}.Analyze(Context::Background(), "x.heic");
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().text().substr(0, prefix.size()), prefix) << c.name;
    auto rec = AsError(a.error());
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->code, "internal_error");
    EXPECT_EQ(rec->stderr_text, "");
  }
}

TEST(VisionTest, MissingProgramIsAPlainRunError) {
  auto a = Helper{"/nonexistent/pn-vision"}.Analyze(Context::Background(), "x.heic");
  ASSERT_FALSE(a);
  EXPECT_EQ(
      a.error().text(),
      "running /nonexistent/pn-vision: exec /nonexistent/pn-vision: No such file or directory");
  EXPECT_FALSE(AsError(a.error()));
}

TEST(VisionTest, CancelKillsAtOnce) {
  Scripted h("pn-vision", Json::object());
  h.SetScenario(Steps({{{"ignore_term", true}}, Touch(h.File("started")), WaitForever()}));
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    while (!PathExists(h.File("started")))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.Cancel();
  });
  auto a = Helper{h.path()}.Analyze(ctx, "x.heic");
  canceller.join();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "pn-vision: internal_error: helper exited with status -1");
}

TEST(VisionTest, DetectPassesTheTextEvenWhenEmpty) {
  Scripted h("pn-vision",
             Steps({Emit(OkEnvelope(
                 {{"detected", List({{{"type", "url"}, {"value", "https://x.org"}}})}}))}));
  auto d = Helper{h.path()}.Detect(Context::Background(), "");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].value, "https://x.org");
  EXPECT_EQ(h.Runs(), (std::vector<std::vector<std::string>>{{"detect", "--text", ""}}));

  h.SetScenario(Steps({Emit(OkEnvelope({{"detected", "nope"}}))}));
  auto bad = Helper{h.path()}.Detect(Context::Background(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "decoding detect data: cannot decode string as a list");
}

TEST(VisionTest, LongTextIsDetectedInPiecesWithoutDuplicates) {
  // Every piece reports the same link, so a merged result must hold it once.
  Scripted h(
      "pn-vision",
      Steps({Emit(OkEnvelope({{"detected", List({{{"type", "url"}, {"value", "https://x.org"}},
                                                 {{"type", "email"}, {"value", "a@b.org"}}})}}))}));
  std::string line = std::string(999, 'w') + "\n";
  std::string text;
  while (text.size() < 250 * 1024) text += line;
  auto d = Helper{h.path()}.Detect(Context::Background(), text);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->size(), 2u);
  auto runs = h.Runs();
  ASSERT_EQ(runs.size(), 3u);
  std::string joined;
  for (const auto& r : runs) {
    ASSERT_EQ(r.size(), 3u);
    EXPECT_LE(r[2].size(), kDetectPiece);
    EXPECT_EQ(r[2].back(), '\n');  // line-aligned
    joined += r[2];
  }
  EXPECT_EQ(joined, text);
}

TEST(VisionTest, SplitForDetect) {
  struct Case {
    std::string text;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"short", 10, {"short"}},
      {"aaaa\nbbbb\ncccc\n", 10, {"aaaa\nbbbb\n", "cccc\n"}},
      {"one very long line", 8, {"one ", "very ", "long ", "line"}},
      {"xxxxxxxxxxxx", 5, {"xxxxx", "xxxxx", "xx"}},
      // Never a cut inside a UTF-8 sequence.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitForDetect(c.text, c.limit), c.want) << c.text;
}

TEST(VisionTest, Locate) {
  setenv("PELLINOR_PN_VISION", "/nonexistent/pn-vision", 1);
  auto h = Locate();
  unsetenv("PELLINOR_PN_VISION");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(),
            "PELLINOR_PN_VISION=/nonexistent/pn-vision: stat /nonexistent/pn-vision: No such file "
            "or directory");
  EXPECT_FALSE(AsError(h.error()));
}

}  // namespace
}  // namespace pellinor::vision
