/*
 * Checks the window arithmetic on plain numbers, and the file handling on small WAV files built
 * byte by byte in a temporary directory. The builders let a test declare a data length that
 * differs from the bytes present, which is the state an unfinished recording is in. Most expected
 * values can be worked out from two facts: a plain header puts audio at byte 44, and 16-bit mono
 * at 8 kHz runs at 16000 bytes a second. Error texts are compared in full, so rewording a message
 * in the implementation breaks tests here.
 */
#include "transcript/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"

using namespace pellinor;
using namespace pellinor::transcript;
namespace fs = std::filesystem;

namespace {

// BoundsOf stores this same infinity, and infinities compare equal, so EXPECT_EQ works on open
// windows.
constexpr double kOpen = std::numeric_limits<double>::infinity();

// Writes the low byte first, the order the reader expects, whatever the byte order of the machine
// running the tests.
std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += char((v >> (8 * i)) & 0xff);
  return s;
}
std::string U16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }

// A 16-bit mono PCM format chunk at rate samples per second.
std::string FmtChunk(uint32_t rate) {
  // Two bytes per frame make the byte rate rate * 2 and the block align 2, so the chunk is
  // accepted for rates from 8 to 384 kHz. It takes 24 bytes, which puts audio at 12 + 24 + 8 = 44.
  return "fmt " + U32(16) + U16(1) + U16(1) + U32(rate) + U32(rate * 2) + U16(2) + U16(16);
}

// RIFF header, the given chunks, then a data chunk declaring `declared` bytes
// followed by `data`.
std::string Wav(const std::string& chunks, uint32_t declared, const std::string& data) {
  // The RIFF length is the true one; only the data length is left for the test to misstate.
  std::string body = "WAVE" + chunks + "data" + U32(declared) + data;
  return "RIFF" + U32(uint32_t(body.size())) + body;
}

class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::Create("wav-");
    // A fatal failure in SetUp keeps the test body from running, so the tests can use dir_ without
    // checking it.
    ASSERT_TRUE(t);
    dir_.emplace(std::move(*t));
  }
  fs::path Put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_->path() / name;
    EXPECT_TRUE(WriteFileAtomic(p, bytes, {.sync = false}));
    return p;
  }
  std::optional<TempDir> dir_;
};

// The descriptor closes on return; the layout holds plain values and offsets, so it stays usable
// for later calls that open the file by path.
Result<WavLayout> Layout(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY));
  return ReadWavLayout(fd.get());
}

}  // namespace

TEST(WindowBounds, LongRecordingsSplitWithOverlap) {
  struct Case {
    double seconds;
    int window;
    double keep_from, keep_to, cut_from, cut_to;
  } cases[] = {
      {3600, 0, 0, 1800, 0, 1820},
      {3600, 1, 1800, kOpen, 1780, 3600},
      // 3615 - 20 <= 3600: the second window is the last.
      {3615, 1, 1800, kOpen, 1780, 3615},
      {3625, 1, 1800, 3600, 1780, 3620},
      {3625, 2, 3600, kOpen, 3580, 3625},
      // The first window of a recording just past the whole-file limit.
      {1820.5, 0, 0, 1800, 0, 1820},
      {1820.5, 1, 1800, kOpen, 1780, 1820.5},
      {1820, 0, 0, kOpen, 0, 1820},
  };
  // Exact comparison is fine here: the inputs are whole or half seconds, which doubles hold and
  // add without rounding.
  for (const auto& c : cases) {
    auto b = BoundsOf(c.window, c.seconds);
    EXPECT_EQ(b.keep_from, c.keep_from) << c.seconds << " #" << c.window;
    EXPECT_EQ(b.keep_to, c.keep_to) << c.seconds << " #" << c.window;
    EXPECT_EQ(b.cut_from, c.cut_from) << c.seconds << " #" << c.window;
    EXPECT_EQ(b.cut_to, c.cut_to) << c.seconds << " #" << c.window;
  }
}

