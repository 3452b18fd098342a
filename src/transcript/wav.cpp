/*
 * Finds the audio in a RIFF/WAVE file by walking its chunks, and measures it by file size, since
 * the declared lengths may be unfinished. A layout from that walk then drives the cutting of time
 * ranges into new files and the search for ranges of pure zero bytes. For long recordings,
 * BoundsOf gives each window a wide span to cut and a narrower one to keep; KeepWindowWords
 * filters and shifts the words by those spans, and JoinWindows merges the results in the order
 * given. File access is by explicit offset, so no step depends on a descriptor's current position.
 */
#include "transcript/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>

#include "base/fd.h"
#include "base/format.h"

namespace pellinor::transcript {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxChunks = 64;
constexpr int64_t kBlock = 1 << 20;

// Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more cannot land in
// the sign bit of an int.
uint32_t U32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t U16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// What a recording can come as. The byte rate alone decides how long a file
// is taken to be, so it must follow from the sample rate and the frame: a
// header claiming one byte a second made a 2 MB file weeks of audio.
constexpr uint32_t kMinSampleRate = 8000;
constexpr uint32_t kMaxSampleRate = 384000;
constexpr uint16_t kMaxChannels = 32;
constexpr uint16_t kMaxSampleBytes = 8;

// Reads up to offset 13, so body must hold at least 14 bytes. Stereo 16-bit audio at 48 kHz passes
// with a block align of 4 and a byte rate of 192000.
bool UsableFormat(const unsigned char* body) {
  const uint16_t channels = U16(body + 2);
  const uint32_t rate = U32(body + 4);
  const uint32_t byte_rate = U32(body + 8);
  const uint16_t align = U16(body + 12);
  if (channels < 1 || channels > kMaxChannels) return false;
  if (rate < kMinSampleRate || rate > kMaxSampleRate) return false;
  // The channel check above must come first, since this line divides by channels. Two channels
  // with a block align of 3 fail, because a frame has to be whole samples.
  if (align < channels || align % channels != 0 || align / channels > kMaxSampleBytes) return false;
  // The limits above keep the product between 8000 and 98,304,000, so an accepted format never has
  // a zero byte rate for later code to divide by.
  return uint64_t(rate) * align == byte_rate;
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xff);
}

// Reads exactly n bytes at off; false on a short read or an error.
bool ReadAt(int fd, unsigned char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + int64_t(got));
    if (r < 0 && errno == EINTR) continue;
    // Zero from pread means end of file, which counts as failure because the caller asked for
    // exactly n bytes.
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

Result<> WriteAll(int fd, const char* p, size_t n, int64_t off, std::string_view path) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, off + int64_t(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(ErrnoError("write", path, errno));
    // A write may take only part of the buffer, so the loop carries on from the bytes already
    // accepted.
    done += size_t(w);
  }
  return {};
}

Result<int64_t> SizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", errno));
  return int64_t(st.st_size);
}

Result<UniqueFd> OpenFile(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path.native(), errno));
  return fd;
}

// Turns a time into a byte position in the file. It does not clamp to the file's end, so callers
// must cope with reads that come up short.
int64_t Offset(const WavLayout& l, double seconds, bool aligned) {
  auto bytes = int64_t(std::floor(double(l.byte_rate) * seconds));
  if (aligned) {
    // A layout without a format has block align 0; using 1 instead avoids a modulo by zero.
    int64_t align = l.block_align > 0 ? l.block_align : 1;
    bytes -= bytes % align;
  }
  return l.data_start + bytes;
}

}  // namespace

