// Measures one summary run the way the window program makes it: a 60-minute
// meeting (a note, the window's transcript and the microphone's, 60 slides
// with OCR text, every file written by the capture code's own writers) is
// summarised by SummaryService with the real pn-llm on the engine's benchmark
// snapshot (random weights with the recommended model's shapes), placed at
// that model's pinned id in a private models folder. The note lies at the
// vault root, so the naming question runs too.
//
//   summary-run-bench [--max-tokens N] [--minutes M] [--snapshot DIR]
//
// --max-tokens replaces the run's limit of 4000 output tokens per generation,
// so the run fits a short session; random weights seldom stop on their own.
// --minutes shortens the meeting (default 60): the benchmark snapshot's
// synthetic tokenizer spends about one token per byte of the prompt, where a
// real one reads some four bytes per token, so an hour of this meeting is
// some four times the prompt tokens it would be with the real model.
// --snapshot names a snapshot folder made by make_bench_snapshot.py elsewhere
// than the build's.
//
// Reports the input build, each pn-llm call (its wall time and the figures
// pn-llm gives: tokens, load, prefill and decoding), the whole run, and the
// share of the run spent in our own code outside pn-llm (goal: under 1%).
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "pn-llm/models.h"
#include "pn-llm/snapshot.h"
#include "reel/reel.h"
#include "services/summaries/summary_input.h"
#include "services/summaries/summary_service.h"
#include "services/vault/project_service.h"
#include "services/vault/vault_service.h"
#include "transcript/transcript.h"
#include "vault/aiblock.h"
#include "vault/paths.h"

namespace fs = std::filesystem;
using namespace pellinor;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr std::string_view kModel = "mlx-community/gemma-4-e4b-it-4bit";
int minutes = 60;
constexpr int kTurnSeconds = 8;  // about 150 words a minute
constexpr int kSlidesPerMinute = 1;

const char* const kWords[] = {"revenue", "pipeline", "launch",  "pricing", "customer", "support",
                              "hiring",  "roadmap",  "quarter", "budget",  "release",  "churn",
                              "design",  "review",   "metrics", "tickets", "partner",  "region"};

std::string Sentence(int i, int words) {
  std::string s = "So";
  for (int k = 0; k < words; k++) s += std::string(" ") + kWords[(i * 7 + k * 5) % 18];
  return s + " " + std::to_string(i) + ".";
}

void Must(const Result<>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
}

void MakeMeeting(const fs::path& root, const std::string& note, SystemTime start) {
  Must(WriteFileAtomic(root / note, "Agenda:\n- pricing\n- hiring\n- roadmap\n"), "note");
  transcript::Build window;
  window.source = "system";
  window.recorded_at = start;
  window.duration = minutes * 60;
  window.speakers = 4;
  transcript::Build mic = window;
  mic.source = "microphone";
  for (int i = 0, t = 0; t < minutes * 60; i++, t += kTurnSeconds) {
    window.turns.push_back(
        {double(t), double(t + kTurnSeconds), "S" + std::to_string(i % 4 + 1), Sentence(i, 18)});
    // The microphone hears the speakers (echo) and, now and then, the room.
    std::string said =
        i % 5 ? Sentence(i, 18)
              : "Someone in the room adds point " + std::to_string(i) + " about the budget.";
    mic.turns.push_back({double(t), double(t + kTurnSeconds), "S1", said});
  }
  fs::path folder = root / transcript::FolderOf(note);
  Must(MakeDirs(folder), "transcript folder");
  for (const auto* b : {&window, &mic})
    Must(WriteFileAtomic(folder / transcript::TranscriptFileName(LocalFileStamp(start), b->source),
                         transcript::EncodeTranscript(transcript::BuildTranscript(*b))),
         "transcript");

  fs::path reel = root / vault::ReelPath(note);
  Must(MakeDirs(reel), "reel folder");
  for (int i = 0; i < minutes * kSlidesPerMinute; i++) {
    SystemTime at = start + std::chrono::seconds(i * 60);
    fs::path frame = reel / reel::FrameName(at, 0, ".png");
    Must(WriteFileAtomic(frame, "png"), "frame");
    reel::Sidecar s;
    s.engine = "pn-vision";
    s.text = "Zoom Meeting - Acme quarterly\nSlide " + std::to_string(i) + "\n" +
             Sentence(i * 3, 9) + "\n" + Sentence(i * 3 + 1, 9);
    Must(WriteFileAtomic(reel::SidecarPathOf(frame.native()), reel::FormatSidecar(s)), "sidecar");
  }
}

