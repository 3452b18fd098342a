#include "services/meeting/transcript_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/localtime.h"
#include "base/testing/huge_input.h"
#include "base/text.h"
#include "services/vault/vault_test_fixture.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WaitUntil;
using testing::WriteText;

// Little-endian, as RIFF wants its 32-bit fields: 8000 is 0x1F40 and comes out as the bytes 40 1F
// 00 00.
std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += char((v >> (8 * i)) & 0xff);
  return s;
}

// A format chunk: code, mono, the sample rate, the byte rate, the block align
// and bits per sample.
std::string Fmt(int code, uint32_t rate, uint32_t byte_rate, int align, int bits) {
  // The 16 is the size of what follows it: 2+2+4+4+2+2 bytes. The two-byte fields are written as
  // one char and a zero high byte, so code, align and bits must fit in one byte. The chain has to
  // start with a string; char + char alone would add numbers instead of appending.
  return "fmt " + U32(16) + char(code) + '\0' + char(1) + '\0' + U32(rate) + U32(byte_rate) +
         char(align) + '\0' + char(bits) + '\0';
}

// 8-bit mono at 8 kHz, the least a recording comes as: 8000 bytes of audio a
// second. Format code 1 is PCM; the stand-in's decoder refuses any other. The
// sound is letters, which the stand-in's log of its input keeps unescaped.
std::string WavBytes(double seconds, bool silent = false, int code = 1) {
  // A fraction of a second becomes whole bytes: 1820.5 s gives 14,564,000. Silent data stays all
  // zero bytes, which the service treats as digital silence; the letters are never zero, so no
  // stretch of a sounding file can pass for silence.
  auto n = size_t(seconds * 8000);
  std::string data(n, '\0');
  if (!silent)
    for (size_t i = 0; i < n; i++) data[i] = char('a' + i % 26);
  // The RIFF size counts everything after itself: 4 bytes of "WAVE", 24 of format chunk, 8 of data
  // header and the audio, so n + 36.
  std::string body = "WAVE" + Fmt(code, 8000, 8000, 1, 8) + "data" + U32(uint32_t(n)) + data;
  return "RIFF" + U32(uint32_t(body.size())) + body;
}

// Holds one vault, one staging folder and at most one service per test. The service's callbacks
// write to the counters below, so it has to be gone before they are.
class TranscriptFixture : public testing::VaultFixture {
 protected:
  // The log variable must be set before the first helper run, because a child process gets its
  // environment when it starts. Plan.md is written before OpenAndIndex so that the index already
  // knows the note the tests record into.
  void SetUp() override {
    VaultFixture::SetUp();
    standin_log_ = tmp_->path() / "standin.log";
    ::setenv("PELLINOR_STANDIN_LOG", standin_log_.c_str(), 1);
    ::unsetenv("PELLINOR_STANDIN_SCENARIO");
    WriteText(vault_dir_ / "Notes" / "Plan.md", "# Plan\n");
    OpenAndIndex();
    staging_ = vault_dir_ / ".pellinor" / "audio";
    fs::create_directories(staging_);
  }
  // The service goes first: its tasks use the vault and call back into this fixture. Leaving it to
  // the destructor would be too late, as ts_ is declared before activity_ and reels_ and members
  // are destroyed in reverse order.
  void TearDown() override {
    if (ts_) ts_->Shutdown();
    ts_.reset();
    ::unsetenv("PELLINOR_STANDIN_LOG");
    VaultFixture::TearDown();
  }

  // Takes the program named pn-audio in the folder of the PELLINOR_STANDIN binary.
  static audio::Helper StandIn() {
    return audio::Helper{.path = (fs::path(PELLINOR_STANDIN).parent_path() / "pn-audio").native()};
  }

  // The helper argument counts only at the first call of a test; later calls return the same
  // service whatever they pass. A test that needs another helper, or none, must therefore name it
  // in its very first use of Ts. The live task ticks every 10 ms here instead of every 30 s, so
  // tests need not wait for it.
  TranscriptService& Ts(std::optional<audio::Helper> helper = StandIn()) {
    if (!ts_)
      ts_ = std::make_unique<TranscriptService>(TranscriptService::Deps{
          .audio = std::move(helper),
          .vault = VaultAccessOf(svc_),
          .activity = activity_,
          .on_reel = [this] { reels_++; },
          .clock = clock_,
          .live_tick = std::chrono::milliseconds(10),
      });
    return *ts_;
  }

  // The name follows the "<stamp>-<source>.wav" rule, so the same file serves a direct run and the
  // sweep, which finds recordings by name. With seconds left at 0 the Recording claims no length,
  // and the length has to come from the file itself.
  Recording Staged(const std::string& stamp, const std::string& source, const std::string& bytes,
                   double seconds = 0) {
    fs::path p = staging_ / (stamp + "-" + source + ".wav");
    WriteText(p, bytes);
    return Recording{.source = source, .path = p.native(), .seconds = seconds};
  }

  // The stand-in's runs, as the command lines it logged.
  std::vector<std::vector<std::string>> Runs() {
    // No log file means that no helper was started, so the answer is an empty list rather than a
    // failure. For a last line without a newline, nl - at is a huge number, which substr cuts to
    // the end of the data. Lines without "argv", such as those describing an input file, are
    // passed over.
    std::vector<std::vector<std::string>> out;
    auto data = ReadFile(standin_log_);
    if (!data) return out;
    size_t at = 0;
    while (at < data->size()) {
      size_t nl = data->find('\n', at);
      auto line = ParseJson(data->substr(at, nl - at));
      at = nl == std::string::npos ? data->size() : nl + 1;
      if (line && line->contains("argv"))
        out.push_back((*line)["argv"].get<std::vector<std::string>>());
    }
    return out;
  }
  // Tells a window run from a whole-file run: windows are requested with --words, whole files
  // without it.
  static bool HasWords(const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), "--words") != argv.end();
  }

  // Runs in the calling thread, so the result and all file changes are there on return. The
  // clock's time matters only for a recording whose name holds no stamp.
  RunResult Run(std::vector<Recording> recs, const std::string& note = "Notes/Plan.md") {
    return Ts().TranscribeAll(Context::Background(), vault_dir_, note, std::move(recs),
                              clock_->Now());
  }

  fs::path TranscriptDir() const { return vault_dir_ / "Notes" / "Plan.assets" / "transcript"; }

  fs::path standin_log_, staging_;
  std::unique_ptr<TranscriptService> ts_;
  // Each note counted as transcribed, and each count undone, as the
  // activity announces them.
  std::vector<std::string> marks_;
  int unmarks_ = 0;
  std::vector<std::string> seen_;
  // Turns bare change announcements into counts by comparing the list's length with the one seen
  // before: longer is a new mark, shorter an undone one, and equal (a share starting, say) counts
  // as neither. The callback reads activity_ itself, so it may run only after make_shared has
  // returned and the pointer is set.
  std::shared_ptr<MeetingActivity> activity_ = std::make_shared<MeetingActivity>([this] {
    auto now = activity_->TranscribingNotes();
    if (now.size() > seen_.size()) marks_.push_back(now.back());
    if (now.size() < seen_.size()) unmarks_++;
    seen_ = now;
  });
  // Atomic because on_reel is also called from the service's tasks while the test's thread polls
  // the value.
  std::atomic<int> reels_ = 0;
};