Result<WavLayout> ReadWavLayout(int fd) {
  auto size = SizeOf(fd);
  if (!size) return Fail(size.error());
  unsigned char head[12];
  if (!ReadAt(fd, head, 12, 0) || std::string_view((char*)head, 4) != "RIFF" ||
      std::string_view((char*)head + 8, 4) != "WAVE")
    return Fail("not a RIFF/WAVE file");
  WavLayout l;
  int64_t off = 12;
  for (int i = 0; i < kMaxChunks; i++) {
    unsigned char ch[8];
    if (!ReadAt(fd, ch, 8, off)) return Fail("no data chunk before end of file");
    std::string id((char*)ch, 4);
    uint32_t n = U32(ch + 4);
    // The walk stops here without comparing the length to the file size, which is what lets a
    // header with a zero or too large data length through. A format chunk placed after the data is
    // not seen.
    if (id == "data") {
      l.data_start = off + 8;
      l.size_at = off + 4;
      l.declared = n;
      return l;
    }
    if (id == "fmt ") {
      unsigned char body[16];
      // An unusable format chunk is passed over, not reported; the layout keeps its zero rates and
      // empty format, and callers that need them check for that.
      if (ReadAt(fd, body, 16, off + 8) && UsableFormat(body)) {
        l.byte_rate = U32(body + 8);
        l.block_align = U16(body + 12);
        l.format.assign((char*)body, 16);
      }
    }
    // Chunks are padded to an even length and the pad byte is not in n: a 3-byte chunk advances 8
    // + 3 + 1 = 12. The sum is 64-bit so that a length near 4 GiB does not wrap.
    off += 8 + int64_t(n) + (n % 2);
    // Landing exactly on the end of the file passes here; the next header read then fails with the
    // "no data chunk" message.
    if (*size < off) return Fail(Format("chunk %q runs past the end of the file", id));
  }
  return Fail(Format("no data chunk in the first %d chunks", kMaxChunks));
}

Result<int64_t> RepairWavHeader(const fs::path& path) {
  auto fd = OpenFile(path, O_RDWR);
  if (!fd) return Fail(fd.error());
  auto l = ReadWavLayout(fd->get());
  if (!l) return Fail(l.error());
  auto size = SizeOf(fd->get());
  if (!size) return Fail(size.error());
  int64_t real = *size - l->data_start;
  if (real <= 0) return 0;
  // Drops a partly written last frame from the length. With 2-byte frames, 99,999,957 bytes of
  // data become 99,999,956.
  if (l->block_align > 1) real -= real % l->block_align;
  if (real > int64_t(UINT32_MAX))
    return Fail(Format("data is %d bytes, which will not fit a RIFF length field", real));
  // Returns before either field is touched, so a second run over a repaired file reports 0 bytes
  // regained.
  if (int64_t(l->declared) >= real) return 0;
  std::string field;
  PutU32(field, uint32_t(real));
  if (auto w = WriteAll(fd->get(), field.data(), 4, l->size_at, path.native()); !w)
    return Fail(w.error());
  std::string riff;
  // The RIFF length counts everything after its own first 8 bytes; with audio starting at 44 that
  // is real + 36.
  PutU32(riff, uint32_t(l->data_start + real - 8));
  if (auto w = WriteAll(fd->get(), riff.data(), 4, 4, path.native()); !w) return Fail(w.error());
  if (::fsync(fd->get()) != 0) return Fail(ErrnoError("sync", path.native(), errno));
  // Closed by hand rather than by the destructor, so that an error from close reaches the caller.
  if (int err = fd->Close(); err != 0) return Fail(ErrnoError("close", path.native(), err));
  return real - int64_t(l->declared);
}

std::optional<double> WavSeconds(const fs::path& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto l = ReadWavLayout(fd->get());
  auto size = SizeOf(fd->get());
  if (!l || !size || l->byte_rate == 0) return std::nullopt;
  int64_t bytes = *size - l->data_start;
  // No audio yet gives 0.0, which callers can tell from nullopt, the answer for a file that cannot
  // be measured.
  return bytes > 0 ? double(bytes) / double(l->byte_rate) : 0.0;
}

Result<Measured> RecordedSeconds(const fs::path& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  auto l = ReadWavLayout(fd->get());
  if (!l) return Fail(l.error());
  auto size = SizeOf(fd->get());
  if (!size) return Fail(size.error());
  // ReadWavLayout sets the byte rate and the format bytes together, so a file without a usable
  // format fails here before the division.
  if (l->byte_rate == 0 || l->format.empty())
    return Fail(Format("%s has no usable format chunk", path.filename().native()));
  int64_t bytes = *size - l->data_start;
  return Measured{*l, bytes > 0 ? double(bytes) / double(l->byte_rate) : 0.0};
}