TEST(WindowBounds, WordsAreKeptByMidpointAndLabelledPerWindow) {
  double seconds = 3600;
  // In window files, a word whose midpoint lands at 1800 s of the recording:
  // window 0 cuts from 0 (mid 1800 = 1799.5..1800.5), window 1 from 1780 (mid 20).
  std::vector<Word> first = {{"S1", 1799.5, 1800.5, "edge"}, {"S2", 1798, 1799, "before"}};
  std::vector<Word> second = {
      {"S1", 19.5, 20.5, "edge"}, {"S2", 18, 19, "before"}, {"", 30, 31, "x"}};
  auto w0 = KeepWindowWords(0, BoundsOf(0, seconds), 0.5, first);
  auto w1 = KeepWindowWords(1, BoundsOf(1, seconds), 0.9, second);
  // The word "edge" sits exactly on 1800, where window 0's half-open span ends, so only "before"
  // is left.
  ASSERT_EQ(w0.words.size(), 1u);
  EXPECT_EQ(w0.words[0].text, "before");
  EXPECT_EQ(w0.words[0].speaker, "S2·1");
  EXPECT_EQ(w0.to, 1800);
  // This is the length of audio cut, overlap included, not the 1800 s kept.
  EXPECT_EQ(w0.seconds, 1820);
  // Here "before" has its midpoint at 1780 + 18.5 = 1798.5, which belongs to window 0; dropping it
  // is what prevents a duplicate in the joined text.
  ASSERT_EQ(w1.words.size(), 2u);
  EXPECT_EQ(w1.words[0].text, "edge");
  EXPECT_EQ(w1.words[0].speaker, "S1·2");
  // 1780 + 19.5: a kept word may start before its window's keep span, because only the midpoint
  // decides.
  EXPECT_EQ(w1.words[0].start, 1799.5);
  EXPECT_EQ(w1.words[0].end, 1800.5);
  EXPECT_EQ(w1.words[1].speaker, "");  // no label stays none
  EXPECT_EQ(w1.to, -1);
  EXPECT_EQ(w1.seconds, 1820);

  // Window 0 names no engine, so the joined record has to take the name from this one.
  w1.engine = "stand-in";
  auto joined = JoinWindows({w0, w1}, seconds);
  EXPECT_EQ(joined.engine, "stand-in");
  EXPECT_EQ(joined.duration, 3600);
  EXPECT_EQ(joined.text, "before edge x");
  // The labels are S2·1 and S1·2; the word without a label adds no speaker but does open a third
  // turn.
  EXPECT_EQ(joined.speakers, 2);
  ASSERT_EQ(joined.turns.size(), 3u);
  EXPECT_EQ(joined.turns[0].speaker, "S2·1");
  EXPECT_EQ(joined.turns[1].speaker, "S1·2");
  // Weighted by each window's cut length: both 1820 s.
  EXPECT_DOUBLE_EQ(joined.confidence, 0.7);
}

TEST(WindowBounds, JoinRunsTurnsAndSkipsEmptyWindowsInTheMean) {
  // With zero seconds this window must not pull the mean down: a plain average of 0.2 and 0.6
  // would give 0.4.
  WindowWords a{.from = 0, .to = 1800, .confidence = 0.2, .seconds = 0, .words = {}};
  WindowWords b{
      .from = 1800,
      .to = -1,
      .confidence = 0.6,
      .seconds = 30,
      .words = {{"", 1, 2, "a"}, {"", 2, 3, "b"}, {"S1·2", 3, 4, "c"}, {"S1·2", 4, 5, "d"}}};
  auto j = JoinWindows({a, b}, 1830);
  EXPECT_DOUBLE_EQ(j.confidence, 0.6);
  // The two unlabelled words form one turn and the two S1·2 words another, each running from its
  // first word's start to its last word's end.
  ASSERT_EQ(j.turns.size(), 2u);
  EXPECT_EQ(j.turns[0].text, "a b");
  EXPECT_EQ(j.turns[0].start, 1);
  EXPECT_EQ(j.turns[0].end, 3);
  EXPECT_EQ(j.turns[1].text, "c d");
  EXPECT_EQ(j.speakers, 1);
  // With no windows the total weight is 0, and the division must be skipped for the result to be 0
  // and not NaN.
  EXPECT_EQ(JoinWindows({}, 10).confidence, 0);
}

