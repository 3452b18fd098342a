// The vault facing the outside: the "/vault-file/" route that shows the page
// images of the vault, opening images and links in their default application,
// and revealing files in the file manager.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "picture/picture.h"
#include "services/vault/vault_service.h"
#include "services/vault/vault_service_detail.h"
#include "services/vault/web_link.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoutePrefix = "/vault-file/";
constexpr auto kSlowRequest = std::chrono::milliseconds(100);
// A meeting's frames as JPEG run to a few hundred kilobytes each.
constexpr size_t kConvertedBudget = 64u << 20;
// Phone photos are a few megabytes; anything far larger is not a capture.
constexpr off_t kMaxHeifBytes = 128 << 20;

using Converted = Result<std::shared_ptr<const std::string>>;

// Web views draw no HEIF, the format of the screen frames and phone photos, so
// those go to the page as JPEG. Results are kept by the file's identity (a
// rewritten file has a new one), so a strip of frames converts each once, and
// requests for a picture being converted wait for that conversion.
//
// Lock order: mu only, never held while converting.
struct Converter {
  explicit Converter(HeifConverter c) : convert(std::move(c)) {}
  HeifConverter convert;
  picture::Cache cache{kConvertedBudget};
  // Bounds the memory of large photos decoded at once.
  std::counting_semaphore<> decoders{2};
  std::mutex mu;
  std::map<std::string, std::shared_future<Converted>> converting;  // guarded by mu
};

shell::AssetResponse Plain(int status, std::string_view text) {
  shell::AssetResponse r;
  r.status = status;
  r.body = std::string(text);
  return r;
}

Converted Convert(Converter& converter, int fd, const struct stat& st, const std::string& key) {
  if (st.st_size > kMaxHeifBytes) return Fail("picture too large to show");
  std::string heif(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < heif.size()) {
    ssize_t n = ::pread(fd, heif.data() + got, heif.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("reading the picture: cut short");
    got += size_t(n);
  }
  converter.decoders.acquire();
  // Given back even when the decoder throws (out of memory), or every later
  // picture would wait forever.
  struct Release {
    std::counting_semaphore<>& s;
    ~Release() { s.release(); }
  } release{converter.decoders};
  auto jpeg = converter.convert(heif);
  if (!jpeg) return Fail(jpeg.error());
  auto bytes = std::make_shared<const std::string>(std::move(*jpeg));
  converter.cache.Put(key, bytes);
  return bytes;
}

Converted HeifAsJpeg(Converter& converter, int fd, const struct stat& st) {
  std::string key =
      Format("%d:%d:%d:%d.%d", uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
             int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
  if (auto hit = converter.cache.Find(key)) return hit;
  std::promise<Converted> mine;
  std::shared_future<Converted> theirs;
  {
    std::lock_guard lock(converter.mu);
    if (auto it = converter.converting.find(key); it != converter.converting.end()) {
      theirs = it->second;
    } else {
      // Finished between the look above and here.
      if (auto hit = converter.cache.Find(key)) return hit;
      converter.converting.emplace(key, mine.get_future().share());
    }
  }
  if (theirs.valid()) return theirs.get();
  Converted result = Fail("could not convert the picture");
  try {
    result = Convert(converter, fd, st, key);
  } catch (const std::exception& e) {
    // Out of memory, most likely: the waiting requests get the error, not a
    // broken promise.
    result = Fail(Format("converting the picture: %s", e.what()));
  }
  mine.set_value(result);
  std::lock_guard lock(converter.mu);
  converter.converting.erase(key);
  return result;
}

shell::AssetResponse ServeVaultFile(const std::shared_ptr<VaultAccess>& vault, Converter& converter,
                                    std::string_view rel) {
  auto v = vault ? vault->Current() : NoVaultOpen();
  if (!v) return Plain(404, kNoVaultOpen);
  if (rel.empty()) return Plain(404, "no file requested");
  std::string_view type = vault::PictureType(rel);
  if (type.empty()) return Plain(403, "not an image");
  if (!v->Abs(rel)) return Plain(403, "path escapes the vault");
  // The system would cut the name at a NUL byte and open another file.
  if (rel.find('\0') != std::string_view::npos) return Plain(404, "not found");

  // The real location, with every symbolic link on the way followed and kept
  // inside the vault; the final element is then opened without following one,
  // so nothing swapped in after the check is served.
  auto real = ResolveWithin(v->Root(), CleanPath(rel));
  if (!real) {
    if (real.error().Is(codes::kPermission)) return Plain(403, "path escapes the vault");
    return Plain(404, "not found");
  }
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    switch (errno) {
      case ELOOP:
        return Plain(403, "path escapes the vault");
      case EACCES:
      case EPERM:
        return Plain(403, "forbidden");
      case ENOENT:
      case ENOTDIR:
        return Plain(404, "not found");
      default:
        return Plain(500, "could not read the file");
    }
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Plain(404, "not found");
  if (type == "image/heic" || type == "image/heif") {
    auto jpeg = HeifAsJpeg(converter, fd.get(), st);
    if (!jpeg) {
      DiagLog("vault-file %s: %v", rel, jpeg.error());
      return Plain(500, "could not read the picture");
    }
    shell::AssetResponse r;
    r.status = 200;
    r.content_type = "image/jpeg";
    r.headers["X-Content-Type-Options"] = "nosniff";
    r.body = **jpeg;
    return r;
  }
  shell::AssetResponse r;
  r.status = 200;
  r.content_type = std::string(type);
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.fd = std::move(fd);
  return r;
}

}  // namespace

shell::AssetMiddleware VaultFileMiddleware(
    std::function<std::shared_ptr<VaultAccess>()> vault,
    std::function<std::chrono::steady_clock::time_point()> now, HeifConverter convert) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  if (!convert) convert = [](std::string_view heif) { return picture::HeifToJpeg(heif); };
  auto converter = std::make_shared<Converter>(std::move(convert));
  return [vault = std::move(vault), now = std::move(now),
          converter](const shell::AssetRequest& req) -> std::optional<shell::AssetResponse> {
    if (!req.path.starts_with(kRoutePrefix)) return std::nullopt;
    std::string_view rel = std::string_view(req.path).substr(kRoutePrefix.size());
    auto start = now();
    shell::AssetResponse answer = ServeVaultFile(vault ? vault() : nullptr, *converter, rel);
    auto took = now() - start;
    if (took >= kSlowRequest)
      DiagLog("vault-file %s served in %s (slow)", rel,
              DurationTextRounded(std::chrono::duration_cast<Duration>(took),
                                  std::chrono::milliseconds(1)));
    return answer;
  };
}

