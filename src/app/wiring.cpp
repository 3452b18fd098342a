// The services of the window program and how they reach each other.
#include "app/emit.h"
#include "app/services.h"
#include "base/log.h"
#include "config/config.h"
#include "crypto/capture.h"
#include "events_gen.h"
#include "reel/slide_links.h"
#include "services/meeting/capture_pipeline.h"
#include "services/meeting/meeting_capture.h"

namespace pellinor::app {

namespace {

// The summary run asks the meeting whether it records, and reads the reel's
// links and the slide index, which are made before it.
std::shared_ptr<services::SummaryService> MakeSummaryService(
    shell::Shell& shell, const Services& s, std::shared_ptr<services::MeetingActivity> activity) {
  services::VaultService* vault = s.vault_service.get();
  std::shared_ptr<services::VaultAccess> open_vault(std::shared_ptr<void>(), &vault->Core());
  auto inputs = std::make_shared<services::SummaryInputs>(services::SummaryInputs::Deps{
      .vault = open_vault,
      .templates = s.project_service,
      .project_of = [vault](std::string_view note) { return vault->Folders().ProjectOf(note); },
  });
  return std::make_shared<services::SummaryService>(services::SummaryService::Deps{
      .vault = services::VaultAccessOf(s.vault_service),
      .guards = services::NoteGuardsOf(s.vault_service),
      .folders = s.project_folders,
      .inputs = inputs,
      .activity = std::move(activity),
      .flush_slide_index = [slides = s.slide_index](
                               const std::string& note) { slides->FlushSlideIndex(note); },
      .links =
          [reel = s.reel_service](const std::string& note) {
            auto links = reel->ReelLinksFor(note);
            if (!links) {
              DiagLog("summary: could not read the link list for %s: %v", note, links.error());
              return std::string();
            }
            return reel::LinksSection(*links);
          },
      .ensure_language = [models = s.model_service](
                             const Context& ctx, const std::string& model,
                             std::function<void(const llm::Progress&)> progress) -> Result<> {
        auto got = models->EnsureLanguage(ctx, model, std::move(progress));
        if (got.error) return Fail(*got.error);
        return {};
      },
      .on_summary = [&shell] { Emit(shell, events::kSummaryState, Json::object(), events::kSummaryStateType); },
  });
}

}  // namespace

Services MakeServices(shell::Shell& shell, const HelperSet& helpers) {
  Services s;
  s.vault_service = std::make_shared<services::VaultService>(&shell);
  s.project_folders = services::ProjectFoldersOf(s.vault_service);
  // The open vault for the two services the vault-opened hook drives. They do
  // not own the vault service: the hook runs as the vault core's task, and an
  // owner dropped there could end the vault service on its own task, which
  // then waits for itself. The vault service outlives their use: the service
  // table and the bridge hold it until every call has ended, and the core
  // waits for the hook before it goes.
  services::VaultService* vault = s.vault_service.get();
  std::shared_ptr<services::VaultAccess> open_vault(std::shared_ptr<void>(), &vault->Core());
  s.project_service = std::make_shared<services::ProjectService>(open_vault);
  s.request_service = std::make_shared<services::RequestService>(
      &shell,
      services::RequestService::Deps{
          .vault = open_vault,
          .delete_note = [vault](const std::string& path) { return vault->DeleteNote(path); },
          .note_assets = [vault](const std::string& path) { return vault->NoteAssets(path); },
          .raise =
              [&shell] {
                shell.ShowWindow();
                shell.FocusWindow();
              },
      });
  s.credits_service = std::make_shared<services::CreditsService>();
  s.terms_service = std::make_shared<services::TermsService>();
  s.channel_service = std::make_shared<services::ChannelService>();
  s.updates = std::make_shared<services::UpdateRuntime>(shell, services::UpdateFeedTemplate(),
                                                        services::UpdatePublicKeyPem());
  s.updates->Start();
  s.onboarding_service = std::make_shared<services::OnboardingService>(
      shell, services::VaultAccessOf(s.vault_service));
  s.text_service = std::make_shared<services::TextService>();
  s.diag_service = std::make_shared<services::DiagService>();
  s.probe_service = std::make_shared<services::ProbeService>();
  s.support_service = std::make_shared<services::SupportService>(services::SupportService::Deps{
      .probe = s.probe_service,
      .vault_root = [vault] { return vault->CurrentVault(); },
  });
  s.stats_service = std::make_shared<services::StatsService>();
  s.mcp_setup_service = std::make_shared<services::McpSetupService>(services::ExecutablePath(), "");

  // What the meeting is doing, asked by the share, transcription, the reel,
  // the summaries and the note guards; every change reaches the page, the
  // menu-bar item and the session file.
  auto activity = std::make_shared<services::MeetingActivity>([&shell, tray = s.tray_refresh,
                                                               vault] {
    Emit(shell, events::kShareState, Json::object(), events::kShareStateType);
    (*tray)();
    vault->Guards().PublishSession();
  });
  vault->Guards().SetWriting(activity);
  auto on_reel = [&shell] { Emit(shell, events::kReelChanged, Json::object(), events::kReelChangedType); };

  // Transcription and the share own their view of the vault: their tasks end
  // in their own Shutdown, which the stop hook runs before the vault closes.
  s.transcript_service =
      std::make_shared<services::TranscriptService>(services::TranscriptService::Deps{
          .audio = helpers.audio,
          .vault = services::VaultAccessOf(s.vault_service),
          .activity = activity,
          .on_reel = on_reel,
      });
  // Slide text, OCR and the reel read the open vault without owning it, like
  // the services the vault-opened hook drives (the hook shows the open note's
  // reel); their tasks end in their own Shutdown, before the vault closes.
  s.slide_index = std::make_shared<services::SlideIndex>(open_vault);
  s.vault_service->Core().SetSlideText(services::GatherSlides);
  s.ocr_service = std::make_shared<services::OcrService>(services::OcrService::Deps{
      .vault = open_vault,
      .helper = helpers.vision ? services::VisionClient(*helpers.vision) : nullptr,
      .helper_path = helpers.vision ? helpers.vision->path : std::string(),
  });
  s.reel_service = std::make_shared<services::ReelService>(services::ReelService::Deps{
      .vault = open_vault,
      .guards = services::NoteGuardsOf(s.vault_service),
      .ocr = s.ocr_service,
      .slides = s.slide_index,
      .screen = helpers.screen,
      .activity = activity,
      .on_reel = on_reel,
  });
  s.model_service = std::make_shared<services::ModelService>(services::ModelService::Deps{
      .on_state = [&shell] { Emit(shell, events::kModelsState, Json::object(), events::kModelsStateType); },
  });
  s.summary_service = MakeSummaryService(shell, s, activity);
  s.share_service = std::make_shared<services::ShareService>(services::ShareService::Deps{
      .helper = helpers.screen,
      .audio = helpers.audio,
      .vault = services::VaultAccessOf(s.vault_service),
      .guards = services::NoteGuardsOf(s.vault_service),
      .activity = activity,
      .capture = std::make_shared<services::MeetingCapture>(s.reel_service, s.transcript_service,
                                                            s.slide_index),
      .summary = s.summary_service,
      .sink = [&shell](const share::ShareCapture& c) { EmitCapture(shell, c); },
      .on_state =
          [&shell, tray = s.tray_refresh] {
            Emit(shell, events::kShareState, Json::object(), events::kShareStateType);
            (*tray)();
          },
      .on_reel = on_reel,
  });
  auto audio_choice = config::Load().settings;
  s.share_service->RestoreTranscribe(audio_choice.transcribe, audio_choice.transcribe_mic);
  auto read_displays = [&shell] {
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
  };
  s.share_service->SetDisplayReader(read_displays);
  s.probe_service->SetDisplayReader(read_displays, !shell.HasWindow());
  std::weak_ptr<services::TranscriptService> transcripts = s.transcript_service;
  std::weak_ptr<services::ReelService> reel = s.reel_service;
  s.vault_service->Core().SetReindexTranscripts([transcripts](const std::string& note) {
    if (auto t = transcripts.lock()) t->IndexTranscripts(note);
  });
  s.phone_service = MakePhoneService(shell, s, crypto::FileStore());
  if (s.phone_service) {
    s.phone_service->SetKeepers(
        [reel](const std::string& abs, const std::string& vault_path, const std::string& note,
               SystemTime at, int width, int height) {
          if (auto r = reel.lock()) r->KeepDeliberate(abs, vault_path, note, at, width, height);
        },
        [reel](std::string bytes, const std::string& note, const std::string& ext, SystemTime at) {
          if (auto r = reel.lock()) r->KeepLoosePhoto(bytes, note, ext, at);
        });
  }
  DiagLog("share ready (record audio: %v)", audio_choice.transcribe);

  s.summary_store = std::make_shared<services::SummaryStore>(services::SummaryStore::Deps{
      .vault = open_vault,
      .list_notes = [vault] { return vault->ListNotes(); },
      .frame_count = [reel](const std::string& note) -> Result<int64_t> {
        auto r = reel.lock();
        if (!r) return Fail("the reel is closed");
        return r->ReelFrameCount(note);
      },
      .transcript_count = [transcripts](const std::string& note) -> Result<int64_t> {
        auto t = transcripts.lock();
        if (!t) return Fail("transcription has stopped");
        auto listed = t->Transcripts(note);
        if (!listed) return Fail(listed.error());
        return static_cast<int64_t>(listed->size());
      },
  });
  s.summary_model_service =
      std::make_shared<services::SummaryModelService>(services::SummaryModelService::Deps{
          .summary_busy =
              [summary = std::weak_ptr(s.summary_service)] {
                auto svc = summary.lock();
                return svc && svc->Busy();
              },
          .models = s.model_service,
      });

  s.terms_service->SetOnDecline([&shell] { shell.RunOnUiThread([&shell] { shell.Quit(); }); });
  s.terms_service->SetOnAccept([vault = s.vault_service, models = s.model_service] {
    ResumeStartup(*vault, models.get());
  });
  // The vault keeps the hook, so it holds the other services weakly.
  s.vault_service->Core().SetOnVaultOpened([vault, requests = std::weak_ptr(s.request_service),
                                            projects = std::weak_ptr(s.project_service),
                                            transcripts, reel] {
    VaultOpenedSteps steps;
    if (auto t = transcripts.lock()) steps.sweep = [t] { t->StartSweep(); };
    if (auto r = reel.lock())
      steps.load_reel = [r, vault] {
        r->SweepLeftovers();
        return r->LoadReel(vault->Guards().OpenNote());
      };
    if (auto r = requests.lock())
      steps.watch_requests = [r, vault] { r->Watch(vault->CurrentVault()); };
    if (auto p = projects.lock())
      steps.set_up_prompts = [p]() -> Result<> {
        if (auto setup = p->Setup(); !setup) return Fail(setup.error());
        return {};
      };
    RunVaultOpened(steps);
  });
  s.menu_service = std::make_shared<MenuService>(
      shell, MakeMenus(shell,
                       {.check_for_updates =
                            [updates = std::weak_ptr(s.updates)] {
                              if (auto u = updates.lock()) u->CheckNow();
                            },
                        .open_url = [&shell](const std::string& url) { return shell.Open(url); },
                        .feedback_url = services::FeedbackURL("")},
                       MenuFilesOf(s.vault_service)));
  return s;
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

// Phone capture exists only when the device secret loads; a photo is read by
// OCR when no reel keeper is installed.
std::shared_ptr<services::PhoneService> MakePhoneService(shell::Shell& shell, const Services& s,
                                                         const crypto::SecretStore& store) {
  auto secret = crypto::LoadOrCreate(store);
  if (!secret) {
    DiagLog("phone capture unavailable: %v", secret.error());
    return nullptr;
  }
  const std::string relay_url = config::Load().settings.WithDefaults().relay_url;
  // Without a reel to show them in, photos are only read and indexed.
  auto reader = std::make_shared<services::CapturePipeline>(
      services::CapturePipeline::Deps{.ocr = s.ocr_service, .slides = s.slide_index});
  auto phone = std::make_shared<services::PhoneService>(services::PhoneService::Deps{
      .vault = services::VaultAccessOf(s.vault_service),
      .guards = services::NoteGuardsOf(s.vault_service),
      .secret = std::move(*secret),
      .relay_url = relay_url,
      .emit = [&shell](const std::string& name, const Json& payload) {
        Emit(shell, name, payload, events::kPhoneLandedType);
      },
      .analyze =
          [reader](const std::string& picture, const std::string& note) {
            reader->Read({note, picture, services::Arrival::kUnshownPhoto});
          },
  });
  DiagLog("phone capture ready, relay=%s", relay_url);
  return phone;
}

void ResumeStartup(services::VaultService& vault, services::ModelService* models) {
  vault.StartVault();
  if (models && vault.TermsAccepted()) models->StartPrefetch(Context::Background());
}

void StopServices(Services& services) {
  if (services.updates) services.updates->Shutdown();
  // Its photo tasks file into the reel and the OCR, so it ends before them.
  if (services.phone_service) services.phone_service->Shutdown();
  // Its task writes into the vault and asks the share, so it ends first.
  if (services.summary_service) services.summary_service->Shutdown();
  // Ends the shared download, so no pn-llm outlives the program.
  if (services.model_service) services.model_service->Shutdown();
  if (services.share_service) services.share_service->Shutdown();
  // After the share, whose last recordings it may still be transcribing.
  if (services.transcript_service) services.transcript_service->Shutdown();
  // The reel's link repairs and the frame being read.
  if (services.reel_service) services.reel_service->Shutdown();
  if (services.request_service) services.request_service->Watch("");
  if (!services.vault_service) return;
  services.vault_service->Guards().ClearSession();
  if (auto stopped = services.vault_service->ServiceShutdown(); !stopped)
    DiagLog("vault: closing the watcher: %v", stopped.error());
}

}  // namespace pellinor::app
