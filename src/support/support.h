// support: the sealed support bundle (a zip archive in memory, sealed with the
// capture envelope under a fresh key) and the support code that carries its id
// and key to the maker; and the plain HTTP exchanges of the diagnostics
// (statistics post, relay probe, bundle upload) in http.h. Depends on base,
// crypto and http.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pellinor::support {

// One file of the bundle: its name inside the archive and its bytes.
struct File {
  std::string name;
  std::string data;
};

struct Bundle {
  std::string id;        // 10 base32 characters of 6 random bytes
  std::string envelope;  // the sealed archive
  std::string code;      // "PN-" and the grouped id and key
};

inline constexpr size_t kIDBytes = 6;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kMaxEnvelope = 20971520;
// Bound into every bundle's envelope beside the id.
inline constexpr std::string_view kMetadata = R"({"kind":"support"})";

// Standard alphabet, no padding.
std::string Base32(std::string_view bytes);
// Nullopt for a character outside the alphabet.
std::optional<std::string> DecodeBase32(std::string_view text);

// "PN-" then base32 of id and key in groups of five joined by "-" (76 characters).
std::string FormatCode(std::string_view id_bytes, std::string_view key_bytes);
// The id bytes and key bytes a code carries. Error: "not a support code".
Result<std::pair<std::string, std::string>> ParseCode(std::string_view code);

// A zip archive of the files in order, each deflated, stamped with time.
// Errors: "adding %s: ...", "writing %s: ...", "finishing the bundle: ...".
Result<std::string> Pack(const std::vector<File>& files, SystemTime time);

// Packs and seals under a fresh key with the id as the envelope's context.
// Errors wrap "generating a bundle id", "generating a bundle key", "sealing the
// bundle"; an envelope over kMaxEnvelope: "the bundle is %d bytes, over the
// %d-byte limit".
Result<Bundle> Seal(const std::vector<File>& files, SystemTime time);
// The same with the bytes given and a limit (tests).
Result<Bundle> SealWith(const std::vector<File>& files, SystemTime time, std::string_view id_bytes,
                        std::string_view key, size_t limit = kMaxEnvelope);

}  // namespace pellinor::support
