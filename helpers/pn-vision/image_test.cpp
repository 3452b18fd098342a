#include "pn-vision/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/testing/huge_input.h"
#include "picture/testing/make_heic.h"

namespace pellinor::pnvision {
namespace {

const std::string kTestdata = PNVISION_TESTDATA;

std::string Fixture(const std::string& name) {
  auto bytes = ReadFile(kTestdata + "/" + name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A PNG that declares a size and holds no pixel data.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string ihdr = "IHDR" + Be32(width) + Be32(height) + std::string("\x08\0\0\0\0", 5);
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size());
  std::string iend = "IEND";
  uint32_t iend_crc = crc32(0, reinterpret_cast<const Bytef*>(iend.data()), iend.size());
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + ihdr + Be32(crc) + Be32(0) + iend +
         Be32(iend_crc);
}

std::string Le16(int v) { return {static_cast<char>(v & 255), static_cast<char>(v >> 8)}; }
std::string Le32(int32_t v) {
  return Le16(static_cast<uint32_t>(v) & 0xFFFF) + Le16(static_cast<uint32_t>(v) >> 16);
}

// A BMP that declares a size and holds no pixels: the usual 40-byte header, or
// the old 12-byte one with 16-bit sizes.
std::string BmpHeaderOnly(int32_t width, int32_t height, bool old_header = false) {
  std::string info = old_header ? Le32(12) + Le16(width) + Le16(height) + Le16(1) + Le16(24)
                                : Le32(40) + Le32(width) + Le32(height) + Le16(1) + Le16(24) +
                                      std::string(24, '\0');
  const int32_t offset = 14 + static_cast<int32_t>(info.size());
  return "BM" + Le32(offset) + Le32(0) + Le32(offset) + info;
}

// A GIF of 1x1 pixels (two-colour table: white, black); frames are given as
// (declared width, declared height, colour index).
std::string Gif(std::vector<std::tuple<int, int, int>> frames) {
  std::string b = "GIF89a" + Le16(1) + Le16(1) + std::string("\x80\0\0", 3);
  b += std::string("\xff\xff\xff\0\0\0", 6);
  for (auto [w, h, index] : frames) {
    b += "\x2c" + Le16(0) + Le16(0) + Le16(w) + Le16(h) + std::string(1, '\0');
    // LZW, minimum code size 2: clear (4), the index, end (5).
    b += std::string("\x02\x02", 2);
    b += index == 0 ? std::string("\x44\x01", 2) : std::string("\x4c\x01", 2);
    b += std::string(1, '\0');
  }
  return b + ";";
}

l_uint32 Pixel(PIX* pix, int x, int y) {
  l_uint32 v = 0;
  pixGetPixel(pix, x, y, &v);
  return v;
}

TEST(Orient, EveryExifOrientation) {
  // Stored 3x2:  1 2 3
  //              4 5 6
  PixPtr stored(pixCreate(3, 2, 8));
  for (int i = 0; i < 6; ++i) pixSetPixel(stored.get(), i % 3, i / 3, i + 1);
  // How each orientation is shown, row by row (EXIF's definition of the tag).
  const std::vector<std::pair<uint32_t, std::vector<std::vector<int>>>> cases = {
      {1, {{1, 2, 3}, {4, 5, 6}}},   {2, {{3, 2, 1}, {6, 5, 4}}},   {3, {{6, 5, 4}, {3, 2, 1}}},
      {4, {{4, 5, 6}, {1, 2, 3}}},   {5, {{1, 4}, {2, 5}, {3, 6}}}, {6, {{4, 1}, {5, 2}, {6, 3}}},
      {7, {{6, 3}, {5, 2}, {4, 1}}}, {8, {{3, 6}, {2, 5}, {1, 4}}}, {0, {{1, 2, 3}, {4, 5, 6}}},
      {9, {{1, 2, 3}, {4, 5, 6}}},
  };
  for (const auto& [orientation, rows] : cases) {
    PixPtr shown = Orient(stored.get(), orientation);
    ASSERT_TRUE(shown);
    ASSERT_EQ(pixGetHeight(shown.get()), static_cast<int>(rows.size())) << orientation;
    ASSERT_EQ(pixGetWidth(shown.get()), static_cast<int>(rows[0].size())) << orientation;
    for (size_t y = 0; y < rows.size(); ++y) {
      for (size_t x = 0; x < rows[y].size(); ++x) {
        EXPECT_EQ(Pixel(shown.get(), x, y), static_cast<l_uint32>(rows[y][x]))
            << "orientation " << orientation << " at " << x << "," << y;
      }
    }
  }
}

TEST(ExifOrientation, ReadFromJpegAndPng) {
  EXPECT_EQ(ExifOrientation(Fixture("rotated6.jpg")), 6u);
  EXPECT_EQ(ExifOrientation(Fixture("orient8.png")), 8u);
  EXPECT_EQ(ExifOrientation(Fixture("lines.png")), 1u);
  EXPECT_EQ(ExifOrientation(Fixture("slide.heic")), 1u);
}

TEST(DecodeImage, PngOrientationTurnsThePictureUpright) {
  // Stored 64x32 with a black block in its top-left corner; orientation 8 shows
  // it a quarter turn to the left, so the block ends up bottom left.
  auto image = DecodeImage(Fixture("orient8.png"));
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->orientation, 8u);
  EXPECT_EQ(pixGetWidth(image->pix.get()), 32);
  EXPECT_EQ(pixGetHeight(image->pix.get()), 64);
  EXPECT_EQ(Pixel(image->pix.get(), 2, 61), 0u);
  EXPECT_EQ(Pixel(image->pix.get(), 2, 2), 255u);
}

TEST(DecodeImage, HeicAndJpegSizesDescribeTheUprightPicture) {
  for (const auto& [name, w, h] : std::vector<std::tuple<std::string, int, int>>{
           {"slide.heic", 640, 240}, {"rotated6.jpg", 640, 240}, {"lines.png", 900, 300}}) {
    auto image = DecodeImage(Fixture(name));
    ASSERT_TRUE(image.has_value()) << name << ": " << image.error().text();
    EXPECT_EQ(pixGetWidth(image->pix.get()), w) << name;
    EXPECT_EQ(pixGetHeight(image->pix.get()), h) << name;
  }
}

TEST(DecodeImage, SizeOverTheLimitIsRefusedFromTheHeader) {
  auto big = DecodeImage(PngHeaderOnly(10000, 5001));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "image is 10000x5001 pixels, over the limit of 50 megapixels");
  // Just under the limit the header passes and decoding is tried (and fails:
  // there are no pixels).
  auto under = DecodeImage(PngHeaderOnly(7071, 7071));
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().text(), "image data cannot be decoded");
}