Result<fs::path> ResolveCapture(VaultAccess& vault, std::string_view path) {
  auto v = vault.Current();
  if (!v) return Fail(v.error());
  if (vault::PictureType(path).empty()) return Fail(Format("not an image: %s", path));
  auto abs = v->AbsChecked(path);
  if (!abs) return Fail(abs.error());
  struct stat st;
  // A NUL byte would cut the name short and reach another file.
  if (path.find('\0') != std::string_view::npos || ::stat(abs->c_str(), &st) != 0)
    return Fail(Format("capture not found: %s", path));
  return abs;
}

Result<> VaultService::OpenCapture(std::string path) {
  auto abs = ResolveCapture(core_, path);
  if (!abs) return Fail(abs.error());
  if (!shell_) return Fail("no window is open");
  return shell_->Open(abs->native());
}

Result<std::string> VaultService::OpenWebLink(std::string link) {
  auto allowed = WebLinkAllowed(link);
  if (!allowed) return Fail(allowed.error());
  if (!shell_) return Fail("no window is open");
  if (!shell_->HasWindow()) return *allowed;
  if (auto opened = shell_->Open(*allowed); !opened) return Fail(opened.error());
  return std::string();
}

Result<> VaultService::RevealInFileManager(const std::string& path) {
  auto v = core_.Current();
  if (!v) return Fail(v.error());
  auto abs = v->AbsChecked(path);
  if (!abs) return Fail(abs.error());
  struct stat st;
  if (::lstat(abs->c_str(), &st) != 0) return Fail(Format("%s is not there any more", path));
  if (!shell_) return Fail("no window is open");
  Result<> revealed;
  shell_->RunOnUiThreadAndWait([&] { revealed = shell_->Reveal(abs->native(), true); });
  return revealed;
}

}  // namespace pellinor::services
