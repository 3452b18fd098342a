/*
 * Brings a photo from the user's phone into the open note by way of a relay. Starting a capture
 * reserves an empty file, derives keys from its name, links it in the note, posts a sealed slot
 * and returns a QR picture; the rest runs on a background task. That task waits for the envelope,
 * opens and checks it, replaces the reserved file and reports the outcome, then takes more photos
 * if a keeper is set. Threads meet in the map of pending contexts: cancelling ends a wait, and the
 * task removes its own entry.
 */
#include "services/meeting/phone_service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/localtime.h"
#include "base/log.h"
#include "base/text.h"
#include "contract/events.h"
#include "crypto/envelope.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {
std::string Base64Std(std::string_view bytes) {
  // EVP_EncodeBlock ends its output with a NUL that its return value does not count, hence the
  // extra byte. Four input bytes need 4 * ((4 + 2) / 3) + 1 = 9 bytes of room, and the resize
  // leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}
}  // namespace

void to_json(Json& j, const PhoneCapture& c) {
  j = Json{{"captureID", c.capture_id},
           {"notePath", c.note_path},
           {"qr", Base64Std(c.qr)},
           {"expiresInSeconds", c.expires_in_seconds},
           {"slotError", c.slot_error}};
}

void to_json(Json& j, const PhoneResult& r) {
  // The optional keys are left out rather than sent empty, so the page can test for their
  // presence; a landed photo carries neither "error" nor "timedOut".
  j = Json{{"captureID", r.capture_id}, {"ok", r.ok}};
  if (!r.vault_path.empty()) j["vaultPath"] = r.vault_path;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.timed_out) j["timedOut"] = true;
}

namespace {

// The picture formats a phone camera or its photo library hands out, by
// their leading bytes.
bool IsPicture(std::string_view b) {
  // Checks the length before comparing, so input shorter than a signature is simply no match.
  auto at = [&](size_t off, std::string_view magic) {
    return b.size() >= off + magic.size() && b.substr(off, magic.size()) == magic;
  };
  if (at(0, "\xff\xd8\xff")) return true;               // JPEG
  if (at(0, "\x89PNG\r\n\x1a\n")) return true;          // PNG
  if (at(0, "GIF87a") || at(0, "GIF89a")) return true;  // GIF
  if (at(0, "RIFF") && at(8, "WEBP")) return true;      // WebP
  // In these files a four-byte box size comes before "ftyp", and the major brand follows it at
  // offset 8.
  if (at(4, "ftyp")) {                                  // HEIF family
    for (std::string_view brand : {"heic", "heix", "hevc", "heim", "heis", "mif1", "msf1", "avif"})
      if (at(8, brand)) return true;
  }
  return false;
}

std::string WithExtension(std::string_view path, std::string_view ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot ahead of the last slash belongs to a folder: "a.b/c" has no extension and becomes
  // "a.b/c.json", while "a.b/c.jpg" loses its ".jpg" first.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return std::string(path) + std::string(ext);
  return std::string(path.substr(0, dot)) + std::string(ext);
}

std::string ExtensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

}  // namespace

std::string StemOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched within the last element only, so dots in folder names do not count.
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

Result<std::string> QrPng(std::string_view text, int size) {
  const std::string s(text);
  // Version 0 lets the library pick the smallest code that fits, and the final 1 keeps upper and
  // lower case apart, which a link needs.
  QRcode* code = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return Wrap(ErrnoError("QRcode_encodeString", errno), "encoding the capture QR");
  // Four modules of quiet zone on each side, as scanners expect.
  const int modules = code->width + 8;
  // Starts all white; the loops below paint only the dark modules, so the quiet zone needs no
  // drawing.
  std::vector<png_byte> pixels(size_t(size) * size, 0xff);
  for (int y = 0; y < size; ++y) {
    // Maps a pixel row to a module row, counted from the code's own edge. With a code 41 modules
    // wide and 512 pixels, modules is 49: row 41 gives 41 * 49 / 512 - 4 = -1, still quiet zone,
    // and row 42 gives 0, the first row of the code.
    int my = y * modules / size - 4;
    if (my < 0 || my >= code->width) continue;
    for (int x = 0; x < size; ++x) {
      int mx = x * modules / size - 4;
      if (mx < 0 || mx >= code->width) continue;
      // Only the lowest bit of a module byte tells dark from light; the others describe the
      // module's role in the code.
      if (code->data[my * code->width + mx] & 1) pixels[size_t(y) * size + x] = 0;
    }
  }
  QRcode_free(code);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(size);
  image.height = png_uint_32(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t len = 0;
  // With no buffer given, this call only works out the size needed; the second one writes the
  // image and sets len to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &len, 0, pixels.data(), 0, nullptr))
    return Fail(Error::Wrapped("encoding the capture QR", Error(image.message)));
  std::string png(len, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &len, 0, pixels.data(), 0, nullptr))
    return Fail(Error::Wrapped("encoding the capture QR", Error(image.message)));
  png.resize(len);
  return png;
}

