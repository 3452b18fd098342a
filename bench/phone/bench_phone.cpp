// bench-phone [--mb N] [--rounds R]
// Times what the desktop does with a photo fetched from the relay: opening an
// N MB envelope (AES-256-GCM, default 12 MB) and writing the photo through its
// ".part" file, and reports MB/s for each step. Compare the opening rate with
// `openssl speed -evp aes-256-gcm` on the same machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "crypto/envelope.h"
#include "services/meeting/phone_service.h"

namespace {

using namespace pellinor;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 12;
  int rounds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  const std::string key(crypto::kKeySize, 'k');
  std::string photo(mb << 20, '\0');
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = char((i * 2654435761u) >> 13);
  photo[0] = '\xff', photo[1] = '\xd8', photo[2] = '\xff';
  auto sealed = crypto::Seal(key, "2026-12-17-093000-c1a2b", R"({"taken":"phone"})", photo);
  if (!sealed) {
    std::fprintf(stderr, "sealing: %s\n", sealed.error().text().c_str());
    return 1;
  }
  auto dir = TempDir::Create("bench-phone-");
  if (!dir) return 1;
  const std::string target = (dir->path() / "reel" / "photo.jpg").native();

  std::vector<double> open_s, write_s, both_s;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Steady::now();
    auto opened = crypto::Open(key, "2026-12-17-093000-c1a2b", *sealed);
    auto t1 = Steady::now();
    if (!opened || opened->payload != photo) {
      std::fprintf(stderr, "opening failed\n");
      return 1;
    }
    auto written = services::WritePhotoAtomically(target, opened->payload);
    auto t2 = Steady::now();
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().text().c_str());
      return 1;
    }
    open_s.push_back(Seconds(t1 - t0));
    write_s.push_back(Seconds(t2 - t1));
    both_s.push_back(Seconds(t2 - t0));
  }
  const double size_mb = double(sealed->size()) / 1e6;
  std::printf("envelope %.1f MB, %d rounds (medians)\n", size_mb, rounds);
  std::printf("open  (decrypt+authenticate+copy): %8.1f MB/s  %.2f ms\n", size_mb / Median(open_s),
              Median(open_s) * 1e3);
  std::printf("write (.part + rename):            %8.1f MB/s  %.2f ms\n", size_mb / Median(write_s),
              Median(write_s) * 1e3);
  std::printf("open + write:                      %8.1f MB/s  %.2f ms\n", size_mb / Median(both_s),
              Median(both_s) * 1e3);
  return 0;
}
