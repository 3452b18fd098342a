/*
 * Checks the conversion of HEIF pictures to JPEG, the reading of coded sizes and the cache, on
 * pictures built in memory. A test draws a picture with MakeHeic, converts it with HeifToJpeg,
 * then turns the JPEG back into pixels with DecodeJpeg and looks at its size or at a few points.
 * Pictures whose declared and coded sizes disagree are MakeHeic files rewritten by
 * LyingAboutItsSize. Where several inputs share one check, a table of cases holds the expected
 * text, so that a success and an error are compared the same way.
 */
#include "picture/picture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

#include "base/testing/huge_input.h"
#include "picture/testing/make_heic.h"

// The test pictures are encoded with libx265, which keeps one encoder buffer
// until exit; the sanitizer build should still report leaks of our own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }

namespace pellinor::picture {
namespace {

using testing::LyingAboutItsSize;
using testing::MakeHeic;
using testing::Rgba;

struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgba at(int x, int y) const {
    // Rows follow each other without padding: in a picture 64 wide, the pixel at (8, 24) starts at
    // byte (24 * 64 + 8) * 3 = 4632. The coordinates are not checked, so they must lie inside the
    // picture.
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    // JPEG has no transparency, so the alpha is filled in as opaque; ExpectNear does not compare
    // it.
    return {p[0], p[1], p[2], 255};
  }
};

// Reads the header first, because the pixel buffer is sized from the width and height found there.
// The checks are EXPECT since ASSERT needs a function that returns nothing.
Decoded DecodeJpeg(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  int sub = 0, space = 0;
  EXPECT_EQ(tjDecompressHeader3(h, src, jpeg.size(), &d.width, &d.height, &sub, &space), 0)
      << tjGetErrorStr2(h);
  d.rgb.resize(size_t(d.width) * d.height * 3);
  // The pitch of 0 asks TurboJPEG for rows packed at width * 3 bytes, which is the layout that
  // at() indexes.
  EXPECT_EQ(tjDecompress2(h, src, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return d;
}

// Lossy both ways: colours are compared with room for the two codecs.
void ExpectNear(Rgba got, Rgba want, const char* where) {
  // The room of 24 is far less than what separates the test colours: kRed and kBlue differ by 190
  // in red and 180 in blue, so swapped halves still fail.
  EXPECT_NEAR(got.r, want.r, 24) << where;
  EXPECT_NEAR(got.g, want.g, 24) << where;
  EXPECT_NEAR(got.b, want.b, 24) << where;
}

constexpr Rgba kRed{220, 30, 30, 255}, kBlue{30, 40, 210, 255}, kWhite{255, 255, 255, 255};

// The points at x = 8 and x = 56 are both about 24 pixels from the edge at x = 32, where the
// codecs blend the two colours.
TEST(HeifToJpeg, KeepsTheSizeAndTheColoursWhereTheyWere) {
  // Left half red, right half blue.
  auto heic = MakeHeic(64, 48, false, [](int x, int) { return x < 32 ? kRed : kBlue; });
  auto jpeg = HeifToJpeg(heic);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  // A JPEG starts with the marker FF D8, and the next marker starts with FF.
  ASSERT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
  Decoded d = DecodeJpeg(*jpeg);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  ExpectNear(d.at(8, 24), kRed, "left");
  ExpectNear(d.at(56, 24), kBlue, "right");
}

// A clockwise quarter turn takes the stored point (x, y) to (31 - y, x). The point (28, 32)
// therefore shows stored row 3, which is red, and (4, 32) shows row 27, which is blue.
TEST(HeifToJpeg, ComesOutUprightWhateverWayThePictureWasStored) {
  // Stored landscape with a red top band; shown after turning a quarter
  // clockwise, the band is on the right of a portrait picture.
  auto heic = MakeHeic(
      64, 32, false, [](int, int y) { return y < 16 ? kRed : kBlue; },
      heif_orientation_rotate_90_cw);
  auto jpeg = HeifToJpeg(heic);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Decoded d = DecodeJpeg(*jpeg);
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(d.height, 64);
  ExpectNear(d.at(28, 32), kRed, "right");
  ExpectNear(d.at(4, 32), kBlue, "left");
}

// The transparent half is stored as black, so a conversion that merely dropped the alpha would
// give black there and fail the comparison with white.
TEST(HeifToJpeg, LaysTransparencyOverWhite) {
  auto heic = MakeHeic(32, 32, true, [](int x, int) {
    return x < 16 ? Rgba{0, 0, 0, 0} : Rgba{kBlue.r, kBlue.g, kBlue.b, 255};
  });
  auto jpeg = HeifToJpeg(heic);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  Decoded d = DecodeJpeg(*jpeg);
  ExpectNear(d.at(4, 16), kWhite, "transparent half");
  ExpectNear(d.at(28, 16), kBlue, "opaque half");
}

// The limit in the last case is 1023 for a picture of 1024 pixels, one too many. The case cut in
// half has an empty prefix, which matches any error text: only the refusal matters there.
TEST(HeifToJpeg, RefusesWhatItCannotOrShouldNotDecode) {
  auto small = MakeHeic(32, 32, false, [](int, int) { return kRed; });
  struct Case {
    const char* name;
    std::string bytes;
    int64_t max_pixels;
    const char* error_prefix;
  } cases[] = {
      {"not a HEIF file", "\x89PNG\r\n\x1a\n not really", 50'000'000, "reading HEIF: "},
      {"empty", "", 50'000'000, "reading HEIF: "},
      {"cut short", small.substr(0, small.size() / 2), 50'000'000, ""},
      {"more pixels than allowed", small, 32 * 32 - 1, "reading HEIF: a picture of 1024 pixels"},
  };
  for (const auto& c : cases) {
    auto got = HeifToJpeg(c.bytes, {.max_pixels = c.max_pixels});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.error_prefix))
        << c.name << ": " << got.error().text();
  }
}

// Puts either outcome into one string, such as "64x64 64x64" or the error text, so that a table
// can hold both kinds of answer.
std::string Sizes(const Result<std::vector<std::pair<int64_t, int64_t>>>& sizes) {
  if (!sizes) return sizes.error().text();
  std::string out;
  for (auto [w, h] : *sizes)
    out += (out.empty() ? "" : " ") + std::to_string(w) + "x" + std::to_string(h);
  return out;
}

// In these cases a side shorter than 64 is coded as 64, and 100 is coded as 104, the next multiple
// of 8. That is why the coded size of an honest file may exceed the size it declares.
TEST(CodedSizes, AreWhatTheStreamCodesWhateverTheFileDeclares) {
  auto paint = [](int, int) { return kRed; };
  auto plain = MakeHeic(64, 48, false, paint);
  struct Case {
    const char* name;
    std::string heic;
    const char* sizes;
  } cases[] = {
      {"plain: whole coding blocks", plain, "64x64"},
      {"with transparency: the alpha plane is coded apart", MakeHeic(32, 16, true, paint),
       "64x64 64x64"},
      {"a size the coding blocks do not divide", MakeHeic(100, 60, false, paint), "104x64"},
      {"lying", LyingAboutItsSize(plain, 100, 100, 16000, 16000), "16000x16000"},
      {"cut inside its boxes", plain.substr(0, 64),
       "reading HEIF: no HEVC-coded picture in the file"},
      {"not HEIF", "\x89PNG\r\n\x1a\n not really",
       "reading HEIF: no HEVC-coded picture in the file"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sizes(CodedSizes(c.heic)), c.sizes) << c.name;
}

// A small file that declares a small picture and codes a huge one: refused on
// the coded size before a pixel is decoded, by a process whose memory is capped.
TEST(HeifToJpeg, BoundsTheSizeCodedNotOnlyTheSizeDeclared) {
  // The cases reach different checks. 16000 * 16000 is 256000000 and 640 * 480 is 307200, each
  // above its limit although the declared size is far below it. The last codes 64x64, which plain
  // does already, so it still decodes and is refused only when its 64x48 pixels are compared with
  // the declared 32x24.
  auto plain = MakeHeic(64, 48, false, [](int, int) { return kRed; });
  struct Case {
    const char* name;
    std::string heic;
    int64_t max_pixels;
    const char* answer;
  } cases[] = {
      {"honest", plain, 50'000'000, "64x48"},
      {"declares 100x100, codes 16000x16000", LyingAboutItsSize(plain, 100, 100, 16000, 16000),
       50'000'000, "reading HEIF: a picture of 256000000 pixels is more than 50000000"},
      {"declares 16x16, codes 640x480, limit between", LyingAboutItsSize(plain, 16, 16, 640, 480),
       100'000, "reading HEIF: a picture of 307200 pixels is more than 100000"},
      {"declares 32x24, codes what it holds within a block",
       LyingAboutItsSize(plain, 32, 24, 64, 64), 50'000'000,
       "decoding HEIF: the picture holds 64x48 pixels, not the 32x24 it declares"},
  };
  for (const auto& c : cases) {
    std::string answer = pellinor::testing::UnderMemoryLimit([&] {
      auto jpeg = HeifToJpeg(c.heic, {.max_pixels = c.max_pixels});
      if (!jpeg) return jpeg.error().text();
      Decoded d = DecodeJpeg(*jpeg);
      return std::to_string(d.width) + "x" + std::to_string(d.height);
    });
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST(Cache, DropsTheLeastRecentlyUsedOncePastItsBudget) {
  auto bytes = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  Cache cache(100);
  cache.Put("a", bytes(40));
  cache.Put("b", bytes(40));
  ASSERT_TRUE(cache.Find("a"));  // a is now the more recent
  cache.Put("c", bytes(40));     // 120 > 100: b goes
  EXPECT_TRUE(cache.Find("a"));
  EXPECT_FALSE(cache.Find("b"));
  EXPECT_TRUE(cache.Find("c"));
  // Two values of 40 bytes are held; the lengths of the keys are not part of the count.
  EXPECT_EQ(cache.bytes(), 80u);

  // The cache held 80 bytes, so taking out the old 40 and adding 10 leaves 50.
  cache.Put("a", bytes(10));  // replacing counts the new size only
  EXPECT_EQ(cache.bytes(), 50u);
  EXPECT_EQ(cache.Find("a")->size(), 10u);

  cache.Put("huge", bytes(101));  // never kept, and evicts nothing
  EXPECT_FALSE(cache.Find("huge"));
  EXPECT_EQ(cache.bytes(), 50u);
}

}  // namespace
}  // namespace pellinor::picture
