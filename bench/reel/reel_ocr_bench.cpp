// What the OCR service adds to the vision helper's own time: 60 generated
// 1920x1080 slides, each read once by `pn-vision analyze` through the vision
// client and once through OcrService::Recognize (sidecar check, the helper
// run, link repair, the sidecar write), back to back per slide so a change in
// the machine's load falls on both alike. Prints both sums and their ratio
// (goal: at most 1.05). A benchmark, not a test: nothing here passes or fails.
//
//   reel-ocr-bench PN_VISION [SLIDES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "pn-vision/tools/render.h"
#include "services/meeting/ocr_service.h"
#include "vault/vault.h"

namespace {

using namespace pellinor;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

class BenchVault final : public services::VaultAccess {
 public:
  explicit BenchVault(vault::Vault v) : v_(std::move(v)) {}
  Result<vault::Vault> Current() override { return v_; }
  std::shared_ptr<index::Index> Ix() override { return nullptr; }

 private:
  vault::Vault v_;
};

bool DrawSlide(const fs::path& out, int n) {
  pnvision::render::Page page(1920, 1080);
  page.Text(80, 90, 56, Format("Review %d: quarterly engineering update", n), true);
  double baseline = 180;
  for (int line = 0; line < 18; line++) {
    page.Text(80, baseline, 30,
              Format("%d.%d Item %d of the plan with owner number %d and a due date", n, line,
                     line + 1, (n * 7 + line) % 40));
    baseline += 46;
  }
  if (n % 3 == 0) page.Qr(1640, 40, 8, Format("https://example.org/review/%d", n));
  pnvision::PixPtr pix = page.ToRgb();
  return pixWrite(out.c_str(), pix.get(), IFF_PNG) == 0;
}

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PN_VISION [SLIDES]\n", argv[0]);
    return 2;
  }
  int slides = argc > 2 ? std::atoi(argv[2]) : 60;
  auto tmp = TempDir::Create("reel-bench-");
  if (!tmp) return 1;
  fs::path root = tmp->path() / "vault";
  fs::create_directories(root / "Bench.assets/reel");
  auto v = vault::Open(root.native());
  if (!v) return 1;
  std::vector<std::string> paths;
  for (int i = 0; i < slides; i++) {
    std::string rel = Format("Bench.assets/reel/2026-08-30-14%04d.png", i);
    if (!DrawSlide(root / rel, i)) {
      std::fprintf(stderr, "drawing slide %d failed\n", i);
      return 1;
    }
    paths.push_back(rel);
  }
  vision::Helper helper{.path = argv[1]};
  services::OcrService ocr({.vault = std::make_shared<BenchVault>(*v),
                            .helper = services::VisionClient(helper),
                            .helper_path = helper.path});

  // One warm-up of each, so neither pays for a cold page cache alone.
  (void)helper.Analyze(Context::Background(), (root / paths[0]).native());
  (void)ocr.Recognize(paths[0]);
  fs::remove(root / "Bench.assets/reel/2026-08-30-140000.ocr.json");

  Steady::duration direct{}, service{};
  int lines = 0, failures = 0;
  for (const auto& rel : paths) {
    auto t0 = Steady::now();
    auto a = helper.Analyze(Context::Background(), (root / rel).native());
    auto t1 = Steady::now();
    auto r = ocr.Recognize(rel);
    auto t2 = Steady::now();
    if (!a || !r || r->cached) failures++;
    if (a) lines += int(a->lines.size());
    direct += t1 - t0;
    service += t2 - t1;
  }
  std::printf("slides: %d of 1920x1080 (%d lines read directly, %d failures), load average %s",
              slides, lines, failures, ReadFile("/proc/loadavg").value_or("?\n").c_str());
  std::printf("pn-vision analyze directly: %.0f ms (%.0f ms per slide)\n", Ms(direct),
              Ms(direct) / slides);
  std::printf("OcrService::Recognize:      %.0f ms (%.0f ms per slide)\n", Ms(service),
              Ms(service) / slides);
  std::printf("ratio (wall): %.3f (goal: at most 1.05)\n", Ms(service) / Ms(direct));
  return failures == 0 ? 0 : 1;
}
