// The services of the window program, one field per service type (the binding
// table refers to them by these names). A null field is a service this run did
// not create; its methods are not callable.
#pragma once

#include <memory>
#include <optional>

#include "app/menus.h"
#include "services/diagnostics/credits_service.h"
#include "services/diagnostics/diag_service.h"
#include "services/diagnostics/probe_service.h"
#include "services/diagnostics/stats_service.h"
#include "services/diagnostics/support_service.h"
#include "services/meeting/meeting_services.h"
#include "services/meeting/ocr_service.h"
#include "services/meeting/phone_service.h"
#include "services/meeting/reel_service.h"
#include "services/meeting/share_service.h"
#include "services/meeting/slide_index.h"
#include "services/meeting/transcript_service.h"
#include "services/program/channel_service.h"
#include "services/program/mcp_setup_service.h"
#include "services/program/terms_service.h"
#include "services/program/update_policy.h"
#include "services/summaries/model_service.h"
#include "services/summaries/summary_model_service.h"
#include "services/summaries/summary_service.h"
#include "services/summaries/summary_store.h"
#include "services/vault/onboarding_service.h"
#include "services/vault/project_service.h"
#include "services/vault/request_service.h"
#include "services/vault/text_service.h"
#include "services/vault/vault_service.h"
#include "shell/shell.h"

namespace pellinor::app {

struct Services {
  std::shared_ptr<services::VaultService> vault_service;
  // The vault service's projects part: the page knows its methods under the
  // vault's name.
  std::shared_ptr<services::ProjectFolders> project_folders;
  std::shared_ptr<services::ProjectService> project_service;
  std::shared_ptr<services::RequestService> request_service;
  std::shared_ptr<services::TermsService> terms_service;
  std::shared_ptr<services::CreditsService> credits_service;
  std::shared_ptr<services::ChannelService> channel_service;
  // Not bound: the update checks of this run ("Check for Updates…" calls CheckNow).
  std::shared_ptr<services::UpdateRuntime> updates;
  std::shared_ptr<services::OnboardingService> onboarding_service;
  std::shared_ptr<services::TextService> text_service;
  std::shared_ptr<services::DiagService> diag_service;
  std::shared_ptr<services::ProbeService> probe_service;
  std::shared_ptr<services::SupportService> support_service;
  std::shared_ptr<services::StatsService> stats_service;
  std::shared_ptr<services::McpSetupService> mcp_setup_service;
  std::shared_ptr<services::ShareService> share_service;
  std::shared_ptr<services::TranscriptService> transcript_service;
  std::shared_ptr<services::SlideIndex> slide_index;
  std::shared_ptr<services::OcrService> ocr_service;
  std::shared_ptr<services::ReelService> reel_service;
  std::shared_ptr<services::SummaryService> summary_service;
  // Summary states and offers: the page knows them under the vault's and the
  // share's names.
  std::shared_ptr<services::SummaryStore> summary_store;
  std::shared_ptr<services::ModelService> model_service;
  std::shared_ptr<services::SummaryModelService> summary_model_service;
  // Null when the device secret could not be loaded.
  std::shared_ptr<services::PhoneService> phone_service;
  // The menus of the window and of a page without one.
  std::shared_ptr<MenuService> menu_service;
  // The status-bar item's refresh, run after every share-state change.
  std::shared_ptr<TrayRefresh> tray_refresh = std::make_shared<TrayRefresh>();
};

// The helper programs this run found for the services that start them.
using HelperSet = services::MeetingHelpers;

// Creates every service that exists in this build, in start-up order, and wires
// their callbacks with plain function values. shell outlives the services.
Services MakeServices(shell::Shell& shell, const HelperSet& helpers = {});

// Opens the vault and starts the model prefetch once the terms are accepted:
// run once at start-up and again when the user accepts them.
void ResumeStartup(services::VaultService& vault, services::ModelService* models = nullptr);

// The shutdown hook: stops a running share (waiting for its tasks), removes
// the session file, then runs the vault service's own stop hook.
void StopServices(Services& services);

}  // namespace pellinor::app