Result<> WritePhotoAtomically(const std::string& path, std::string_view bytes) {
  // The part file sits in the same folder as the target, so the rename stays within one file
  // system and readers see either the old file or the complete new one.
  if (auto made = MakeDirs(fs::path(path).parent_path(), 0755); !made)
    return Wrap(made.error(), "creating the attachment directory");
  const std::string part = path + ".part";
  // O_NOFOLLOW: a link planted under the ".part" name must not redirect the write.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Wrap(ErrnoError("open", part, errno), "writing the capture");
  auto fail = [&](const char* op, int err) {
    ::unlink(part.c_str());
    return Wrap(ErrnoError(op, part, err), "writing the capture");
  };
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped; a call
  // interrupted by a signal is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail("write", err);
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so an error here must stop the rename.
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return Wrap(ErrnoError("rename", path, err), "installing the capture");
  }
  return {};
}

// The address is trimmed before the move because deps_ is const. clock_ and relay_ are built from
// deps_, so it must stay declared ahead of them.
PhoneService::PhoneService(Deps deps)
    : deps_([&] {
        if (deps.relay_url.ends_with('/')) deps.relay_url.pop_back();
        return std::move(deps);
      }()),
      clock_(deps_.clock ? deps_.clock : Clock::Real()),
      relay_(relay::ClientOptions{
          .base_url = deps_.relay_url, .timeout = deps_.request_timeout, .sleep = deps_.sleep}) {}

PhoneService::~PhoneService() { Shutdown(); }

// Contexts are copied under the lock and cancelled outside it, as a woken task needs mu_ to remove
// its entry. Setting shut_down_ in the same locked step means a capture is either in the copied
// list or sees the flag and registers nothing.
void PhoneService::Shutdown() {
  std::vector<Context> waits;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    for (auto& [id, ctx] : pending_) waits.push_back(ctx);
  }
  for (auto& ctx : waits) ctx.Cancel();
  // Closing also takes the keeping task a capture's task may start as it
  // ends, and refuses a capture that passed its check before shut_down_ was set.
  tasks_.Close();
}

Context PhoneService::WithTimeout(const Context& parent, Duration d) const {
  if (deps_.with_timeout) return deps_.with_timeout(parent, d);
  return Context::WithTimeout(parent, d);
}

void PhoneService::Emit(const PhoneResult& r) {
  if (deps_.emit) deps_.emit(contract::events::kPhoneLanded, Json(r));
}

// The link goes in the way other writes into a note do: never while the
// editor holds unsaved edits of it, which the write would lose.
Result<> PhoneService::PlaceLink(const CaptureTarget& target) {
  auto v = deps_.vault->Current();
  if (!v) return Fail(v.error());
  // Checked before the note's lock is taken, so a note with unsaved edits is refused without
  // waiting.
  if (deps_.guards && deps_.guards->IsDirty(target.note_path))
    return Fail(Format("save %s first — it has unsaved edits", StemOf(target.note_path)));
  // An editor's save of the text read here waits, then finds it changed.
  auto locked = v->LockNote(target.note_path);
  if (!locked) return Fail(locked.error());
  auto note = v->Read(target.note_path);
  if (!note) return Fail(note.error());
  // Puts the link on a line of its own: a body ending in "notes" gains a line break first, while
  // an empty body gets no blank line.
  if (!note->body.empty() && !note->body.ends_with('\n')) note->body += '\n';
  note->body += target.markdown;
  note->body += '\n';
  return v->Write(*note);
}

