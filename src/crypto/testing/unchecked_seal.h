// Tests only: an envelope sealed without the sealer's checks, for metadata the
// real Seal refuses to make (a phone page is not bound by this program's code).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/envelope.h"

namespace pellinor::testing {

inline std::string SealUnchecked(std::string_view key, std::string_view context,
                                 std::string_view metadata, std::string_view payload) {
  const auto m = uint32_t(metadata.size());
  std::string plain{char(m >> 24), char(m >> 16), char(m >> 8), char(m)};
  plain.append(metadata);
  plain.append(payload);
  const std::string nonce(crypto::kNonceSize, 'n');
  std::string aad = "PNC1";
  aad += char(1);
  aad += context;
  std::string out = aad.substr(0, 5) + nonce;
  const size_t head = out.size();
  out.resize(head + plain.size() + crypto::kTagSize);
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  int n = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + head;
  bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, u(aad), int(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), dst, &n, u(plain), int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), dst + plain.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(crypto::kTagSize),
                                dst + plain.size()) == 1;
  return ok ? out : std::string();
}

}  // namespace pellinor::testing
