/*
 * Runs the phone service against a relay on a local server, a vault on disk and a virtual clock,
 * with the test playing the phone. A test usually holds the clock, starts a capture, prepares the
 * relay with envelopes sealed under the same keys, then lets time run. It then waits for the
 * landing event and an empty pending list before it checks files, requests and logs. Service
 * callbacks arrive on the capture's task, so what they record is kept under a mutex.
 */
#include "services/meeting/phone_service.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/files.h"
#include "crypto/envelope.h"
#include "crypto/testing/unchecked_seal.h"
#include "relay/testing/fake_relay.h"
#include "services/meeting/ocr_test_support.h"
#include "services/vault/vault_test_fixture.h"

namespace pellinor::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;
using pellinor::testing::FakeRelay;
using pellinor::testing::RawServer;
using testing::ReadText;
using testing::WaitUntil;
using testing::WriteText;

// The service and the test's phone side derive their keys from this same value, so each can open
// what the other seals.
const std::string kSecret(32, '\x42');
// Starts with the JPEG signature, so it passes the picture check. It is built from two literals
// because in one the \xe0 escape would swallow the "a" that follows, which is a hex digit too.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "a photo's bytes";

// Time as the capture's task sees it: each wait passes at once and moves the
// clock on; a context made through WithTimeout ends when the clock passes its
// deadline. hold keeps the first wait from starting until a test has set the
// relay up.
class VirtualTime {
 public:
  // Atomic because the test thread clears it while the capture's task spins on it. Tests set
  // on_advance, a plain function, before clearing it, so the task does not read the function while
  // it is being assigned.
  std::atomic<bool> hold = false;
  // Runs after each wait with the new time, on the capture's task.
  std::function<void(Duration now)> on_advance;

  // Records a deadline on the virtual clock: 300s asked for at 0s ends once the clock reaches
  // 300s. No real timer runs, so only Sleep can make it expire.
  Context WithTimeout(const Context& parent, Duration d) {
    Context ctx = Context::WithCancel(parent);
    std::lock_guard lock(mu_);
    timers_.push_back({now_ + d, ctx});
    return ctx;
  }
  // Moves the clock by d, ends the contexts that are now due, lets the test react and reports
  // whether the wait's own context is still alive. The lock is released before contexts are
  // cancelled and on_advance is called, so neither runs under it.
  bool Sleep(const Context& ctx, Duration d) {
    while (hold) std::this_thread::sleep_for(1ms);
    std::vector<Context> due;
    Duration now;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      now = now_;
      // Each expired timer is copied to due as it is removed, so its context is cancelled once and
      // not looked at again.
      std::erase_if(timers_, [&](auto& t) {
        if (t.first > now_) return false;
        due.push_back(t.second);
        return true;
      });
    }
    for (auto& c : due) c.Cancel();
    if (on_advance) on_advance(now);
    // Read last, because on_advance may have cancelled this very context.
    return !ctx.Done();
  }
  Duration Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  std::mutex mu_;
  // Not reset between services: a test that builds several goes on from the time the last one
  // reached.
  Duration now_{0};                                   // guarded by mu_
  std::vector<std::pair<Duration, Context>> timers_;  // guarded by mu_
};

// Wires a service to the vault fixture, the scripted reader and the virtual clock, and offers the
// phone's side of the protocol through KeysOf, Token and SealFor.
class PhoneServiceTest : public testing::VaultFixture {
 protected:
  void SetUp() override {
    VaultFixture::SetUp();
    // No line break at the end, so placing the link has to add one.
    WriteText(vault_dir_ / "Standup.md", "# Standup\n\nnotes");
    OpenAndIndex();
    // Reading the note makes it the open one, which StartCapture requires.
    ASSERT_TRUE(Svc().ReadNote("Standup.md"));
  }
  void TearDown() override {
    // Must come first: a reading that is still held would never end. The service is then stopped
    // while the vault its tasks use still exists.
    read_held_ = false;
    if (phone_) phone_->Shutdown();
    phone_.reset();
    VaultFixture::TearDown();
  }

