// TermsService records the user's acceptance of the terms of use in the
// settings; accepting resumes the deferred start-up, declining quits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace pellinor::services {

using config::kCurrentTermsVersion;

struct TermsState {
  bool accepted = false;
  int version = kCurrentTermsVersion;
  int seen = 0;
  std::string accepted_at;  // left out when empty
  std::string text;
};
void to_json(Json& j, const TermsState& s);

// The terms of use (Markdown).
std::string_view TermsOfUse();

class TermsService {
 public:
  explicit TermsService(std::shared_ptr<const Clock> clock = Clock::Real()) : clock_(std::move(clock)) {}

  // Installed by the entry point before the page can call.
  void SetOnDecline(std::function<void()> fn) { on_decline_ = std::move(fn); }
  void SetOnAccept(std::function<void()> fn) { on_accept_ = std::move(fn); }

  services::TermsState TermsState();
  Result<> AcceptTerms();
  void DeclineTerms();
  std::string TermsDocument();

 private:
  std::shared_ptr<const Clock> clock_;
  std::function<void()> on_decline_;
  std::function<void()> on_accept_;
};

}  // namespace pellinor::services
