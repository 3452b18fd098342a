// DiagService relays the page's own error and notice lines into the
// application log: trimmed, white space collapsed, cut at 512 bytes, and
// repeats within 5 s dropped.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace pellinor::services {

class DiagService {
 public:
  explicit DiagService(std::shared_ptr<const Clock> clock = Clock::Real());

  void LogError(std::string text);
  void LogNotice(std::string text);

 private:
  void Relay(std::string_view prefix, std::string_view text);

  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
  std::map<std::string, SystemTime> last_written_;
};

}  // namespace pellinor::services
