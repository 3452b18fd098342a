#include "pn-vision/image.h"

#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "picture/picture.h"

namespace pellinor::pnvision {
namespace {

uint32_t Le16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t Le32(std::string_view b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }
uint32_t Be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<unsigned char>(b[at + 1]) << 16 | static_cast<unsigned char>(b[at + 2]) << 8 |
         static_cast<unsigned char>(b[at + 3]);
}

Result<> CheckPixelCount(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return Fail(Format("image has no pixels (%dx%d)", width, height));
  if (width * height > kMaxImagePixels) {
    return Fail(Format("image is %dx%d pixels, over the limit of 50 megapixels", width, height));
  }
  return {};
}

// The parts of a GIF that matter before decoding: the canvas, the first
// frame's size, and where the first frame's data ends.
struct GifLayout {
  int64_t screen_width = 0, screen_height = 0;
  int64_t frame_width = 0, frame_height = 0;
  size_t first_frame_end = 0;
};

std::optional<GifLayout> ReadGifLayout(std::string_view b) {
  if (b.size() < 13) return std::nullopt;
  GifLayout layout;
  layout.screen_width = Le16(b, 6);
  layout.screen_height = Le16(b, 8);
  size_t pos = 13;
  auto color_table = [](unsigned char flags) -> size_t {
    return flags & 0x80 ? 3 * (size_t{1} << ((flags & 7) + 1)) : 0;
  };
  pos += color_table(b[10]);
  auto skip_sub_blocks = [&]() -> bool {
    while (pos < b.size()) {
      size_t n = static_cast<unsigned char>(b[pos++]);
      if (n == 0) return true;
      pos += n;
    }
    return false;
  };
  while (pos < b.size()) {
    unsigned char kind = b[pos];
    if (kind == 0x21) {  // extension: label, then data sub-blocks
      pos += 2;
      if (!skip_sub_blocks()) return std::nullopt;
    } else if (kind == 0x2C) {  // image descriptor
      if (pos + 10 > b.size()) return std::nullopt;
      layout.frame_width = Le16(b, pos + 5);
      layout.frame_height = Le16(b, pos + 7);
      pos += 10 + color_table(b[pos + 9]) + 1;  // descriptor, local table, LZW code size
      if (!skip_sub_blocks()) return std::nullopt;
      layout.first_frame_end = pos;
      return layout;
    } else {
      return std::nullopt;  // trailer or garbage before any frame
    }
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> ReadBmpSize(std::string_view b) {
  if (b.size() < 26) return std::nullopt;
  uint32_t header = Le32(b, 14);
  if (header == 12) return std::pair<int64_t, int64_t>(Le16(b, 18), Le16(b, 20));
  int64_t width = static_cast<int32_t>(Le32(b, 18));
  int64_t height = static_cast<int32_t>(Le32(b, 22));
  return std::pair<int64_t, int64_t>(width, height < 0 ? -height : height);
}

// The eXIf chunk of a PNG (a bare TIFF structure), if there is one.
std::optional<std::string_view> PngExifChunk(std::string_view b) {
  size_t pos = 8;
  while (pos + 8 <= b.size()) {
    size_t length = Be32(b, pos);
    std::string_view type = b.substr(pos + 4, 4);
    if (length > b.size() - pos - 8) return std::nullopt;
    if (type == "eXIf") return b.substr(pos + 8, length);
    if (type == "IEND") return std::nullopt;
    pos += 12 + length;
  }
  return std::nullopt;
}

uint32_t OrientationFromExif(const unsigned char* data, size_t size) {
  ExifData* exif = exif_data_new_from_data(data, static_cast<unsigned int>(size));
  if (!exif) return 1;
  uint32_t value = 0;
  ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry && entry->data && entry->components >= 1) {
    ExifByteOrder order = exif_data_get_byte_order(exif);
    if (entry->format == EXIF_FORMAT_SHORT && entry->size >= 2) {
      value = exif_get_short(entry->data, order);
    } else if (entry->format == EXIF_FORMAT_LONG && entry->size >= 4) {
      value = exif_get_long(entry->data, order);
    }
  }
  exif_data_unref(exif);
  return value >= 1 && value <= 8 ? value : 1;
}

PixPtr WithoutAlpha(PixPtr pix) {
  if (pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4) {
    return PixPtr(pixRemoveAlpha(pix.get()));
  }
  return pix;
}

Result<Image> DecodeHeif(std::string_view bytes) {
  auto rgb = picture::DecodeHeif(bytes, CheckPixelCount);
  if (!rgb) return std::unexpected(rgb.error());
  PixPtr pix(pixCreate(rgb->width, rgb->height, 32));
  if (!pix) return Fail("decoding HEIF: out of memory");
  l_uint32* data = pixGetData(pix.get());
  int wpl = pixGetWpl(pix.get());
  const uint8_t* src = rgb->bytes.data();
  for (int y = 0; y < rgb->height; ++y) {
    l_uint32* row = data + static_cast<ptrdiff_t>(y) * wpl;
    for (int x = 0; x < rgb->width; ++x, src += 3) {
      l_uint32 value = 0;
      composeRGBPixel(src[0], src[1], src[2], &value);
      row[x] = value;
    }
  }
  return Image{std::move(pix), 1};
}

}  // namespace

uint32_t ExifOrientation(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") {
    return OrientationFromExif(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  if (bytes.size() >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n") {
    auto chunk = PngExifChunk(bytes);
    if (!chunk) return 1;
    std::string block("Exif\0\0", 6);
    block.append(*chunk);
    return OrientationFromExif(reinterpret_cast<const unsigned char*>(block.data()), block.size());
  }
  return 1;
}

PixPtr Orient(PIX* pix, uint32_t orientation) {
  switch (orientation) {
    case 2:
      return PixPtr(pixFlipLR(nullptr, pix));
    case 3:
      return PixPtr(pixRotate180(nullptr, pix));
    case 4:
      return PixPtr(pixFlipTB(nullptr, pix));
    case 5: {  // transpose: a quarter turn clockwise, then mirrored left to right
      PixPtr turned(pixRotate90(pix, 1));
      if (turned) pixFlipLR(turned.get(), turned.get());
      return turned;
    }
    case 6:
      return PixPtr(pixRotate90(pix, 1));
    case 7: {  // transverse: a quarter turn clockwise, then mirrored top to bottom
      PixPtr turned(pixRotate90(pix, 1));
      if (turned) pixFlipTB(turned.get(), turned.get());
      return turned;
    }
    case 8:
      return PixPtr(pixRotate90(pix, -1));
    default:
      return PixPtr(pixCopy(nullptr, pix));
  }
}

Result<Image> DecodeImage(std::string_view bytes) {
  // The decoders' own complaints would reach standard error; failures are
  // reported through the return values instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });

  if (bytes.size() < 12) return Fail("file is too short to be an image");
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  if (heif_check_filetype(data, static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20))) ==
      heif_filetype_yes_supported) {
    return DecodeHeif(bytes);
  }

