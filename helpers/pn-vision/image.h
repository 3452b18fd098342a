// Reading one picture for recognition: the format is sniffed from the bytes,
// the header's size is checked before any pixel is decoded, the first frame is
// decoded (leptonica; libheif for HEIF) and turned upright by its EXIF
// orientation (libexif), with transparency laid over white.
#pragma once

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace pellinor::pnvision {

struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// Pictures arrive from outside; a larger one is refused before decoding so a
// small file cannot ask for gigabytes of pixels.
inline constexpr int64_t kMaxImagePixels = 50'000'000;

struct Image {
  PixPtr pix;                // upright, without an alpha channel
  uint32_t orientation = 1;  // the EXIF orientation that was applied, 1 to 8
};

// Decoding runs with the address space capped at what the process holds plus
// this: a picture whose headers pass the checks while its data asks a decoder
// for far more ends in a refusal ("image is too large to decode in memory" or
// the decoder's own error), not in the machine swapping. A 50-megapixel
// picture decodes in well under half of it.
inline constexpr size_t kDecodeMemory = size_t(3) << 29;

// Reads the file and decodes it as DecodeImageWithin(bytes, kDecodeMemory).
Result<Image> LoadImage(const std::filesystem::path& path);
Result<Image> DecodeImageWithin(std::string_view bytes, size_t memory);
// Without a cap of its own (the caller's, if any, applies).
Result<Image> DecodeImage(std::string_view bytes);

// The EXIF orientation of a JPEG (APP1) or PNG (eXIf chunk); 1 when there is
// none or it is not one of 1 to 8.
uint32_t ExifOrientation(std::string_view bytes);

// A new picture: pix as shown under the EXIF orientation (1 to 8; anything else
// is taken as 1).
PixPtr Orient(PIX* pix, uint32_t orientation);

}  // namespace pellinor::pnvision
