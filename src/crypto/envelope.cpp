#include "crypto/envelope.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/ids.h"

namespace pellinor::crypto {
namespace {

constexpr std::string_view kMagic = "PNC1";
constexpr char kVersion = 1;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(Format("%s: %s", what, buf));
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The cipher for one key; the key length is checked first.
Result<CipherCtx> NewAead(std::string_view key) {
  if (key.size() != kKeySize) return Fail(Format("key is %d bytes, want %d", key.size(), kKeySize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error::Wrapped("creating cipher", OpenSslError("allocating context")));
  return ctx;
}

std::string AdditionalData(std::string_view context) {
  std::string aad(kMagic);
  aad += kVersion;
  aad += context;
  return aad;
}

// GCM takes int lengths; feed large inputs in pieces.
constexpr size_t kChunk = size_t(1) << 30;

bool Update(EVP_CIPHER_CTX* ctx, bool encrypt, unsigned char* out, const unsigned char* in,
            size_t len) {
  while (len > 0) {
    int n = int(std::min(len, kChunk));
    int got = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &got, in, n)
                     : EVP_DecryptUpdate(ctx, out, &got, in, n);
    if (ok != 1 || got != n) return false;
    out += n;
    in += n;
    len -= size_t(n);
  }
  return true;
}

bool SetAad(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view aad) {
  int got = 0;
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &got, U(aad), int(aad.size()))
                  : EVP_DecryptUpdate(ctx, nullptr, &got, U(aad), int(aad.size()))) == 1;
}

}  // namespace

Result<std::string> Seal(std::string_view key, std::string_view context, std::string_view metadata,
                         std::string_view payload) {
  std::string nonce = RandomBytes(kNonceSize);
  return SealWithNonce(key, context, nonce, metadata, payload);
}

Result<std::string> SealWithNonce(std::string_view key, std::string_view context,
                                  std::string_view nonce, std::string_view metadata,
                                  std::string_view payload) {
  auto ctx = NewAead(key);
  if (!ctx) return Fail(ctx.error());
  if (nonce.size() != kNonceSize)
    return Fail(Format("nonce is %d bytes, want %d", nonce.size(), kNonceSize));
  if (metadata.size() > kMaxMetadata)
    return Fail(Format("metadata is %d bytes, over the %d limit", metadata.size(), kMaxMetadata));

  const size_t plain_len = 4 + metadata.size() + payload.size();
  std::string out(kHeaderSize + plain_len + kTagSize, '\0');
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[4] = kVersion;
  std::memcpy(out.data() + 5, nonce.data(), kNonceSize);

  // The plaintext is encrypted piece by piece straight into the output, so a
  // large payload is never copied into a separate plaintext buffer.
  const uint32_t m = uint32_t(metadata.size());
  const unsigned char len_be[4] = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
  unsigned char* dst = U(out) + kHeaderSize;
  EVP_CIPHER_CTX* c = ctx->get();
  if (EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, U(key), U(nonce)) != 1)
    return Fail(Error::Wrapped("creating cipher", OpenSslError("initialising AES-256-GCM")));
  if (!SetAad(c, true, AdditionalData(context)) || !Update(c, true, dst, len_be, 4) ||
      !Update(c, true, dst + 4, U(metadata), metadata.size()) ||
      !Update(c, true, dst + 4 + metadata.size(), U(payload), payload.size()))
    return Fail(OpenSslError("sealing"));
  int fin = 0;
  if (EVP_EncryptFinal_ex(c, dst + plain_len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(kTagSize), dst + plain_len) != 1)
    return Fail(OpenSslError("sealing"));
  return out;
}

Result<Opened> Open(std::string_view key, std::string_view context, std::string_view envelope) {
  auto ctx = NewAead(key);
  if (!ctx) return Fail(ctx.error());
  if (envelope.size() <= 32 || envelope.substr(0, 4) != kMagic || envelope[4] != kVersion)
    return Fail(std::string(kNotEnvelopeText), std::string(kNotEnvelope));
  // 33 to 36 bytes pass the check above yet hold no whole tag.
  if (envelope.size() < kHeaderSize + kTagSize)
    return Fail(
        Error::Wrapped("envelope did not authenticate", Error("message authentication failed")));

  std::string_view nonce = envelope.substr(5, kNonceSize);
  std::string_view sealed = envelope.substr(kHeaderSize);
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(cipher.size()));

  EVP_CIPHER_CTX* c = ctx->get();
  if (EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c, nullptr, nullptr, U(key), U(nonce)) != 1)
    return Fail(Error::Wrapped("creating cipher", OpenSslError("initialising AES-256-GCM")));
  // The length, the metadata and the payload are decrypted each into its own
  // buffer, so a large photo is never moved once more to cut off the front.
  // None of them leaves this function before the tag has been checked.
  unsigned char len_be[4] = {0, 0, 0, 0};
  const size_t len_bytes = std::min<size_t>(4, cipher.size());
  bool ok =
      SetAad(c, false, AdditionalData(context)) && Update(c, false, len_be, U(cipher), len_bytes);
  const uint64_t m = (uint64_t(len_be[0]) << 24) | (uint64_t(len_be[1]) << 16) |
                     (uint64_t(len_be[2]) << 8) | len_be[3];
  const size_t rest = cipher.size() - len_bytes;
  // A length beyond what is present is reported only after authentication;
  // until then everything after the length counts as metadata.
  const size_t meta_len = m <= rest ? size_t(m) : rest;
  Opened out;
  out.metadata.resize(meta_len);
  out.payload.resize(rest - meta_len);
  ok = ok && Update(c, false, U(out.metadata), U(cipher) + len_bytes, meta_len) &&
       Update(c, false, U(out.payload), U(cipher) + len_bytes + meta_len, out.payload.size());
  int fin = 0;
  unsigned char none[1];
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTagSize), U(tag)) == 1 &&
       EVP_DecryptFinal_ex(c, none, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.metadata.data(), out.metadata.size());
    OPENSSL_cleanse(out.payload.data(), out.payload.size());
    return Fail(
        Error::Wrapped("envelope did not authenticate", Error("message authentication failed")));
  }
  if (cipher.size() < 4) return Fail("envelope plaintext is too short to hold a metadata length");
  if (m > rest) return Fail(Format("metadata length %d exceeds the %d bytes present", m, rest));
  // Sealing holds metadata to the limit; opening must too, or a sealer that
  // skips the check decides how much lands beside the payload.
  if (m > kMaxMetadata)
    return Fail(Format("metadata is %d bytes, over the %d limit", m, kMaxMetadata));
  return out;
}

}  // namespace pellinor::crypto
