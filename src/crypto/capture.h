// crypto: the device secret (32 random bytes in device.key of the configuration
// folder, never leaving the machine) and the keys of one phone capture derived
// from it with HKDF-SHA256: the capture key, and from that the relay's bearer
// token and the envelopes' content key. The phone receives the capture id and
// key in the fragment of the link it scans, which browsers never send to a
// server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellinor::crypto {

// The derivation labels; the relay's phone page derives the same values from
// the same texts. The capture id is appended to kCaptureLabel.
inline constexpr std::string_view kCaptureLabel = "pellinor/v1/capture/";
inline constexpr std::string_view kTokenLabel = "pellinor/v1/token";
inline constexpr std::string_view kContentLabel = "pellinor/v1/content";

// HKDF-SHA256 (RFC 5869) without salt: n bytes of output keyed by ikm for info.
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view info, size_t n = 32);

// Where the device secret lives.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // No secret yet is not an error: nullopt.
  virtual Result<std::optional<std::string>> Load() const = 0;
  virtual Result<> Save(std::string_view secret) const = 0;
};

// The file-based store. An empty path means device.key in the configuration
// folder. The file is 0600 in a 0700 folder; a file that lets group or others
// read it is refused and never reused, since the secret may have leaked.
class FileStore : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path path = {}) : path_(std::move(path)) {}
  Result<std::filesystem::path> Path() const;
  Result<std::optional<std::string>> Load() const override;
  // Fails while "<path>.tmp" exists (a save that did not finish), so two
  // savers never write one temporary file.
  Result<> Save(std::string_view secret) const override;

 private:
  std::filesystem::path path_;
};

// 32 bytes from the kernel's random source.
Result<std::string> NewDeviceSecret();
// The stored secret, or a new one saved first.
Result<std::string> LoadOrCreate(const SecretStore& store);

// One capture's keys.
struct Capture {
  std::string id;
  std::string key;  // 32 bytes

  Result<std::string> Derive(std::string_view label) const;
  // The relay's bearer token: unpadded base64url, 43 characters.
  Result<std::string> AuthToken() const;
  Result<std::string> ContentKey() const;
  // The phone link: "<base without one trailing />/c#v1.<id b64url>.<key b64url>".
  Result<std::string> URL(std::string_view relay_base) const;
};

Result<Capture> DeriveCapture(std::string_view secret, std::string_view capture_id);

}  // namespace pellinor::crypto
