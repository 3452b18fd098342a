// Measures the share's event path: from a helper writing a "capture" line to
// the capture sink (where the window program emits "screen:captured"), while
// the helper also sends level events at 50 per second.
//
//   share-bench [frames]        runs the driver (default 2000 frames)
//   share-bench serve ...       is the helper (the driver starts itself)
//
// The helper stamps each capture line with CLOCK_MONOTONIC in capturedAt; the
// sink reads the same clock, so the delay covers the pipe, the session's
// queue, the pump and the handling of the event.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "services/share_service.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace pellinor;
using namespace std::chrono_literals;

namespace {

int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::mutex out_mu;
void Line(const Json& j) {
  std::lock_guard lock(out_mu);
  std::string s = DumpJson(j) + "\n";
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

int Helper(int argc, char** argv) {
  std::string out_dir;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  int frames = atoi(getenv("SHARE_BENCH_FRAMES") ? getenv("SHARE_BENCH_FRAMES") : "2000");
  std::atomic<bool> done = false;
  std::thread meters([&] {
    auto next = std::chrono::steady_clock::now();
    int64_t samples = 0;
    while (!done) {
      samples += 320;
      Line({{"contract", 1}, {"type", "level"}, {"source", "system"}, {"peak", 0.5}, {"rms", 0.1}});
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  for (int i = 0; i < frames; i++) {
    std::string path = out_dir + "/f" + std::to_string(i) + ".png";
    std::ofstream(path) << "png";
    Line({{"contract", 1},
          {"type", "capture"},
          {"path", path},
          {"reason", "asked"},
          {"width", 8},
          {"height", 8},
          {"bytes", 3},
          {"capturedAt", std::to_string(MonoNs())}});
  }
  std::string line;
  while (std::getline(std::cin, line))
    if (line.find("\"stop\"") != std::string::npos) break;
  done = true;
  meters.join();
  return 0;
}

class BenchVault final : public services::VaultAccess {
 public:
  explicit BenchVault(fs::path root) : root_(std::move(root)) {}
  Result<vault::Vault> Current() override { return vault::Open(root_.string()); }
  std::shared_ptr<index::Index> Ix() override { return nullptr; }

 private:
  fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return Helper(argc, argv);
  int frames = argc > 1 ? atoi(argv[1]) : 2000;
  setenv("SHARE_BENCH_FRAMES", std::to_string(frames).c_str(), 1);
  auto tmp = TempDir::Create("share-bench-");
  if (!tmp) return 1;
  fs::path root = tmp->path() / "vault";
  fs::create_directories(root);

  std::mutex mu;
  std::vector<double> delays_ms;
  int64_t first = 0, last = 0;
  services::ShareService svc(services::ShareService::Deps{
      .helper = screen::Helper{.path = fs::read_symlink("/proc/self/exe").string()},
      .vault = std::make_shared<BenchVault>(root),
      .guards = std::make_shared<services::NoteGuards>(Clock::Real()),
      .sink =
          [&](const share::ShareCapture& c) {
            int64_t now = MonoNs();
            std::lock_guard lock(mu);
            if (first == 0) first = now;
            last = now;
            delays_ms.push_back(double(now - std::stoll(c.captured_at)) / 1e6);
          },
      .save_audio_choice = [](bool, bool) -> Result<> { return {}; },
  });
  int64_t start = MonoNs();
  if (auto started = svc.StartShare(false, false); !started) {
    std::fprintf(stderr, "share-bench: %s\n", started.error().text().c_str());
    return 1;
  }
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (int(delays_ms.size()) >= frames) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  int64_t end = MonoNs();
  svc.StopShare();
  std::sort(delays_ms.begin(), delays_ms.end());
  double seconds = double(end - start) / 1e9;
  // Level events arrive at 50 per second for the whole run.
  double events = double(frames) + 50 * seconds;
  std::printf("frames %d in %.3fs: %.0f events handled per second (captures and meter events)\n",
              frames, seconds, events / seconds);
  std::printf("capture line to sink: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              delays_ms[delays_ms.size() / 2],
              delays_ms[size_t(double(delays_ms.size() - 1) * 0.99)], delays_ms.back());
  return 0;
}