// ---- The store --------------------------------------------------------------

TEST_F(TranscriptFixture, WrittenTranscriptsAreListedReadAndFoundBySearch) {
  // Three turns go in and two come out: the last holds just a blank and is dropped, and " budget "
  // loses its outer spaces. The checks on the list and on the text read back rely on both.
  audio::Transcript t{
      .text = "quarterly budget",
      .confidence = 0.8,
      .duration = 4,
      .speakers = 1,
      .turns = {{"S1", 0, 2, "quarterly"}, {"S1", 2, 4, " budget "}, {"S2", 4, 5, " "}}};
  // Neither WAV file exists. Writing a transcript needs only the recording's source and the stamp
  // in its name, not its audio.
  Recording morning{.source = "system",
                    .path = (staging_ / "2025-03-04-091502-system.wav").native()};
  Recording later{.source = "system", .path = (staging_ / "2025-03-04-140000-system.wav").native()};
  auto a = Ts().WriteTranscript(vault_dir_, "Notes/Plan.md", morning, t, clock_->Now());
  auto b = Ts().WriteTranscript(vault_dir_, "Notes/Plan.md", later, t, clock_->Now());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, "Notes/Plan.assets/transcript/2025-03-04-091502-system.json");
  struct stat st {};
  ASSERT_EQ(::stat((vault_dir_ / *a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_directories(TranscriptDir() / "folder.json");  // not a transcript

  auto list = Ts().Transcripts("Notes/Plan.md");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].vault_path, *b);  // the newest first
  EXPECT_EQ((*list)[1].turns, 2);
  EXPECT_EQ((*list)[1].label, "Shared window");
  // recordedAt is the start of the recording, from its stamp.
  EXPECT_EQ((*list)[1].recorded_at, FormatRFC3339Local(*ParseLocalFileStamp("2025-03-04-091502")));

  auto read = Ts().ReadTranscript(*a);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["vaultPath"], *a);
  EXPECT_EQ((*read)["turns"].size(), 2u);
  EXPECT_EQ((*read)["turns"][1]["text"], "budget");

  // Writing a transcript does not make it searchable; its text gets into the index when the files
  // are re-read here. Each of the two files has one turn with "budget", hence two hits.
  Ts().IndexTranscripts("Notes/Plan.md");
  auto segs = svc_->Core().Ix()->SearchTranscripts("budget", "Notes/Plan.md", 10);
  ASSERT_TRUE(segs);
  EXPECT_EQ(segs->size(), 2u);
}

TEST_F(TranscriptFixture, ReadingRefusesWhatIsNoTranscriptAndLaterSchemas) {
  // The stored label is ignored: the file says "whatever", and the reader derives "Microphone"
  // from the source. An unreadable recordedAt such as "x" does not stop the read either.
  WriteText(TranscriptDir() / "a.json",
            R"({"schema":1,"source":"microphone","label":"whatever","recordedAt":"x"})");
  WriteText(TranscriptDir() / "b.json", R"({"schema":2,"source":"system"})");
  auto a = Ts().ReadTranscript("Notes/Plan.assets/transcript/a.json");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)["label"], "Microphone");
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"Notes/Plan.assets/transcript/b.json", "transcript b.json is schema 2; this build reads 1"},
      {"Notes/Plan.md", "not a transcript: Notes/Plan.md"},
      {"Notes/Plan.assets/transcript/t.JSON",
       "not a transcript: Notes/Plan.assets/transcript/t.JSON"},
      {"../x.assets/transcript/t.json",
       "note path escapes the vault: ../x.assets/transcript/t.json"},
      {"Notes/Plan.assets/transcript/none.json", "transcript not found: none.json"},
  };
  // The cases pin which check answers. A newer schema and a missing file are reported by file
  // name, a path of the wrong shape by the whole path, and one that leaves the vault gets the
  // vault's own message although its tail looks like a transcript. The extension is compared with
  // case, so t.JSON is refused.
  for (const auto& c : cases) {
    auto r = Ts().ReadTranscript(c.path);
    ASSERT_FALSE(r) << c.path;
    // Compares only as many characters as the expected text has, so an error may go on after it.
    EXPECT_EQ(r.error().text().substr(0, std::string(c.error).size()), c.error) << c.path;
  }
  // The broken later file is left out of the list, the other stays.
  auto list = Ts().Transcripts("Notes/Plan.md");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
}

TEST_F(TranscriptFixture, FilesNoRecordingWritesAreRefusedAsTooLarge) {
  WriteText(TranscriptDir() / "2025-03-04-091502-system.json", R"({"schema":1,"text":"kept"})");
  // The JSON around the text adds 11 bytes to a string that already has the full 16,777,216, so
  // the file is just over the byte limit.
  WriteText(TranscriptDir() / "bytes.json",
            R"({"text":")" + std::string(transcript::kMaxFileBytes, 'a') + R"("})");
  // One turn over the limit, but at four letters each the 100,001 nulls stay far below the byte
  // limit. This file can only be caught by counting its turns.
  WriteText(TranscriptDir() / "turns.json",
            pellinor::testing::Repeated(R"({"turns":[)", "null", transcript::kMaxTurns + 1, "]}"));
  // The calls run under a memory limit and their results are gathered as text, so one comparison
  // covers both refusals and the list. The list skips the two oversized files and still shows the
  // small one instead of failing as a whole.
  std::string answer = pellinor::testing::UnderMemoryLimit([&] {
    std::string out;
    for (const char* name : {"bytes.json", "turns.json"}) {
      auto r = Ts().ReadTranscript(std::string("Notes/Plan.assets/transcript/") + name);
      out += r ? "read\n" : r.error().text() + "\n";
    }
    auto list = Ts().Transcripts("Notes/Plan.md");
    out += list ? std::to_string(list->size()) + " listed" : list.error().text();
    return out;
  });
  EXPECT_EQ(answer,
            "transcript bytes.json is too large: more than 16777216 bytes\n"
            "transcript turns.json is too large: more than 100000 turns\n"
            "1 listed");
}

