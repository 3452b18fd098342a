// Test pictures: a HEIC file drawn pixel by pixel, encoded with libheif.
#pragma once

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdint>
#include <functional>
#include <string>

namespace pellinor::picture::testing {

struct Rgba {
  uint8_t r, g, b, a;
};

// A HEIC file of the picture that paint draws, stored with the given EXIF-style
// orientation, as a phone stores a photo taken sideways.
inline std::string MakeHeic(int width, int height, bool alpha,
                            const std::function<Rgba(int, int)>& paint,
                            heif_orientation orientation = heif_orientation_normal) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  EXPECT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code,
            heif_error_Ok);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* img = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB,
                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  int step = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      Rgba p = paint(x, y);
      uint8_t* px = plane + ptrdiff_t(y) * stride + x * step;
      px[0] = p.r, px[1] = p.g, px[2] = p.b;
      if (alpha) px[3] = p.a;
    }
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = orientation;
  EXPECT_EQ(heif_context_encode_image(ctx, img, encoder, options, nullptr).code, heif_error_Ok);
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_image_release(img);
  std::string out;
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* sink) {
                       static_cast<std::string*>(sink)->append(static_cast<const char*>(data),
                                                               size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  EXPECT_EQ(heif_context_write(ctx, &writer, &out).code, heif_error_Ok);
  heif_context_free(ctx);
  return out;
}

}  // namespace pellinor::picture::testing
