#include "services/meeting/meeting_services.h"

#include "base/log.h"
#include "config/config.h"

namespace pellinor::services {

MeetingServices MakeMeetingServices(const std::shared_ptr<VaultService>& vault,
                                    const MeetingHelpers& helpers, const MeetingHooks& hooks) {
  VaultService* const v = vault.get();
  // Every change of what the meeting does also goes into the session file.
  auto activity = std::make_shared<MeetingActivity>([on_share = hooks.on_share, v] {
    if (on_share) on_share();
    v->Guards().PublishSession();
  });
  v->Guards().SetWriting(activity);
  MeetingServices m{.activity = activity};
  // Transcription owns its view of the vault: its tasks end in its own
  // Shutdown, which the stop hook runs before the vault closes.
  m.transcripts = std::make_shared<TranscriptService>(TranscriptService::Deps{
      .audio = helpers.audio,
      .vault = VaultAccessOf(vault),
      .activity = activity,
      .on_reel = hooks.on_reel,
  });
  // Slide text, OCR and the reel read the open vault without owning it, like
  // the services the vault-opened hook drives (the hook shows the open note's
  // reel); their tasks end in their own Shutdown, before the vault closes.
  std::shared_ptr<VaultAccess> open_vault(std::shared_ptr<void>(), &v->Core());
  m.slides = std::make_shared<SlideIndex>(open_vault);
  v->Core().SetSlideText(GatherSlides);
  m.ocr = std::make_shared<OcrService>(OcrService::Deps{
      .vault = open_vault,
      .helper = helpers.vision ? VisionClient(*helpers.vision) : nullptr,
      .helper_path = helpers.vision ? helpers.vision->path : std::string(),
  });
  m.reel = std::make_shared<ReelService>(ReelService::Deps{
      .vault = open_vault,
      .guards = NoteGuardsOf(vault),
      .ocr = m.ocr,
      .slides = m.slides,
      .screen = helpers.screen,
      .activity = activity,
      .on_reel = hooks.on_reel,
  });
  m.capture = std::make_shared<MeetingCapture>(m.reel, m.transcripts, m.slides);
  // The vault sits below this room, so it reaches the transcripts through a
  // hook; the vault keeps it, so it holds them weakly.
  v->Core().SetReindexTranscripts(
      [transcripts = std::weak_ptr(m.transcripts)](const std::string& note) {
        if (auto t = transcripts.lock()) t->IndexTranscripts(note);
      });
  return m;
}

std::shared_ptr<ShareService> MakeShareService(const std::shared_ptr<VaultService>& vault,
                                               const MeetingServices& m,
                                               const MeetingHelpers& helpers,
                                               std::shared_ptr<SummaryGate> summary,
                                               const MeetingHooks& hooks) {
  // The share owns its view of the vault, like transcription.
  auto share = std::make_shared<ShareService>(ShareService::Deps{
      .helper = helpers.screen,
      .audio = helpers.audio,
      .vault = VaultAccessOf(vault),
      .guards = NoteGuardsOf(vault),
      .activity = m.activity,
      .capture = m.capture,
      .summary = std::move(summary),
      .sink = hooks.sink,
      .on_state = hooks.on_share,
      .on_reel = hooks.on_reel,
  });
  auto audio_choice = config::Load().settings;
  share->RestoreTranscribe(audio_choice.transcribe, audio_choice.transcribe_mic);
  DiagLog("share ready (record audio: %v)", audio_choice.transcribe);
  return share;
}

std::vector<share::Display> DisplaysOf(shell::Shell& shell) {
  std::vector<share::Display> out;
  for (const auto& screen : shell.Screens())
    out.push_back({.name = screen.name,
                   .primary = screen.primary,
                   .x = screen.x,
                   .y = screen.y,
                   .width = screen.width,
                   .height = screen.height,
                   .pixel_width = screen.pixel_width,
                   .pixel_height = screen.pixel_height,
                   .scale = screen.scale});
  return out;
}

// Phone capture exists only when the device secret loads.
std::shared_ptr<PhoneService> MakePhoneService(
    const std::shared_ptr<VaultService>& vault, std::shared_ptr<PhotoKeeper> keeper,
    std::function<void(const std::string& name, const Json& payload)> emit,
    const crypto::SecretStore& store) {
  auto secret = crypto::LoadOrCreate(store);
  if (!secret) {
    DiagLog("phone capture unavailable: %v", secret.error());
    return nullptr;
  }
  const std::string relay_url = config::Load().settings.WithDefaults().relay_url;
  auto phone = std::make_shared<PhoneService>(PhoneService::Deps{
      .vault = VaultAccessOf(vault),
      .guards = NoteGuardsOf(vault),
      .secret = std::move(*secret),
      .relay_url = relay_url,
      .emit = std::move(emit),
      .keeper = std::move(keeper),
  });
  DiagLog("phone capture ready, relay=%s", relay_url);
  return phone;
}

void RunVaultOpened(const VaultOpenedSteps& steps) {
  if (steps.sweep) steps.sweep();
  DiagLog("vault opened: loading the reel");
  if (steps.load_reel)
    if (auto shown = steps.load_reel(); !shown) DiagLog("reel load: %v", shown.error());
  if (steps.watch_requests) steps.watch_requests();
  DiagLog("vault opened: reel loaded, requests watched");
  if (steps.set_up_prompts)
    if (auto setup = steps.set_up_prompts(); !setup) DiagLog("ai prompts: %v", setup.error());
  DiagLog("vault opened: ai prompts checked");
}

void HookVaultOpened(VaultService& vault, std::weak_ptr<TranscriptService> transcripts,
                     std::weak_ptr<ReelService> reel, std::weak_ptr<RequestService> requests,
                     std::weak_ptr<ProjectService> projects) {
  VaultService* const v = &vault;
  v->Core().SetOnVaultOpened([v, transcripts, reel, requests, projects] {
    VaultOpenedSteps steps;
    if (auto t = transcripts.lock()) steps.sweep = [t] { t->StartSweep(); };
    if (auto r = reel.lock())
      steps.load_reel = [r, v] {
        r->SweepLeftovers();
        return r->LoadReel(v->Guards().OpenNote());
      };
    if (auto r = requests.lock()) steps.watch_requests = [r, v] { r->Watch(v->CurrentVault()); };
    if (auto p = projects.lock())
      steps.set_up_prompts = [p]() -> Result<> {
        if (auto setup = p->Setup(); !setup) return Fail(setup.error());
        return {};
      };
    RunVaultOpened(steps);
  });
}

}  // namespace pellinor::services
