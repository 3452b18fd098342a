#include "share/share.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/files.h"

using namespace pellinor;
using namespace pellinor::share;
using namespace std::chrono_literals;

namespace {

const SystemTime kT0 = UtcTime(2026, 12, 17, 8, 30, 20);  // 09:30:20 in Berlin

}  // namespace

TEST(FrameAccounting, ExactTexts) {
  FrameCounts plain{.seen = 10,
                    .usable = 8,
                    .kept = 3,
                    .status = {{"complete", 8}, {"idle", 2}},
                    .last_status = "complete",
                    .quiet_for = 2.0,
                    .idle_for = 2.0};
  struct Case {
    const char* name;
    FrameCounts counts;
    std::string want;
  } cases[] = {
      {"counts, status, last and quiet, nothing after the s", plain,
       "frames seen=10 usable=8 kept=3 (complete 8, idle 2) last=complete quiet=2.0s"},
      {"no status map, no last status, idle differs",
       {.seen = 1, .quiet_for = 0.25, .idle_for = 7},
       "frames seen=1 usable=0 kept=0 last=unknown quiet=0.2s idle=7.0s"},
      {"every tile suppressed",
       {.seen = 2,
        .usable = 2,
        .kept = 1,
        .last_status = "complete",
        .quiet_for = 1,
        .idle_for = 1,
        .suppressed_tiles = 4,
        .total_tiles = 4},
       "frames seen=2 usable=2 kept=1 last=complete quiet=1.0s suppressed=4/4 ALL-SUPPRESSED"},
      {"some tiles suppressed",
       {.seen = 2,
        .usable = 2,
        .kept = 1,
        .last_status = "complete",
        .quiet_for = 1,
        .idle_for = 1,
        .suppressed_tiles = 3,
        .total_tiles = 4},
       "frames seen=2 usable=2 kept=1 last=complete quiet=1.0s suppressed=3/4"},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameAccounting(c.counts), c.want) << c.name;

  EXPECT_EQ(StatusCounts({{"b", 2}, {"a", 2}, {"c", 5}}), "c 5, a 2, b 2");
  EXPECT_EQ(StatusCounts({}), "");
}