  // Without a keeper the photos are read by a pipeline over a scripted pn-vision.
  PhoneService& Phone(const std::string& relay_url, std::shared_ptr<PhotoKeeper> keeper = nullptr) {
    PhoneService::Deps deps;
    // Points at the core but shares ownership of the whole service, which therefore outlives the
    // phone service's use of it.
    deps.vault = std::shared_ptr<VaultAccess>(svc_, &svc_->Core());
    deps.keeper = std::move(keeper);
    if (!deps.keeper) {
      ocr_ = std::make_shared<OcrService>(OcrService::Deps{.vault = deps.vault, .helper = vision_});
      deps.reader = std::make_shared<CapturePipeline>(CapturePipeline::Deps{.ocr = ocr_});
    }
    deps.guards = NoteGuardsOf(svc_);
    deps.secret = kSecret;
    deps.relay_url = relay_url;
    // Called on the capture's task while the test thread reads events_, hence the lock.
    deps.emit = [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    };
    deps.clock = clock_;
    // Waits and deadlines must share one clock; with real deadlines the virtual waits would rush
    // past without ever reaching them.
    deps.sleep = [this](const Context& ctx, Duration d) { return time_.Sleep(ctx, d); };
    deps.with_timeout = [this](const Context& parent, Duration d) {
      return time_.WithTimeout(parent, d);
    };
    // Assigning destroys an earlier service, whose destructor shuts it down.
    phone_ = std::make_unique<PhoneService>(std::move(deps));
    return *phone_;
  }

  std::vector<Json> Landed() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (auto& [name, payload] : events_)
      if (name == "phone:landed") out.push_back(payload);
    return out;
  }
  // The event alone is not enough, since it is sent before any further photos are fetched. The
  // pending list empties only after those are done.
  bool WaitLanded() {
    return WaitUntil([&] { return !Landed().empty() && phone_->Pending().empty(); });
  }
  static crypto::Capture KeysOf(const std::string& id) {
    return *crypto::DeriveCapture(kSecret, id);
  }
  static std::string Token(const std::string& id) { return *KeysOf(id).AuthToken(); }
  // The key comes from id while the context is given separately, so a test can get either one
  // wrong. Photo 1 uses the bare id as its context and photo n uses "id/n".
  static std::string SealFor(const std::string& id, const std::string& context,
                             std::string_view meta, std::string_view photo) {
    return *crypto::Seal(*KeysOf(id).ContentKey(), context, meta, photo);
  }
  fs::path Reel() const { return vault_dir_ / "Standup.assets" / "reel"; }
  // A reel folder that does not exist yet counts as empty, as when a capture is refused before it
  // reserves a file.
  std::set<std::string> ReelFiles() const {
    std::error_code ec;
    if (!fs::exists(Reel(), ec)) return {};
    return pellinor::testing::Entries(Reel());
  }

  VirtualTime time_;
  std::unique_ptr<PhoneService> phone_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;  // guarded by mu_
  std::shared_ptr<testing::FakeVision> vision_ = std::make_shared<testing::FakeVision>();
  std::atomic<bool> read_held_ = false;  // the reading waits while set
  std::shared_ptr<OcrService> ocr_;
};

