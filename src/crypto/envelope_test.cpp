#include "crypto/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ids.h"
#include "crypto/testing/unchecked_seal.h"

namespace pellinor::crypto {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string Key(char fill = 'k') { return std::string(kKeySize, fill); }

TEST(EnvelopeTest, RoundTripsMetadataAndPayload) {
  struct Case {
    const char* name;
    std::string metadata, payload;
  } cases[] = {
      {"both empty", "", ""},
      {"metadata only", R"({"kind":"support"})", ""},
      {"payload only", "", std::string("\xff\xd8\xff\xe0 jpeg", 9)},
      {"binary both", std::string("\0\1\2", 3), std::string(70000, '\0')},
      {"metadata at the limit", std::string(kMaxMetadata, 'm'), "p"},
  };
  for (const auto& c : cases) {
    auto sealed = Seal(Key(), "ctx", c.metadata, c.payload);
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().text();
    EXPECT_EQ(sealed->size(), kMinEnvelope + c.metadata.size() + c.payload.size()) << c.name;
    auto opened = Open(Key(), "ctx", *sealed);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
    EXPECT_EQ(opened->metadata, c.metadata) << c.name;
    EXPECT_EQ(opened->payload, c.payload) << c.name;
  }
}

TEST(EnvelopeTest, EmptyEnvelopeIs37BytesAndOpens) {
  auto sealed = Seal(Key(), "", "", "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 37u);
  auto opened = Open(Key(), "", *sealed);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->metadata, "");
  EXPECT_EQ(opened->payload, "");
}

TEST(EnvelopeTest, NoncesDifferBetweenSeals) {
  auto a = Seal(Key(), "c", "m", "p");
  auto b = Seal(Key(), "c", "m", "p");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(5, kNonceSize), b->substr(5, kNonceSize));
}

TEST(EnvelopeTest, MetadataOverTheLimitIsRefused) {
  auto sealed = Seal(Key(), "c", std::string(kMaxMetadata + 1, 'm'), "");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "metadata is 1048577 bytes, over the 1048576 limit");

  // Opening holds a sealer that skipped the check to the same limit.
  struct Case {
    size_t metadata;
    const char* error;  // "" when it opens
  } cases[] = {
      {kMaxMetadata, ""},
      {kMaxMetadata + 1, "metadata is 1048577 bytes, over the 1048576 limit"},
      {9 * kMaxMetadata, "metadata is 9437184 bytes, over the 1048576 limit"},
  };
  for (const auto& c : cases) {
    std::string env =
        testing::SealUnchecked(Key(), "c", std::string(c.metadata, '{'), "\xff\xd8 photo");
    ASSERT_FALSE(env.empty());
    auto opened = Open(Key(), "c", env);
    if (!*c.error) {
      ASSERT_TRUE(opened) << c.metadata << ": " << opened.error().text();
      EXPECT_EQ(opened->metadata.size(), c.metadata);
      EXPECT_EQ(opened->payload, "\xff\xd8 photo");
      continue;
    }
    ASSERT_FALSE(opened) << c.metadata;
    EXPECT_EQ(opened.error().text(), c.error);
  }
}

TEST(EnvelopeTest, KeyAndNonceLengthsAreChecked) {
  auto short_key = Seal(std::string(31, 'k'), "c", "", "");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().text(), "key is 31 bytes, want 32");
  auto open_long_key = Open(std::string(33, 'k'), "c", std::string(40, 'x'));
  ASSERT_FALSE(open_long_key);
  EXPECT_EQ(open_long_key.error().text(), "key is 33 bytes, want 32");
  auto nonce = SealWithNonce(Key(), "c", std::string(8, 'n'), "", "");
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().text(), "nonce is 8 bytes, want 12");
}

// A wrong key, a wrong context and any flipped byte (header nonce, ciphertext
// or tag) all fail authentication, and nothing of the plaintext comes back.
TEST(EnvelopeTest, TamperingFailsToAuthenticate) {
  auto sealed = Seal(Key(), "2026-12-17-093000-c1a2b", "meta", "a photo's bytes");
  ASSERT_TRUE(sealed);
  auto expect_refused = [](const Result<Opened>& r, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().text().starts_with("envelope did not authenticate: "))
        << what << ": " << r.error().text();
  };
  expect_refused(Open(Key('K'), "2026-12-17-093000-c1a2b", *sealed), "wrong key");
  expect_refused(Open(Key(), "2026-12-17-093000-c1a2b/2", *sealed), "wrong context");
  expect_refused(Open(Key(), "", *sealed), "empty context");
  for (size_t i = 5; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    expect_refused(Open(Key(), "2026-12-17-093000-c1a2b", bad), "byte " + std::to_string(i));
  }
  expect_refused(Open(Key(), "2026-12-17-093000-c1a2b", sealed->substr(0, sealed->size() - 1)),
                 "cut short");
}

TEST(EnvelopeTest, WhatIsNotAnEnvelopeIsNamedSo) {
  auto sealed = Seal(Key(), "c", "", "");
  ASSERT_TRUE(sealed);
  std::string v2 = *sealed;
  v2[4] = 2;
  std::string magic = *sealed;
  magic[0] = 'X';
  const std::string cases[] = {
      "", sealed->substr(0, 32), std::string("PNC1\x01", 5) + std::string(27, '\0'), v2, magic,
  };
  for (const auto& data : cases) {
    auto r = Open(Key(), "c", data);
    ASSERT_FALSE(r) << data.size();
    EXPECT_EQ(r.error().text(), "not a capture envelope");
    EXPECT_TRUE(r.error().Is(kNotEnvelope));
  }
}

// Fixed nonce, key 00..1f, sealed independently with Web Crypto's AES-GCM.
TEST(EnvelopeTest, KnownAnswer) {
  std::string key;
  for (int i = 0; i < 32; ++i) key += char(i);
  std::string nonce;
  for (int i = 0; i < 12; ++i) nonce += char(0xa0 + i);
  const std::string want = Hex(
      "504e433101a0a1a2a3a4a5a6a7a8a9aaabe6187c223ee969d60c01a5e9250ea5ad048e2478f7db2e03bc7e4ee9"
      "11ce5f2a0f4c074cfd9c9eca0e2ecefadd13");
  auto sealed =
      SealWithNonce(key, "2026-12-17-093000-c1a2b", nonce, R"({"kind":"test"})", "hello phone");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(*sealed), HexEncode(want));
  auto opened = Open(key, "2026-12-17-093000-c1a2b", want);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->metadata, R"({"kind":"test"})");
  EXPECT_EQ(opened->payload, "hello phone");
}

// Plaintexts no honest sealer makes, sealed with Web Crypto under key 'k'x32,
// nonce 'n'x12 and context "c": they authenticate, then fail on their layout.
TEST(EnvelopeTest, ForgedLayoutsAreRefusedAfterAuthenticating) {
  struct Case {
    const char* name;
    const char* hex;
    const char* want;
  } cases[] = {
      {"metadata length 9 over 3 bytes",
       "504e4331016e6e6e6e6e6e6e6e6e6e6e6e983be7b970d6e66e243d59d909b6a86764ebacae6d67da",
       "metadata length 9 exceeds the 3 bytes present"},
      {"two-byte plaintext",
       "504e4331016e6e6e6e6e6e6e6e6e6e6e6ef95960f5fcc1d5f2e1c1f6d6106904e0f1d8",
       "envelope plaintext is too short to hold a metadata length"},
  };
  for (const auto& c : cases) {
    auto r = Open(Key(), "c", Hex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pellinor::crypto