// The snapshot's files linked into <models>/models--.../snapshots/<revision>,
// but for its tokenizer: the synthetic one names only a few hundred of the
// model's ids, and random weights pick ids all over the vocabulary, which
// would decode to no text at all. Every other id becomes a word of its own
// (without merges, so the prompt's tokens stay the same).
bool PlaceSnapshot(const fs::path& snapshot, const fs::path& models) {
  auto row = pnllm::Pinned(pnllm::PinnedCandidates(), kModel);
  if (!row) return false;
  fs::path to = pnllm::SnapshotFolder(models, **row);
  std::error_code ec;
  fs::create_directories(to, ec);
  for (fs::directory_iterator it(snapshot, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != "tokenizer.json")
      fs::create_symlink(it->path(), to / it->path().filename(), ec);
  if (ec) return false;
  auto config = ReadFile(snapshot / "config.json");
  auto tokenizer = ReadFile(snapshot / "tokenizer.json");
  if (!config || !tokenizer) return false;
  // A plain (sorted) object: a quarter of a million keys in insertion order
  // would be looked up one by one.
  auto c = nlohmann::json::parse(*config, nullptr, false);
  auto t = nlohmann::json::parse(*tokenizer, nullptr, false);
  if (c.is_discarded() || t.is_discarded()) return false;
  const int64_t size = c.value("/text_config/vocab_size"_json_pointer, int64_t{0});
  auto& vocab = t["model"]["vocab"];
  for (int64_t id = static_cast<int64_t>(vocab.size()); id < size; ++id)
    vocab["\u2581w" + std::to_string(id)] = id;
  return bool(WriteFileAtomic(to / "tokenizer.json",
                              t.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

double Seconds(Clock_::duration d) { return std::chrono::duration<double>(d).count(); }

// Every pn-llm call of the run, timed from the outside.
struct Calls {
  std::mutex mu;
  double seconds = 0;  // wall time inside pn-llm calls

  // Printed as it comes, so a run cut short still tells where it was.
  void Add(const std::string& what, Clock_::duration d, const std::string& detail = "") {
    std::lock_guard lock(mu);
    seconds += Seconds(d);
    std::printf("  %-9s %8.3f s  %s\n", what.c_str(), Seconds(d), detail.c_str());
    std::fflush(stdout);
  }
};

services::SummaryService::Llm TimedPort(const llm::Helper& h, Calls& calls, int64_t max_tokens) {
  services::SummaryService::Llm l;
  l.probe = [h, &calls](const Context& ctx) {
    auto t0 = Clock_::now();
    auto r = h.Probe(ctx);
    calls.Add("probe", Clock_::now() - t0);
    return r;
  };
  l.ensure = [h, &calls](const Context& ctx, const std::string& model,
                         std::function<void(const llm::Progress&)> progress) {
    auto t0 = Clock_::now();
    auto r = h.Ensure(ctx, model, std::move(progress));
    calls.Add("ensure", Clock_::now() - t0);
    return r;
  };
  l.generate = [h, &calls, max_tokens](const Context& ctx, llm::Request req,
                                       std::function<void(const llm::Event&)> on_event) {
    const char* what = req.max_tokens == 160 ? "name" : "generate";
    if (max_tokens > 0) req.max_tokens = std::min(req.max_tokens, max_tokens);
    auto t0 = Clock_::now();
    int64_t shown = 0;
    auto r = h.Generate(ctx, req, [&](const llm::Event& e) {
      if (e.type == "tokenized") {
        std::printf("    %lld prompt tokens after %.1f s\n",
                    static_cast<long long>(e.prompt_tokens), Seconds(Clock_::now() - t0));
        std::fflush(stdout);
      }
      if (e.phase == "prefill" && e.total > 0 && e.done * 10 / e.total > shown) {
        shown = e.done * 10 / e.total;
        std::printf("    prefill %lld of %lld tokens after %.1f s\n",
                    static_cast<long long>(e.done), static_cast<long long>(e.total),
                    Seconds(Clock_::now() - t0));
        std::fflush(stdout);
      }
      if (on_event) on_event(e);
    });
    std::string detail =
        r ? Format(
                "%d prompt tokens, %d out (%s); load %.2f s, tokenize %.3f s, "
                "prefill %.2f s (%.0f tok/s), decoding %.2f s (%.1f tok/s)",
                r->prompt_tokens, r->output_tokens, r->stop_reason, r->load_seconds,
                r->tokenize_seconds, r->prefill_seconds,
                r->prefill_seconds > 0 ? r->prompt_tokens / r->prefill_seconds : 0,
                r->generate_seconds,
                r->generate_seconds > 0 ? r->output_tokens / r->generate_seconds : 0)
          : "failed: " + r.error().text();
    calls.Add(what, Clock_::now() - t0, detail);
    return r;
  };
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t max_tokens = 0;
  fs::path snapshot = BENCH_SNAPSHOT;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--max-tokens") == 0 && i + 1 < argc) {
      max_tokens = std::atoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) {
      minutes = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--snapshot") == 0 && i + 1 < argc) {
      snapshot = fs::absolute(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--max-tokens N] [--minutes M] [--snapshot DIR]\n", argv[0]);
      return 2;
    }
  }
  if (!fs::exists(snapshot / "model.safetensors")) {
    std::fprintf(stderr, "no benchmark snapshot at %s; build bench_llm_engine_snapshot first\n",
                 snapshot.c_str());
    return 1;
  }
  auto tmp = TempDir::Create("summary-run-bench-");
  if (!tmp) return 1;
  const fs::path home = tmp->path() / "home", vault_dir = tmp->path() / "vault";
  Must(MakeDirs(vault_dir), "vault");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("PELLINOR_PN_LLM", BENCH_PN_LLM, 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
  if (!PlaceSnapshot(snapshot, home / "data" / "Pellinor" / "models")) {
    std::fprintf(stderr, "could not place the snapshot\n");
    return 1;
  }
  const std::string note = "2026-08-30-100000.md";
  MakeMeeting(vault_dir, note, UtcTime(2026, 8, 30, 8, 0, 0));

  services::VaultService::Options vo;
  vo.terms_accepted = [] { return true; };
  auto vault = std::make_shared<services::VaultService>(nullptr, vo);
  Must(vault->OpenVault(vault_dir.native()), "opening the vault");
  auto access = services::VaultAccessOf(vault);
  auto inputs = std::make_shared<services::SummaryInputs>(services::SummaryInputs::Deps{
      access, std::make_shared<services::ProjectService>(access), {}, [] { return false; }});

  // The input alone, as the run builds it.
  auto t0 = Clock_::now();
  auto input = inputs->Build(note);
  const double input_seconds = Seconds(Clock_::now() - t0);
  if (!input) {
    std::fprintf(stderr, "input: %s\n", input.error().text().c_str());
    return 1;
  }

  std::printf("meeting: %d minutes, %lld transcripts, %lld slides; prompt %lld bytes, %zu parts\n",
              minutes, static_cast<long long>(input->transcripts),
              static_cast<long long>(input->slides), static_cast<long long>(input->chars),
              input->parts.size());
  std::printf("output limit: %s\n", max_tokens > 0
                                        ? Format("%d tokens (--max-tokens)", max_tokens).c_str()
                                        : "4000 tokens (the run's own)");
  std::printf("input build:  %8.3f s\npn-llm calls:\n", input_seconds);
  std::fflush(stdout);

  auto helper = llm::Locate();
  if (!helper) {
    std::fprintf(stderr, "pn-llm: %s\n", helper.error().text().c_str());
    return 1;
  }
  Calls calls;
  std::mutex mu;
  std::condition_variable cv;
  services::SummaryService::Deps d;
  d.vault = services::VaultAccessOf(vault);
  d.guards = services::NoteGuardsOf(vault);
  d.folders = services::ProjectFoldersOf(vault);
  d.inputs = inputs;
  d.locate = [&]() -> Result<services::SummaryService::Llm> {
    return TimedPort(*helper, calls, max_tokens);
  };
  d.chosen_model = [] { return std::string(kModel); };
  d.merge_parts = [] { return false; };
  d.keep_prompts = [] { return false; };
  d.record_stat = [](const std::string&, const std::map<std::string, stats::Value>&) {};
  d.on_summary = [&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  };
  services::SummaryService service(std::move(d));

  auto start = Clock_::now();
  Must(service.Summarize(note, false), "summarize");
  services::SummaryRun run;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      run = service.SummaryState();
      return (run.phase == "done" || run.phase == "error") && !run.classifying;
    });
  }
  const double total = Seconds(Clock_::now() - start);
  if (run.phase == "error") {
    std::fprintf(stderr, "the run failed: %s\n", run.error.c_str());
    return 1;
  }
  auto body = ReadFile(vault_dir / note);
  // The block keeps the text without the white space around it.
  const bool written = run.inserted && body && vault::AIBlockOf(*body) == TrimSpace(run.text);

  const double own = total - calls.seconds;
  std::printf("whole run:    %8.3f s (summary in the note: %s)\n", total, written ? "yes" : "NO");
  std::printf("inside pn-llm %8.3f s\n", calls.seconds);
  std::printf("our own code: %8.3f s = %.3f%% of the run (goal: under 1%%)\n", own,
              100 * own / total);
  return written ? 0 : 1;
}