TEST_F(TranscriptFixture, APathClimbingOutOfTheTranscriptFolderIsNoTranscript) {
  // Any JSON object reads as a transcript, so the climb would reach these.
  WriteText(vault_dir_ / "Notes" / "data.json", R"({"text":"private"})");
  WriteText(vault_dir_ / ".pellinor" / "state.json", R"({"text":"state"})");
  WriteText(TranscriptDir() / "real.json", R"({"source":"system","text":"said"})");
  // Both paths begin with a real transcript folder and end in .json, so a check of the text's two
  // ends would let them pass. Resolved, they name Notes/data.json and .pellinor/state.json.
  // Deleting is tried as well as reading, since it must apply the same rule.
  for (const char* path : {"Notes/Plan.assets/transcript/../../data.json",
                           "Notes/Plan.assets/transcript/../../../.pellinor/state.json"}) {
    auto read = Ts().ReadTranscript(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().text(), std::string("not a transcript: ") + path);
    auto deleted = Ts().DeleteTranscript(path);
    ASSERT_FALSE(deleted) << path;
    EXPECT_EQ(deleted.error().text(), std::string("not a transcript: ") + path);
  }
  EXPECT_TRUE(fs::exists(vault_dir_ / "Notes" / "data.json"));
  EXPECT_TRUE(fs::exists(vault_dir_ / ".pellinor" / "state.json"));
  // A climb that lands in a transcript folder again names a transcript.
  auto other =
      Ts().ReadTranscript("Notes/Other.assets/transcript/../../Plan.assets/transcript/real.json");
  // No Other.assets folder was made, so the read works only because the ".." steps are resolved in
  // the path's text before the file is opened.
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ((*other)["text"], "said");
}

TEST_F(TranscriptFixture, DeletingAllRefusesWhileTheNoteIsRecordedOrTranscribed) {
  Recording r{.source = "system", .path = (staging_ / "2025-03-04-091502-system.wav").native()};
  ASSERT_TRUE(Ts().WriteTranscript(vault_dir_, "Notes/Plan.md", r, {.text = "hi"}, clock_->Now()));
  // A running share and an unfinished transcription are two separate reasons to refuse, each with
  // its own text. The share is tested first and ended before the note is marked, so that only one
  // reason holds at a time.
  activity_->ShareStarted("Notes/Plan.md");
  auto busy = Ts().DeleteTranscripts("Notes/Plan.md");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(),
            "Plan is being recorded into right now. Stop the share first, or its audio will become "
            "a new transcript after these are gone");
  activity_->ShareEnded(false);
  auto undo = activity_->MarkTranscribing("Notes/Plan.md");
  busy = Ts().DeleteTranscripts("Notes/Plan.md");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(),
            "Plan's transcript is still being written. Wait for it to finish, then delete");
  // MarkTranscribing returns the function that takes the mark back; until it is called the note
  // counts as being transcribed.
  undo();
  auto n = Ts().DeleteTranscripts("Notes/Plan.md");
  ASSERT_TRUE(n);
  // One file deleted also shows that the two refusals before had removed nothing.
  EXPECT_EQ(*n, 1);
  EXPECT_GT(reels_, 0);
  EXPECT_FALSE(Ts().DeleteTranscripts(""));
}

