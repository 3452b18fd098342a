// crypto: the sealed envelope that carries everything placed on the capture
// relay, and the per-device secret with the per-capture keys derived from it.
// AES-256-GCM and HKDF-SHA256 come from OpenSSL 3's EVP interfaces. Depends on
// base and config (for the configuration folder) only.
//
// This header: the envelope. Layout: "PNC1", version byte 1, a 12-byte nonce,
// then the GCM ciphertext of (metadata length as 4 bytes big-endian, metadata,
// payload) followed by the 16-byte tag. The additional data is the magic, the
// version and the caller's context, which is never stored, so both sides must
// know it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellinor::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 4 + 1 + kNonceSize;
inline constexpr size_t kMaxMetadata = 1048576;
// The smallest envelope: header, the empty metadata's length, the tag.
inline constexpr size_t kMinEnvelope = kHeaderSize + 4 + kTagSize;

// Code of the "not a capture envelope" error.
inline constexpr std::string_view kNotEnvelope = "not_envelope";
inline constexpr std::string_view kNotEnvelopeText = "not a capture envelope";

struct Opened {
  std::string metadata;
  std::string payload;
};

// Seals with a fresh random nonce.
Result<std::string> Seal(std::string_view key, std::string_view context, std::string_view metadata,
                         std::string_view payload);
// The sealing itself, with the nonce given (known-answer tests).
Result<std::string> SealWithNonce(std::string_view key, std::string_view context,
                                  std::string_view nonce, std::string_view metadata,
                                  std::string_view payload);
// Authenticates and opens; nothing of an envelope that fails is returned.
// Metadata over kMaxMetadata is refused as Seal refuses it.
Result<Opened> Open(std::string_view key, std::string_view context, std::string_view envelope);

}  // namespace pellinor::crypto
