/*
 * Checks key derivation against fixed vectors and the file store against real files. The plain
 * tests call HkdfSha256, DeriveCapture and Capture directly with constant inputs; the
 * FileStoreTest ones mostly go through LoadOrCreate, so they cover loading, creating and saving
 * together. Many error texts are compared in full, so rewording a message means changing it here
 * as well.
 */
#include "crypto/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/testing/files.h"
#include "base/testing/private_home.h"
#include "crypto/envelope.h"

namespace pellinor::crypto {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::Put;

// RFC 5869, test case 3: SHA-256 with neither salt nor info.
TEST(HkdfTest, MatchesTheRfcVector) {
  // 42 bytes take two SHA-256 blocks, the first whole and 10 bytes of the second, so the chaining
  // in the expand step is covered as well.
  auto okm = HkdfSha256(std::string(22, '\x0b'), "", 42);
  ASSERT_TRUE(okm) << okm.error().text();
  EXPECT_EQ(HexEncode(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(CaptureTest, KeysAreStablePerIdAndUnrelatedAcrossIds) {
  const std::string secret(32, '\x07');
  auto a = DeriveCapture(secret, "abc");
  auto again = DeriveCapture(secret, "abc");
  auto b = DeriveCapture(secret, "abd");
  ASSERT_TRUE(a && again && b);
  // Web Crypto's HKDF of the same secret and "pellinor/v1/capture/abc".
  EXPECT_EQ(HexEncode(a->key), "5aa43ee9544da57f24f98d7bc30c2dbe32f59a617f5e8828b609c2ad1564e408");
  EXPECT_EQ(a->key, again->key);
  EXPECT_NE(a->key, b->key);
  EXPECT_EQ(*a->AuthToken(), *again->AuthToken());
  EXPECT_EQ(*a->ContentKey(), *again->ContentKey());
  EXPECT_NE(*a->AuthToken(), *b->AuthToken());
  EXPECT_NE(*a->ContentKey(), *b->ContentKey());
  // 32 bytes are 256 bits; at 6 bits a character that is 42 full ones and one more for the last 4
  // bits, 43 without padding.
  EXPECT_EQ(a->AuthToken()->size(), 43u);
  EXPECT_EQ(a->ContentKey()->size(), 32u);
  // The token and the content key are different subkeys of one capture key.
  EXPECT_NE(*a->AuthToken(), Base64Url(*a->ContentKey()));
  // Pins the chain: the content key comes from the capture key, not straight from the device
  // secret.
  EXPECT_EQ(*a->ContentKey(), *HkdfSha256(a->key, kContentLabel));
}

TEST(CaptureTest, InputsAreChecked) {
  // Each call must fail, as its error is taken while the table is built. The Capture values are
  // filled by hand to reach checks that the output of DeriveCapture would pass.
  struct Case {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"short secret", DeriveCapture(std::string(31, 's'), "id").error(),
       "device secret is 31 bytes, want 32"},
      {"empty id", DeriveCapture(std::string(32, 's'), "").error(), "capture id is empty"},
      {"short capture key token", Capture{"id", "short"}.AuthToken().error(),
       "capture key is 5 bytes, want 32"},
      {"short capture key content", Capture{"id", ""}.ContentKey().error(),
       "capture key is 0 bytes, want 32"},
      {"link without key", Capture{"id", "x"}.URL("https://r").error(),
       "capture key is 1 bytes, want 32"},
      {"link without id", Capture{"", std::string(32, 'k')}.URL("https://r").error(),
       "capture id is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.want) << c.name;
}

TEST(CaptureTest, PhoneLink) {
  Capture c{"2026-12-17-093000-c1a2b", std::string(32, '\xff')};
  // The key's 256 one-bits make 42 groups of 111111, written '_', and a last 1111 padded to
  // 111100, which is 60 and written '8'.
  const std::string tail = "/c#v1." + Base64Url(c.id) + "." + std::string(42, '_') + "8";
  struct Case {
    const char* base;
    std::string want;
  } cases[] = {
      {"https://relay.example", "https://relay.example" + tail},
      {"https://relay.example/", "https://relay.example" + tail},
      {"https://relay.example//", "https://relay.example/" + tail},
      {"http://127.0.0.1:8080/base", "http://127.0.0.1:8080/base" + tail},
  };
  for (const auto& k : cases) {
    auto url = c.URL(k.base);
    ASSERT_TRUE(url) << k.base;
    EXPECT_EQ(*url, k.want) << k.base;
  }
  EXPECT_EQ(Base64Url(c.key).size(), 43u);
}

class FileStoreTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each gets its own home_. The default
  // FileStore finds its folder through config::Dir(), and the tests expect that to be Conf() while
  // home_ is alive.
  testing::PrivateHome home_{"crypto-test-"};
  fs::path Conf() const { return home_.path() / "config" / "Pellinor"; }
};

TEST_F(FileStoreTest, FirstStartCreatesThenLoadsTheSameSecret) {
  ASSERT_FALSE(fs::exists(Conf()));
  FileStore store;
  auto first = LoadOrCreate(store);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(ModeOf(Conf()), 0700u);
  EXPECT_EQ(ModeOf(Conf() / "device.key"), 0600u);
  EXPECT_EQ(testing::Get(Conf() / "device.key"), *first);
  EXPECT_FALSE(fs::exists(Conf() / "device.key.tmp"));
  auto second = LoadOrCreate(FileStore());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(FileStoreTest, BadFilesAreRefusedAndLeftAlone) {
  const fs::path key = Conf() / "device.key";
  struct Case {
    const char* name;
    std::string data;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"readable by others", std::string(32, 'a'), 0644,
       key.native() +
           " is mode 0644 and must be 0600 — it has been readable by other users on this "
           "machine, so it should be deleted rather than reused"},
      {"group bit only", std::string(32, 'a'), 0610,
       key.native() +
           " is mode 0610 and must be 0600 — it has been readable by other users on this "
           "machine, so it should be deleted rather than reused"},
      {"31 bytes", std::string(31, 'a'), 0600, key.native() + " holds 31 bytes, want 32"},
      {"empty", "", 0600, key.native() + " holds 0 bytes, want 32"},
  };
  for (const auto& c : cases) {
    Put(key, c.data);
    // The mode is set after writing, and chmod is not subject to the umask, so the file has
    // exactly the mode in the table. 0610 gives the group no read access but is still refused, as
    // any group or other bit counts.
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    auto r = LoadOrCreate(FileStore());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // Never repaired or replaced.
    EXPECT_EQ(testing::Get(key), c.data) << c.name;
    EXPECT_EQ(ModeOf(key), c.mode) << c.name;
  }
}

TEST_F(FileStoreTest, LeftoverTemporaryFileBlocksSaving) {
  // No device.key exists, so loading reports no secret and the new one gets as far as Save, where
  // O_EXCL fails on this file.
  Put(Conf() / "device.key.tmp", "half");
  auto r = LoadOrCreate(FileStore());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("creating the device secret: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("device.key.tmp"), std::string::npos) << r.error().text();
  EXPECT_FALSE(fs::exists(Conf() / "device.key"));
  EXPECT_EQ(testing::Get(Conf() / "device.key.tmp"), "half");
}

TEST_F(FileStoreTest, SaveChecksLengthAndHonoursAnExplicitPath) {
  const fs::path custom = home_.path() / "elsewhere" / "secret.bin";
  FileStore store(custom);
  auto bad = store.Save("short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "device secret is 5 bytes, want 32");
  ASSERT_TRUE(store.Save(std::string(32, 'z')));
  auto loaded = store.Load();
  // The Result says that the load worked, the optional that a secret was there; both must hold
  // before the double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, std::string(32, 'z'));
  EXPECT_FALSE(fs::exists(Conf() / "device.key"));
}

}  // namespace
}  // namespace pellinor::crypto
