/*
 * Turns the stored device secret into the keys and the link of one capture. LoadOrCreate gets the
 * secret from a SecretStore, DeriveCapture mixes it with a capture id into a Capture, and that
 * object's methods derive subkeys from its own key, not from the device secret. FileStore works
 * out its path anew on each call and checks mode and size before handing a secret on. Key lengths
 * are checked along the way, because HKDF itself accepts input of other sizes.
 */
#include "crypto/capture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "config/config.h"
#include "crypto/envelope.h"

namespace pellinor::crypto {
namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Reports the oldest queued OpenSSL error and empties the queue, so that leftovers are not blamed
// for a later failure on this thread.
Error LastOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error("HKDF failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

}  // namespace

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view info, size_t n) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(LastOpenSslError());
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(LastOpenSslError());
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so digest, ikm and info must stay alive until the
  // derive call returns. The length of 0 for the digest name lets OpenSSL measure the string
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(n, '\0');
  // HKDF with SHA-256 can give at most 255 * 32 = 8160 bytes; a larger n fails here.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), n, params) != 1)
    return Fail(LastOpenSslError());
  return out;
}

Result<std::filesystem::path> FileStore::Path() const {
  if (!path_.empty()) return path_;
  auto dir = config::Dir();
  if (!dir) return Fail(dir.error());
  return *dir / "device.key";
}

Result<std::optional<std::string>> FileStore::Load() const {
  auto path = Path();
  if (!path) return Fail(path.error());
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Wrap(ErrnoError("open", path->native(), errno), "reading the device secret");
  }
  // Checking the open descriptor rather than the path ties the mode to the very file that is read
  // below, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Wrap(ErrnoError("stat", path->native(), errno), "reading the device secret");
  if ((st.st_mode & 0077) != 0)
    return Fail(
        Format("%s is mode %s and must be 0600 — it has been readable by other users on "
               "this machine, so it should be deleted rather than reused",
               path->native(), fmt::format("{:04o}", st.st_mode & 07777)));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Wrap(ErrnoError("read", path->native(), errno), "reading the device secret");
    }
    if (got == 0) break;
    data.append(buf, size_t(got));
    // A secret is 32 bytes; there is no reason to read a large file whole.
    if (data.size() > 65536) break;
  }
  // Only the exact size passes: a key file with a trailing newline has 33 bytes and is refused.
  if (data.size() != kKeySize)
    return Fail(Format("%s holds %d bytes, want %d", path->native(), data.size(), kKeySize));
  return std::optional<std::string>(std::move(data));
}

Result<> FileStore::Save(std::string_view secret) const {
  if (secret.size() != kKeySize)
    return Fail(Format("device secret is %d bytes, want %d", secret.size(), kKeySize));
  auto path = Path();
  if (!path) return Fail(path.error());
  if (auto made = MakeDirs(path->parent_path(), 0700); !made)
    return Wrap(made.error(), "creating the config directory");
  std::filesystem::path tmp = path->native() + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid())
    return Wrap(ErrnoError("open", tmp.native(), errno), "creating the device secret");
  // err arrives by value, taken before reset and unlink can change errno. The temporary file is
  // removed because it would otherwise block later saves through O_EXCL.
  auto fail = [&](const char* op, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Wrap(ErrnoError(op, tmp.native(), err), "writing the device secret");
  };
  size_t done = 0;
  while (done < secret.size()) {
    ssize_t n = ::write(fd.get(), secret.data() + done, secret.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave device.key in place
  // with missing content.
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  if (int err = fd.Close(); err != 0) return fail("close", err);
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Wrap(ErrnoError("rename", path->native(), err), "installing the device secret");
  }
  return {};
}

Result<std::string> NewDeviceSecret() { return RandomBytes(kKeySize); }

Result<std::string> LoadOrCreate(const SecretStore& store) {
  auto found = store.Load();
  // A failed load must not fall through to creating: a new secret would replace the old file and
  // change the keys of every capture id.
  if (!found) return Fail(found.error());
  if (*found) return **found;
  auto secret = NewDeviceSecret();
  if (!secret) return Wrap(secret.error(), "generating device secret");
  if (auto saved = store.Save(*secret); !saved) return Fail(saved.error());
  return *secret;
}

Result<Capture> DeriveCapture(std::string_view secret, std::string_view capture_id) {
  if (secret.size() != kKeySize)
    return Fail(Format("device secret is %d bytes, want %d", secret.size(), kKeySize));
  if (capture_id.empty()) return Fail("capture id is empty");
  // The id is part of the HKDF info, so abc gives "pellinor/v1/capture/abc" and another id gives
  // another key.
  std::string info(kCaptureLabel);
  info += capture_id;
  auto key = HkdfSha256(secret, info);
  if (!key) return Wrap(key.error(), "deriving capture key");
  return Capture{std::string(capture_id), std::move(*key)};
}

Result<std::string> Capture::Derive(std::string_view label) const {
  // Capture is a plain struct that callers can fill by hand, so the length is checked at use.
  if (key.size() != kKeySize)
    return Fail(Format("capture key is %d bytes, want %d", key.size(), kKeySize));
  auto out = HkdfSha256(key, label);
  if (!out) return Wrap(out.error(), Format("deriving %s", label));
  return out;
}

Result<std::string> Capture::ContentKey() const { return Derive(kContentLabel); }

Result<std::string> Capture::AuthToken() const {
  auto raw = Derive(kTokenLabel);
  if (!raw) return Fail(raw.error());
  return Base64Url(*raw);
}

Result<std::string> Capture::URL(std::string_view relay_base) const {
  if (key.size() != kKeySize)
    return Fail(Format("capture key is %d bytes, want %d", key.size(), kKeySize));
  if (id.empty()) return Fail("capture id is empty");
  if (relay_base.ends_with('/')) relay_base.remove_suffix(1);
  // Base64url has no dots, so the dots split version, id and key unambiguously, whatever
  // characters the id holds.
  return Format("%s%s#%s.%s.%s", relay_base, "/c", "v1", Base64Url(id), Base64Url(key));
}

}  // namespace pellinor::crypto
