// picture: decodes the HEIF pictures of the vault (screen frames, phone
// photos) for the programs that read them, turns them into JPEG for web views,
// which cannot draw HEIF, and keeps recent results in a small cache. Depends on
// base only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pellinor::picture {

// Pixels in rows of red, green and blue bytes, without padding.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
};

// Asked with every size a picture's decoding takes, before anything is
// decoded, and again with the size decoded; an error refuses the picture with
// that error.
using SizeCheck = std::function<Result<>(int64_t width, int64_t height)>;

// The sizes an HEVC decoder is asked to decode for a HEIF file: the luma size
// of each sequence parameter set in its decoder configurations (one per tile
// or picture kind). The size a file declares is a separate box, and a file may
// declare a small picture while coding a huge one. Fails with "reading HEIF:
// ..." for a configuration that cannot be read or a file that holds none.
Result<std::vector<std::pair<int64_t, int64_t>>> CodedSizes(std::string_view heif);

// The primary image of a HEIF file: upright (libheif applies the file's
// rotation and mirroring), 8 bits per channel, transparency laid over white.
// The check sees the declared size, each coded size, then the decoded size, and
// a picture that decodes to more pixels than it declares is refused too.
// Errors read "reading HEIF: ..." or "decoding HEIF: ...", or are the check's.
Result<Rgb> DecodeHeif(std::string_view heif, const SizeCheck& check);

struct JpegOptions {
  int quality = 90;
  // A picture from the vault may come from anywhere; a larger one is refused
  // before decoding so a small file cannot ask for gigabytes of pixels.
  int64_t max_pixels = 50'000'000;
};

// The primary image of a HEIF file (as DecodeHeif gives it) as a JPEG, colour
// kept at full resolution so slide text stays sharp. Errors read "reading
// HEIF: ...", "decoding HEIF: ..." or "encoding JPEG: ...".
Result<std::string> HeifToJpeg(std::string_view heif, const JpegOptions& options = {});

// Converted pictures by key, the least recently used dropped first once the
// bytes held pass the budget; an entry larger than the budget is not kept.
// Safe to share between threads.
class Cache {
 public:
  explicit Cache(size_t budget_bytes) : budget_(budget_bytes) {}

  std::shared_ptr<const std::string> Find(const std::string& key);
  void Put(const std::string& key, std::shared_ptr<const std::string> bytes);
  size_t bytes() const;

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    std::shared_ptr<const std::string> bytes;
    Order::iterator at;
  };

  const size_t budget_;
  mutable std::mutex mu_;
  Order order_;                                     // guarded by mu_
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  size_t held_ = 0;                                 // guarded by mu_
};

}  // namespace pellinor::picture
