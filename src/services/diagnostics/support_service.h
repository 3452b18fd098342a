// SupportService: the support bundle (gathered, described, sealed, uploaded
// to the relay; the support code returned to the user only), the support and
// feedback e-mail drafts, and the rating nudge's schedule kept in the
// settings. Holds no mutable state of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "services/diagnostics/probe_service.h"
#include "services/diagnostics/vault_location.h"
#include "support/support.h"

namespace pellinor::services {

struct ContactDetails {
  std::string email, subject, details, mailto;
};
void to_json(Json& j, const ContactDetails& c);

struct SupportFile {
  std::string name;
  int64_t bytes = 0;
  std::string contains;
};
struct SupportPreview {
  std::vector<SupportFile> files;
  int64_t total = 0;
  std::string relay;
};
struct SupportSent {
  std::string code, id;
  int64_t bytes = 0;
  std::string sent_at;
};
void to_json(Json& j, const SupportPreview& p);
void to_json(Json& j, const SupportSent& s);

// The preview's description of a bundle file.
std::string Describe(const std::string& name);
// Query component escaping: a space becomes "+", a line feed "%0A".
std::string QueryEscape(std::string_view s);
// Escaping for mailto: subjects and bodies, where a space is "%20".
std::string MailEscape(std::string_view s);

// The maker's feedback page with source, version and model (when given).
std::string FeedbackURL(const std::string& model);
// Whether the rating prompt shows after the count-th summary.
bool ShouldNudge(int64_t count, const std::string& quiet_until, SystemTime now);
// (ignored count, quiet-until text) after the prompt was closed.
std::pair<int64_t, std::string> NudgeAfter(int64_t ignored, bool rated, SystemTime now);

// The application log's last cap bytes, behind a truncation line when cut.
Result<std::string> ReadLogTail(const std::filesystem::path& path, int64_t cap);
// The whole file when it is at most cap bytes; else "%s is %d bytes, over the %d cap".
Result<std::string> ReadCapped(const std::filesystem::path& path, int64_t cap);
// The file's last cap bytes, no truncation line.
Result<std::string> ReadTailCapped(const std::filesystem::path& path, int64_t cap);

struct VaultCounts {
  int64_t notes = 0, frames = 0, transcripts = 0, ocr_sidecars = 0;
};
VaultCounts CountVault(const std::filesystem::path& root);

class SupportService {
 public:
  struct Deps {
    std::shared_ptr<ProbeService> probe;
    std::shared_ptr<const Clock> clock = Clock::Real();
    // null: no vault is ever open.
    std::shared_ptr<VaultLocation> vault;
    // The relay base as stored; the default reads the settings.
    std::function<std::string()> relay;
  };
  explicit SupportService(Deps deps);

  Result<SupportPreview> Preview();
  Result<SupportSent> Send();
  ContactDetails Contact();

  bool SummaryFinished();
  void NudgeClosed(bool rated);
  std::string FeedbackPage(const std::string& model) { return FeedbackURL(model); }
  ContactDetails Feedback(const std::string& model);

  // The files a bundle would hold now, in order.
  Result<std::vector<support::File>> Gather();

 private:
  Result<> Upload(const support::Bundle& bundle);

  Deps deps_;
};

}  // namespace pellinor::services