TEST(OwnFileWrite, LeavesOnlyTheTargetWith0600) {
  auto dir = TempDir::Create("ownwrite-");
  ASSERT_TRUE(dir);
  fs::path p = dir->path() / "f.json";
  ASSERT_TRUE(WriteOwnFile(p, "one"));
  ASSERT_TRUE(WriteOwnFile(p, "two"));
  EXPECT_EQ(ReadText(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  // is_regular_file adds 0 or 1, so this counts files. One is left after two writes: the temporary
  // file was renamed over the target, not copied and left behind.
  for (const auto& e : fs::directory_iterator(dir->path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // A missing parent folder is not created. The write fails at its first step, and the error names
  // that step.
  auto missing = WriteOwnFile(dir->path() / "no" / "f.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("creating temp file: ")) << missing.error().text();
}

// ---- Runs ----------------------------------------------------------------------

TEST_F(TranscriptFixture, WholeUpTo1820SecondsAndWindowsBeyond) {
  // The first window reads 0 to 1820 s, 30 minutes plus 20 s of overlap, so a recording of up to
  // 1820 s fits in it and is sent whole. Half a second more needs a second window, and with it two
  // runs that ask for words.
  struct Case {
    double seconds;
    size_t runs;
    bool windowed;
  } cases[] = {{1820, 1, false}, {1820.5, 2, true}};
  for (const auto& c : cases) {
    // The log only grows, so it is removed to make Runs count this case alone.
    fs::remove(standin_log_);
    auto rec = Staged("2025-03-04-091502", "system", WavBytes(c.seconds));
    auto run = Run({rec});
    ASSERT_FALSE(run.error) << run.error->text();
    ASSERT_EQ(run.written.size(), 1u) << c.seconds;
    auto runs = Runs();
    ASSERT_EQ(runs.size(), c.runs) << c.seconds;
    for (const auto& argv : runs) EXPECT_EQ(HasWords(argv), c.windowed) << c.seconds;
    EXPECT_FALSE(fs::exists(rec.path)) << "the recording goes once its transcript is written";
    auto t = transcript::ReadTranscriptFile(vault_dir_ / run.written[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->model, "stand-in");
    EXPECT_EQ(t->caveat.find("30-minute parts") != std::string::npos, c.windowed);
    // One word per second of audio, each second once.
    size_t words = 0;
    for (const auto& turn : t->turns)
      words += 1 + std::count(turn.text.begin(), turn.text.end(), ' ');
    // Both lengths hold 1820 whole seconds. In the longer one the windows read 0–1820 and
    // 1780–1820.5, so about 40 s are heard twice; the equal count shows that the overlap is not
    // written twice.
    EXPECT_EQ(words, 1820u) << c.seconds;
    fs::remove(vault_dir_ / run.written[0]);
  }
}

TEST_F(TranscriptFixture, WindowsJoinWithLabelsPerWindowAndKeptResultsAreReused) {
  // 3625 s make three windows, keeping 0–1800, 1800–3600 and 3600 to the end, with each cut
  // reaching 20 s into its neighbours.
  auto rec = Staged("2025-03-04-091502", "microphone", WavBytes(3625));
  auto w0 = Ts().TranscribeInWindows(Context::Background(), rec.path, clock_->Now());
  ASSERT_TRUE(w0) << w0.error().text();
  EXPECT_EQ(Runs().size(), 3u);
  EXPECT_EQ(w0->duration, 3625);
  // One word a second, every second kept once across the overlaps.
  size_t words = 0;
  for (const auto& t : w0->turns) words += 1 + std::count(t.text.begin(), t.text.end(), ' ');
  EXPECT_EQ(words, 3625u);
  EXPECT_EQ(w0->speakers, 6);
  EXPECT_EQ(w0->turns[0].speaker, "S1·1");
  // The word of second 1800 lies in the second window, where it is the 21st
  // word of the cut (starting 1780 s): an even index, so S1.
  auto at1800 = std::find_if(w0->turns.begin(), w0->turns.end(),
                             [](const audio::Turn& t) { return t.start == 1800; });
  ASSERT_NE(at1800, w0->turns.end());
  EXPECT_EQ(at1800->speaker, "S1·2");
  // Second 1800 is heard in the first cut, which runs to 1820, and in the second, which starts at
  // 1780. A count of one shows that one of the two copies was dropped.
  EXPECT_EQ(std::count_if(w0->turns.begin(), w0->turns.end(),
                          [](const audio::Turn& t) { return t.start == 1800; }),
            1);
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(fs::exists(transcript::WindowResultPath(rec.path, i))) << i;

  // A kept result with other bounds (left by a recording of another length) is
  // replaced; the two that match are reused.
  WriteText(transcript::WindowResultPath(rec.path, 1), R"({"from":1800,"to":-1,"words":[]})");
  fs::remove(standin_log_);
  // A second call can reuse results because TranscribeInWindows leaves both the recording and its
  // window files in place; deleting them is left to the caller.
  auto again = Ts().TranscribeInWindows(Context::Background(), rec.path, clock_->Now());
  ASSERT_TRUE(again);
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(again->text, w0->text);
}

TEST_F(TranscriptFixture, ASilentWindowNeverStartsTheHelperAndEndsTheRecording) {
  auto rec = Staged("2025-03-04-091502", "system", WavBytes(1830, /*silent=*/true));
  auto run = Run({rec});
  // At 1830 s the recording is over the whole-file limit and is cut into windows. Silence is found
  // in the cut before any process starts, so the log stays empty.
  EXPECT_TRUE(Runs().empty());
  ASSERT_TRUE(run.error);
  // Error texts number windows from 1, while WindowResultPath counts from 0: "window 1" is the one
  // whose result would be file 0.
  EXPECT_EQ(run.error->text(),
            "system: window 1: transcription_failed: noSpeechDetected (0–1820 s of "
            "2025-03-04-091502-system.wav is digital silence; not sent to the model)");
  EXPECT_FALSE(fs::exists(rec.path)) << "a terminal failure discards it";
}

// A recording is never read as longer than its share can have lasted: from
// its stamp to its last write or to now, whichever came first, give or take
// 70 minutes for the clock. Three hours by the header, twenty minutes by the
// clock: 90 minutes, three windows rather than six.
TEST_F(TranscriptFixture, ARecordingIsNoLongerThanItsShareCanHaveLasted) {
  // The stand-in would log every window's bytes.
  ::unsetenv("PELLINOR_STANDIN_LOG");
  const std::string stamp = "2025-03-04-111500";
  const SystemTime began = *ParseLocalFileStamp(stamp);
  struct Case {
    const char* name;
    std::chrono::seconds now;                     // after the stamp
    std::optional<std::chrono::seconds> written;  // the file's last write; none: as written
  } cases[] = {
      {"twenty minutes by the clock", 20min, std::nullopt},
      {"twenty minutes by its last write", 5h, 20min},
  };
  // Each case lets one of the two limits decide. In the first the file was last written at the
  // real time of the test run, so the set clock is the earlier one: 20 + 70 = 90 minutes. In the
  // second the clock alone would allow 5 h 10 min, more than the three hours claimed, so the last
  // write at 20 minutes has to make the cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(began + c.now);
    // 10,800 s at 8000 B/s, sparse, with a sound every 500 s so no window is silent.
    const uint32_t n = 10800 * 8000;
    // 10,800 × 8000 is 86,400,000 and fits in 32 bits. Only the header is written as bytes; the
    // audio it announces is added below as a hole in the file.
    std::string head = "RIFF" + U32(n + 36) + "WAVE" + Fmt(1, 8000, 8000, 1, 8) + "data" + U32(n);
    auto rec = Staged(stamp, "system", head);
    {
      UniqueFd fd(::open(rec.path.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      ASSERT_EQ(::ftruncate(fd.get(), off_t(head.size() + n)), 0);
      for (uint32_t at = 0; at < n; at += 500 * 8000)
        ASSERT_EQ(::pwrite(fd.get(), "\x7f", 1, off_t(head.size() + at)), 1);
    }
    // The last-write time is set after the writes and the close, since writing would move it back
    // to the present.
    if (c.written) {
      const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>(
          (began + *c.written).time_since_epoch());
      struct timespec times[2];
      // UTIME_OMIT leaves the access time as it is, and the seconds beside it are then not read,
      // which is why they are not filled in.
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = time_t(when.count() / 1000000000);
      times[1].tv_nsec = long(when.count() % 1000000000);
      ASSERT_EQ(::utimensat(AT_FDCWD, rec.path.c_str(), times, 0), 0);
    }
    auto t = Ts().TranscribeInWindows(Context::Background(), rec.path, clock_->Now());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->duration, 5400);
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(fs::exists(transcript::WindowResultPath(rec.path, i)), i < 3) << i;
    EXPECT_TRUE(
        Logged("transcribe: 2025-03-04-111500-system.wav holds 10800 s of audio by its header, "
               "longer than its share can have lasted; only its first 5400 s are read"));
    // The next case has the same stamp and the same window bounds. Results left here would be
    // reused, and it would then prove nothing of its own.
    RemoveWindowResults(rec.path);
    fs::remove(rec.path);
  }
}

TEST_F(TranscriptFixture, OutcomesKeepAudioWorthKeeping) {
  // What happens to audio the helper refuses depends on its length. At 5 s or more it is kept and
  // the error is the service's own sentence; below that it is deleted and the helper's error is
  // passed on. Bytes that are no WAV file and plain silence are deleted too. Each case claims 0
  // seconds, so the length has to come from the file.
  struct Case {
    const char* name;
    std::string bytes;
    double claimed;
    bool kept;
    const char* error;
  } cases[] = {
      // The decoder refuses the bytes: 4.9 s is discarded, 5.0 s kept.
      {"refused 4.9", WavBytes(4.9, false, 2), 0, false,
       "system: transcription_failed: invalidAudioData: unsupported audio format 2"},
      {"refused 5.0", WavBytes(5.0, false, 2), 0, true,
       "system: 5 s of audio could not be read; the recording has been kept"},
      {"not riff", "hello there", 0, false,
       "system: transcription_failed: invalidAudioData: not a RIFF/WAVE file"},
      {"no speech", WavBytes(30, true), 0, false, "system: transcription_failed: noSpeechDetected"},
  };
  for (const auto& c : cases) {
    auto rec = Staged("2025-03-04-091502", "system", c.bytes, c.claimed);
    auto run = Run({rec});
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(run.error->text(), c.error) << c.name;
    EXPECT_TRUE(run.written.empty()) << c.name;
    EXPECT_EQ(fs::exists(rec.path), c.kept) << c.name;
    fs::remove(rec.path);
  }
}

TEST_F(TranscriptFixture, ShortSilentRecordingIsKeptAndOthersStillWrite) {
  // The microphone stopped after 10 s of a 100 s share and heard nothing.
  auto mic = Staged("2025-03-04-091502", "microphone", WavBytes(10, true));
  // The same finding, no speech, deletes a silent 30 s recording that stands alone. Here the
  // system recording of the same share runs ten times as long as the microphone's, so the silence
  // counts as a sign of trouble and the file is kept.
  auto sys = Staged("2025-03-04-091502", "system", WavBytes(100));
  auto run = Run({sys, mic});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->text(), "microphone: transcription_failed: noSpeechDetected");
  EXPECT_TRUE(fs::exists(mic.path));
  ASSERT_EQ(run.written.size(), 1u);
  EXPECT_EQ(run.written[0], "Notes/Plan.assets/transcript/2025-03-04-091502-system.json");
  EXPECT_FALSE(fs::exists(sys.path));
  EXPECT_TRUE(
      Logged("transcribe: microphone stopped early (10.0s) and had no speech in it; its audio has "
             "been KEPT "
             "as the only evidence of why it stopped: transcription_failed: noSpeechDetected"));
}

TEST_F(TranscriptFixture, AHelperThatCannotRunKeepsEveryRecordingAndLeavesNoWindowFiles) {
  // Window cuts are made under TMPDIR. Pointing it at a new, empty folder lets the test see
  // whatever a run leaves behind.
  fs::path tmp = tmp_->path() / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto rec = Staged("2025-03-04-091502", "system", WavBytes(10));
  auto mic = Staged("2025-03-04-091502", "microphone", WavBytes(1830));
  // A helper that cannot be started says nothing about the audio, so neither file may be deleted.
  // The system recording is passed first, yet the microphone's error is the one expected: a run
  // need not follow the order of its input.
  auto run = Ts(audio::Helper{.path = "/nonexistent/pn-audio"})
                 .TranscribeAll(Context::Background(), vault_dir_, "Notes/Plan.md", {rec, mic},
                                clock_->Now());
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->text().starts_with("microphone: window 1: pn-audio transcribe: exec"))
      << run.error->text();
  EXPECT_TRUE(fs::exists(rec.path));
  EXPECT_TRUE(fs::exists(mic.path));
  // The window cut for the helper went with the failed run.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(TranscriptFixture, WindowFilesArePrivateAndGoneAfterTheRun) {
  fs::path tmp = tmp_->path() / "tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto rec = Staged("2025-03-04-091502", "system", WavBytes(1830));
  auto run = Run({rec});
  ::unsetenv("TMPDIR");
  ASSERT_FALSE(run.error) << run.error->text();
  EXPECT_TRUE(fs::is_empty(tmp));
  // What the helper was handed: a 0600 file in a pellinor-window- folder there.
  auto log = ReadFile(standin_log_);
  ASSERT_TRUE(log);
  size_t files = 0;
  for (const auto& line : Split(*log, "\n")) {
    auto j = ParseJson(line);
    // The log also holds the command lines, and the split leaves an empty piece after the last
    // newline; both are skipped here.
    if (!j || !j->contains("file")) continue;
    files++;
    fs::path handed = (*j)["file"]["path"].get<std::string>();
    EXPECT_EQ(handed.parent_path().parent_path(), tmp);
    EXPECT_TRUE(handed.parent_path().filename().native().starts_with("pellinor-window-"));
    // 0600 is octal, so the number in the log is 384.
    EXPECT_EQ((*j)["file"]["mode"], 0600);
  }
  EXPECT_EQ(files, 2u);
}

TEST_F(TranscriptFixture, ARebuildCarriesTranscriptTextThroughTheVaultHook) {
  Recording r{.source = "system", .path = (staging_ / "2025-03-04-091502-system.wav").native()};
  ASSERT_TRUE(
      Ts().WriteTranscript(vault_dir_, "Notes/Plan.md", r, {.text = "zeppelin"}, clock_->Now()));
  // Empty at this point: the transcript is on disk, but nothing has read it into the index. That
  // makes the later hit the work of the vault's hook.
  auto before = svc_->Core().Ix()->SearchTranscripts("zeppelin", "", 10);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  svc_->Core().SetReindexTranscripts(
      [this](const std::string& note) { Ts().IndexTranscripts(note); });
  // Opens and indexes the vault again, with the hook already in place; the vault calls it with a
  // note and the transcripts beside that note are read in.
  OpenAndIndex();
  auto after = svc_->Core().Ix()->SearchTranscripts("zeppelin", "", 10);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].note, "Notes/Plan.md");
}

TEST_F(TranscriptFixture, RenamesCarryTranscriptTextToTheNewPath) {
  svc_->Core().SetReindexTranscripts(
      [this](const std::string& note) { Ts().IndexTranscripts(note); });
  Recording r{.source = "system", .path = (staging_ / "2025-03-04-091502-system.wav").native()};
  ASSERT_TRUE(
      Ts().WriteTranscript(vault_dir_, "Notes/Plan.md", r, {.text = "zeppelin"}, clock_->Now()));
  Ts().IndexTranscripts("Notes/Plan.md");
  // The new name is given without an extension and comes back with .md. The assets folder moves
  // along with the note, so both the note and the path stored with a hit must change.
  auto renamed = Svc().RenameNote("Notes/Plan.md", "Notes/Roadmap");
  ASSERT_TRUE(renamed) << renamed.error().text();
  ASSERT_EQ(*renamed, "Notes/Roadmap.md");
  auto hits = svc_->Core().Ix()->SearchTranscripts("zeppelin", "", 10);
  ASSERT_TRUE(hits);
  // One hit rather than two: the entry under the old path is gone, not merely joined by a new one.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].note, "Notes/Roadmap.md");
  EXPECT_EQ((*hits)[0].path, "Notes/Roadmap.assets/transcript/2025-03-04-091502-system.json");

  // Renaming the folder moves the note without naming it, and its transcripts must still follow.
  ASSERT_TRUE(Svc().RenameFolder("Notes", "Plans"));
  hits = svc_->Core().Ix()->SearchTranscripts("zeppelin", "", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].note, "Plans/Roadmap.md");
}

TEST_F(TranscriptFixture, NoTranscriptIsLostToANameCollision) {
  // Two stamps of one share, same source, one run: each its own file, each
  // stamped with its own start.
  auto first = Staged("2025-03-04-091502", "system", WavBytes(3));
  auto second = Staged("2025-03-04-093000", "system", WavBytes(4));
  // Both recordings share one run and one start time, so only the stamps in their names can keep
  // the two transcripts apart.
  auto run = Run({first, second});
  ASSERT_FALSE(run.error);
  ASSERT_EQ(run.written.size(), 2u);
  EXPECT_NE(run.written[0], run.written[1]);
  // The same recording name again (a stamp repeated after a crash) does not
  // replace the transcript already there; the source stays last.
  auto again = Staged("2025-03-04-091502", "system", WavBytes(5));
  auto rerun = Run({again});
  ASSERT_FALSE(rerun.error);
  ASSERT_EQ(rerun.written.size(), 1u);
  EXPECT_EQ(rerun.written[0], "Notes/Plan.assets/transcript/2025-03-04-091502-2-system.json");
  auto list = Ts().Transcripts("Notes/Plan.md");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  auto kept = transcript::ReadTranscriptFile(TranscriptDir() / "2025-03-04-091502-system.json");
  ASSERT_TRUE(kept);
  // 3 s is the length of the first recording; 5 would mean that the repeated stamp had overwritten
  // it.
  EXPECT_EQ(kept->duration_seconds, 3);
}

TEST(HelperNarrative, CutsAtTheLast400Bytes) {
  // Builds a helper error of code, message and standard error. Only the third part may show up in
  // the result.
  auto story = [](const std::string& tail) {
    return HelperNarrative(helper::MakeError("pn-audio", helper::ErrorText::kCodeOnly,
                                             {"transcription_failed", "x", tail}));
  };
  // Line breaks, tabs and repeated spaces become single spaces, and the ends are trimmed.
  EXPECT_EQ(story("  a\n\tb   c "), "a b c");
  EXPECT_EQ(story(std::string(400, 'x')), std::string(400, 'x'));
  // 401 bytes are one too many: the first goes and "…" marks the cut. The mark is not counted in
  // the 400, so the result is 403 bytes long in UTF-8.
  EXPECT_EQ(story("y" + std::string(400, 'x')), "…" + std::string(400, 'x'));
  EXPECT_EQ(story(""), "");
  EXPECT_EQ(HelperNarrative(Error("plain")), "");
}

// ---- Live windows -------------------------------------------------------------

TEST_F(TranscriptFixture, LiveWindowsFollowEveryStampOfTheShare) {
  // A silent start: the first stamp never gets a file. Sound switched on later
  // brings a second stamp, whose finished first window is transcribed live.
  Ts().StartLiveWindows(staging_.native(), "2025-03-04-091502");
  // At 1850 s the first window is complete, as its cut ends at 1820, while the second is still
  // open. That is the state of a share in progress.
  auto rec = Staged("2025-03-04-093000", "system", WavBytes(1850));
  Ts().StartLiveWindows(staging_.native(), "2025-03-04-093000");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(transcript::WindowResultPath(rec.path, 0)); }));
  // Waits for the live task to end, so the check that follows cannot race with a window still
  // being written.
  Ts().StopLiveWindows();
  EXPECT_FALSE(fs::exists(transcript::WindowResultPath(rec.path, 1)))
      << "the open last window waits for the end of the share";
  // After the share only the last window is left to do.
  fs::remove(standin_log_);
  // The result kept for window 0 is picked up by the run after the share, which leaves one helper
  // run for window 1.
  auto run = Run({rec});
  ASSERT_FALSE(run.error);
  EXPECT_EQ(Runs().size(), 1u);
}

