// PhoneService: a photo taken with the user's phone lands in the note open in
// the editor. StartCapture reserves a picture in the note's reel, places its
// link in the note, derives the capture's keys from the device secret, opens a
// slot on the relay and answers a QR code of the phone link; a task per
// capture then polls the relay, opens the sealed photo, writes it into the
// reserved file, says "phone:landed" and keeps taking further photos while
// they come. The relay only ever sees sealed envelopes. Depends on base,
// crypto, relay, vault (through VaultAccess and NoteGuards), the reel (as a
// PhotoKeeper) and the CapturePipeline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "crypto/capture.h"
#include "relay/relay.h"
#include "services/meeting/capture_pipeline.h"
#include "services/meeting/photo_keeper.h"
#include "services/vault/note_guards.h"
#include "services/vault/vault_core.h"

namespace pellinor::services {

// The answer of StartCapture; qr is the PNG, written in JSON as standard Base64.
struct PhoneCapture {
  std::string capture_id;
  std::string note_path;
  std::string qr;
  int64_t expires_in_seconds = 0;
  std::string slot_error;
};
void to_json(Json& j, const PhoneCapture& c);

// The payload of "phone:landed".
struct PhoneResult {
  std::string capture_id;
  bool ok = false;
  std::string vault_path;
  std::string error;
  bool timed_out = false;
};
void to_json(Json& j, const PhoneResult& r);

// The link text as a QR code (error correction M) in a PNG image size pixels
// square. Failure: "encoding the capture QR: %w".
Result<std::string> QrPng(std::string_view text, int size = 512);

// Writes bytes to path + ".part" (0644) and renames it over path; the ".part"
// file is removed on every failure.
Result<> WritePhotoAtomically(const std::string& path, std::string_view bytes);

// The last element of a path without its extension.
std::string StemOf(std::string_view path);

class PhoneService {
 public:
  using Duration = std::chrono::nanoseconds;

  struct Deps {
    std::shared_ptr<VaultAccess> vault;
    std::shared_ptr<NoteGuards> guards;
    std::string secret;     // the device secret, 32 bytes
    std::string relay_url;  // one trailing "/" is dropped
    // Sends an event to the page; empty: events go nowhere.
    std::function<void(const std::string& name, const Json& payload)> emit;
    // Shows the photos in the note's reel and has them read; null: no reel
    // shows them, reader reads them and no further photos are taken.
    std::shared_ptr<PhotoKeeper> keeper;
    // Reads and indexes a photo no keeper shows; null: it stays unread.
    std::shared_ptr<CapturePipeline> reader;
    std::shared_ptr<const Clock> clock;  // null: the real clock
    // Timing; tests shorten or virtualise it.
    Duration lead_in = std::chrono::seconds(6);
    Duration capture_window = std::chrono::seconds(300);
    Duration extra_window = std::chrono::seconds(90);
    Duration request_timeout = std::chrono::seconds(30);
    Duration short_timeout = std::chrono::seconds(15);
    relay::Sleeper sleep;  // empty: real waits
    // A child context that ends after d; empty: Context::WithTimeout.
    std::function<Context(const Context& parent, Duration d)> with_timeout;
  };

  static constexpr int kMaxPhotos = 20;

  explicit PhoneService(Deps deps);
  // Shutdown.
  ~PhoneService();
  PhoneService(const PhoneService&) = delete;
  PhoneService& operator=(const PhoneService&) = delete;

  // Cancels every capture and waits for their tasks.
  void Shutdown();

  // --- Bound ---
  Result<PhoneCapture> StartCapture();
  void Cancel(std::string capture_id);
  std::vector<std::string> Pending();

 private:
  Result<> PlaceLink(const CaptureTarget& target);
  Result<> PutSlot(const crypto::Capture& capture, const CaptureTarget& target, bool loose);
  void Await(Context ctx, crypto::Capture capture, CaptureTarget target);
  PhoneResult Ingest(const Context& ctx, const crypto::Capture& capture,
                     const CaptureTarget& target);
  void AwaitExtras(const crypto::Capture& capture, const CaptureTarget& target);
  void KeepAndIndex(const CaptureTarget& target);
  Context WithTimeout(const Context& parent, Duration d) const;
  void Emit(const PhoneResult& r);

  const Deps deps_;
  const std::shared_ptr<const Clock> clock_;
  const relay::Client relay_;

  // mu_ guards the fields below; it is never held while calling the relay,
  // the vault, the keeper or emit, and no other lock is taken under it.
  std::mutex mu_;
  std::map<std::string, Context> pending_;  // guarded by mu_: capture id → its wait
  bool shut_down_ = false;                  // guarded by mu_

  TaskGroup tasks_;
};

}  // namespace pellinor::services
