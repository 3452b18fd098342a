// The services of the window program and how they reach each other.
#include "app/emit.h"
#include "app/services.h"
#include "base/log.h"
#include "crypto/capture.h"
#include "events_gen.h"
#include "services/meeting/meeting_services.h"
#include "services/summaries/summary_services.h"
#include "services/vault/vault_services.h"

namespace pellinor::app {

Services MakeServices(shell::Shell& shell, const HelperSet& helpers) {
  Services s;
  auto vault_room = services::MakeVaultServices(shell);
  s.vault_service = vault_room.vault;
  s.project_folders = vault_room.folders;
  s.project_service = vault_room.projects;
  s.request_service = vault_room.requests;
  s.onboarding_service = vault_room.onboarding;
  s.credits_service = std::make_shared<services::CreditsService>();
  s.terms_service = std::make_shared<services::TermsService>();
  s.channel_service = std::make_shared<services::ChannelService>();
  s.updates = std::make_shared<services::UpdateRuntime>(shell, services::UpdateFeedTemplate(),
                                                        services::UpdatePublicKeyPem());
  s.updates->Start();
  s.text_service = std::make_shared<services::TextService>();
  s.diag_service = std::make_shared<services::DiagService>();
  s.probe_service = std::make_shared<services::ProbeService>();
  // The diagnostics sit below the vault, so they ask it through the narrow
  // VaultLocation it implements.
  s.support_service = std::make_shared<services::SupportService>(services::SupportService::Deps{
      .probe = s.probe_service,
      .vault = s.vault_service,
  });
  s.stats_service = std::make_shared<services::StatsService>();
  s.mcp_setup_service = std::make_shared<services::McpSetupService>(services::ExecutablePath(), "");

  // An event of the page with no payload.
  auto tell = [&shell](const char* name, const char* type) {
    return [&shell, name, type] { Emit(shell, name, Json::object(), type); };
  };
  // Every change of the share or of what the meeting does reaches the page
  // and the menu-bar item.
  const services::MeetingHooks hooks{
      .on_share =
          [share_state = tell(events::kShareState, events::kShareStateType),
           tray = s.tray_refresh] {
            share_state();
            (*tray)();
          },
      .on_reel = tell(events::kReelChanged, events::kReelChangedType),
      .sink = [&shell](const share::ShareCapture& c) { EmitCapture(shell, c); },
  };
  auto meeting = services::MakeMeetingServices(s.vault_service, helpers, hooks);
  s.transcript_service = meeting.transcripts;
  s.slide_index = meeting.slides;
  s.ocr_service = meeting.ocr;
  s.reel_service = meeting.reel;
  auto summaries = services::MakeSummaryServices(
      s.vault_service, s.project_service, meeting,
      {.on_summary = tell(events::kSummaryState, events::kSummaryStateType),
       .on_models = tell(events::kModelsState, events::kModelsStateType)});
  s.model_service = summaries.models;
  s.summary_service = summaries.summary;
  s.summary_store = summaries.store;
  s.summary_model_service = summaries.summary_model;
  s.share_service =
      services::MakeShareService(s.vault_service, meeting, helpers, s.summary_service, hooks);
  auto read_displays = [&shell] { return services::DisplaysOf(shell); };
  s.share_service->SetDisplayReader(read_displays);
  s.probe_service->SetDisplayReader(read_displays, !shell.HasWindow());
  s.phone_service = services::MakePhoneService(
      s.vault_service, s.reel_service,
      [&shell](const std::string& name, const Json& payload) {
        Emit(shell, name, payload, events::kPhoneLandedType);
      },
      crypto::FileStore());

  s.terms_service->SetOnDecline([&shell] { shell.RunOnUiThread([&shell] { shell.Quit(); }); });
  s.terms_service->SetOnAccept(
      [vault = s.vault_service, models = s.model_service] { ResumeStartup(*vault, models.get()); });
  services::HookVaultOpened(*s.vault_service, s.transcript_service, s.reel_service,
                            s.request_service, s.project_service);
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