// ---- Staged sessions and the sweep --------------------------------------------

TEST_F(TranscriptFixture, SweepTriesAStampAtThreeLaunchesThenLeavesIt) {
  // This first use of Ts fixes the helper for the whole test, so each sweep below fails at the
  // start of pn-audio.
  ASSERT_TRUE(Ts(audio::Helper{.path = "/nonexistent/pn-audio"})
                  .WriteStagedSession("2025-03-04-091502", "Notes/Plan.md"));
  auto rec = Staged("2025-03-04-091502", "system", WavBytes(10));
  // Each sweep stands for one launch. The count is raised on disk before the try, so it also
  // covers a launch that dies midway. Counts of 0, 1 and 2 allow a try and become 1, 2 and 3; at 3
  // the claim is refused.
  for (int launch = 1; launch <= 3; launch++) {
    EXPECT_TRUE(Ts().SweepOrphans().empty());
    auto j = ParseJson(ReadText(staging_ / "2025-03-04-091502.session.json"));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["attempts"], launch);
    EXPECT_EQ((*j)["note"], "Notes/Plan.md");
  }
  // One mark per try, each undone although the run failed. The fourth sweep must add none, as it
  // never gets as far as a run.
  EXPECT_EQ(marks_.size(), 3u);
  EXPECT_EQ(unmarks_, 3);
  Ts().SweepOrphans();
  EXPECT_TRUE(Logged(
      "transcribe: 2025-03-04-091502 was tried at 3 launch(es) without finishing; its audio is "
      "kept in .pellinor/audio and not retried"));
  EXPECT_EQ(marks_.size(), 3u);
  EXPECT_TRUE(fs::exists(rec.path));
}