TEST(WindowWordsFile, RoundTripsAndRefusesWhatIsNotOne) {
  WindowWords w{.from = 1800,
                .to = -1,
                .confidence = 0.75,
                .seconds = 40.5,
                .words = {{"S2·2", 1801, 1802.5, "hello"}}};
  auto back = ParseWindowWords(EncodeWindowWords(w));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->from, 1800);
  EXPECT_EQ(back->to, -1);
  EXPECT_EQ(back->seconds, 40.5);
  ASSERT_EQ(back->words.size(), 1u);
  EXPECT_EQ(back->words[0].speaker, "S2·2");
  EXPECT_EQ(back->words[0].end, 1802.5);
  // An empty engine is left out of the JSON, and the parser fills in the empty string again.
  EXPECT_EQ(back->engine, "");
  w.engine = "stand-in";
  EXPECT_EQ(ParseWindowWords(EncodeWindowWords(w))->engine, "stand-in");
  // Pins the key order and the ".0" on whole numbers, which a comparison of parsed values would
  // not notice.
  EXPECT_EQ(EncodeWindowWords(w).substr(0, 28), R"({"from":1800.0,"to":-1.0,"co)");
  // The four fail in different ways: a syntax error, a missing key, a string where a number
  // belongs, and an array where an object is needed.
  for (const char* bad : {"not json", "{}", R"({"from":"a","to":1})", "[1]"})
    EXPECT_FALSE(ParseWindowWords(bad)) << bad;

  EXPECT_EQ(WindowResultPath("/a/2026-01-02-030405-system.wav", 3).native(),
            "/a/2026-01-02-030405-system.w3.words.json");
  EXPECT_TRUE(IsWindowResultOf("x-system.wav", "x-system.w0.words.json"));
  EXPECT_TRUE(IsWindowResultOf("x-system.wav", "x-system.w12.words.json"));
  EXPECT_FALSE(IsWindowResultOf("x-system.wav", "x-microphone.w0.words.json"));
  EXPECT_FALSE(IsWindowResultOf("x-system.wav", "x-system.session.json"));
}

TEST_F(WavFiles, ChunkWalk) {
  // Takes 4 + 4 + 3 + 1 = 12 bytes, which moves the audio from 44 to 56. If the pad byte were not
  // skipped, the next chunk name would be read one byte early.
  std::string list_odd = "LIST" + U32(3) + "abc" + std::string(1, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // "" when it walks
    int64_t data_start;
    int64_t byte_rate;
  } cases[] = {
      {"plain", Wav(FmtChunk(8000), 4, "abcd"), "", 44, 16000},
      // The pad byte after an odd chunk is skipped.
      {"odd list", Wav(list_odd + FmtChunk(8000), 2, "ab"), "", 56, 16000},
      {"no format", Wav("", 2, "ab"), "", 20, 0},
      {"not riff", "RIFX" + U32(4) + "WAVE", "not a RIFF/WAVE file", 0, 0},
      {"short", "RIF", "not a RIFF/WAVE file", 0, 0},
      {"no data", "RIFF" + U32(4) + "WAVE" + FmtChunk(8000), "no data chunk before end of file", 0,
       0},
      {"past end", "RIFF" + U32(4) + "WAVE" + "junk" + U32(100) + "xx",
       "chunk \"junk\" runs past the end of the file", 0, 0},
  };
  for (const auto& c : cases) {
    auto l = Layout(Put(c.name, c.bytes));
    if (*c.error) {
      // In the "past end" case the walk would move to 12 + 8 + 100 = 120 in a file of 22 bytes, so
      // it fails on the length before reading there.
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(l) << c.name << ": " << l.error().text();
    EXPECT_EQ(l->data_start, c.data_start) << c.name;
    // The size field is the last 4 bytes before the audio; RepairWavHeader writes at this offset,
    // so an error here would damage the file.
    EXPECT_EQ(l->size_at, c.data_start - 4) << c.name;
    EXPECT_EQ(l->byte_rate, c.byte_rate) << c.name;
  }
  // 64 chunks without data.
  std::string many;
  // Empty chunks still use up the limit of 64, so the data chunk that follows as the 65th is not
  // reached.
  for (int i = 0; i < 64; i++) many += "pad " + U32(0);
  auto l = Layout(Put("many", "RIFF" + U32(0) + "WAVE" + many + "data" + U32(0)));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "no data chunk in the first 64 chunks");
}