// Runs the steps that can fail without touching the note first, then places the link, and starts
// the task last. A failure up to the link removes the reserved file and leaves the note as it was.
// A relay that refuses the slot does not fail the capture; the reason is returned in slot_error
// and the wait goes ahead.
Result<PhoneCapture> PhoneService::StartCapture() {
  if (!deps_.vault) return NoVaultOpen();
  if (auto ok = relay::CheckBaseURL(deps_.relay_url); !ok) return Fail(ok.error());
  // Without guards no note counts as open, so the capture is refused.
  const std::string note = deps_.guards ? deps_.guards->OpenNote() : "";
  if (note.empty()) return Fail("no note is open");
  if (deps_.guards && deps_.guards->IsDirty(note))
    return Fail(Format("save %s first — it has unsaved edits", StemOf(note)));
  auto target = deps_.vault->PrepareCaptureFor(note, ".jpg", clock_->Now());
  if (!target) return Fail(target.error());
  // Until the link is placed nothing refers to the reserved file.
  auto undo = [&] { ::unlink(target->abs_path.c_str()); };

  // The file name without its extension is the capture id, and with the secret it determines the
  // keys.
  const std::string id = StemOf(target->abs_path);
  auto capture = crypto::DeriveCapture(deps_.secret, id);
  if (!capture) return undo(), Fail(capture.error());
  auto url = capture->URL(deps_.relay_url);
  if (!url) return undo(), Fail(url.error());
  auto qr = QrPng(*url);
  if (!qr) return undo(), Fail(qr.error());
  if (auto placed = PlaceLink(*target); !placed) return undo(), Fail(placed.error());

  std::string slot_error;
  const bool loose = deps_.keeper != nullptr;
  if (auto put = PutSlot(*capture, *target, loose); !put) slot_error = put.error().text();

  // The window opens only now, so time spent on the slot request does not shorten it.
  Context ctx = WithTimeout(Context::Background(), deps_.capture_window);
  {
    // The entry must exist before the task starts: a task that finished first would have nothing
    // to erase, and a later insert would stay in the list for good.
    std::lock_guard lock(mu_);
    if (shut_down_) return undo(), Fail("phone capture is shutting down");
    pending_.insert_or_assign(id, ctx);
  }
  if (deps_.guards) {
    deps_.guards->HoldCapture(note);
    deps_.guards->ClaimNote(note);
  }
  // The task gets its own copies of the keys and target, since the locals here end with the call.
  // It may use this because Shutdown waits for it.
  if (!tasks_.Start([this, ctx, c = *capture, t = *target] { Await(ctx, c, t); })) {
    // Shutdown came between the check above and here.
    {
      std::lock_guard lock(mu_);
      pending_.erase(id);
    }
    if (deps_.guards) deps_.guards->ReleaseCapture(note);
    return undo(), Fail("phone capture is shutting down");
  }
  return PhoneCapture{
      id, note, std::move(*qr),
      std::chrono::duration_cast<std::chrono::seconds>(deps_.capture_window).count(), slot_error};
}