TEST_F(TranscriptFixture, SweepTranscribesPlaceableAndOffersTheRest) {
  // Noon on the day of the recordings: all stamps lie in the past and none is near the seven-day
  // limit.
  clock_->Set(*ParseLocalFileStamp("2025-03-04-120000"));
  ASSERT_TRUE(Ts().WriteStagedSession("2025-03-04-091502", "Notes/Plan.md"));
  auto good = Staged("2025-03-04-091502", "system", WavBytes(3));
  // A session naming a path outside the vault, one naming no note, and none.
  WriteText(staging_ / "2025-03-04-100000.session.json", R"({"note":"../Outside.md"})");
  Staged("2025-03-04-100000", "microphone", WavBytes(7));
  // "Notes" exists but is a folder, so existence alone does not make a note.
  WriteText(staging_ / "2025-03-04-103000.session.json", R"({"note":"Notes"})");
  Staged("2025-03-04-103000", "system", WavBytes(2));
  Staged("2025-03-04-110000", "system", WavBytes(2));
  Staged("2025-03-04-110000", "microphone", WavBytes(6));
  WriteText(staging_ / "x-system.wav", WavBytes(2));  // no stamp: not a recording
  // This one names a good note but has no WAV file, so nothing is left for it to describe and the
  // sweep removes it.
  WriteText(staging_ / "2025-03-01-000000.session.json", R"({"note":"Notes/Plan.md"})");
  WriteText(vault_dir_.parent_path() / "Outside.md", "# not in the vault\n");
  // A note reached through a link that leaves the vault is no note of it.
  WriteText(vault_dir_.parent_path() / "elsewhere" / "Out.md", "# elsewhere\n");
  fs::create_directory_symlink(vault_dir_.parent_path() / "elsewhere", vault_dir_ / "Linked");
  WriteText(staging_ / "2025-03-04-104500.session.json", R"({"note":"Linked/Out.md"})");
  Staged("2025-03-04-104500", "system", WavBytes(2));

  auto written = Ts().SweepOrphans();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "Notes/Plan.assets/transcript/2025-03-04-091502-system.json");
  EXPECT_FALSE(fs::exists(good.path));
  EXPECT_FALSE(fs::exists(staging_ / "2025-03-04-091502.session.json")) << "pruned";
  EXPECT_FALSE(fs::exists(staging_ / "2025-03-01-000000.session.json")) << "pruned";
  EXPECT_TRUE(fs::exists(staging_ / "x-system.wav"));
  // The log counts files and the list below counts stamps: five files make four entries, because
  // 11:00:00 has both a system and a microphone recording.
  EXPECT_TRUE(
      Logged("transcribe: 5 unfinished recording(s) cannot be placed; the user is offered them at "
             "launch"));
  EXPECT_FALSE(fs::exists(vault_dir_.parent_path() / "elsewhere" / "Out.assets"));

  auto orphans = Ts().OrphanAudioList();
  ASSERT_EQ(orphans.size(), 4u);
  EXPECT_EQ(orphans[0].stamp, "2025-03-04-110000");
  EXPECT_EQ(orphans[0].note, "");
  // Two recordings share this stamp, 2 s and 6 s long; the entry shows the longer one.
  EXPECT_EQ(orphans[0].seconds, 6);
  EXPECT_EQ(orphans[0].sources, (std::vector<std::string>{"Microphone", "Shared window"}));
  // The recording is 50 minutes old, so a little under seven days remain, and the days are rounded
  // up.
  EXPECT_EQ(orphans[0].deleted_in_days, 7);
  EXPECT_EQ(orphans[1].note, "Linked/Out.md");
  // Entries run from newest to oldest: 11:00, 10:45, 10:30, 10:00. The note is shown as its
  // session file names it, even where it could not be used.
  EXPECT_EQ(orphans[3].note, "../Outside.md");

  // A rescue into a path that is no note of this vault reads nothing.
  for (const char* bad : {"../Outside.md", "Linked/Out.md", "Notes", "Notes/None.md", ""}) {
    auto r = Ts().RescueOrphanAudio("2025-03-04-100000", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), Format("%s is not a note in this vault", bad));
  }
  ASSERT_TRUE(Ts().RescueOrphanAudio("2025-03-04-100000", "Notes/Plan.md"));
  EXPECT_EQ(Ts().OrphanAudioList().size(), 3u);
  auto found = svc_->Core().Ix()->SearchTranscripts("word3", "Notes/Plan.md", 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u) << "a rescue re-indexes its note";

  // Deletes by stamp, so both sources go at once and the list drops by one entry.
  ASSERT_TRUE(Ts().DeleteOrphanAudio("2025-03-04-110000"));
  auto gone = Ts().DeleteOrphanAudio("2025-03-04-110000");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "no recording left with that time");
  EXPECT_EQ(Ts().OrphanAudioList().size(), 2u);
}

