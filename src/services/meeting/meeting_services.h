// The meeting room's services as the window program makes them, in the order
// they depend on each other, and what the room does when a vault opens.
// Depends on the services of this room, the vault room's services and the
// Shell interface (the screens the share records).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/capture.h"
#include "screen/screen.h"
#include "services/meeting/meeting_activity.h"
#include "services/meeting/meeting_capture.h"
#include "services/meeting/ocr_service.h"
#include "services/meeting/phone_service.h"
#include "services/meeting/reel_service.h"
#include "services/meeting/share_service.h"
#include "services/meeting/slide_index.h"
#include "services/meeting/summary_gate.h"
#include "services/meeting/transcript_service.h"
#include "services/vault/project_service.h"
#include "services/vault/request_service.h"
#include "services/vault/vault_service.h"
#include "shell/shell.h"
#include "vision/vision.h"

namespace pellinor::services {

// The helper programs this run found for the services that start them.
struct MeetingHelpers {
  std::optional<screen::Helper> screen;  // none: no share can start
  std::optional<audio::Helper> audio;    // none: recordings are kept, not transcribed
  std::optional<vision::Helper> vision;  // none: pictures are filed unread
};

// What the room tells the page and the menu-bar item; each may be empty.
struct MeetingHooks {
  std::function<void()> on_share;  // the share's state, or what the meeting does, changed
  std::function<void()> on_reel;   // a reel or a note's transcripts changed
  std::function<void(const share::ShareCapture&)> sink;  // a capture the user asked for
};

struct MeetingServices {
  // What the meeting is doing, asked by the share, transcription, the reel,
  // the summaries and the note guards.
  std::shared_ptr<MeetingActivity> activity;
  std::shared_ptr<TranscriptService> transcripts;
  std::shared_ptr<SlideIndex> slides;
  std::shared_ptr<OcrService> ocr;
  std::shared_ptr<ReelService> reel;
  // The services above as the share and the summaries use them.
  std::shared_ptr<MeetingCapture> capture;
};

// The reel and transcription side over vault, with the vault's hooks into it:
// the notes being written, the slide text and the transcripts a reindex reads.
MeetingServices MakeMeetingServices(const std::shared_ptr<VaultService>& vault,
                                    const MeetingHelpers& helpers, const MeetingHooks& hooks);

// The share over m, with the audio choice of the settings; summary says
// whether a summary run holds the machine.
std::shared_ptr<ShareService> MakeShareService(const std::shared_ptr<VaultService>& vault,
                                               const MeetingServices& m,
                                               const MeetingHelpers& helpers,
                                               std::shared_ptr<SummaryGate> summary,
                                               const MeetingHooks& hooks);

// The shell's screens as the share and the probes describe them.
std::vector<share::Display> DisplaysOf(shell::Shell& shell);

// Phone capture over the device secret in store, its photos shown by keeper;
// null (logged) when the secret cannot be loaded or made.
std::shared_ptr<PhoneService> MakePhoneService(
    const std::shared_ptr<VaultService>& vault, std::shared_ptr<PhotoKeeper> keeper,
    std::function<void(const std::string& name, const Json& payload)> emit,
    const crypto::SecretStore& store);

// What happens when a vault opens, step by step; a step whose service has
// gone is left empty.
struct VaultOpenedSteps {
  std::function<void()> sweep;               // the launch sweep, a task of its own
  std::function<Result<>()> load_reel;       // the open note's reel
  std::function<void()> watch_requests;      // the open vault's request folder
  std::function<Result<>()> set_up_prompts;  // the prompt templates
};
// Runs after each vault opens, on the vault's own task; logs its progress.
void RunVaultOpened(const VaultOpenedSteps& steps);

// Installs RunVaultOpened as vault's hook over these services. The vault keeps
// the hook, so it holds them weakly, and vault itself by reference: it
// outlives its own hook.
void HookVaultOpened(VaultService& vault, std::weak_ptr<TranscriptService> transcripts,
                     std::weak_ptr<ReelService> reel, std::weak_ptr<RequestService> requests,
                     std::weak_ptr<ProjectService> projects);

}  // namespace pellinor::services
