#include "picture/picture.h"

#include <libheif/heif.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <optional>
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

// The largest coding block of HEVC: a coded size is the picture's rounded up
// to a multiple of the block the encoder chose.
constexpr int64_t kBlock = 64;

// ISO base media boxes: a 32-bit size (1: a 64-bit size follows the type; 0:
// to the end), a four-letter type, the body.
struct Box {
  std::string_view type;
  std::string_view body;
};

uint64_t Be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The next box of data, taken off its front; nullopt at the end or at a box
// that does not fit.
std::optional<Box> NextBox(std::string_view& data) {
  if (data.size() < 8) return std::nullopt;
  uint64_t size = Be(data, 0, 4);
  size_t head = 8;
  if (size == 1) {
    if (data.size() < 16) return std::nullopt;
    size = Be(data, 8, 8);
    head = 16;
  } else if (size == 0) {
    size = data.size();
  }
  if (size < head || size > data.size()) return std::nullopt;
  Box box{data.substr(4, 4), data.substr(head, size_t(size) - head)};
  data.remove_prefix(size_t(size));
  return box;
}

std::optional<Box> Child(std::string_view body, std::string_view type) {
  while (auto box = NextBox(body))
    if (box->type == type) return box;
  return std::nullopt;
}

// Bits of a parameter set, most significant first, with the emulation
// prevention bytes (00 00 03) already taken out.
class Bits {
 public:
  explicit Bits(std::string rbsp) : b_(std::move(rbsp)) {}
  bool ok() const { return ok_; }
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_ >= b_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = v << 1 | ((static_cast<unsigned char>(b_[at_ / 8]) >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return v;
  }
  // Exp-Golomb; values past 32 bits are not in any parameter set read here.
  uint32_t Ue() {
    int zeros = 0;
    while (ok_ && U(1) == 0)
      if (++zeros > 31) ok_ = false;
    if (!ok_) return 0;
    return uint32_t((uint64_t(1) << zeros) - 1 + U(zeros));
  }

 private:
  std::string b_;
  size_t at_ = 0;
  bool ok_ = true;
};

// pic_width_in_luma_samples and pic_height_in_luma_samples of an HEVC
// sequence parameter set (the NAL unit with its two-byte header).
std::optional<std::pair<int64_t, int64_t>> SpsSize(std::string_view nal) {
  if (nal.size() < 2) return std::nullopt;
  std::string rbsp;
  int zeros = 0;
  for (char c : nal.substr(2)) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    rbsp += c;
  }
  Bits b(std::move(rbsp));
  b.U(4);  // sps_video_parameter_set_id
  uint32_t sub_layers = b.U(3);
  b.U(1);
  // profile_tier_level: the general profile and level, then per sub-layer
  // flags, padding to eight, and what the flags say is present.
  b.U(32), b.U(32), b.U(32);
  std::vector<std::pair<bool, bool>> present(sub_layers);
  for (auto& p : present) p = {b.U(1) != 0, b.U(1) != 0};
  if (sub_layers > 0)
    for (uint32_t i = sub_layers; i < 8; ++i) b.U(2);
  for (auto [profile, level] : present) {
    if (profile) b.U(32), b.U(32), b.U(24);
    if (level) b.U(8);
  }
  b.Ue();                   // sps_seq_parameter_set_id
  if (b.Ue() == 3) b.U(1);  // separate_colour_plane_flag
  int64_t width = b.Ue();
  int64_t height = b.Ue();
  if (!b.ok()) return std::nullopt;
  return std::make_pair(width, height);
}

}  // namespace

Result<std::vector<std::pair<int64_t, int64_t>>> CodedSizes(std::string_view heif) {
  auto broken = [] { return Fail("reading HEIF: a decoder configuration cannot be read"); };
  std::vector<std::pair<int64_t, int64_t>> sizes;
  std::string_view top = heif;
  std::optional<Box> meta;
  while (auto box = NextBox(top))
    if (box->type == "meta") meta = box;
  // meta is a full box: version and flags come before its children.
  std::optional<Box> iprp =
      meta && meta->body.size() >= 4 ? Child(meta->body.substr(4), "iprp") : std::nullopt;
  std::optional<Box> ipco = iprp ? Child(iprp->body, "ipco") : std::nullopt;
  std::string_view props = ipco ? ipco->body : std::string_view();
  while (auto prop = NextBox(props)) {
    if (prop->type != "hvcC") continue;
    std::string_view c = prop->body;
    if (c.size() < 23) return broken();
    size_t arrays = static_cast<unsigned char>(c[22]);
    size_t at = 23;
    for (size_t a = 0; a < arrays; ++a) {
      if (at + 3 > c.size()) return broken();
      unsigned type = static_cast<unsigned char>(c[at]) & 0x3f;
      size_t units = Be(c, at + 1, 2);
      at += 3;
      for (size_t u = 0; u < units; ++u) {
        if (at + 2 > c.size()) return broken();
        size_t len = Be(c, at, 2);
        if (at + 2 + len > c.size()) return broken();
        if (type == 33) {
          auto size = SpsSize(c.substr(at + 2, len));
          if (!size) return broken();
          sizes.push_back(*size);
        }
        at += 2 + len;
      }
    }
  }
  if (sizes.empty()) return Fail("reading HEIF: no HEVC-coded picture in the file");
  return sizes;
}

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
  const int64_t declared_width = heif_image_handle_get_width(handle.get());
  const int64_t declared_height = heif_image_handle_get_height(handle.get());
  if (auto ok = check(declared_width, declared_height); !ok) return Fail(ok.error());
  // The decoder allocates what the coded stream asks for, whatever the file
  // declares. A stream codes whole blocks of up to 64 samples, so the declared
  // picture (either way up) plus that padding is its own; anything else, a tile
  // of a grid included, is checked in full.
  auto coded = CodedSizes(heif);
  if (!coded) return Fail(coded.error());
  auto padded = [](int64_t coded, int64_t declared) { return coded < declared + kBlock; };
  for (auto [width, height] : *coded) {
    bool own = (padded(width, declared_width) && padded(height, declared_height)) ||
               (padded(width, declared_height) && padded(height, declared_width));
    if (auto ok = own ? Result<>() : check(width, height); !ok) return Fail(ok.error());
  }
  // libheif refuses a decoded picture or a grid's canvas wider or taller than
  // this, blocks included.
  heif_context_set_maximum_image_size_limit(
      context.get(),
      int(std::min<int64_t>(std::max(declared_width, declared_height), 1 << 30) + kBlock + 1));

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
  if (int64_t(width) * height > declared_width * declared_height)
    return Fail(Format("decoding HEIF: the picture holds %dx%d pixels, not the %dx%d it declares",
                       width, height, declared_width, declared_height));
  if (auto ok = check(width, height); !ok) return Fail(ok.error());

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
