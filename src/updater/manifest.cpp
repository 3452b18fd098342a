/*
 * Decides whether a manifest offers a newer release for this machine, and whether a downloaded
 * artefact may be installed. ParseManifest copies the digest, the signature and their algorithm
 * names into a Release without judging them. VerifyArtifact later checks the file against those
 * fields, using the raw key bytes that ParsePublicKeyPem extracted, and both digest and signature
 * must match. The manifest itself is unsigned, so its fields are mere claims until then.
 */
#include <sodium.h>

#include <cstring>
#include <fstream>

#include "base/format.h"
#include "base/text.h"
#include "updater/component.h"
#include "updater/updater.h"

namespace pellinor::updater {

namespace {

bool PlatformMatches(std::string_view p) {
  std::string l = ToLowerAscii(p);
  return l == Platform() || l == "gnu/linux";
}

// Any Arch() other than x86_64 is taken as 64-bit ARM. A manifest's "AMD64" is lowered to "amd64"
// and so matches on x86_64.
bool ArchMatches(std::string_view a) {
  std::string l = ToLowerAscii(a);
  if (Arch() == "x86_64") return l == "x86_64" || l == "amd64";
  return l == "aarch64" || l == "arm64";
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  // Decoded data is never longer than its Base64 text, so a buffer of the text's length is enough:
  // "TWFu" plus a newline gets 5 bytes and uses 3. As no end pointer is passed, libsodium fails on
  // leftover characters outside the ignored set.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \n\r\t", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return Fail("not valid Base64");
  out.resize(len);
  return out;
}

// The DER prefix of an Ed25519 SubjectPublicKeyInfo: SEQUENCE, the algorithm
// 1.3.101.112, then a BIT STRING of 33 bytes.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Pure Ed25519 hashes R, A and the whole message in one SHA-512, and libsodium
// checks it only over a message held in memory. The same equation from
// libsodium's group operations lets the file stream through instead:
// [S]B = R + [k]A with k = SHA-512(R || A || M) mod L, S below L, and R and A
// points of the prime-order group.
class StreamingEd25519 {
 public:
  // Keeps both pointers without copying, so signature and key must outlive the object. R, the
  // first 32 bytes of the signature, enters the hash before the key; the message follows through
  // Update.
  StreamingEd25519(const unsigned char* sig, const unsigned char* key) : sig_(sig), key_(key) {
    crypto_hash_sha512_init(&h_);
    crypto_hash_sha512_update(&h_, sig, 32);
    crypto_hash_sha512_update(&h_, key, 32);
  }
  void Update(const unsigned char* p, size_t n) { crypto_hash_sha512_update(&h_, p, n); }
  // To be called once, after the last Update, because it finalises the hash state.
  bool Verify() {
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&h_, digest);
    unsigned char k[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(k, digest);
    const unsigned char* r = sig_;
    const unsigned char* s = sig_ + 32;
    unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    std::memcpy(wide, s, 32);
    unsigned char s_reduced[crypto_core_ed25519_SCALARBYTES];
    // S must already be below L, which holds exactly when reducing it changes nothing: L + 5 would
    // reduce to 5, differ and be refused. Without this test, adding L to the S of a good signature
    // could give a second one that passes.
    crypto_core_ed25519_scalar_reduce(s_reduced, wide);
    if (sodium_memcmp(s_reduced, s, 32) != 0) return false;
    // Refuses points that are off the curve or outside the prime-order group.
    if (!crypto_core_ed25519_is_valid_point(key_) || !crypto_core_ed25519_is_valid_point(r))
      return false;
    unsigned char sb[crypto_core_ed25519_BYTES], ka[crypto_core_ed25519_BYTES],
        back[crypto_core_ed25519_BYTES];
    // Solves the equation for R as [S]B - [k]A and compares the result with the R in the
    // signature. The noclamp calls are needed because clamping would alter the scalars and break
    // the equation.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 ||
        crypto_scalarmult_ed25519_noclamp(ka, k, key_) != 0 ||
        crypto_core_ed25519_sub(back, sb, ka) != 0)
      return false;
    return sodium_memcmp(back, r, 32) == 0;
  }

 private:
  const unsigned char* sig_;
  const unsigned char* key_;
  crypto_hash_sha512_state h_;
};

}  // namespace

Result<std::optional<Release>> ParseManifest(std::string_view body, std::string_view channel,
                                             std::string_view running) {
  auto parsed = ParseJson(body);
  if (!parsed) return Wrap(parsed.error(), "reading the release manifest");
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("reading the release manifest: not a JSON object");
  int64_t schema = JsonInt(j, "schemaVersion", 0);
  if (schema > 1) return Fail(Format("release manifest schema %d is newer than supported", schema));
  Release r;
  r.version = JsonString(j, "version");
  if (r.version.empty()) return Fail("release manifest has no version");
  // A manifest that names no channel is accepted on whichever channel is running.
  if (j.contains("channel")) {
    r.channel = JsonString(j, "channel");
    if (!EqualFoldAscii(r.channel, channel)) return std::optional<Release>();
  }
  // Tested before the artefact search, so an up-to-date machine gets no error when the release
  // lacks a build for it. With an empty running version the test is skipped and the release counts
  // as newer.
  if (!running.empty() && VersionAtLeast(running, r.version)) return std::optional<Release>();
  r.name = JsonString(j, "name");
  r.notes = JsonString(j, "notes");
  r.published_at = JsonString(j, "publishedAt");
  if (auto m = j.find("metadata"); m != j.end() && m->is_object())
    for (auto it = m->begin(); it != m->end(); ++it)
      if (it->is_string()) r.metadata[it.key()] = it->get<std::string>();
  bool found = false;
  if (auto arts = j.find("artifacts"); arts != j.end() && arts->is_array()) {
    for (const Json& a : *arts) {
      if (!a.is_object()) continue;
      if (!PlatformMatches(JsonString(a, "platform")) || !ArchMatches(JsonString(a, "arch")))
        continue;
      Artifact& art = r.artifact;
      art.url = JsonString(a, "url");
      art.filename = JsonString(a, "filename");
      art.filetype = JsonString(a, "filetype");
      art.platform = JsonString(a, "platform");
      art.arch = JsonString(a, "arch");
      art.size = a.contains("size") ? JsonInt(a, "size", -1) : -1;
      art.digest_algo = JsonString(a, "digestAlgo");
      art.digest = JsonString(a, "digest");
      art.signature_algo = JsonString(a, "signatureAlgo");
      art.signature = JsonString(a, "signature");
      found = true;
      // The first match wins; later entries for the same machine are not looked at.
      break;
    }
  }
  if (!found)
    return Fail(Format("release %s has no artefact for %s/%s", r.version, Platform(), Arch()));
  if (!r.artifact.url.starts_with("https://") && !r.artifact.url.starts_with("http://"))
    return Fail(
        Format("release %s: artefact address %q is not HTTP(S)", r.version, r.artifact.url));
  return std::optional<Release>(std::move(r));
}

