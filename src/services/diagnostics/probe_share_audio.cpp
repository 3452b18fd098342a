// The two share-audio probes: a short share of a picked window with its audio
// (and the microphone), watched for a bounded time, then judged.
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "services/diagnostics/probe_service.h"

namespace pellinor::services {
namespace fs = std::filesystem;
namespace {

std::string Grant(bool granted) { return granted ? "granted" : "not granted"; }

// A failed call or one that takes over ten seconds counts as not granted, the same as a plain
// refusal.
bool HelperGrant(const screen::Helper& helper) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto p = helper.Permission(ctx, false);
  return p && p->granted;
}

// Carries the session's events to a queue the watch can wait on with a tick.
class Forwarder {
 public:
  // The thread keeps a reference to the session, which therefore has to outlive this object.
  // Receive blocks outside the lock, so the watch can take queued events meanwhile.
  explicit Forwarder(screen::Session& session)
      : thread_([this, &session] {
          while (auto e = session.Events().Receive()) {
            std::lock_guard lock(mu_);
            items_.push_back(*std::move(e));
            cv_.notify_one();
          }
          // Set after the last event was queued, so a reader that sees the end flag and an empty
          // queue has missed nothing.
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_one();
        }) {}
  // Waits for the stream to end. The session has to be closed first, or the join could last until
  // the session ends by itself.
  ~Forwarder() { thread_.join(); }