TEST_F(PhoneServiceTest, PhotoLandsInTheNoteAtTheThirdTry) {
  FakeRelay relay;
  // The extra slash must be dropped; the request paths checked further down would show it
  // otherwise.
  auto& phone = Phone(relay.url() + "/");
  // Keeps the task in its first wait, so the state right after the start can be checked without a
  // race.
  time_.hold = true;
  auto started = phone.StartCapture();
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = started->capture_id;
  // The capture id is the reserved picture's name: time, "-c", four hex digits.
  EXPECT_TRUE(id.starts_with("2025-03-04-091500-c")) << id;
  // 17 characters of time, 2 for "-c" and 4 digits make 23.
  EXPECT_EQ(id.size(), std::string("2025-03-04-091500-c1a2b").size());
  EXPECT_EQ(started->note_path, "Standup.md");
  EXPECT_EQ(started->expires_in_seconds, 300);
  EXPECT_EQ(started->slot_error, "");
  EXPECT_TRUE(started->qr.starts_with("\x89PNG\r\n\x1a\n"));
  // IHDR: 512 x 512.
  EXPECT_EQ(started->qr.substr(16, 8), std::string("\0\0\x02\0\0\0\x02\0", 8));
  EXPECT_EQ(phone.Pending(), std::vector<std::string>{id});
  EXPECT_TRUE(svc_->Guards().CaptureInFlight("Standup.md"));
  // The link is in the note from the start.
  const std::string body = ReadText(vault_dir_ / "Standup.md");
  EXPECT_EQ(body, "# Standup\n\nnotes\n[09:15](./Standup.assets/reel/" + id + ".jpg)\n");

  // The slot opens for the phone with the capture's keys.
  auto slot = relay.Slot(Token(id));
  ASSERT_TRUE(slot);
  auto record = crypto::Open(*KeysOf(id).ContentKey(), id, *slot);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->payload, "");
  // Without a keeper the slot offers one photo and names no extra window.
  EXPECT_EQ(record->metadata,
            R"({"captureID":")" + id +
                R"(","openedAt":"2025-03-04T09:15:00+01:00","noteTitle":"Standup","maxPhotos":1})");

  // The reading waits until the files the phone writes are checked: its
  // sidecar would join them.
  read_held_ = true;
  {
    std::lock_guard lock(vision_->mu);
    vision_->during_analyze = [this] {
      while (read_held_) std::this_thread::sleep_for(1ms);
    };
  }
  const std::string meta = R"({"width":4032,"height":3024})";
  // The waits end at 14s and then at 22s, so 22s is the first time past the 20s mark. The photo
  // appears there, just before the third GET.
  time_.on_advance = [&](Duration now) {
    if (now >= 20s && !relay.HasPhoto(Token(id), 1))
      relay.PutPhoto(Token(id), 1, SealFor(id, id, meta, kJpeg));
  };
  time_.hold = false;
  ASSERT_TRUE(WaitLanded());
  auto landed = Landed();
  ASSERT_EQ(landed.size(), 1u);
  // Comparing the whole object also shows that "error" and "timedOut" are absent.
  EXPECT_EQ(
      landed[0],
      (Json{{"captureID", id}, {"ok", true}, {"vaultPath", "Standup.assets/reel/" + id + ".jpg"}}));
  EXPECT_EQ(ReadText(Reel() / (id + ".jpg")), kJpeg);
  EXPECT_EQ(ReadText(Reel() / (id + ".json")), meta);
  // The complete listing proves that no ".part" file was left behind.
  EXPECT_EQ(ReelFiles(), (std::set<std::string>{id + ".jpg", id + ".json"}));
  EXPECT_EQ(relay.Requests(),
            (std::vector<std::string>{"PUT /v1/slot", "GET /v1/blob", "GET /v1/blob",
                                      "GET /v1/blob", "DELETE /v1/blob"}));
  EXPECT_EQ(time_.Now(), 22s);
  // The service deletes the photo from the relay once it is stored.
  EXPECT_FALSE(relay.HasPhoto(Token(id), 1));
  // Read, with no reel to show it in.
  read_held_ = false;
  ASSERT_TRUE(WaitUntil([&] { return vision_->analyses > 0; }));
  {
    std::lock_guard lock(vision_->mu);
    EXPECT_EQ(vision_->paths, std::vector<std::string>{(Reel() / (id + ".jpg")).native()});
  }
  // The capture lets go of its note after it leaves the pending list.
  EXPECT_TRUE(WaitUntil([&] { return !svc_->Guards().CaptureInFlight("Standup.md"); }));
}