Result<std::string> ParsePublicKeyPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  size_t b = pem.find(kBegin), e = pem.find(kEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b)
    return Fail("update public key: not a PEM public key");
  auto der = Base64Decode(pem.substr(b + kBegin.size(), e - b - kBegin.size()));
  if (!der) return Wrap(der.error(), "update public key");
  // The prefix of 12 bytes and the key of 32 make exactly 44, so other key types and trailing data
  // are both refused.
  if (der->size() != sizeof(kSpkiPrefix) + crypto_sign_PUBLICKEYBYTES ||
      der->compare(0, sizeof(kSpkiPrefix), reinterpret_cast<const char*>(kSpkiPrefix),
                   sizeof(kSpkiPrefix)) != 0)
    return Fail("update public key: not an Ed25519 key");
  return der->substr(sizeof(kSpkiPrefix));
}

Result<> VerifyArtifact(const std::filesystem::path& file, const Artifact& art,
                        std::string_view public_key) {
  if (sodium_init() < 0) return Fail("verifying the update: libsodium did not initialise");
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES)
    return Fail("verifying the update: no usable public key");
  // Refuse before reading anything when the signature cannot be checked.
  std::string salgo = ToLowerAscii(art.signature_algo);
  if (art.signature.empty()) return Fail("verifying the update: the artefact is not signed");
  if (salgo != "ed25519" && salgo != "ed25519ph")
    return Fail(
        Format("verifying the update: signature algorithm %q cannot be checked with the "
               "built-in key",
               art.signature_algo));
  auto sig = Base64Decode(art.signature);
  if (!sig || sig->size() != crypto_sign_BYTES)
    return Fail("verifying the update: the signature is malformed");
  std::string dalgo = ToLowerAscii(art.digest_algo);
  if (dalgo != "sha256" && dalgo != "sha512")
    return Fail(
        Format("verifying the update: digest algorithm %q is not supported", art.digest_algo));
  auto want = Base64Decode(art.digest);
  if (!want) return Fail("verifying the update: the digest is malformed");

  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Format("verifying the update: cannot open %s", file.string()));
  auto* key = reinterpret_cast<const unsigned char*>(public_key.data());
  auto* sg = reinterpret_cast<const unsigned char*>(sig->data());
  crypto_hash_sha256_state s256;
  crypto_hash_sha512_state s512;
  crypto_sign_ed25519ph_state ph;
  crypto_hash_sha256_init(&s256);
  crypto_hash_sha512_init(&s512);
  crypto_sign_ed25519ph_init(&ph);
  StreamingEd25519 pure(sg, key);
  std::vector<char> buf(1 << 16);
  // The last, short read puts the stream in a failed state but still delivers bytes, which are
  // hashed before the condition is tested again: 100000 bytes arrive as 65536 and then 34464. A
  // file of exactly 65536 bytes ends with an empty read.
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    auto n = size_t(in.gcount());
    if (n == 0) break;
    auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    crypto_hash_sha256_update(&s256, p, n);
    crypto_hash_sha512_update(&s512, p, n);
    if (salgo == "ed25519")
      pure.Update(p, n);
    else
      crypto_sign_ed25519ph_update(&ph, p, n);
  }
  // Reaching the end sets failbit as well, so badbit is what tells a read error from a normal end.
  if (in.bad()) return Fail(Format("verifying the update: reading %s failed", file.string()));
  std::string got(dalgo == "sha256" ? crypto_hash_sha256_BYTES : crypto_hash_sha512_BYTES, '\0');
  if (dalgo == "sha256")
    crypto_hash_sha256_final(&s256, reinterpret_cast<unsigned char*>(got.data()));
  else
    crypto_hash_sha512_final(&s512, reinterpret_cast<unsigned char*>(got.data()));
  // The lengths are compared first because sodium_memcmp reads got.size() bytes from both sides.
  // The digest is expected in Base64: 64 hex digits would decode to 48 bytes and fail against the
  // 32 of SHA-256.
  if (got.size() != want->size() || sodium_memcmp(got.data(), want->data(), got.size()) != 0)
    return Fail("verifying the update: the digest does not match");

  // Plain ed25519 signs the file's bytes and ed25519ph their SHA-512 prehash; the loop above fed
  // only the state that matches salgo.
  bool good =
      salgo == "ed25519" ? pure.Verify() : crypto_sign_ed25519ph_final_verify(&ph, sg, key) == 0;
  if (!good) return Fail("verifying the update: the signature does not match");
  return {};
}

}  // namespace pellinor::updater
