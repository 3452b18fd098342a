/*
 * Builds the four summary services and returns them as one bundle of shared pointers. The model
 * service is made first because both the run and the model choice take it, and the run comes
 * before the model choice, which holds it too. The run and the store share the meeting's capture
 * records.
 */
#include "services/summaries/summary_services.h"

namespace pellinor::services {

SummaryServices MakeSummaryServices(const std::shared_ptr<VaultService>& vault,
                                    std::shared_ptr<ProjectService> templates,
                                    const MeetingServices& m, const SummaryHooks& hooks) {
  SummaryServices s;
  s.models = std::make_shared<ModelService>(ModelService::Deps{.on_state = hooks.on_models});
  // An aliasing pointer with an empty owner: it is not null, yet holds no share in the vault's
  // lifetime. Whoever uses it needs the vault service to outlive that use.
  std::shared_ptr<VaultAccess> open_vault(std::shared_ptr<void>(), &vault->Core());
  auto inputs = std::make_shared<SummaryInputs>(SummaryInputs::Deps{
      .vault = open_vault,
      .templates = std::move(templates),
      .folders = ProjectFoldersOf(vault),
  });
  // The run asks the meeting whether it records, flushes the note's slide
  // text and reads its links.
  s.summary = std::make_shared<SummaryService>(SummaryService::Deps{
      .vault = VaultAccessOf(vault),
      .guards = NoteGuardsOf(vault),
      .folders = ProjectFoldersOf(vault),
      .inputs = inputs,
      .activity = m.activity,
      .records = m.capture,
      .models = s.models,
      .on_summary = hooks.on_summary,
  });
  s.store = std::make_shared<SummaryStore>(SummaryStore::Deps{
      .vault = open_vault,
      .notes = vault,
      .records = m.capture,
  });
  s.summary_model = std::make_shared<SummaryModelService>(SummaryModelService::Deps{
      .summary = s.summary,
      .models = s.models,
  });
  return s;
}

}  // namespace pellinor::services