// The byte rate decides how long a file is taken to be: a format chunk whose
// byte rate does not follow from its sample rate and frame, or whose values no
// recording has, counts as none.
TEST_F(WavFiles, AFormatChunkCountsOnlyWhenItDescribesARecording) {
  // Takes each field separately, unlike FmtChunk, so that a byte rate or block align can
  // contradict the rest of the chunk.
  auto fmt = [](uint16_t code, uint16_t channels, uint32_t rate, uint32_t byte_rate, uint16_t align,
                uint16_t bits) {
    return "fmt " + U32(16) + U16(code) + U16(channels) + U32(rate) + U32(byte_rate) + U16(align) +
           U16(bits);
  };
  struct Case {
    const char* name;
    std::string chunk;
    int64_t byte_rate;  // 0: refused
  } cases[] = {
      {"16-bit mono 8 kHz", fmt(1, 1, 8000, 16000, 2, 16), 16000},
      {"8-bit mono 8 kHz", fmt(1, 1, 8000, 8000, 1, 8), 8000},
      {"float stereo 48 kHz", fmt(3, 2, 48000, 384000, 8, 32), 384000},
      {"32 channels of doubles at 384 kHz", fmt(3, 32, 384000, 98304000, 256, 64), 98304000},
      {"byte rate 1", fmt(1, 1, 16000, 1, 2, 16), 0},
      {"byte rate off by one frame", fmt(1, 1, 16000, 32002, 2, 16), 0},
      {"sample rate 100", fmt(1, 1, 100, 200, 2, 16), 0},
      {"sample rate 0", fmt(1, 1, 0, 0, 2, 16), 0},
      {"sample rate 1 MHz", fmt(1, 1, 1000000, 2000000, 2, 16), 0},
      {"no channels", fmt(1, 0, 16000, 32000, 2, 16), 0},
      {"33 channels", fmt(1, 33, 16000, 1056000, 66, 16), 0},
      {"block align 0", fmt(1, 1, 16000, 0, 0, 16), 0},
      {"block align not whole samples", fmt(1, 2, 16000, 48000, 3, 16), 0},
      {"16 bytes a sample", fmt(1, 1, 16000, 256000, 16, 128), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The declared length is 0 in each case, so the durations below can only come from the 64000
    // bytes present.
    fs::path p = Put("f.wav", Wav(c.chunk, 0, std::string(64000, 'x')));
    auto l = Layout(p);
    // A refused format is not a failed walk: the layout still comes back, and only measuring it
    // fails.
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ(l->byte_rate, c.byte_rate);
    auto m = RecordedSeconds(p);
    if (c.byte_rate == 0) {
      EXPECT_EQ(l->block_align, 0);
      EXPECT_EQ(l->format, "");
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), "f.wav has no usable format chunk");
      EXPECT_FALSE(WavSeconds(p));
    } else {
      ASSERT_TRUE(m) << m.error().text();
      // For 16-bit mono at 8 kHz this is 64000 / 16000 = 4 s.
      EXPECT_DOUBLE_EQ(m->seconds, 64000.0 / double(c.byte_rate));
    }
  }
}

TEST_F(WavFiles, RepairOfAnUnfinishedHugeSparseFile) {
  // A helper that died at 100 MB left both lengths at 0. The file is sparse:
  // repairing it must touch only the header.
  fs::path p = Put("big.wav", Wav(FmtChunk(16000), 0, ""));
  const int64_t size = 100'000'001;  // one stray byte past the last whole frame
  // Growing a file with truncate adds a hole that reads as zeros and takes almost no disk space,
  // so the test costs little.
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
  auto regained = RepairWavHeader(p);
  ASSERT_TRUE(regained) << regained.error().text();
  // 100,000,001 - 44 = 99,999,957, and leaving out the odd byte gives 99,999,956. The declared
  // length was 0, so the bytes regained equal the whole data length.
  int64_t real = (size - 44) - (size - 44) % 2;
  EXPECT_EQ(*regained, real);
  auto l = Layout(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->declared, uint32_t(real));
  UniqueFd fd(::open(p.c_str(), O_RDONLY));
  unsigned char riff[4];
  ASSERT_EQ(::pread(fd.get(), riff, 4, 4), 4);
  // The top byte is cast before the shift to keep it out of an int's sign bit; offset 4 is where
  // the RIFF length sits.
  EXPECT_EQ(uint32_t(riff[0] | riff[1] << 8 | riff[2] << 16 | uint32_t(riff[3]) << 24),
            uint32_t(44 + real - 8));
  EXPECT_EQ(fs::file_size(p), uint64_t(size));  // never shortened
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so the limit is 1 MiB in use for a file of 100 MB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // still sparse: nothing was written into the data

  auto again = RepairWavHeader(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);  // a declared length that matches is left alone
}

