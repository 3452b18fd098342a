// bench-picture [--repeat R]
// Times picture::HeifToJpeg, the conversion the vault-file route runs for a
// HEIF picture the first time the page asks for it, on two pictures encoded
// here: a 1920x1080 screen frame (flat background, dark text-like strokes)
// and a 4032x3024 phone photo (smooth gradients with grain). Prints the median
// and the slowest of R runs (default 15) and the JPEG's size, beside the
// 100 ms at which the route logs a request as slow.
#include <fmt/format.h>
#include <libheif/heif.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace {

using Steady = std::chrono::steady_clock;

std::string EncodeHeic(int width, int height,
                       const std::function<void(int, int, uint8_t*)>& paint) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code !=
      heif_error_Ok) {
    fmt::print(stderr, "no HEVC encoder\n");
    std::exit(1);
  }
  heif_encoder_set_lossy_quality(encoder, 70);
  heif_image* img = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) paint(x, y, plane + ptrdiff_t(y) * stride + x * 3);
  heif_context_encode_image(ctx, img, encoder, nullptr, nullptr);
  heif_encoder_release(encoder);
  heif_image_release(img);
  std::string out;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* sink) {
                       static_cast<std::string*>(sink)->append(static_cast<const char*>(data),
                                                               size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(ctx, &writer, &out);
  heif_context_free(ctx);
  return out;
}

void Time(const char* name, const std::string& heic, int repeat) {
  std::vector<double> ms;
  size_t jpeg_bytes = 0;
  for (int i = 0; i < repeat; ++i) {
    auto start = Steady::now();
    auto jpeg = pellinor::picture::HeifToJpeg(heic);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    if (!jpeg) {
      fmt::print(stderr, "{}: {}\n", name, jpeg.error().text());
      std::exit(1);
    }
    jpeg_bytes = jpeg->size();
  }
  std::sort(ms.begin(), ms.end());
  fmt::print(
      "{:<24} heic {:>8} B  jpeg {:>8} B  median {:>7.1f} ms  slowest {:>7.1f} ms  (slow log at "
      "100 ms)\n",
      name, heic.size(), jpeg_bytes, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: {} [--repeat R]\n", argv[0]);
      return 2;
    }
  }
  std::string frame = EncodeHeic(1920, 1080, [](int x, int y, uint8_t* px) {
    bool stroke =
        (y / 24) % 3 == 1 && (x / 7) % 5 != 0 && x > 120 && x < 1500 && y > 100 && y < 900;
    uint8_t v = stroke ? 30 : 250;
    px[0] = px[1] = px[2] = v;
  });
  std::mt19937 rng(7);
  std::string photo = EncodeHeic(4032, 3024, [&rng](int x, int y, uint8_t* px) {
    int grain = int(rng() % 17) - 8;
    px[0] = uint8_t(std::clamp(x * 255 / 4032 + grain, 0, 255));
    px[1] = uint8_t(std::clamp(y * 255 / 3024 + grain, 0, 255));
    px[2] = uint8_t(std::clamp(128 + grain, 0, 255));
  });
  Time("screen frame 1920x1080", frame, repeat);
  Time("phone photo 4032x3024", photo, repeat);
  return 0;
}
