#include "services/program/terms_service.h"

#include "base/format.h"
#include "base/log.h"
#include "config/config.h"

namespace pellinor::services {

void to_json(Json& j, const TermsState& s) {
  j = Json{{"accepted", s.accepted}, {"version", s.version}, {"seen", s.seen}};
  if (!s.accepted_at.empty()) j["acceptedAt"] = s.accepted_at;
  j["text"] = s.text;
}

services::TermsState TermsService::TermsState() {
  auto loaded = config::Load();  // a failed read gives the defaults: not accepted
  services::TermsState state;
  state.seen = int(loaded.settings.accepted_terms_version);
  state.accepted = config::TermsAccepted(loaded.settings);
  state.accepted_at = loaded.settings.accepted_terms_at;
  state.text = std::string(TermsOfUse());
  return state;
}

Result<> TermsService::AcceptTerms() {
  if (auto loaded = config::Load(); loaded.error)
    DiagLog("terms: settings were unreadable, accepting over them: %v", *loaded.error);
  std::string now = FormatRFC3339(clock_->Now());
  auto saved = config::Update([&](config::Settings& s) {
    s.accepted_terms_version = kCurrentTermsVersion;
    s.accepted_terms_at = now;
  });
  if (!saved) return std::unexpected(Error::Wrapped("recording your acceptance", saved.error()));
  if (on_accept_) on_accept_();
  return {};
}

void TermsService::DeclineTerms() {
  if (on_decline_) on_decline_();
}

std::string TermsService::TermsDocument() { return std::string(TermsOfUse()); }

}  // namespace pellinor::services
