// The summaries room's services as the window program makes them, in the
// order they depend on each other. Depends on the services of this room and
// the meeting and vault rooms' services.
#pragma once

#include <functional>
#include <memory>

#include "services/meeting/meeting_services.h"
#include "services/summaries/model_service.h"
#include "services/summaries/summary_model_service.h"
#include "services/summaries/summary_service.h"
#include "services/summaries/summary_store.h"
#include "services/vault/project_service.h"
#include "services/vault/vault_service.h"

namespace pellinor::services {

// What the room tells the page; each may be empty.
struct SummaryHooks {
  std::function<void()> on_summary;  // the summary run's state changed
  std::function<void()> on_models;   // the model downloads' state changed
};

struct SummaryServices {
  std::shared_ptr<ModelService> models;
  std::shared_ptr<SummaryService> summary;
  std::shared_ptr<SummaryStore> store;
  std::shared_ptr<SummaryModelService> summary_model;
};

// The summaries over vault, its prompt templates and what the meeting m
// recorded.
SummaryServices MakeSummaryServices(const std::shared_ptr<VaultService>& vault,
                                    std::shared_ptr<ProjectService> templates,
                                    const MeetingServices& m, const SummaryHooks& hooks);

}  // namespace pellinor::services