// Keep spans meet at multiples of 1800 s with no gap, while cut spans reach 20 s further on each
// side where there is audio. Words near a boundary are thus heard by both windows but kept by one.
WindowBounds BoundsOf(int window, double seconds) {
  double start = kWindowSeconds * window;
  double end = kWindowSeconds * (window + 1);
  WindowBounds b;
  b.keep_from = start;
  // A tail of 20 s or less joins the window before it: at 3615 s window 1 is the last, since 3595
  // <= 3600, but at 3625 s a window 2 follows.
  bool last = seconds - kOverlapSeconds <= end;
  b.keep_to = last ? std::numeric_limits<double>::infinity() : end;
  b.cut_from = std::max(0.0, start - kOverlapSeconds);
  b.cut_to = last ? seconds : std::min(seconds, end + kOverlapSeconds);
  return b;
}

Result<> CutWindow(const fs::path& src, const WavLayout& layout, const fs::path& dst, double from,
                   double to) {
  int64_t start = Offset(layout, from, true);
  int64_t end = Offset(layout, to, true);
  // Checked before dst is opened with O_TRUNC, so an empty window leaves an existing file there as
  // it was.
  if (start >= end) return Fail(Format("empty window %.0f–%.0f s", from, to));
  auto in = OpenFile(src, O_RDONLY);
  if (!in) return Fail(in.error());
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail(ErrnoError("open", dst.native(), errno));
  auto length = uint32_t(end - start);
  std::string head = "RIFF";
  // The 36 bytes are "WAVE" (4), the format chunk with its header (24) and the data chunk's header
  // (8).
  PutU32(head, length + 36);
  head += "WAVEfmt ";
  PutU32(head, 16);
  std::string format = layout.format;
  // Padding to 16 bytes matches the chunk length just written and keeps the header at 44 bytes
  // even if the layout has no format.
  format.resize(16, '\0');
  head += format;
  head += "data";
  PutU32(head, length);
  if (auto w = WriteAll(out.get(), head.data(), head.size(), 0, dst.native()); !w)
    return Fail(w.error());
  std::string buf(size_t(std::min<int64_t>(kBlock, end - start)), '\0');
  int64_t out_off = int64_t(head.size());
  // The loop header has no step, so an interrupted read retries at the same offset and a short one
  // advances only by what arrived.
  for (int64_t off = start; off < end;) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), end - off));
    ssize_t r = ::pread(in->get(), buf.data(), want, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", src.native(), errno));
    if (r == 0) break;  // the source ended early: the header over-states, as a growing file would
    if (auto w = WriteAll(out.get(), buf.data(), size_t(r), out_off, dst.native()); !w)
      return Fail(w.error());
    off += r;
    out_off += r;
  }
  if (int err = out.Close(); err != 0) return Fail(ErrnoError("close", dst.native(), err));
  return {};
}

// Offsets are not aligned to frames, because a test for zero bytes does not depend on where a
// sample begins.
Result<bool> DigitalSilence(const fs::path& src, const WavLayout& layout, double from, double to) {
  int64_t start = Offset(layout, from, false);
  int64_t end = Offset(layout, to, false);
  // An empty range is reported as not silent, since there was nothing to judge.
  if (start >= end) return false;
  auto in = OpenFile(src, O_RDONLY);
  if (!in) return Fail(in.error());
  std::string buf(size_t(std::min<int64_t>(kBlock, end - start)), '\0');
  for (int64_t off = start; off < end;) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), end - off));
    ssize_t r = ::pread(in->get(), buf.data(), want, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", src.native(), errno));
    if (r == 0) break;
    for (ssize_t i = 0; i < r; i++)
      if (buf[size_t(i)] != 0) return false;
    off += r;
  }
  return true;
}

std::string EncodeWindowWords(const WindowWords& w) {
  Json words = Json::array();
  for (const auto& x : w.words)
    words.push_back(
        Json{{"speaker", x.speaker}, {"start", x.start}, {"end", x.end}, {"text", x.text}});
  Json j{{"from", w.from},
         {"to", w.to},
         {"confidence", w.confidence},
         {"seconds", w.seconds},
         {"words", std::move(words)}};
  if (!w.engine.empty()) j["engine"] = w.engine;
  return DumpJson(j);
}

