#include "picture/picture.h"

#include <libheif/heif.h>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

#include "base/format.h"

namespace pellinor::picture {
namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjFree {
  void operator()(unsigned char* b) const { tjFree(b); }
};

}  // namespace

Result<Rgb> DecodeHeif(std::string_view heif, const SizeCheck& check) {
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) return Fail("reading HEIF: out of memory");
  heif_error err =
      heif_context_read_from_memory_without_copy(context.get(), heif.data(), heif.size(), nullptr);
  if (err.code != heif_error_Ok) return Fail(Format("reading HEIF: %s", err.message));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(context.get(), &raw_handle);
  if (err.code != heif_error_Ok) return Fail(Format("reading HEIF: %s", err.message));
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);
  if (auto ok = check(heif_image_handle_get_width(handle.get()),
                      heif_image_handle_get_height(handle.get()));
      !ok)
    return Fail(ok.error());

  bool alpha = heif_image_handle_has_alpha_channel(handle.get());
  std::unique_ptr<heif_decoding_options, OptionsFree> decoding(heif_decoding_options_alloc());
  decoding->convert_hdr_to_8bit = 1;
  heif_image* raw_image = nullptr;
  err = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          decoding.get());
  if (err.code != heif_error_Ok) return Fail(Format("decoding HEIF: %s", err.message));
  std::unique_ptr<heif_image, ImageRelease> image(raw_image);
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!plane || width <= 0 || height <= 0) return Fail("decoding HEIF: no picture");

  Rgb out{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
  const int step = alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = plane + ptrdiff_t(y) * stride;
    uint8_t* dst = out.bytes.data() + size_t(y) * size_t(width) * 3;
    if (!alpha) {
      std::memcpy(dst, src, size_t(width) * 3);
      continue;
    }
    // Over white, as a page's background or a scanned sheet would show it.
    for (int x = 0; x < width; ++x, src += step, dst += 3) {
      unsigned a = src[3];
      for (int c = 0; c < 3; ++c) dst[c] = uint8_t((src[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return out;
}

Result<std::string> HeifToJpeg(std::string_view heif, const JpegOptions& options) {
  auto rgb = DecodeHeif(heif, [&](int64_t width, int64_t height) -> Result<> {
    int64_t declared = width * height;
    if (declared <= 0 || declared > options.max_pixels)
      return Fail(Format("reading HEIF: a picture of %d pixels is more than %d", declared,
                         options.max_pixels));
    return {};
  });
  if (!rgb) return Fail(rgb.error());

  std::unique_ptr<void, TjDestroy> encoder(tjInitCompress());
  if (!encoder) return Fail(Format("encoding JPEG: %s", tjGetErrorStr2(nullptr)));
  unsigned char* raw_jpeg = nullptr;
  unsigned long jpeg_size = 0;
  int failed =
      tjCompress2(encoder.get(), rgb->bytes.data(), rgb->width, rgb->width * 3, rgb->height,
                  TJPF_RGB, &raw_jpeg, &jpeg_size, TJSAMP_444, options.quality, 0);
  std::unique_ptr<unsigned char, TjFree> jpeg(raw_jpeg);
  if (failed != 0) return Fail(Format("encoding JPEG: %s", tjGetErrorStr2(encoder.get())));
  return std::string(reinterpret_cast<const char*>(jpeg.get()), jpeg_size);
}

std::shared_ptr<const std::string> Cache::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.at);
  return it->second.bytes;
}

void Cache::Put(const std::string& key, std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->size() > budget_) return;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    held_ -= it->second.bytes->size();
    order_.erase(it->second.at);
    entries_.erase(it);
  }
  held_ += bytes->size();
  order_.push_front(key);
  entries_.emplace(key, Entry{std::move(bytes), order_.begin()});
  while (held_ > budget_) {
    auto last = entries_.find(order_.back());
    held_ -= last->second.bytes->size();
    entries_.erase(last);
    order_.pop_back();
  }
}

size_t Cache::bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace pellinor::picture