// Each case fails before a file is reserved, so the folder, the note and the relay stay untouched.
TEST_F(PhoneServiceTest, NothingStartsWithoutAUsableNoteOrRelay) {
  FakeRelay relay;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string relay_url;
    std::string want;
  } cases[] = {
      {"no note open", [&] { svc_->Guards().Removed("Standup.md"); }, relay.url(),
       "no note is open"},
      {"unsaved edits", [&] { svc_->SetDirty("Standup.md", true); }, relay.url(),
       "save Standup first — it has unsaved edits"},
      {"plain http relay", [] {}, "http://relay.example",
       "relay address \"http://relay.example\" must use https"},
  };
  for (const auto& c : cases) {
    // Opens the note again, because the first case takes it away. The relay case does not depend
    // on the edits flag set before it: the address is checked ahead of the note.
    ASSERT_TRUE(Svc().ReadNote("Standup.md"));
    c.arrange();
    auto started = Phone(c.relay_url).StartCapture();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.want) << c.name;
    EXPECT_TRUE(phone_->Pending().empty()) << c.name;
    EXPECT_TRUE(ReelFiles().empty()) << c.name;
    EXPECT_EQ(ReadText(vault_dir_ / "Standup.md"), "# Standup\n\nnotes") << c.name;
    phone_->Shutdown();
  }
  EXPECT_TRUE(relay.Requests().empty());
}

// A slot the relay turns down is reported with the QR code, and the capture still waits out its
// whole window.
TEST_F(PhoneServiceTest, RefusedSlotStillWaitsThenTimesOut) {
  FakeRelay relay;
  relay.SetHook([](const httplib::Request& req, httplib::Response& res) {
    // Only the slot request is refused; returning false leaves the GETs to the relay's usual
    // handling, which finds no photo.
    if (req.method != "PUT") return false;
    res.status = 503;
    res.set_content("relay full", "text/plain");
    return true;
  });
  auto started = Phone(relay.url()).StartCapture();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->slot_error, "PUT /v1/slot: relay said 503 Service Unavailable: relay full");
  EXPECT_FALSE(started->qr.empty());
  ASSERT_TRUE(WaitLanded());
  EXPECT_EQ(Landed(), (std::vector<Json>{Json{{"captureID", started->capture_id},
                                              {"ok", false},
                                              {"error", "nothing on the relay yet"},
                                              {"timedOut", true}}}));
  // The clock moves by whole waits, so it can stop beyond the 300s deadline.
  EXPECT_GE(time_.Now(), 300s);
  // The empty reservation is gone; the link stays in the note.
  EXPECT_TRUE(ReelFiles().empty());
  EXPECT_NE(ReadText(vault_dir_ / "Standup.md").find(started->capture_id + ".jpg"),
            std::string::npos);
  // The capture lets go of its note after it leaves the pending list.
  EXPECT_TRUE(WaitUntil([&] { return !svc_->Guards().CaptureInFlight("Standup.md"); }));
}

TEST_F(PhoneServiceTest, CancelDuringTheFirstWait) {
  FakeRelay relay;
  auto& phone = Phone(relay.url());
  time_.hold = true;
  auto started = phone.StartCapture();
  ASSERT_TRUE(started);
  // Cancels from inside the wait, on the capture's own task. Sleep then finds its context ended
  // and returns false.
  time_.on_advance = [&](Duration now) {
    if (now >= 14s) phone.Cancel(started->capture_id);
  };
  // An id that is not pending must change nothing, least of all the capture that is running.
  phone.Cancel("not-a-capture");
  time_.hold = false;
  ASSERT_TRUE(WaitLanded());
  auto landed = Landed();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0]["ok"], false);
  // The relay had nothing when the wait ended, so a cancelled capture carries the same mark as an
  // expired one.
  EXPECT_EQ(landed[0]["timedOut"], true);
  EXPECT_EQ(time_.Now(), 14s);
  EXPECT_TRUE(ReelFiles().empty());
}