TEST(FrameAccounting, StallReasons) {
  struct Case {
    FrameCounts counts;
    const char* want;
  } cases[] = {
      {{.seen = 0, .usable = 3}, "no frames are arriving from the shared window"},
      {{.seen = 5, .usable = 3}, "frames have stopped arriving"},
      {{.seen = 5, .usable = 3, .last_status = "complete"}, "frames have stopped arriving"},
      {{.seen = 5, .usable = 3, .last_status = "blank"}, "frames stopped carrying images (blank)"},
      {{.seen = 5, .last_status = "idle"}, "frames are arriving but none carry an image (idle)"},
      {{.seen = 5}, "frames are arriving but none carry an image (unknown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StallDetail(c.counts), c.want);
}

TEST(Meter, BackgroundIsTheTenthPercentileIgnoringSilence) {
  LevelTracker t(kT0);
  EXPECT_FALSE(t.QuietDb()) << "no fast readings, no background";
  // Fed loudest first, so a tracker that forgot to sort would answer -40.
  for (int i = 0; i < 11; i++) {
    t.ObserveLevel(0, std::pow(10.0, (-40.0 - 2 * i) / 20), kT0);
    t.ObserveLevel(0, 0, kT0);  // -120, ignored
  }
  ASSERT_TRUE(t.QuietDb());
  EXPECT_NEAR(*t.QuietDb(), -58, 1e-9) << "position floor(10 * 0.1) = 1 of -60..-40";

  LevelTracker only_silence(kT0);
  only_silence.ObserveLevel(0, 0, kT0);
  EXPECT_FALSE(only_silence.QuietDb());
}

TEST(Meter, HistoryKeepsTheLast300Readings) {
  LevelTracker t(kT0);
  for (int i = 0; i < 30; i++) t.ObserveLevel(0, 0.001, kT0);  // -60 dB, pushed out below
  for (int i = 0; i < 300; i++) t.ObserveLevel(0, 0.01, kT0);  // -40 dB
  ASSERT_TRUE(t.QuietDb());
  EXPECT_NEAR(*t.QuietDb(), -40, 1e-9);
}

TEST(Meter, LiveAndStaleReadings) {
  struct Case {
    const char* name;
    std::chrono::milliseconds fast_age, audio_age;
    bool live;
    bool level_kept;
  } cases[] = {
      {"fresh fast reading", 500ms, 3000ms, true, true},
      {"fast reading 600 ms old", 600ms, 1000ms, false, true},
      {"audio event 4 s old", 100ms, 4000ms, true, false},
  };
  for (const auto& c : cases) {
    SystemTime now = kT0 + 1h;
    LevelTracker t(kT0);
    for (int i = 0; i < 10; i++) t.ObserveLevel(0.01, 0.001, now - 10s);  // background -60
    t.Observe(48000, 0.5, 1.0, now - c.audio_age);
    t.ObserveLevel(0.1, 0.01, now - c.fast_age);  // -40 / -20 dBFS
    AudioLevel r = t.Snapshot("system", now);
    EXPECT_EQ(r.live, c.live) << c.name;
    EXPECT_NEAR(r.above_quiet_db, c.live ? 20 : 0, 1e-9) << c.name;
    EXPECT_NEAR(r.peak_above_quiet_db, c.live ? 40 : 0, 1e-9) << c.name;
    EXPECT_NEAR(r.level, c.level_kept ? 0.5 : 0, 1e-9) << c.name;
    EXPECT_EQ(r.seconds, 1.0) << c.name;
  }
}

TEST(Meter, LevelIsTheRmsOfTheNewSamplesAndSurvivesACountRestart) {
  LevelTracker t(kT0);
  t.Observe(48000, 0.2, 1, kT0);
  EXPECT_NEAR(t.Snapshot("system", kT0).level, 0.2, 1e-12);
  // 48000 more samples bring the running RMS to sqrt((0.04 + 0.16) / 2): the new
  // ones were at 0.4.
  t.Observe(96000, std::sqrt(0.1), 2, kT0);
  EXPECT_NEAR(t.Snapshot("system", kT0).level, 0.4, 1e-9);
  t.Observe(96000, std::sqrt(0.1), 2, kT0);
  EXPECT_EQ(t.Snapshot("system", kT0).level, 0) << "no new samples";
  t.Observe(1000, 0.3, 0.02, kT0);
  EXPECT_NEAR(t.Snapshot("system", kT0).level, 0.3, 1e-12) << "the helper restarted its count";
}

TEST(Meter, QuietTimeAndOneSilenceWarning) {
  LevelTracker never(kT0);
  AudioLevel r = never.Snapshot("microphone", kT0 + 31s);
  EXPECT_EQ(r.quiet_for_ms, 31000);
  EXPECT_TRUE(never.TakeSilenceWarning(r));
  EXPECT_FALSE(never.TakeSilenceWarning(never.Snapshot("microphone", kT0 + 90s)));

  LevelTracker sound(kT0);
  sound.Observe(4800, 0.1, 0.1, kT0 + 20s);
  sound.Observe(9600, std::sqrt(0.005), 0.2, kT0 + 25s);  // new samples silent
  r = sound.Snapshot("system", kT0 + 45s);
  EXPECT_EQ(r.quiet_for_ms, 25000) << "counted from the last event that carried sound";
  EXPECT_FALSE(sound.TakeSilenceWarning(r));

  EXPECT_EQ(LevelTracker().Snapshot("system", kT0).quiet_for_ms, 0) << "never started";
  EXPECT_EQ(LevelTracker(kT0).Snapshot("system", kT0 - 1s).quiet_for_ms, 0) << "clock behind";
}

TEST(Meter, SeedingKeepsHistoryOfWantedSources) {
  EXPECT_EQ(MeteredSources(true, true, false), (std::vector<std::string>{"system", "microphone"}));
  EXPECT_EQ(MeteredSources(true, true, true), (std::vector<std::string>{"system"}));
  EXPECT_EQ(MeteredSources(false, false, false), (std::vector<std::string>{}));

  std::map<std::string, LevelTracker> levels;
  SeedLevels(levels, {"system", "microphone"}, kT0);
  levels["system"].Observe(100, 0.5, 1, kT0);
  SeedLevels(levels, {"system"}, kT0 + 5s);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(levels["system"].Snapshot("system", kT0 + 1s).level, 0.5, 1e-12);
}

TEST(Shortfall, AgainstTheStartOfTheRecording) {
  struct Case {
    double recorded, share;
    bool is_short;
  } cases[] = {{200, 300, true},
               {250, 300, false},
               {10, 60, false},
               {0, 59.9, false},
               {0, 60, true},
               // Exactly three quarters recorded is enough, however long the gap.
               {225, 300, false},
               {224.9, 300, true}};
  for (const auto& c : cases) {
    auto since = kT0;
    auto now = kT0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::duration<double>(c.share));
    Shortfall s = ShortfallOf(since, now, c.recorded);
    EXPECT_EQ(s.is_short, c.is_short) << c.recorded << " of " << c.share;
    EXPECT_NEAR(s.expected, c.share, 1e-6);
  }
  EXPECT_FALSE(ShortfallOf(std::nullopt, kT0, 0).is_short);
  EXPECT_EQ(ShortfallOf(kT0 + 1s, kT0, 0).expected, 0);
}

TEST(AudioPause, RefusalsInOrder) {
  struct Case {
    bool session, transcribe, mic;
    const char* source;
    std::optional<std::string> want;
  } cases[] = {
      {false, false, false, "zzz", "no window is being shared"},
      {true, false, false, "system", "this share is not recording the window's audio"},
      {true, true, false, "microphone", "this share is not recording the microphone"},
      {true, true, true, "speaker \"x\"", "unknown audio source \"speaker \\\"x\\\"\""},
      {true, true, false, "system", std::nullopt},
      {true, true, true, "microphone", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PauseRefusal(c.session, c.transcribe, c.mic, c.source), c.want) << c.source;
}

TEST(AudioPause, SpansAndTheSentence) {
  AudioPauses p;
  p.Pause("microphone", kT0);
  p.Pause("microphone", kT0 + 10s);  // already paused: no new start
  p.Resume("microphone", kT0 + 20s);
  p.Resume("microphone", kT0 + 30s);  // not paused: nothing
  p.Pause("system", kT0 + 40s);
  EXPECT_EQ(p.Paused(), (std::vector<std::string>{"system"}));
  auto spans = p.TakeSpans(kT0 + 50s);
  ASSERT_EQ(spans["microphone"].size(), 1u);
  EXPECT_EQ(spans["microphone"][0].from, kT0);
  EXPECT_EQ(spans["microphone"][0].to, kT0 + 20s);
  ASSERT_EQ(spans["system"].size(), 1u);
  EXPECT_EQ(spans["system"][0].to, kT0 + 50s) << "an open pause closes at the share's end";
  EXPECT_TRUE(p.Paused().empty());
  EXPECT_TRUE(p.TakeSpans(kT0 + 60s).empty());

  // Berlin is UTC+1 in December.
  std::vector<PauseSpan> mic = {{UtcTime(2026, 12, 17, 9, 15, 0), UtcTime(2026, 12, 17, 9, 17, 30)},
                                {UtcTime(2026, 12, 17, 9, 40, 5), UtcTime(2026, 12, 17, 9, 41, 0)}};
  EXPECT_EQ(PausedNote("microphone", mic),
            " The microphone was paused from 10:15:00 to 10:17:30, 10:40:05 to 10:41:00, so "
            "nothing it heard then was kept.");
  EXPECT_EQ(PausedNote("system", {mic[0]}),
            " The shared window's audio was paused from 10:15:00 to 10:17:30, so nothing it heard "
            "then was kept.");
  EXPECT_EQ(PausedNote("microphone", {}), "");
}

TEST(State, KeyOrderAndNulls) {
  ShareState idle;
  EXPECT_EQ(DumpJson(ToJson(idle)),
            R"({"active":false,"picked":false,"label":"","width":0,"height":0,"stalled":false,)"
            R"("detail":"","note":"","noteTitle":"","paused":false,"pausedForMs":0,)"
            R"("pausedByUser":false,"pausedAudio":null,"transcribe":false,"transcribeMic":false,)"
            R"("transcribing":false,"transcribingNote":"","audioUnavailable":"","audioShort":null,)"
            R"("micDropped":""})");
  ShareState full{.active = true,
                  .picked = true,
                  .picked_at = "2026-12-17T08:30:20.000Z",
                  .paused_audio = {"microphone"},
                  .audio_short = {{"system", 200, 300}}};
  Json j = ToJson(full);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[2], "pickedAt");
  EXPECT_EQ(DumpJson(j["pausedAudio"]), R"(["microphone"])");
  EXPECT_EQ(DumpJson(j["audioShort"]), R"([{"source":"system","seconds":200.0,"expected":300.0}])");
}

TEST(State, PickedTimeLabelsAndNoteTag) {
  EXPECT_EQ(PickedAt(kT0 + 789ms), "2026-12-17T08:30:20.000Z");
  struct Case {
    const char *app, *title;
    const char* want;
  } cases[] = {
      {"Keynote", "Q3 plan", "Keynote — Q3 plan"},
      {"Keynote", "", "Keynote"},
      {"", "whatever", "Shared window · 1440×900"},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetLabel(c.app, c.title, 1440, 900), c.want);
  EXPECT_EQ(NoteTag("a/b.md"), " (note a/b.md)");
  EXPECT_EQ(NoteTag(""), " (no note bound)");
}

TEST(Capture, TimeoutTextsAndIdlePause) {
  EXPECT_EQ(CaptureTimeoutMessage(false, "x"),
            "no frame arrived from the shared window — the capture was not saved");
  EXPECT_EQ(CaptureTimeoutMessage(true, "frames have stopped arriving"),
            "the shared window is not sending frames: frames have stopped arriving. The capture "
            "was not saved.");
  EXPECT_EQ(CaptureTimeoutMessage(true, ""),
            "the shared window is not sending frames: frames have stopped arriving. The capture "
            "was not saved.");

  // A share started 09:30:20 ticks every minute from then; the last touch was 10:00.
  SystemTime touch = UtcTime(2026, 12, 17, 9, 0, 0);
  SystemTime first_due{};
  for (SystemTime tick = kT0 + kIdleTick; tick < kT0 + 3h; tick += kIdleTick)
    if (IdlePauseDue(tick, touch, std::nullopt)) {
      first_due = tick;
      break;
    }
  EXPECT_EQ(first_due, UtcTime(2026, 12, 17, 10, 0, 20)) << "11:00:20 local";
  EXPECT_TRUE(IdlePauseDue(touch + kIdlePauseAfter, touch, std::nullopt)) << "exactly an hour";
  EXPECT_FALSE(IdlePauseDue(touch + kIdlePauseAfter - 1ns, touch, std::nullopt)) << "just short";
  EXPECT_FALSE(IdlePauseDue(touch + 2h, touch, touch + 1h)) << "already paused";
  EXPECT_TRUE(IdlePauseDue(touch + 2h, touch, SystemTime{})) << "zero means running";
}

TEST(Displays, Lines) {
  Display named{.name = "Built-in \"Retina\"",
                .width = 1440,
                .height = 900,
                .pixel_width = 2880,
                .pixel_height = 1800,
                .scale = 2};
  Display unnamed{.name = "  ",
                  .primary = true,
                  .x = 1440,
                  .width = 1920,
                  .height = 1080,
                  .pixel_width = 1920,
                  .pixel_height = 1080,
                  .scale = 1};
  EXPECT_EQ(FormatDisplays({named, unnamed}),
            "displays: 2 — [1] \"Built-in \\\"Retina\\\"\" 1440x900 pt, 2880x1800 px, scale 2.00; "
            "[2] 1920x1080 pt, 1920x1080 px, scale 1.00, primary");
  EXPECT_EQ(FormatDisplays({}), "displays: none reported");
}

TEST(StagedFiles, OnlyRegularFilesDirectlyInTheGivenFolder) {
  auto made = TempDir::Create();
  ASSERT_TRUE(made);
  const std::string root = made->path().string();
  std::string dir = root + "/.pellinor/reel-incoming";
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/a.png") << "x";
  std::ofstream(dir + "/sub/b.png") << "x";
  std::ofstream(root + "/.pellinor/x.png") << "x";
  std::ofstream(root + "/secret.txt") << "x";
  ASSERT_EQ(::symlink((root + "/secret.txt").c_str(), (dir + "/link.png").c_str()), 0);
  // A folder link planted in the staging folder: "L/.." is the link's parent,
  // wherever that is, while the text reads as the staging folder.
  std::filesystem::create_directories(root + "/home/.ssh/keys");
  std::ofstream(root + "/home/.ssh/a.png") << "key";
  ASSERT_EQ(::symlink((root + "/home/.ssh/keys").c_str(), (dir + "/L").c_str()), 0);

  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {dir + "/a.png", true},
      {dir + "/L/../a.png", false},
      {dir + "/sub/../a.png", false},
      {dir + "/./a.png", false},
      {dir + "//a.png", false},
      {dir + "/L", false},
      {dir + "/../x.png", false},
      {"../x.png", false},
      {"a.png", false},
      {dir + "/link.png", false},
      {dir + "/sub/b.png", false},
      {dir + "/sub", false},
      {dir + "/missing.png", false},
      {dir, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = FileDirectlyIn(dir, c.path);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
  }
  EXPECT_EQ(FileDirectlyIn(dir + "/", dir + "/a.png"), dir + "/a.png")
      << "the folder with a trailing slash";
  EXPECT_EQ(NameDirectlyIn(dir, dir + "/a.png"), "a.png");
}

TEST(Thumbnails, StandardBase64WithPadding) {
  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGk="), "hi");
  EXPECT_EQ(DecodeBase64("/+8A"), std::string("\xff\xef\x00", 3));
  for (const char* bad : {"", "aGVsbG8", "aGVs*G8=", "a=VsbG8=", "_-8A", "aGk"})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}