// A header may not make a small file a long recording: one claiming a byte a
// second made 2 MB weeks of audio, a helper run for every 30 minutes of it.
// Such a file has no usable format and goes to the helper once, whole.
TEST_F(TranscriptFixture, SweepTakesAHeaderWithAFalseByteRateForNoLength) {
  clock_->Set(*ParseLocalFileStamp("2025-03-04-120000"));
  const std::string stamp = "2025-03-04-110000";
  ASSERT_TRUE(Ts().WriteStagedSession(stamp, "Notes/Plan.md"));
  std::string data(20000, '\x7f');
  // 16 kHz at 2 bytes a sample is 32,000 bytes a second, but the header says 1. Taken at its word,
  // 20,000 bytes would be 20,000 s, or twelve windows; by the true rate they are about 0.6 s.
  std::string body = "WAVE" + Fmt(1, 16000, 1, 2, 16) + "data" + U32(20000) + data;
  auto rec = Staged(stamp, "system", "RIFF" + U32(uint32_t(body.size())) + body);
  Ts().SweepOrphans();
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(HasWords(runs[0])) << "not cut into windows";
  EXPECT_FALSE(fs::exists(transcript::WindowResultPath(rec.path, 0)));
  EXPECT_TRUE(Logged("transcribe: recovering 1 unfinished recording(s) for Notes/Plan.md"));
}

