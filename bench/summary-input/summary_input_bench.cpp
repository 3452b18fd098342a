// Measures building the summary input of a three-hour meeting the way a
// summary does: the note read, the prompt templates checked, two transcripts
// of 10,800 one-second turns each read and decoded (the microphone's echo of
// the window taken out), 1,000 frames listed with their OCR sidecars read and
// cleaned, the single-pass prompt and the parts rendered. Every file is
// written by the capture code's own writers into a temporary vault.
//
//   summary-input-bench [runs] [--dump FILE]     (default 20 runs)
//
// --dump writes the prompt and the part prompts built, so a change made for
// speed can be checked to leave the output byte for byte as it was.
//
// Reports the fastest, median and slowest run of the whole build and of the
// in-memory part alone (everything after the files are read).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "reel/reel.h"
#include "services/summaries/summary_input.h"
#include "services/vault/project_service.h"
#include "summary/summary.h"
#include "transcript/transcript.h"
#include "vault/paths.h"

namespace fs = std::filesystem;
using namespace pellinor;

namespace {

constexpr int kTurns = 3 * 60 * 60;
constexpr int kSlides = 1000;

// The open vault, without a window program around it.
class FixedVault final : public services::VaultAccess {
 public:
  explicit FixedVault(vault::Vault v) : v_(std::move(v)) {}
  Result<vault::Vault> Current() override { return v_; }
  std::shared_ptr<index::Index> Ix() override { return nullptr; }