  l_int32 format = IFF_UNKNOWN;
  findFileFormatBuffer(data, &format);
  std::string_view to_decode = bytes;
  std::string gif_first_frame;
  switch (format) {
    case IFF_GIF: {
      auto layout = ReadGifLayout(bytes);
      if (!layout) return Fail("GIF holds no complete frame");
      if (auto ok = CheckPixelCount(layout->screen_width, layout->screen_height); !ok) {
        return std::unexpected(ok.error());
      }
      if (auto ok = CheckPixelCount(layout->frame_width, layout->frame_height); !ok) {
        return std::unexpected(ok.error());
      }
      // The decoder reads every frame; only the first one is wanted.
      gif_first_frame.assign(bytes.substr(0, layout->first_frame_end));
      gif_first_frame.push_back(';');
      to_decode = gif_first_frame;
      break;
    }
    case IFF_BMP: {
      auto size = ReadBmpSize(bytes);
      if (!size) return Fail("BMP header is incomplete");
      if (auto ok = CheckPixelCount(size->first, size->second); !ok) {
        return std::unexpected(ok.error());
      }
      break;
    }
    case IFF_PNG:
    case IFF_JFIF_JPEG:
    case IFF_WEBP:
    case IFF_TIFF:
    case IFF_TIFF_PACKBITS:
    case IFF_TIFF_RLE:
    case IFF_TIFF_G3:
    case IFF_TIFF_G4:
    case IFF_TIFF_LZW:
    case IFF_TIFF_ZIP:
    case IFF_TIFF_JPEG: {
      l_int32 header_format = 0, width = 0, height = 0, bps = 0, spp = 0, cmap = 0;
      if (pixReadHeaderMem(data, bytes.size(), &header_format, &width, &height, &bps, &spp,
                           &cmap) != 0) {
        return Fail("image header cannot be read");
      }
      if (auto ok = CheckPixelCount(width, height); !ok) return std::unexpected(ok.error());
      break;
    }
    default:
      return Fail("not a PNG, JPEG, GIF, TIFF, WebP, BMP or HEIF image");
  }

  // TIFF pictures come back already turned by their orientation tag.
  PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(to_decode.data()), to_decode.size()));
  if (!pix) return Fail("image data cannot be decoded");
  pix = WithoutAlpha(std::move(pix));
  if (!pix) return Fail("image data cannot be decoded");
  uint32_t orientation = ExifOrientation(bytes);
  if (orientation != 1) {
    pix = Orient(pix.get(), orientation);
    if (!pix) return Fail("image cannot be turned upright");
  }
  return Image{std::move(pix), orientation};
}

namespace {

// Lowers the soft limit of the address space for as long as it lives; the old
// limits come back after (a soft limit may rise again up to the hard one).
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(size_t headroom) {
    if (::getrlimit(RLIMIT_AS, &old_) != 0) return;
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return;
    bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    if (!read) return;
    rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + headroom;
    if (old_.rlim_cur != RLIM_INFINITY && old_.rlim_cur <= cap) return;
    struct rlimit lower = old_;
    lower.rlim_cur = cap;
    set_ = ::setrlimit(RLIMIT_AS, &lower) == 0;
  }
  ~AddressSpaceCap() {
    if (set_) ::setrlimit(RLIMIT_AS, &old_);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  struct rlimit old_ = {};
  bool set_ = false;
};

}  // namespace

Result<Image> DecodeImageWithin(std::string_view bytes, size_t memory) {
  AddressSpaceCap cap(memory);
  try {
    return DecodeImage(bytes);
  } catch (const std::exception&) {
    // Out of memory under the cap, or a thread the decoder could not start.
    return Fail("image is too large to decode in memory");
  }
}

Result<Image> LoadImage(const std::filesystem::path& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return DecodeImageWithin(*bytes, kDecodeMemory);
}

}  // namespace pellinor::pnvision