// Whatever goes wrong with the first photo ends in one "phone:landed" with the
// reason, and leaves neither the picture, nor a ".part" file, nor metadata.
TEST_F(PhoneServiceTest, BadFirstPhotosLeaveNothingBehind) {
  struct Case {
    const char* name;
    // The raw HTTP answer to every request, made once the capture id is known.
    std::function<std::string(const std::string& id)> answer;
    std::string want_prefix;
  };
  // The declared length is separate from the body, so a case can announce more or fewer bytes than
  // it sends.
  auto ok_with = [](const std::string& body, size_t declared) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const Case cases[] = {
      {"relay answering 500",
       [](const std::string&) {
         return std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom");
       },
       "gave up waiting for the capture: GET /v1/blob: relay said 500 Internal Server Error: boom"},
      {"truncated body",
       [&](const std::string& id) {
         std::string env = SealFor(id, id, "", kJpeg);
         // Announces the full size but closes after half of it, so the failure comes while
         // reading.
         return ok_with(env.substr(0, env.size() / 2), env.size());
       },
       "gave up waiting for the capture: reading the envelope: "},
      {"content length one short",
       [&](const std::string& id) {
         std::string env = SealFor(id, id, "", kJpeg);
         // The client stops one byte early, and an envelope without its last byte fails
         // authentication.
         return ok_with(env, env.size() - 1);
       },
       "envelope did not authenticate: "},
      {"sealed for another capture",
       [&](const std::string& id) {
         // Right context, key of another capture.
         std::string env = SealFor(id + "x", id, "", kJpeg);
         return ok_with(env, env.size());
       },
       "envelope did not authenticate: "},
      {"sealed as photo 2",
       [&](const std::string& id) {
         // Right key, but the context of photo 2.
         std::string env = SealFor(id, id + "/2", "", kJpeg);
         return ok_with(env, env.size());
       },
       "envelope did not authenticate: "},
      {"the slot handed back as the photo",
       [&](const std::string& id) {
         // Key and context match, so this opens; only the empty payload gives it away.
         std::string env = SealFor(id, id, R"({"captureID":"x"})", "");
         return ok_with(env, env.size());
       },
       "the phone sent no photo"},
      {"not a picture",
       [&](const std::string& id) {
         std::string env = SealFor(id, id, "", "#!/bin/sh\nrm -rf ~\n");
         return ok_with(env, env.size());
       },
       "the phone sent something that is not a picture"},
      {"three bytes",
       [&](const std::string& id) {
         // Shorter than any signature, which tries the length check in IsPicture.
         std::string env = SealFor(id, id, "", "GIF");
         return ok_with(env, env.size());
       },
       "the phone sent something that is not a picture"},
      {"over the size limit",
       [&](const std::string&) {
         // One byte above 10485760. It is refused by size before anything is opened, so the
         // content need not be an envelope.
         return ok_with(std::string(relay::kMaxEnvelope + 1, 'x'), relay::kMaxEnvelope + 1);
       },
       "gave up waiting for the capture: envelope is over the 10485760 byte limit"},
      {"metadata over its limit",
       [&](const std::string& id) {
         // 9 << 20 is 9437184 bytes: over the metadata limit of 1048576, yet with the small photo
         // still below the envelope limit, so the refusal comes from opening it and not from the
         // download.
         std::string env = pellinor::testing::SealUnchecked(*KeysOf(id).ContentKey(), id,
                                                            std::string(9 << 20, 'm'), kJpeg);
         return ok_with(env, env.size());
       },
       "metadata is 9437184 bytes, over the 1048576 limit"},
  };
  for (const auto& c : cases) {
    RawServer server;
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto& phone = Phone(server.url());
    time_.hold = true;
    auto started = phone.StartCapture();
    ASSERT_TRUE(started) << c.name << ": " << started.error().text();
    // The answer can only be made now, since sealing needs the capture id. The held clock keeps
    // the first poll from coming earlier.
    server.SetAnswer(c.answer(started->capture_id));
    time_.hold = false;
    ASSERT_TRUE(WaitLanded()) << c.name;
    auto landed = Landed();
    ASSERT_EQ(landed.size(), 1u) << c.name;
    EXPECT_EQ(landed[0]["ok"], false) << c.name;
    // Only an empty relay counts as a timeout; these failures have a cause of their own.
    EXPECT_FALSE(landed[0].contains("timedOut")) << c.name;
    EXPECT_TRUE(JsonString(landed[0], "error").starts_with(c.want_prefix))
        << c.name << ": " << JsonString(landed[0], "error");
    EXPECT_TRUE(ReelFiles().empty()) << c.name << ": " << ReelFiles().size();
    // Stops the capture while its server still exists, as the server goes away at the end of each
    // round.
    phone.Shutdown();
  }
}