// Seals a record describing the capture as the envelope's metadata, with an empty payload. With a
// keeper it announces up to 20 photos and the extra window; otherwise it says one photo and gives
// no window. The request runs on its own short timeout, not the capture's.
Result<> PhoneService::PutSlot(const crypto::Capture& capture, const CaptureTarget& target,
                               bool loose) {
  Json record{{"captureID", capture.id},
              {"openedAt", FormatRFC3339Local(clock_->Now())},
              {"noteTitle", StemOf(target.note_path)}};
  if (loose) {
    record["maxPhotos"] = kMaxPhotos;
    record["extraWindowSeconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(deps_.extra_window).count();
  } else {
    record["maxPhotos"] = 1;
  }
  auto key = capture.ContentKey();
  if (!key) return Fail(key.error());
  auto sealed = crypto::Seal(*key, capture.id, DumpJson(record), "");
  if (!sealed) return Fail(sealed.error());
  auto token = capture.AuthToken();
  if (!token) return Fail(token.error());
  return relay_.PutSlot(WithTimeout(Context::Background(), deps_.short_timeout), *token, *sealed);
}

// The outcome is reported as soon as the first photo is settled, before any further ones. Keeping
// or reading that photo gets a task of its own, so it does not delay the wait for the next. The
// entry stays pending until the extras end, and the note is released last.
void PhoneService::Await(Context ctx, crypto::Capture capture, CaptureTarget target) {
  PhoneResult result = Ingest(ctx, capture, target);
  Emit(result);
  if (result.ok) {
    tasks_.Start([this, target] { KeepAndIndex(target); });
    AwaitExtras(capture, target);
  }
  {
    std::lock_guard lock(mu_);
    pending_.erase(capture.id);
  }
  if (deps_.guards) deps_.guards->ReleaseCapture(target.note_path);
}

PhoneResult PhoneService::Ingest(const Context& ctx, const crypto::Capture& capture,
                                 const CaptureTarget& target) {
  PhoneResult r{capture.id};
  auto failed = [&](const Error& e) {
    r.error = e.text();
    // The empty reservation goes; a file someone filled meanwhile stays.
    std::error_code ec;
    if (fs::is_regular_file(target.abs_path, ec) && fs::file_size(target.abs_path, ec) == 0)
      fs::remove(target.abs_path, ec);
    return r;
  };
  auto token = capture.AuthToken();
  if (!token) return failed(token.error());
  auto envelope = relay_.AwaitBlob(ctx, *token, deps_.lead_in);
  if (!envelope) {
    // Set whenever the wait ended with nothing on the relay, which covers a cancelled capture as
    // well as an expired window.
    r.timed_out = relay::IsNothing(envelope.error());
    return failed(envelope.error());
  }
  auto key = capture.ContentKey();
  if (!key) return failed(key.error());
  auto opened = crypto::Open(*key, capture.id, *envelope);
  // clear alone would keep the buffer, so the memory is also asked back before the photo is
  // written; an envelope may be megabytes long.
  envelope->clear();
  envelope->shrink_to_fit();
  if (!opened) return failed(opened.error());
  // The slot record shares this key and context: a relay handing the slot back
  // as photo 1 opens fine but carries no picture.
  if (opened->payload.empty()) return failed(Error("the phone sent no photo"));
  if (!IsPicture(opened->payload))
    return failed(Error("the phone sent something that is not a picture"));
  if (opened->payload.size() > relay::kMaxEnvelope)
    return failed(Error(Format("the photo is over the %d byte limit", relay::kMaxEnvelope)));
  if (auto written = WritePhotoAtomically(target.abs_path, opened->payload); !written)
    return failed(written.error());
  // Only JSON goes into the vault under a ".json" name, where indexers and
  // editors will read it.
  if (!opened->metadata.empty()) {
    // "x.jpg" gets its metadata in "x.json". The result of that write is ignored, because the
    // photo is already in place and counts as landed without it.
    if (ParseJson(opened->metadata))
      (void)WritePhotoAtomically(WithExtension(target.abs_path, ".json"), opened->metadata);
    else
      DiagLog("phone: the metadata of %s is not JSON and was not kept", capture.id);
  }
  (void)relay_.DeletePhoto(WithTimeout(Context::Background(), deps_.short_timeout), *token, 1);
  // The relay's copy is deleted only after the photo is on disk, and a failed delete does not undo
  // the success.
  r.ok = true;
  r.vault_path = target.vault_path;
  return r;
}

// A keeper has the photo read itself, so the reader is used only when there is none; otherwise the
// photo would be read twice.
void PhoneService::KeepAndIndex(const CaptureTarget& target) {
  if (deps_.keeper) {
    deps_.keeper->KeepDeliberate(target.abs_path, target.vault_path, target.note_path,
                                 clock_->Now(), 0, 0);
  } else if (deps_.reader) {
    deps_.reader->Read({target.note_path, target.vault_path, Arrival::kUnshownPhoto});
  }
}

// Fetches photos 2 to kMaxPhotos in order and stops at the first one that is missing, fails to
// open or is not a picture. Each wait gets a fresh extra_window, so with 90 seconds a steady
// series can run far beyond the first capture window.
void PhoneService::AwaitExtras(const crypto::Capture& capture, const CaptureTarget& target) {
  if (!deps_.keeper) return;
  auto token = capture.AuthToken();
  auto key = capture.ContentKey();
  if (!token || !key) return;
  Context extras = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    // Replaces the first wait's context under the same id, so Cancel and Shutdown now reach this
    // loop.
    pending_.insert_or_assign(capture.id, extras);
  }
  const std::string ext = ExtensionOf(target.abs_path);
  for (int n = 2; n <= kMaxPhotos; ++n) {
    auto envelope = relay_.AwaitPhoto(WithTimeout(extras, deps_.extra_window), *token, n);
    if (!envelope) {
      // Running out of time is the normal end of a series and is not logged.
      if (!relay::IsNothing(envelope.error()))
        DiagLog("phone: gave up waiting for photo %d of %s: %v", n, capture.id, envelope.error());
      break;
    }
    // The number is part of the sealing context, so an envelope made for photo 4 does not open as
    // photo 3.
    auto opened = crypto::Open(*key, Format("%s/%d", capture.id, n), *envelope);
    if (!opened) {
      DiagLog("phone: photo %d of %s did not authenticate: %v", n, capture.id, opened.error());
      break;
    }
    if (!IsPicture(opened->payload)) {
      DiagLog("phone: photo %d of %s is not a picture", n, capture.id);
      break;
    }
    deps_.keeper->KeepLoosePhoto(opened->payload, target.note_path, ext, clock_->Now());
    (void)relay_.DeletePhoto(WithTimeout(Context::Background(), deps_.short_timeout), *token, n);
  }
  extras.Cancel();
}

// An unknown or finished id is ignored. The entry is not erased here; the capture's task does that
// once its wait has ended, so the id may stay pending for a moment.
void PhoneService::Cancel(std::string capture_id) {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(capture_id);
    if (it != pending_.end()) ctx = it->second;
  }
  if (ctx) ctx->Cancel();
}

std::vector<std::string> PhoneService::Pending() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, ctx] : pending_) out.push_back(id);
  return out;
}

}  // namespace pellinor::services
