/*
 * Both entry points feed one routine that cleans the text, checks it against a mutex-guarded map
 * of recent lines and logs what survives after the lock is released.
 */
#include "services/diagnostics/diag_service.h"

#include "base/log.h"
#include "base/text.h"

namespace pellinor::services {

namespace {
constexpr size_t kMaxLineBytes = 512;
constexpr size_t kMaxKeys = 200;
constexpr auto kRepeatWindow = std::chrono::seconds(5);
}  // namespace

DiagService::DiagService(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void DiagService::LogError(std::string text) { Relay("ui error", text); }
void DiagService::LogNotice(std::string text) { Relay("ui", text); }

void DiagService::Relay(std::string_view prefix, std::string_view raw) {
  std::string text = CollapseSpace(TrimSpace(raw));
  if (text.empty()) return;
  if (text.size() > kMaxLineBytes) text = std::string(CutUtf8(text, kMaxLineBytes)) + "…";
  std::string key = std::string(prefix) + '\0' + text;
  SystemTime now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    auto it = last_written_.find(key);
    // A dropped repeat leaves the stored time alone, so a line sent every second is still written
    // about once every 5 s.
    if (it != last_written_.end() && now - it->second < kRepeatWindow) return;
    if (last_written_.size() > kMaxKeys) last_written_.clear();
    last_written_[key] = now;
  }
  DiagLog("%s: %s", prefix, text);
}

}  // namespace pellinor::services