// Only "from" and "to" are required; other missing fields take defaults. A field of the wrong type
// throws inside the JSON library and is turned into an ordinary error here.
Result<WindowWords> ParseWindowWords(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return Fail(j.error());
  try {
    WindowWords w;
    w.from = j->at("from").get<double>();
    w.to = j->at("to").get<double>();
    w.confidence = j->value("confidence", 0.0);
    w.seconds = j->value("seconds", 0.0);
    for (const auto& x : j->value("words", Json::array()))
      w.words.push_back({x.value("speaker", ""), x.value("start", 0.0), x.value("end", 0.0),
                         x.value("text", "")});
    w.engine = j->value("engine", "");
    return w;
  } catch (const Json::exception& e) {
    return Fail(Format("window result: %s", e.what()));
  }
}

fs::path WindowResultPath(const fs::path& wav, int window) {
  std::string s = wav.native();
  if (s.ends_with(".wav")) s.resize(s.size() - 4);
  return s + Format(".w%d.words.json", window);
}

bool IsWindowResultOf(std::string_view wav_name, std::string_view name) {
  if (!wav_name.ends_with(".wav")) return false;
  std::string prefix = std::string(wav_name.substr(0, wav_name.size() - 4)) + ".w";
  // The suffix is 11 characters long. The size test stops prefix and suffix from sharing letters:
  // "x.words.json" starts with "x.w" and ends with ".words.json", yet has no window part.
  return name.starts_with(prefix) && name.ends_with(".words.json") &&
         name.size() >= prefix.size() + 11;
}

WindowWords KeepWindowWords(int window, const WindowBounds& b, double confidence,
                            const std::vector<Word>& window_words) {
  WindowWords out;
  out.from = b.keep_from;
  // The open end is stored as -1 because JSON has no way to write infinity.
  out.to = b.open() ? -1 : b.keep_to;
  out.confidence = confidence;
  out.seconds = b.cut_to - b.cut_from;
  for (const auto& w : window_words) {
    // Word times count from the start of the cut. In a window cut from 1780, a word at 19.5 to
    // 20.5 has its midpoint at 1800.
    double mid = b.cut_from + (w.start + w.end) / 2;
    // The span is half-open, so a midpoint of exactly 1800 goes to window 1 and not to window 0.
    // The negated test also drops a midpoint that is not a number.
    if (mid < b.keep_from || !(mid < b.keep_to)) continue;
    Word kept = w;
    // Labels are made unique per window, since S1 in one window need not be the same voice as S1
    // in the next.
    if (!w.speaker.empty()) kept.speaker = Format("%s·%d", w.speaker, window + 1);
    kept.start += b.cut_from;
    kept.end += b.cut_from;
    out.words.push_back(std::move(kept));
  }
  return out;
}

Joined JoinWindows(const std::vector<WindowWords>& windows, double seconds) {
  Joined j;
  j.duration = seconds;
  double weighted = 0, total = 0;
  std::set<std::string> speakers;
  for (const auto& w : windows) {
    if (j.engine.empty()) j.engine = w.engine;
    if (w.seconds > 0) {
      weighted += w.seconds * w.confidence;
      total += w.seconds;
    }
    for (const auto& x : w.words) {
      if (!j.text.empty()) j.text += ' ';
      j.text += x.text;
      if (!x.speaker.empty()) speakers.insert(x.speaker);
      // Consecutive words with the same label extend one turn. Words without a label compare equal
      // too, so they can run on across a window boundary.
      if (!j.turns.empty() && j.turns.back().speaker == x.speaker) {
        j.turns.back().end = x.end;
        j.turns.back().text += " " + x.text;
      } else {
        j.turns.push_back({x.start, x.end, x.speaker, x.text});
      }
    }
  }
  // Confidence is weighted by cut length: 0.5 and 0.9 over 1820 s each give 0.7. With no measured
  // window it stays 0.
  if (total > 0) j.confidence = weighted / total;
  // Counts distinct labels, so S1·1 and S1·2 count as two.
  j.speakers = int64_t(speakers.size());
  return j;
}

}  // namespace pellinor::transcript
