/*
 * Packs diagnostic files into a zip in memory, encrypts it, and puts the id and key into a code
 * that a person can pass on. Seal draws a fresh id and key and hands them to SealWith, which runs
 * Pack, encrypts the result, checks its size and builds the code with FormatCode. ParseCode is the
 * way back from the code to the raw id and key. No state is kept between calls.
 */
#include "support/support.h"

#include <zip.h>

#include <memory>

#include "base/format.h"
#include "base/ids.h"
#include "crypto/envelope.h"

namespace pellinor::support {
namespace {

// A character's position is its five-bit value: A is 0, Z is 25, 2 is 26 and 7 is 31. Encoding and
// decoding share this order, so changing it makes codes already given out unreadable.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// Copies the text before zip_error_fini, which may release the memory it lies in.
std::string ZipText(zip_error_t* e) {
  std::string text = zip_error_strerror(e);
  zip_error_fini(e);
  return text;
}

// Must be called before zip_discard, because the error belongs to the archive.
std::string ArchiveText(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

}  // namespace

// Writes no "=" padding. The byte "f" (01100110) gives 01100, M, then the remaining 110 filled up
// to 11000, Y: "MY".
std::string Base32(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Bits already written drift off the top of the unsigned buffer harmlessly; at most 4
    // unwritten ones are waiting here.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Leftover bits that make no whole byte are dropped: "MY" holds 10 bits, of which 8 give "f".
// Lower case, spaces and hyphens yield nullopt.
std::optional<std::string> DecodeBase32(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | uint32_t(at);
    bits += 5;
    if (bits >= 8) {
      out += char((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// Id and key are encoded as one run, so a character may straddle the two. Id "f" with key "oo"
// gives "PN-MZXW6"; the last group may be shorter than five.
std::string FormatCode(std::string_view id_bytes, std::string_view key_bytes) {
  std::string plain = Base32(std::string(id_bytes) + std::string(key_bytes));
  std::string code = "PN";
  for (size_t i = 0; i < plain.size(); i += 5) code += "-" + plain.substr(i, 5);
  return code;
}

Result<std::pair<std::string, std::string>> ParseCode(std::string_view code) {
  if (!code.starts_with("PN-")) return Fail("not a support code");
  std::string plain;
  for (char c : code.substr(3))
    if (c != '-') plain += c;
  auto bytes = DecodeBase32(plain);
  // The exact length is what makes the split below sound.
  if (!bytes || bytes->size() != kIDBytes + kKeyBytes) return Fail("not a support code");
  return std::pair{bytes->substr(0, kIDBytes), bytes->substr(kIDBytes)};
}

Result<std::string> Pack(const std::vector<File>& files, SystemTime time) {
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceFree> src(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!src) return Fail("finishing the bundle: " + ZipText(&err));
  zip_t* za = zip_open_from_source(src.get(), ZIP_TRUNCATE, &err);
  if (!za) return Fail("finishing the bundle: " + ZipText(&err));
  // The archive owns a reference now; ours survives zip_close for reading.
  zip_source_keep(src.get());
  const time_t mtime = std::chrono::system_clock::to_time_t(time);
  for (const auto& f : files) {
    // The final 0 leaves the bytes with the caller: libzip reads them during zip_close, so files
    // must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(za, f.data.data(), f.data.size(), 0);
    if (!data) {
      std::string text = ArchiveText(za);
      zip_discard(za);
      return Fail(Format("adding %s: %s", f.name, text));
    }
    zip_int64_t idx = zip_file_add(za, f.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A failed add does not take the source over, so it is freed here; after a successful add
      // the archive frees it.
      zip_source_free(data);
      std::string text = ArchiveText(za);
      zip_discard(za);
      return Fail(Format("adding %s: %s", f.name, text));
    }
    if (zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(za, zip_uint64_t(idx), mtime, 0) != 0) {
      std::string text = ArchiveText(za);
      zip_discard(za);
      return Fail(Format("writing %s: %s", f.name, text));
    }
  }
  if (zip_close(za) != 0) {
    std::string text = ArchiveText(za);
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(za);
    return Fail("finishing the bundle: " + text);
  }
  // The size is known only now, since entries are compressed during zip_close.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src.get(), &st) != 0 || zip_source_open(src.get()) != 0)
    return Fail("finishing the bundle: " +
                std::string(zip_error_strerror(zip_source_error(src.get()))));
  std::string out(size_t(st.size), '\0');
  zip_int64_t n = zip_source_read(src.get(), out.data(), out.size());
  zip_source_close(src.get());
  if (n < 0 || zip_uint64_t(n) != st.size)
    return Fail("finishing the bundle: short read of the archive");
  return out;
}

Result<Bundle> SealWith(const std::vector<File>& files, SystemTime time, std::string_view id_bytes,
                        std::string_view key, size_t limit) {
  auto zip = Pack(files, time);
  if (!zip) return Fail(zip.error());
  Bundle b;
  b.id = Base32(id_bytes);
  auto sealed = crypto::Seal(key, b.id, kMetadata, *zip);
  if (!sealed) return Wrap(sealed.error(), "sealing the bundle");
  // Measures the encrypted size, not the zip's; a bundle of exactly limit bytes passes.
  if (sealed->size() > limit)
    return Fail(Format("the bundle is %d bytes, over the %d-byte limit", int64_t(sealed->size()),
                       int64_t(limit)));
  b.envelope = *std::move(sealed);
  b.code = FormatCode(id_bytes, key);
  return b;
}

Result<Bundle> Seal(const std::vector<File>& files, SystemTime time) {
  // RandomBytes aborts rather than fail: getrandom does not fail once seeded.
  std::string id = RandomBytes(kIDBytes);
  std::string key = RandomBytes(kKeyBytes);
  return SealWith(files, time, id, key);
}

}  // namespace pellinor::support