// The run after a share is still on a recording when a vault opens again: the
// sweep must leave that recording alone, without counting a try against it.
TEST_F(TranscriptFixture, SweepLeavesARecordingTheRunAfterAShareIsOn) {
  // A pn-audio that holds every run while the hold file exists.
  fs::path starts = tmp_->path() / "starts", hold = tmp_->path() / "hold";
  fs::path gate = tmp_->path() / "pn-audio-gate";
  WriteText(gate, "#!/bin/sh\necho run >> '" + starts.native() + "'\nwhile [ -e '" + hold.native() +
                      "' ]; do sleep 0.01; done\nexec '" + StandIn().path + "' \"$@\"\n");
  ASSERT_EQ(::chmod(gate.c_str(), 0755), 0);
  WriteText(hold, "");
  auto& ts = Ts(audio::Helper{.path = gate.native()});

  const std::string stamp = "2025-03-04-091502";
  ASSERT_TRUE(ts.WriteStagedSession(stamp, "Notes/Plan.md"));
  auto rec = Staged(stamp, "system", WavBytes(3));
  std::atomic<bool> done = false;
  ts.TranscribeSession({rec}, "Notes/Plan.md", clock_->Now(), [&] { done = true; });
  // A started helper proves that the run has already taken its recording, so the sweep below meets
  // a file in use and not one still waiting.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(starts); }));

  std::atomic<bool> swept = false;
  std::vector<std::string> written;
  // The sweep gets its own thread so that one which did wait for the recording fails the test
  // rather than hanging it: the poll gives up, the hold is lifted and the join can finish. written
  // is a plain vector and is read only after that join.
  std::jthread sweep([&] {
    written = ts.SweepOrphans();
    swept = true;
  });
  bool sweep_returned_while_held = WaitUntil([&] { return swept.load(); });
  fs::remove(hold);
  sweep.join();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));

  EXPECT_TRUE(sweep_returned_while_held) << "the sweep waited on the run's recording";
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(Logged("transcribe: " + stamp +
                     "-system.wav is being transcribed already; the launch sweep leaves it"));
  EXPECT_EQ(ReadText(starts), "run\n") << "one helper run for one recording";
  auto session = ParseJson(ReadText(staging_ / (stamp + ".session.json")));
  // The session file may already be gone by now, since its recording has been deleted. Only if it
  // is still there can it show a counted try.
  if (session) {
    EXPECT_FALSE(session->contains("attempts")) << "no try counted";
  }
  EXPECT_TRUE(fs::exists(TranscriptDir() / (stamp + "-system.json")));
  EXPECT_FALSE(fs::exists(rec.path));
}

TEST_F(TranscriptFixture, AudioExpiresAfterSevenDaysAndTheSweepStopsForAShare) {
  // Seven days back is 2025-03-04 10:00:00, so one recording is a second past the limit and the
  // other a second short of it.
  clock_->Set(*ParseLocalFileStamp("2025-03-11-100000"));
  auto old = Staged("2025-03-04-095959", "system", WavBytes(2));
  WriteText(transcript::WindowResultPath(old.path, 0), "{}");
  auto young = Staged("2025-03-04-100001", "system", WavBytes(2));

  // A share with no note still stops the sweep, and expiry with it: the old recording stays on
  // disk for now.
  activity_->ShareStarted("");
  Ts().SweepOrphans();
  EXPECT_TRUE(Logged("transcribe: launch sweep skipped — a share is running"));
  EXPECT_TRUE(fs::exists(old.path));

  activity_->ShareEnded(false);
  auto orphans = Ts().OrphanAudioList();
  // Listing deletes nothing, so the expired recording is still shown. It is the second entry, as
  // the newest comes first.
  ASSERT_EQ(orphans.size(), 2u);
  EXPECT_EQ(orphans[0].deleted_in_days, 1);  // 6 days 23 h 59 min ago
  Ts().SweepOrphans();
  EXPECT_FALSE(fs::exists(old.path));
  EXPECT_FALSE(fs::exists(transcript::WindowResultPath(old.path, 0)));
  EXPECT_TRUE(fs::exists(young.path));
  EXPECT_TRUE(
      Logged("transcribe: 2025-03-04-095959 was recorded more than 7 days ago and was never "
             "transcribed; its audio has been deleted (§14)"));
  EXPECT_TRUE(Logged("transcribe: 1 share(s) of audio passed the 7-day limit and were deleted"));
}

TEST_F(TranscriptFixture, WithoutASpeechHelperTheRecordingsWaitAndTheNoteIsReleased) {
  auto rec = Staged("2025-03-04-091502", "system", WavBytes(3));
  std::atomic<bool> done = false;
  // done has to be called even when nothing can be transcribed, or the note would stay marked as
  // busy. This first use of Ts also fixes the missing helper for the calls below.
  Ts(std::nullopt).TranscribeSession({rec}, "Notes/Plan.md", clock_->Now(), [&] { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_TRUE(fs::exists(rec.path));
  EXPECT_TRUE(
      Logged("transcribe: pn-audio is unavailable; 1 recording(s) left in .pellinor/audio"));
  EXPECT_TRUE(Ts().SweepOrphans().empty());
  EXPECT_TRUE(Logged("transcribe: launch sweep skipped — no pn-audio in this build"));
  EXPECT_FALSE(fs::exists(TranscriptDir()));
}

TEST_F(TranscriptFixture, SessionAfterAShareWritesAndUnmarksOnEveryWayOut) {
  ASSERT_TRUE(Ts().WriteStagedSession("2025-03-04-091502", "Notes/Plan.md"));
  // An empty note is no error: the call succeeds and writes no file, so the recording will later
  // count as one without a place.
  EXPECT_TRUE(Ts().WriteStagedSession("2025-03-04-091503", ""));
  EXPECT_FALSE(fs::exists(staging_ / "2025-03-04-091503.session.json"));
  auto j = ParseJson(ReadText(staging_ / "2025-03-04-091502.session.json"));
  ASSERT_TRUE(j);
  // The whole object is compared, which also shows that a new session file holds no "attempts";
  // that key first appears when a sweep claims a try. startedAt comes from the stamp, not from the
  // clock.
  EXPECT_EQ(j->dump(),
            Json({{"note", "Notes/Plan.md"},
                  {"startedAt", FormatRFC3339Local(*ParseLocalFileStamp("2025-03-04-091502"))}})
                .dump());

  auto rec = Staged("2025-03-04-091502", "system", WavBytes(3));
  std::atomic<bool> done = false;
  Ts().TranscribeSession({rec}, "Notes/Plan.md", clock_->Now(), [&] { done = true; });
  // done and on_reel both come from the task's thread, so the test waits for each before it looks
  // into the index.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return reels_ > 0; }));
  // word2 is the last word of a 3 s recording. Finding it shows that the run has indexed the note
  // itself, as the test never calls IndexTranscripts.
  auto found = svc_->Core().Ix()->SearchTranscripts("word2", "Notes/Plan.md", 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

}  // namespace
}  // namespace pellinor::services
