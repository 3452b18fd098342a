// Plain pn-audio: a transcript prepared in a JSON file beside the recording;
// otherwise words made up from the recording itself, so every flow runs
// without a speech model: one word per second of audio (by the data size, not
// the header), speakers S1 and S2 taking turns, no speech when every byte of
// audio is zero, and invalidAudioData for a file that is not RIFF/WAVE.
// "ensure" has no models to fetch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "standin.h"
#include "wav.h"

namespace pellinor::standin {

namespace {

uint32_t U32At(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

struct Audio {
  double seconds = 0;
  bool silent = true;
};

// Reads the header's chunks (not its lengths) and streams the audio once.
Result<Audio> Measure(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  std::string head(4096, '\0');
  ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 12) return Fail("not a RIFF/WAVE file");
  head.resize(size_t(n));
  if (head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
    return Fail("not a RIFF/WAVE file");
  uint32_t byte_rate = 0;
  size_t off = 12;
  while (off + 8 <= head.size()) {
    std::string id = head.substr(off, 4);
    uint32_t size = U32At(head, off + 4);
    if (id == "fmt " && off + 20 <= head.size()) {
      byte_rate = U32At(head, off + 16);
      // Only plain PCM decodes here; other codes stand for audio a decoder refuses.
      if (int code = uint8_t(head[off + 8]) | uint8_t(head[off + 9]) << 8; code != 1)
        return Fail(Format("unsupported audio format %d", code));
    }
    if (id == "data") {
      if (byte_rate == 0) return Fail("no format before the audio");
      Audio a;
      int64_t start = int64_t(off) + 8;
      a.seconds = st.st_size > start ? double(st.st_size - start) / byte_rate : 0;
      std::string buf(1 << 20, '\0');
      for (int64_t at = start; a.silent;) {
        ssize_t r = ::pread(fd.get(), buf.data(), buf.size(), at);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r && a.silent; i++) a.silent = buf[size_t(i)] == 0;
        at += r;
      }
      return a;
    }
    off += 8 + size + (size % 2);
  }
  return Fail("no data chunk");
}

Json MadeUp(const Audio& a, bool diarize, bool words) {
  auto count = int64_t(std::floor(a.seconds));
  Json turns = Json::array(), list = Json::array();
  std::string text;
  for (int64_t i = 0; i < count; i++) {
    std::string word = Format("word%d", i);
    std::string speaker = diarize ? (i % 2 == 0 ? "S1" : "S2") : "";
    Json w{{"speaker", speaker}, {"start", double(i)}, {"end", i + 0.8}, {"text", word}};
    turns.push_back(w);
    list.push_back(w);
    text += (text.empty() ? "" : " ") + word;
  }
  Json data{{"text", text},
            {"confidence", 0.9},
            {"duration", a.seconds},
            {"processingTime", 0.01},
            {"realtimeFactor", 0},
            {"modelBytes", 0},
            {"speakers", diarize ? std::min<int64_t>(count, 2) : 0},
            {"diarizeTime", 0},
            {"segments", Json::array()},
            {"turns", turns},
            {"engine", "stand-in"}};
  if (words) data["words"] = list;
  return data;
}

}  // namespace

int PlainAudio(const Invocation& inv) {
  if (inv.command == "ensure") {
    PrintJson(
        {{"event", "progress"}, {"model", "stand-in"}, {"fraction", 1.0}, {"phase", "ready"}});
    PrintOk({{"bytes", 0}, {"alreadyComplete", true}, {"seconds", 0}});
    return 0;
  }
  if (inv.command != "transcribe" || inv.Flag("--file").empty()) {
    PrintFailure("invalid_arguments",
                 "usage: pn-audio transcribe --file F [--diarize [--words]] [--models D]");
    return 2;
  }
  std::string wav = inv.Flag("--file");
  bool words = inv.Has("--diarize") && inv.Has("--words");
  std::string stem = ExtPath(wav) == ".wav" ? wav.substr(0, wav.size() - 4) : wav;
  auto prepared = ReadFile(stem + ".json");
  if (!prepared) {
    auto audio = Measure(wav);
    if (!audio) {
      fprintf(stderr, "stand-in: %s\n", audio.error().text().c_str());
      PrintFailure("transcription_failed", "invalidAudioData: " + audio.error().text());
      return 1;
    }
    if (audio->silent || audio->seconds < 1) {
      PrintFailure("transcription_failed", "noSpeechDetected");
      return 1;
    }
    PrintOk(MadeUp(*audio, inv.Has("--diarize"), words));
    return 0;
  }
  auto samples = ReadWavMono(wav, 16000);
  if (!samples) {
    PrintFailure("transcription_failed", "invalidAudioData: " + samples.error().text());
    return 1;
  }
  auto data = ParseJson(*prepared);
  if (!data || !data->is_object()) {
    PrintFailure("internal_error",
                 "the prepared transcript " + stem + ".json is not a JSON object");
    return 1;
  }
  if (!data->contains("duration")) (*data)["duration"] = double(samples->size()) / 16000;
  if (!data->contains("engine")) (*data)["engine"] = "stand-in";
  if (!words) data->erase("words");
  PrintOk(*data);
  return 0;
}

}  // namespace pellinor::standin
