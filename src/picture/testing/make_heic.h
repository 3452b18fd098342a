// Test pictures: a HEIC file drawn pixel by pixel, encoded with libheif, and
// the same file rewritten to lie about its size.
#pragma once

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // This needs a libheif with an HEVC encoder available. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code,
            heif_error_Ok);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* img = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB,
                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, width, height, 8);
  // libheif chooses the length of a row, which may be more than width * step, so rows are found by
  // stride and only the pixels inside a row by step.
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
  // The allocated options carry libheif's defaults; only the orientation is changed.
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = orientation;
  EXPECT_EQ(heif_context_encode_image(ctx, img, encoder, options, nullptr).code, heif_error_Ok);
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_image_release(img);
  std::string out;
  // The lambda must capture nothing to become the C callback that libheif wants, so the output
  // string reaches it through the user pointer, as sink.
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* sink) {
                       static_cast<std::string*>(sink)->append(static_cast<const char*>(data),
                                                               size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  // The encoded picture belongs to ctx, so the image and encoder can be released earlier, but ctx
  // has to last until the file is written.
  EXPECT_EQ(heif_context_write(ctx, &writer, &out).code, heif_error_Ok);
  heif_context_free(ctx);
  return out;
}

namespace lie_detail {

// Reads n bytes, highest first: 00 00 01 02 gives 258. With n = 0 it reads nothing and gives 0,
// which the iloc walk relies on for fields of no width. The caller keeps at + n inside the string.
inline uint64_t Be(const std::string& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Overwrites n bytes in place without changing the string's length; bits of v above those n bytes
// are dropped.
inline void PutBe(std::string& b, size_t at, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; ++i) b[at + n - 1 - i] = char((v >> (8 * i)) & 0xff);
}

// Where a box starts, where its children start, and where it ends.
struct Span {
  size_t start = 0, body = 0, end = 0;
};
// The first box of the type among those between from and to (32-bit sizes).
inline Span Find(const std::string& b, size_t from, size_t to, std::string_view type) {
  // Goes from box to box by the size in each 8-byte header, four bytes of size and four of type,
  // without looking inside the boxes passed over.
  while (from + 8 <= to) {
    size_t size = Be(b, from, 4);
    // A size below 8 could not cover the header, and 0 would never move on, so such a box ends the
    // search, as does one that runs past the range.
    if (size < 8 || from + size > to) break;
    if (std::string_view(b).substr(from + 4, 4) == type) return {from, from + 8, from + size};
    from += size;
  }
  // Marks the test as failed but does not stop it; the caller goes on with a span of zeros.
  ADD_FAILURE() << "no " << type << " box";
  return {};
}

// The bits of a sequence parameter set with pic_width and pic_height replaced.
inline std::string RewriteSps(const std::string& nal, uint32_t width, uint32_t height) {
  // Works in four steps: take out the escape bytes after the 2-byte unit header, find the two size
  // fields by reading what stands before them, put in the new codes, then pack and escape again.
  std::string rbsp;
  int zeros = 0;
  for (size_t i = 2; i < nal.size(); ++i) {
    char c = nal[i];
    // A 3 after two zero bytes is an escape and not data: 00 00 03 01 stands for 00 00 01. Left
    // in, it would shift the bits after it.
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    rbsp += c;
  }
  std::vector<bool> bits;
  for (char c : rbsp)
    for (int i = 7; i >= 0; --i) bits.push_back((static_cast<unsigned char>(c) >> i) & 1);
  size_t at = 0;
  auto skip = [&](size_t n) { at += n; };
  // Reads an Exp-Golomb number: z zeros, a one, then z more bits. For 00101, z is 2 and the last
  // bits give 1, so the result is 3 + 1 = 4.
  auto ue = [&] {
    int z = 0;
    while (!bits[at++]) ++z;
    uint32_t v = 0;
    for (int i = 0; i < z; ++i) v = v << 1 | bits[at++];
    return (1u << z) - 1 + v;
  };
  skip(4);
  uint32_t sub_layers = 0;
  for (int i = 0; i < 3; ++i) sub_layers = sub_layers << 1 | bits[at++];
  // One flag, then the general profile (88 bits) and level (8 bits).
  skip(1 + 96);
  std::vector<std::pair<bool, bool>> present(sub_layers);
  for (auto& p : present) p = {bits[at], bits[at + 1]}, at += 2;
  // With any sub-layers, the flag pairs are padded to eight entries: for 2 sub-layers, 12 bits are
  // skipped.
  if (sub_layers > 0) skip(2 * (8 - sub_layers));
  for (auto [profile, level] : present) skip((profile ? 88 : 0) + (level ? 8 : 0));
  ue();
  // Chroma format 3 (4:4:4) is followed by one extra flag; the other formats have none.
  if (ue() == 3) skip(1);
  size_t from = at;
  ue(), ue();
  size_t to = at;
  size_t stop = bits.size();
  // Walks back over the padding zeros to the final one bit, which ends the data. It is left out of
  // the copy below and written anew, since the new length needs other padding.
  while (!bits[--stop]) {
  }
  std::vector<bool> out(bits.begin(), bits.begin() + from);
  // Writes v + 1 in binary behind one zero fewer than it has digits. For 100 that is 101 =
  // 1100101, seven digits behind six zeros, 13 bits in all.
  for (uint32_t v : {width, height}) {
    int z = std::bit_width(v + 1) - 1;
    for (int i = 0; i < z; ++i) out.push_back(false);
    for (int i = z; i >= 0; --i) out.push_back(((v + 1) >> i) & 1);
  }
  out.insert(out.end(), bits.begin() + to, bits.begin() + stop);
  out.push_back(true);
  while (out.size() % 8) out.push_back(false);
  std::string packed = nal.substr(0, 2);
  zeros = 0;
  for (size_t i = 0; i < out.size(); i += 8) {
    unsigned char c = 0;
    for (int j = 0; j < 8; ++j) c = c << 1 | out[i + j];
    // After two zero bytes, a byte of 3 or less needs an escape before it, or a decoder could take
    // it for a start code or an escape.
    if (zeros >= 2 && c <= 3) {
      packed += char(3);
      zeros = 0;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    packed += char(c);
  }
  return packed;
}

}  // namespace lie_detail

// A HEIC file as an attacker would make one: the picture declares (in its
// 'ispe' boxes) one size and its coded stream (the sequence parameter sets a
// decoder sizes its buffers by) another. The coded data itself is the small
// picture's; a decoder that trusts the stream allocates before it reads any.
inline std::string LyingAboutItsSize(std::string heic, uint32_t declared_width,
                                     uint32_t declared_height, uint32_t coded_width,
                                     uint32_t coded_height) {
  using namespace lie_detail;
  Span meta = Find(heic, 0, heic.size(), "meta");
  // meta has four bytes of version and flags before its children, hence the + 4; iprp and ipco
  // have none.
  Span iprp = Find(heic, meta.body + 4, meta.end, "iprp");
  Span ipco = Find(heic, iprp.body, iprp.end, "ipco");
  for (size_t at = ipco.body; at + 8 <= ipco.end; at += Be(heic, at, 4))
    if (std::string_view(heic).substr(at + 4, 4) == "ispe") {
      // The width comes after the 8-byte header and 4 bytes of version and flags, the height after
      // the width. These writes keep the length, so no offset moves yet.
      PutBe(heic, at + 12, 4, declared_width);
      PutBe(heic, at + 16, 4, declared_height);
    }
  // Only the first hvcC is rewritten, so the picture passed in should have a single configuration.
  Span hvcc = Find(heic, ipco.body, ipco.end, "hvcC");
  std::string body = heic.substr(hvcc.body, hvcc.end - hvcc.body);
  // The fixed part of the configuration is 23 bytes, the last of which counts the arrays that
  // follow.
  std::string out = body.substr(0, 23);
  size_t at = 23;
  for (int a = 0, arrays = static_cast<unsigned char>(body[22]); a < arrays; ++a) {
    // The low six bits give the type of the units in this array; 33 is a sequence parameter set.
    // Two bytes with the number of units follow.
    bool sps = (body[at] & 0x3f) == 33;
    size_t units = Be(body, at + 1, 2);
    out += body.substr(at, 3);
    at += 3;
    for (size_t u = 0; u < units; ++u) {
      std::string nal = body.substr(at + 2, Be(body, at, 2));
      // at moves on by the stored length, so this has to come before RewriteSps changes the length
      // of nal.
      at += 2 + nal.size();
      if (sps) nal = RewriteSps(nal, coded_width, coded_height);
      std::string len(2, '\0');
      PutBe(len, 0, 2, nal.size());
      out += len + nal;
    }
  }
  // Larger numbers take longer codes: going from 64x64 to 16000x16000 adds 14 bits for each side.
  // A smaller size can make this negative.
  const int64_t delta = int64_t(out.size()) - int64_t(body.size());
  const size_t cut = hvcc.end;
  heic = heic.substr(0, hvcc.body) + out + heic.substr(hvcc.end);
  // These four boxes enclose the change, so each grows by delta. They all start before it, so
  // their old positions still hold.
  for (size_t box : {hvcc.start, ipco.start, iprp.start, meta.start})
    PutBe(heic, box, 4, Be(heic, box, 4) + delta);
  // Item data behind the configuration moved with it: iloc's offsets follow.
  meta.end += delta;
  // Searched for only now, because iloc may itself stand behind the configuration and have moved.
  Span iloc = Find(heic, meta.body + 4, meta.end, "iloc");
  size_t p = iloc.body;
  int version = static_cast<unsigned char>(heic[p]);
  p += 4;
  // Field widths are packed two to a byte: 0x44 means 4 bytes for offsets and 4 for lengths.
  size_t offset_size = static_cast<unsigned char>(heic[p]) >> 4;
  size_t length_size = static_cast<unsigned char>(heic[p]) & 15;
  size_t base_size = static_cast<unsigned char>(heic[p + 1]) >> 4;
  size_t index_size = version > 0 ? static_cast<unsigned char>(heic[p + 1]) & 15 : 0;
  p += 2;
  size_t items = Be(heic, p, version < 2 ? 2 : 4);
  p += version < 2 ? 2 : 4;
  for (size_t i = 0; i < items; ++i) {
    p += version < 2 ? 2 : 4;
    // Only method 0 counts from the start of the file; the others count from places inside it that
    // move along with their data.
    int method = version > 0 ? int(Be(heic, p, 2) & 15) : 0;
    p += version > 0 ? 2 : 0;
    p += 2;  // data_reference_index
    uint64_t base = Be(heic, p, base_size);
    // Base and offset are added up, so only one of them may be moved. Both are compared with cut
    // in terms of the old file. With cut 600 and delta 4, base 0 and offset 700 become 0 and 704,
    // while base 650 and offset 50 become 654 and 50.
    bool moved = method == 0 && base_size > 0 && base >= cut;
    if (moved) PutBe(heic, p, base_size, base + delta);
    p += base_size;
    size_t extents = Be(heic, p, 2);
    p += 2;
    for (size_t e = 0; e < extents; ++e) {
      p += index_size;
      uint64_t offset = Be(heic, p, offset_size);
      if (method == 0 && !moved && base + offset >= cut)
        PutBe(heic, p, offset_size, offset + delta);
      p += offset_size + length_size;
    }
  }
  return heic;
}

}  // namespace pellinor::picture::testing