// Metadata lands beside the photo as "<id>.json" only when it is JSON; the
// photo itself still lands.
TEST_F(PhoneServiceTest, MetadataThatIsNotJsonIsNotKept) {
  // Markup, an object with a trailing comma, and "{}" followed by control bytes. The explicit
  // length 5 keeps the NUL in the last one, so a parser that stopped there would wrongly accept
  // it.
  const std::string cases[] = {"<html>not json</html>", R"({"width":4032,)",
                               std::string("{}\0\x01\x02", 5)};
  for (const auto& meta : cases) {
    SCOPED_TRACE(meta);
    FakeRelay relay;
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto& phone = Phone(relay.url());
    time_.hold = true;
    auto started = phone.StartCapture();
    ASSERT_TRUE(started) << started.error().text();
    const std::string id = started->capture_id;
    relay.PutPhoto(Token(id), 1, SealFor(id, id, meta, kJpeg));
    time_.hold = false;
    ASSERT_TRUE(WaitLanded());
    auto landed = Landed();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0]["ok"], true);
    EXPECT_EQ(ReadText(Reel() / (id + ".jpg")), kJpeg);
    EXPECT_FALSE(fs::exists(Reel() / (id + ".json")));
    EXPECT_TRUE(Logged("phone: the metadata of " + id + " is not JSON and was not kept"));
    phone.Shutdown();
  }
}

// Adds a keeper, which turns on the wait for photos after the first, and records what that keeper
// receives.
class FurtherPhotosTest : public PhoneServiceTest {
 protected:
  struct Loose {
    std::string bytes, note, ext;
  };
  // Takes the further photos; the first one is not looked at here.
  class LooseKeeper final : public PhotoKeeper {
   public:
    explicit LooseKeeper(FurtherPhotosTest& t) : t_(t) {}
    void KeepDeliberate(const std::string&, const std::string&, const std::string&, SystemTime,
                        int64_t, int64_t) override {}
    void KeepLoosePhoto(const std::string& bytes, const std::string& note, const std::string& ext,
                        SystemTime) override {
      // Runs on the capture's task, so it takes the fixture's lock before touching loose_.
      std::lock_guard lock(t_.mu_);
      t_.loose_.push_back({bytes, note, ext});
    }

   private:
    FurtherPhotosTest& t_;
  };
  // Starts a capture with a keeper and photos 1 and 2 on the relay.
  std::string Start(FakeRelay& relay) {
    auto& phone = Phone(relay.url(), std::make_shared<LooseKeeper>(*this));
    time_.hold = true;
    auto started = phone.StartCapture();
    EXPECT_TRUE(started);
    const std::string id = started->capture_id;
    relay.PutPhoto(Token(id), 1, SealFor(id, id, "", kJpeg));
    // Returns with the clock still held, so the caller can add photos or hooks and must then clear
    // hold itself.
    relay.PutPhoto(Token(id), 2, SealFor(id, id + "/2", "", kJpeg + " 2"));
    return id;
  }
  std::vector<Loose> loose_;  // guarded by mu_
};