TEST_F(WavFiles, RepairNeverLowersALengthAndRefusesWhatDoesNotFit) {
  // Declares 1000 bytes but holds 4. The larger claim has to survive the repair.
  fs::path over = Put("over.wav", Wav(FmtChunk(8000), 1000, "abcd"));
  auto r = RepairWavHeader(over);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(Layout(over)->declared, 1000u);

  fs::path huge = Put("huge.wav", Wav(FmtChunk(8000), 0, ""));
  // The data is 2^32 + 2 = 4,294,967,298 bytes, a whole number of 2-byte frames, so rounding to
  // frames does not bring it under the 32-bit limit.
  ASSERT_EQ(::truncate(huge.c_str(), 44 + (int64_t(1) << 32) + 2), 0);
  auto too = RepairWavHeader(huge);
  ASSERT_FALSE(too);
  EXPECT_EQ(too.error().text(), "data is 4294967298 bytes, which will not fit a RIFF length field");

  // Five bytes are fewer than the 12 the header check reads, so the repair fails before it writes
  // anything.
  auto bad = RepairWavHeader(Put("bad.wav", "hello"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not a RIFF/WAVE file");
}

TEST_F(WavFiles, LengthsComeFromTheFileSizeNotTheHeader) {
  fs::path p = Put("a.wav", Wav(FmtChunk(8000), 0, std::string(36000, 'x')));  // 16000 B/s
  auto m = RecordedSeconds(p);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_DOUBLE_EQ(m->seconds, 2.25);
  EXPECT_DOUBLE_EQ(WavSeconds(p).value_or(-1), 2.25);

  // The audio is found but there is no byte rate to divide by: one function answers with nullopt,
  // the other with a message that names the file.
  fs::path nofmt = Put("n.wav", Wav("", 0, "abcd"));
  EXPECT_FALSE(WavSeconds(nofmt));
  auto e = RecordedSeconds(nofmt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "n.wav has no usable format chunk");
  EXPECT_FALSE(WavSeconds(dir_->path() / "missing.wav"));
}

TEST_F(WavFiles, CutWindowWritesACanonicalHeaderOverTheSpan) {
  std::string data;
  // Values run from 1 to 251 and repeat every 251 bytes, so a copy shifted by a few bytes cannot
  // match, nor can zero filling pass for data.
  for (int i = 0; i < 1000; i++) data += char(i % 251 + 1);
  // The odd LIST chunk puts the source's audio at 12 + 10 + 24 + 8 = 54, so the cut has to follow
  // the layout and cannot assume 44.
  fs::path src = Put("src.wav", "RIFF" + U32(0) + "WAVE" + "LIST" + U32(1) + "z" +
                                    std::string(1, '\0') + FmtChunk(8000) + "data" + U32(0) + data);
  auto l = Layout(src);
  ASSERT_TRUE(l);
  fs::path dst = dir_->path() / "w.wav";
  // 16000 B/s: byte 201 is aligned down to 200.
  ASSERT_TRUE(CutWindow(src, *l, dst, 201.0 / 16000, 500.0 / 16000));
  auto out = ReadFile(dst);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 44u + 300u);
  EXPECT_EQ(out->substr(0, 4), "RIFF");
  // 300 bytes of audio plus the 36 header bytes that follow the length field.
  EXPECT_EQ(out->substr(4, 4), U32(336));
  EXPECT_EQ(out->substr(8, 12), "WAVEfmt " + U32(16));
  EXPECT_EQ(out->substr(20, 16), l->format);
  EXPECT_EQ(out->substr(36, 8), "data" + U32(300));
  EXPECT_EQ(out->substr(44), data.substr(200, 300));
  auto cut = Layout(dst);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->data_start, 44);

  // 1/32000 s is half a byte at this rate, so both ends round down to byte 48000 and the span is
  // empty.
  auto empty = CutWindow(src, *l, dst, 3, 3 + 1.0 / 32000);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty window 3–3 s");
}

TEST_F(WavFiles, DigitalSilenceLooksOnlyAtTheRange) {
  std::string data(160000, '\0');
  // 120000 / 16000 = 7.5. The value 1 is the smallest that is not silence, which shows there is no
  // loudness threshold.
  data[120000] = 1;  // sound at 7.5 s (16000 B/s)
  fs::path p = Put("s.wav", Wav(FmtChunk(8000), 0, data));
  auto l = Layout(p);
  ASSERT_TRUE(l);
  struct Case {
    double from, to;
    bool silent;
  } cases[] = {{0, 7.5, true}, {0, 7.51, false}, {7.4, 8, false}, {7.51, 100, true}, {5, 5, false}};
  // A range ending at exactly 7.5 leaves the sound out, since the end is exclusive. The one
  // reaching to 100 s runs past the 10 s file and is judged by the bytes that exist, and 5 to 5 is
  // empty, hence not silent.
  for (const auto& c : cases) {
    auto s = DigitalSilence(p, *l, c.from, c.to);
    // Tests that the call succeeded, not its answer; the boolean inside is compared on the next
    // line.
    ASSERT_TRUE(s) << c.from;
    EXPECT_EQ(*s, c.silent) << c.from << "-" << c.to;
  }
}