TEST(DecodeImage, BmpAndHeifSizesAreCheckedFromTheHeader) {
  // The HEIF frame with its declared size (the ispe property) raised.
  std::string heic = Fixture("slide.heic");
  size_t ispe = heic.find("ispe");
  ASSERT_NE(ispe, std::string::npos);
  heic.replace(ispe + 8, 8, Be32(10000) + Be32(5001));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {BmpHeaderOnly(10000, 5001), "image is 10000x5001 pixels, over the limit of 50 megapixels"},
      // Negative heights are stored top down.
      {BmpHeaderOnly(10000, -5001), "image is 10000x5001 pixels, over the limit of 50 megapixels"},
      {BmpHeaderOnly(65535, 65535, true),
       "image is 65535x65535 pixels, over the limit of 50 megapixels"},
      {BmpHeaderOnly(0, 100), "image has no pixels (0x100)"},
      {heic, "image is 10000x5001 pixels, over the limit of 50 megapixels"},
  };
  for (const auto& [bytes, message] : cases) {
    auto image = DecodeImage(bytes);
    ASSERT_FALSE(image.has_value()) << message;
    EXPECT_EQ(image.error().text(), message);
  }
}

// A small HEIC made to declare a small picture and code a huge one is refused
// on its coded size, in a process whose memory is capped as a guard.
TEST(DecodeImage, HeifIsBoundedByTheSizeItCodes) {
  auto slide = picture::testing::MakeHeic(640, 240, false, [](int x, int) {
    return x < 320 ? picture::testing::Rgba{0, 0, 0, 255}
                   : picture::testing::Rgba{255, 255, 255, 255};
  });
  auto lying = picture::testing::LyingAboutItsSize(slide, 100, 100, 16000, 16000);
  std::string answer = pellinor::testing::UnderMemoryLimit([&] {
    auto image = DecodeImageWithin(lying, kDecodeMemory);
    return image ? std::string("decoded") : image.error().text();
  });
  EXPECT_EQ(answer, "image is 16000x16000 pixels, over the limit of 50 megapixels");
}

// What passes every check is still decoded within a memory budget: too small a
// budget refuses the picture and leaves the process working. It runs in a
// fresh process: address space that earlier encoders left mapped and unused
// in this one would take a decode unseen.
TEST(DecodeImageDeathTest, DecodingStaysWithinItsMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory is address space too: under a cap its own
  // allocator fails, and the child hangs in the report instead of refusing.
  GTEST_SKIP() << "an address-space cap does not hold under AddressSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string photo = pellinor::testing::UnderMemoryLimit([] {
    return picture::testing::MakeHeic(2048, 1536, false, [](int, int) {
      return picture::testing::Rgba{255, 255, 255, 255};
    });
  });
  ASSERT_GT(photo.size(), 100u) << photo;
  EXPECT_EXIT(
      {
        auto tight = DecodeImageWithin(photo, 1 << 20);
        auto ample = DecodeImageWithin(photo, kDecodeMemory);
        std::fprintf(stderr, "%s then %s", tight ? "decoded" : tight.error().text().c_str(),
                     ample ? (std::to_string(pixGetWidth(ample->pix.get())) + " wide").c_str()
                           : ample.error().text().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^(image is too large to decode in memory|decoding HEIF: [^\n]*) then 2048 wide$");
}

TEST(DecodeImage, GifReadsTheFirstFrameOnly) {
  // The second frame declares 10000x10000; only the first is ever decoded.
  auto image = DecodeImage(Gif({{1, 1, 0}, {10000, 10000, 1}}));
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(pixGetWidth(image->pix.get()), 1);
  PixPtr gray(pixConvertTo8(image->pix.get(), 0));
  EXPECT_EQ(Pixel(gray.get(), 0, 0), 255u);

  auto huge_first = DecodeImage(Gif({{8000, 8000, 1}}));
  ASSERT_FALSE(huge_first.has_value());
  EXPECT_EQ(huge_first.error().text(),
            "image is 8000x8000 pixels, over the limit of 50 megapixels");
}

TEST(DecodeImage, NonImagesAreRefused) {
  std::string png = Fixture("lines.png");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "file is too short to be an image"},
      {"plain text, not a picture at all", "not a PNG, JPEG, GIF, TIFF, WebP, BMP or HEIF image"},
      {png.substr(0, png.size() / 2), "image data cannot be decoded"},
      {"GIF89a" + Le16(1) + Le16(1) + std::string("\0\0\0;", 4), "GIF holds no complete frame"},
  };
  for (const auto& [bytes, message] : cases) {
    auto image = DecodeImage(bytes);
    ASSERT_FALSE(image.has_value()) << message;
    EXPECT_EQ(image.error().text(), message);
  }
}

}  // namespace
}  // namespace pellinor::pnvision