 private:
  vault::Vault v_;
};

const char* const kWords[] = {"revenue", "pipeline", "launch",  "pricing", "customer", "support",
                              "hiring",  "roadmap",  "quarter", "budget",  "release",  "churn",
                              "design",  "review",   "metrics", "tickets", "partner",  "region"};

std::string Sentence(int i) {
  std::string s = "The";
  for (int k = 0; k < 7; k++) s += std::string(" ") + kWords[(i * 7 + k * 5) % 18];
  return s + " " + std::to_string(i) + ".";
}

void Must(const Result<>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
}

void MakeMeeting(const fs::path& root, const std::string& note, SystemTime start) {
  Must(MakeDirs(root / vault::DirOf(note)), "note folder");
  Must(WriteFileAtomic(root / note, "Agenda:\n- numbers\n- hiring\n- roadmap\n"), "note");

  transcript::Build window;
  window.source = "system";
  window.recorded_at = start;
  window.duration = kTurns;
  window.speakers = 4;
  transcript::Build mic = window;
  mic.source = "microphone";
  for (int i = 0; i < kTurns; i++) {
    window.turns.push_back(
        {double(i), double(i + 1), "S" + std::to_string(i % 4 + 1), Sentence(i)});
    // Every other microphone turn repeats the window's sound; the rest is the room.
    std::string said = i % 2 ? Sentence(i) : "Someone in the room says " + std::to_string(i) + ".";
    mic.turns.push_back({double(i), double(i + 1), "S1", said});
  }
  fs::path folder = root / transcript::FolderOf(note);
  Must(MakeDirs(folder), "transcript folder");
  for (const auto* b : {&window, &mic}) {
    std::string name = transcript::TranscriptFileName(LocalFileStamp(start), b->source);
    Must(WriteFileAtomic(folder / name,
                         transcript::EncodeTranscript(transcript::BuildTranscript(*b)),
                         {.sync = false}),
         "transcript");
  }

  fs::path reel = root / vault::ReelPath(note);
  Must(MakeDirs(reel), "reel folder");
  for (int i = 0; i < kSlides; i++) {
    SystemTime at = start + std::chrono::seconds(i * 10);
    fs::path frame = reel / reel::FrameName(at, 0, ".png");
    Must(WriteFileAtomic(frame, "png", {.sync = false}), "frame");
    reel::Sidecar s;
    s.engine = "pn-vision";
    s.text = "Acme Corp — Confidential\nSlide " + std::to_string(i / 3) + "\n" + Sentence(i / 2) +
             "\n" + Sentence(i) + "\n" + Sentence(i + 1);
    Must(WriteFileAtomic(reel::SidecarPathOf(frame.native()), reel::FormatSidecar(s),
                         {.sync = false}),
         "sidecar");
  }
}

struct Stats {
  double min, median, max;
};
Stats Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms.back()};
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string dump;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  auto tmp = TempDir::Create("summary-bench-");
  if (!tmp) return 1;
  const std::string note = "Acme/Quarterly review.md";
  MakeMeeting(tmp->path(), note, UtcTime(2026, 8, 30, 8, 0, 0));
  auto v = vault::Open(tmp->path().native());
  if (!v) return 1;

  auto access = std::make_shared<FixedVault>(*v);
  services::SummaryInputs inputs(
      {access, std::make_shared<services::ProjectService>(access), {}, [] { return false; }});
  std::vector<double> whole, memory;
  summary::SummaryInput last;
  for (int r = 0; r < runs; r++) {
    auto t0 = std::chrono::steady_clock::now();
    auto in = inputs.Build(note);
    whole.push_back(Ms(std::chrono::steady_clock::now() - t0));
    if (!in) {
      std::fprintf(stderr, "build: %s\n", in.error().text().c_str());
      return 1;
    }
    last = std::move(*in);

    summary::Sources src;
    src.note = note;
    src.body = v->Read(note)->body;
    src.instruction = last.material->instruction;
    src.transcripts = summary::ReadTranscripts(*v, note);
    src.frames = *summary::SlideFrames(*v, note);
    auto t1 = std::chrono::steady_clock::now();
    auto again = summary::Assemble(src, {75, 60});
    memory.push_back(Ms(std::chrono::steady_clock::now() - t1));
    if (again.prompt != last.prompt) {
      std::fprintf(stderr, "the two builds differ\n");
      return 1;
    }
  }
  if (!dump.empty()) {
    std::string out = last.prompt;
    for (const auto& p : last.parts) out += "\n==== part " + p.label + "\n" + p.prompt;
    Must(WriteFileAtomic(dump, out, {.sync = false}), "dump");
  }
  // One more pass, step by step, to say where the time goes.
  auto step = [](const char* what, auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = fn();
    std::printf("  %-28s %7.1f ms\n", what, Ms(std::chrono::steady_clock::now() - t0));
    return r;
  };
  std::printf("steps of one build:\n");
  auto listed = step("read transcripts", [&] { return summary::ReadTranscripts(*v, note); });
  auto frames = step("read frames and sidecars", [&] { return *summary::SlideFrames(*v, note); });
  auto speech = step("speech and echo removal", [&] { return summary::GatherSpeech(listed); });
  auto slides =
      step("slide clean-up", [&] { return summary::TimedSlides(frames.paths, frames.texts); });
  summary::Material material;
  material.speech = std::move(speech.blocks);
  material.shares = std::move(speech.shares);
  material.slides = std::move(slides);
  step("single-pass prompt", [&] { return material.RenderSingle(); });
  auto windows = step("part windows", [&] {
    return summary::PlanParts(material.shares, 75, 60, material.RecordedSeconds());
  });
  step("part prompts", [&] { return material.RenderParts(windows); });

  Stats w = Of(whole), m = Of(memory);
  std::printf("meeting: %d + %d turns, %d slides; prompt %lld bytes, %zu parts\n", kTurns, kTurns,
              kSlides, static_cast<long long>(last.chars), last.parts.size());
  std::printf("whole build (files read): min %.1f ms, median %.1f ms, max %.1f ms over %d runs\n",
              w.min, w.median, w.max, runs);
  std::printf("in memory (after reading): min %.1f ms, median %.1f ms, max %.1f ms\n", m.min,
              m.median, m.max);
  std::printf("goal: 50 ms for the whole build\n");
  return 0;
}