// Photo 2 is taken and photo 3 comes too late; the series must end quietly after one further
// photo.
TEST_F(FurtherPhotosTest, APhotoLaterThanTheWindowIsNotTaken) {
  FakeRelay relay;
  const std::string id = Start(relay);
  auto record = crypto::Open(*KeysOf(id).ContentKey(), id, *relay.Slot(Token(id)));
  ASSERT_TRUE(record);
  // With a keeper the slot offers 20 photos and names the 90 second window.
  EXPECT_TRUE(record->metadata.ends_with(
      R"("noteTitle":"Standup","maxPhotos":20,"extraWindowSeconds":90})"))
      << record->metadata;
  std::optional<Duration> second_taken;
  time_.on_advance = [&](Duration now) {
    // Photo 2 disappears from the relay once it has been kept, and the window for photo 3 opens
    // right after that. Waiting 100s from the moment this is noticed therefore always lies beyond
    // the 90s allowed.
    if (!second_taken && !relay.HasPhoto(Token(id), 2)) second_taken = now;
    if (second_taken && now >= *second_taken + 100s && !relay.HasPhoto(Token(id), 3))
      relay.PutPhoto(Token(id), 3, SealFor(id, id + "/3", "", kJpeg + " 3"));
  };
  time_.hold = false;
  ASSERT_TRUE(WaitLanded());
  EXPECT_EQ(Landed()[0]["ok"], true);
  // Safe to hold to the end of the test, as an empty pending list means no more photos are being
  // fetched.
  std::lock_guard lock(mu_);
  ASSERT_EQ(loose_.size(), 1u);
  EXPECT_EQ(loose_[0].bytes, kJpeg + " 2");
  EXPECT_EQ(loose_[0].note, "Standup.md");
  EXPECT_EQ(loose_[0].ext, ".jpg");
  EXPECT_FALSE(relay.HasPhoto(Token(id), 2));
  // A window that runs out is the normal end, so nothing may be logged for it.
  for (const auto& line : Log()) EXPECT_FALSE(line.starts_with("phone:")) << line;
}

TEST_F(FurtherPhotosTest, APhotoSealedForAnotherNumberStopsTheCapture) {
  FakeRelay relay;
  const std::string id = Start(relay);
  // Photo 3 carries the context of photo 4 and cannot be opened, while photo 4 itself is sound and
  // shows whether the loop went on.
  relay.PutPhoto(Token(id), 3, SealFor(id, id + "/4", "", kJpeg + " 3"));
  relay.PutPhoto(Token(id), 4, SealFor(id, id + "/4", "", kJpeg + " 4"));
  time_.hold = false;
  ASSERT_TRUE(WaitLanded());
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(loose_.size(), 1u);
  }
  EXPECT_TRUE(relay.HasPhoto(Token(id), 4)) << "no photo after the bad one is fetched";
  bool logged = false;
  for (const auto& line : Log())
    logged |= line.starts_with("phone: photo 3 of " + id +
                               " did not authenticate: envelope did not authenticate: ");
  EXPECT_TRUE(logged);
}

TEST(PhoneHelpersTest, WriteRemovesItsPartFileOnFailure) {
  auto dir = TempDir::Create("phone-write-");
  ASSERT_TRUE(dir);
  const std::string target = (dir->path() / "reel" / "a.jpg").native();
  // The "reel" folder does not exist yet, so this also shows that missing folders are created.
  ASSERT_TRUE(WritePhotoAtomically(target, "first"));
  EXPECT_EQ(testing::ReadText(target), "first");
  // A folder where the picture should go: the rename fails.
  fs::create_directories(dir->path() / "reel" / "b.jpg" / "inside");
  auto failed = WritePhotoAtomically((dir->path() / "reel" / "b.jpg").native(), "second");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("installing the capture: "))
      << failed.error().text();
  // The part file was written in full before the rename failed, so only the clean-up can have
  // removed it.
  EXPECT_FALSE(fs::exists(dir->path() / "reel" / "b.jpg.part"));
  // The write itself fails past a file size cap.
  {
    pellinor::testing::ScopedFileSizeLimit cap(4);
    ASSERT_TRUE(cap.on());
    // Nine bytes against a limit of four: at most the first four fit, and the error must remove
    // the partial file.
    auto big = WritePhotoAtomically((dir->path() / "reel" / "c.jpg").native(), "too large");
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().text().starts_with("writing the capture: ")) << big.error().text();
  }
  // Neither "c.jpg" nor a part file from either failure is left.
  EXPECT_EQ(pellinor::testing::Entries(dir->path() / "reel"),
            (std::set<std::string>{"a.jpg", "b.jpg"}));
}

}  // namespace
}  // namespace pellinor::services