  // An event, or nullopt after tick; ended() tells the stream's end.
  std::optional<screen::Event> Next(std::chrono::nanoseconds tick) {
    std::unique_lock lock(mu_);
    // The condition covers wake-ups without cause and events queued before the wait began; either
    // an event or the end returns at once, without using up the tick.
    cv_.wait_for(lock, tick, [this] { return !items_.empty() || ended_; });
    if (items_.empty()) return std::nullopt;
    auto e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  // Stays false while events are queued, so what arrived before the end is still handed out.
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_ && items_.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<screen::Event> items_;  // guarded by mu_
  bool ended_ = false;               // guarded by mu_
  // Declared last because the thread starts in the constructor and uses the members above, which
  // have to exist by then.
  std::thread thread_;
};

// Folds the events into one observation and judges nothing. It returns at the stream's end, on a
// stop, a dismissal or one of two error codes, or when a deadline has passed.
ShareObservation WatchEvents(Forwarder& events, const Clock& clock,
                             const ProbeService::Deps& deps) {
  ShareObservation seen;
  // The time to pick runs from here. With the default limits picking and listening take up to 90 +
  // 12 = 102 seconds, which leaves 30 of the session's 132.
  const SystemTime pick_deadline =
      clock.Now() + std::chrono::duration_cast<SystemTime::duration>(deps.pick_limit);
  std::optional<SystemTime> listen_deadline;
  for (;;) {
    // Needed at the top: after the end Next returns at once, and the loop would spin until a
    // deadline.
    if (events.Ended()) return seen;
    if (auto e = events.Next(deps.tick)) {
      const std::string& type = e->type;
      if (type == "mic") {
        // Replaces the state from the ready event, so a later answer to the prompt is the one that
        // counts.
        seen.mic_auth = e->mic_auth;
        seen.asked_for = e->asked_for;
      } else if (type == "audio") {
        // A later event for the same source replaces the earlier one, so the last level is what
        // gets reported.
        if (!e->source.empty()) seen.audio[e->source] = *e;
      } else if (type == "error") {
        // The first error is kept and later ones are dropped. Codes other than the two below let
        // the watch go on, and the verdict still sees the error.
        if (seen.first_error.empty()) seen.first_error = e->code + ": " + e->message;
        if (e->code == "capture_failed" || e->code == "permission_denied") return seen;
      } else if (type == "ready") {
        seen.ready = true;
        seen.mic_auth = e->mic_auth;
        seen.captures_audio = e->captures_audio;
        seen.captures_microphone = e->captures_microphone;
      } else if (type == "picked") {
        seen.picked = true;
        if (e->target) seen.target = std::string(TrimSpace(e->target->app));
        // Listening is timed from the choice, so a slow pick does not shorten it.
        listen_deadline =
            clock.Now() + std::chrono::duration_cast<SystemTime::duration>(deps.listen_limit);
      } else if (type == "stopped") {
        seen.stop_reason = e->reason;
        return seen;
      } else if (type == "cancelled") {
        seen.cancelled = true;
        return seen;
      }
    }
    // Read after each event as well as after an empty tick, so a steady flow of events cannot hold
    // the watch past its limit.
    const SystemTime now = clock.Now();
    if (!seen.picked && now > pick_deadline) {
      seen.timed_out = true;
      return seen;
    }
    if (seen.picked && listen_deadline && now > *listen_deadline) return seen;
  }
}

// For failures met before there is anything to judge; id, asked and ran_at stay empty here.
ProbeResult Failed(std::string headline, std::vector<Fact> detail) {
  return {.verdict = "fail", .headline = std::move(headline), .detail = std::move(detail)};
}

// Words a start error. With the microphone, the recorded access state decides before the error
// text does: "denied" with "The user Declined" reports denied access. A state such as "restricted"
// falls through to the test on the text.
ProbeResult StreamRefused(bool mic, std::vector<Fact> detail, const ShareObservation& seen) {
  ProbeResult r{.verdict = "fail"};
  if (mic) detail.push_back(MicAuthFact(seen));
  detail.push_back({"Error", seen.first_error, "bad", ""});
  r.detail = std::move(detail);
  // The stem matches "declined" and "declines", and lower-casing makes "Declined" match too.
  const bool declined = ToLowerAscii(seen.first_error).find("declin") != std::string::npos;
  if (mic) {
    if (seen.mic_auth == "denied") {
      r.headline = "Microphone access is denied, so the stream could not start.";
      r.asked =
          "This is a recorded refusal, not a fresh one — the system will not ask again while it "
          "stands. "
          "Clear it in the system's privacy settings, then run this probe again and answer the "
          "prompt.";
    } else if (seen.mic_auth == "not_determined") {
      r.headline = "The system never asked for the microphone, and refused the stream.";
      r.asked =
          "The permission is still undecided after this run, which means the REQUEST was refused "
          "rather than "
          "the access. Check that pn-screen may use the microphone at all: a sandbox or a "
          "permission portal "
          "that refuses without asking reports it as the user declining.";
    } else if (seen.mic_auth == "authorized") {
      r.headline = "The microphone is allowed, and the stream still refused.";
      r.asked =
          "Microphone access is granted, so the refusal is about something else — most likely "
          "the screen capture permission, which this run did not hold. If that is it, adding the "
          "microphone moves this "
          "stream off "
          "the picker's exemption and `decisions/011` needs amending. Grant the screen capture "
          "permission and "
          "run this "
          "again to confirm.";
    } else if (declined) {
      r.headline = "The system refused the stream once the microphone was added.";
      r.asked = "The microphone's permission state came back as " +
                (seen.mic_auth.empty() ? "—" : seen.mic_auth) +
                ", which does not explain it. Note which dialog appeared, if any.";
    } else {
      r.headline = "The stream would not start with the microphone.";
      r.asked =
          "`decisions/018` question 3. Record the error text there — note that the audio-only "
          "probe is the "
          "one that answers question 2, and it may well have passed.";
    }
    return r;
  }
  if (!declined) {
    r.headline = "The stream refused to start with audio.";
    r.asked =
        "This is `decisions/018` question 2 answered badly. Record the error text in that file "
        "before "
        "changing anything.";
  } else {
    r.headline = "The system refused the stream with audio.";
    r.asked =
        "This is `decisions/018` question 2 answered badly, and `decisions/011`'s finding does not "
        "survive "
        "it. Note whether any dialog appeared: none at all means the refusal was never offered to "
        "you.";
  }
  return r;
}

}  // namespace

// Starts as unknown and shows the state as received, so a value not listed below still appears,
// without a judgement.
Fact MicAuthFact(const ShareObservation& seen) {
  Fact f{"Microphone access", seen.mic_auth.empty() ? "—" : seen.mic_auth, "unknown", ""};
  if (seen.mic_auth == "authorized") {
    f.status = "ok";
  } else if (seen.mic_auth == "denied" || seen.mic_auth == "restricted") {
    f.status = "bad";
    f.note =
        "Recorded, so the system will not ask again. Clear it in the system's privacy settings.";
  } else if (seen.mic_auth == "not_determined") {
    f.status = "warn";
    f.note = "Still undecided after a run that asked, which means the request itself was refused.";
  }
  // Put in front of the note for the state; trimming removes the joining space when there is no
  // such note.
  if (seen.asked_for) f.note = std::string(TrimSpace("This run raised the prompt. " + f.note));
  return f;
}

// A source that sent no event and one that reported zero samples read the same.
Fact LevelFact(const std::string& label, const std::optional<screen::Event>& audio) {
  if (!audio || audio->samples == 0)
    return {label, "nothing arrived", "bad",
            "The output was configured but delivered no buffers at all."};
  Fact f{label, Format("%.1f s, peak %.4f, rms %.4f", audio->seconds, audio->peak, audio->rms),
         "ok", ""};
  if (audio->peak == 0) {
    f.status = "warn";
    f.note =
        "Buffers arrived but every sample was zero — silence and a dead stream look the same here.";
  }
  return f;
}

// The checks run in order and the first match decides. Dismissal and timeout come first because
// nothing was measured then, whatever else was seen; a start error comes before the test for a
// missing pick, which it may explain.
ProbeResult ShareAudioVerdict(bool mic, bool before, bool after, const ShareObservation& seen) {
  const std::string what =
      mic ? "the shared window's audio and the microphone" : "the shared window's audio";
  std::vector<Fact> d{
      {"Asked for", what, "info", ""},
      {"Screen capture", Grant(before) + " before, " + Grant(after) + " after", "info", ""}};
  // Takes d by reference and copies it at the call, so a result carries the facts added up to that
  // point.
  auto result = [&](std::string verdict, std::string headline, std::string asked = "") {
    return ProbeResult{.verdict = std::move(verdict),
                       .headline = std::move(headline),
                       .detail = d,
                       .asked = std::move(asked)};
  };
  if (seen.cancelled)
    return result("inconclusive", "The picker was dismissed, so nothing was measured.");
  if (seen.timed_out) return result("inconclusive", "No window was chosen in time.");
  if (!seen.ready) {
    d.push_back({"Stopped", seen.stop_reason.empty() ? "—" : seen.stop_reason, "bad", ""});
    return result("fail", "The helper never came up.");
  }
  if (!seen.first_error.empty()) return StreamRefused(mic, d, seen);
  if (!seen.picked) return result("inconclusive", "The picker never reported a choice.");
  // The microphone flag counts only when the microphone was asked for.
  if (!seen.captures_audio || (mic && !seen.captures_microphone)) {
    d.push_back(
        {"Helper reported",
         Format("capturesAudio=%v, captureMicrophone=%v", seen.captures_audio,
                seen.captures_microphone),
         "warn",
         "An older pn-screen ignores these flags, which would otherwise look like a pass."});
    return result("inconclusive", "The helper did not accept the audio configuration.");
  }
  if (!seen.target.empty()) d.push_back({"Shared", seen.target, "info", ""});
  if (mic) d.push_back(MicAuthFact(seen));
  // Looks up without inserting, so a silent source stays apart from one with zero levels.
  auto source = [&](const char* name) -> std::optional<screen::Event> {
    auto it = seen.audio.find(name);
    if (it == seen.audio.end()) return std::nullopt;
    return it->second;
  };
  d.push_back(LevelFact("System audio", source("system")));
  if (mic) d.push_back(LevelFact("Microphone", source("microphone")));
  // A change in either direction fails. Below this line before and after are equal, so testing one
  // is enough.
  if (after != before)
    return result("fail", "The screen capture permission changed during the run.",
                  "Audio appears to have moved the permission gate. `decisions/011` assumes it "
                  "does not — that file "
                  "needs amending before this ships.");
  if (before)
    return result(
        "pass", "The stream carried " + what + ".",
        "This machine already holds the screen capture permission, so this run cannot show whether "
        "audio NEEDS it. "
        "Withdraw the grant in the system's privacy settings and run it again — that is "
        "the measurement "
        "`decisions/011` was made with.");
  return result("pass", "The stream carried " + what + " with no screen capture permission.",
                mic ? "The microphone is a new permission and the system should have asked for it. "
                      "Whether you saw "
                      "that prompt is the finding here, and the machine cannot see it — "
                      "`decisions/018` question 3."
                    : "The machine cannot see consent dialogs. If the system showed you anything "
                      "beyond the window "
                      "picker — especially a microphone request or a 'bypass the private window "
                      "picker' prompt — "
                      "that is the finding, not this line.");
}

// Asks for the grant, shares into a scratch folder, watches, closes, asks again and judges. The
// grant is read outside the session on both sides, so the two answers bracket it.
ProbeResult ProbeService::ShareAudioProbe(bool mic) {
  auto helper = deps_.locate_screen();
  if (!helper)
    return Failed("The capture helper is missing.",
                  {{"Error", ShortErr(helper.error()), "bad", ""}});
  const bool before = HelperGrant(*helper);
  // mkdtemp writes the real name over the six X in place, so the string has to be writable and
  // names the folder afterwards.
  std::string pattern = (fs::temp_directory_path() / "pn-probe-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return Failed("Could not make a scratch directory.",
                  {{"Error", ShortErr(ErrnoError("mkdtemp", errno)), "bad", ""}});
  // Removes the folder on each return below. It is declared before the session, so it goes after
  // the session is gone, and the error code form keeps the destructor from throwing.
  struct Scratch {
    fs::path dir;
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } scratch{pattern};
  ShareObservation seen;
  {
    // The inner block ends the forwarder and the session before the second permission check.
    auto ctx = Context::WithTimeout(Context::Background(), deps_.session_limit);
    auto session = helper->Serve(ctx, {.out_dir = scratch.dir.string(),
                                       .fps = 1,
                                       .max_frames = 0,
                                       .thumb_interval_ms = -1,
                                       .auto_capture = false,
                                       .audio = true,
                                       .microphone = mic});
    if (!session)
      return Failed("The capture session would not start.",
                    {{"Error", ShortErr(session.error()), "bad", ""},
                     {"Screen capture", Grant(before), "info", ""}});
    // Declared after the session and so destroyed before it, as its reference needs.
    Forwarder events(**session);
    // Even when the picker fails the session is closed and its events drained, so that the
    // forwarder's join can finish.
    if (auto picked = (*session)->Pick(); !picked) {
      (void)(*session)->Close();
      while (!events.Ended()) events.Next(deps_.tick);
      return Failed("Could not present the window picker.",
                    {{"Error", ShortErr(picked.error()), "bad", ""}});
    }
    seen = WatchEvents(events, *deps_.clock, deps_);
    (void)(*session)->Close();
    while (!events.Ended()) events.Next(deps_.tick);
  }
  const bool after = HelperGrant(*helper);
  return ShareAudioVerdict(mic, before, after, seen);
}

}  // namespace pellinor::services
