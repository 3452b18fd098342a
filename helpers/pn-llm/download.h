// pn-llm: the download side of "ensure": the progress tally and its lines, the
// retry policy (RetryDelay, ServerWait). Depends on hub.h and output.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pn-llm/hub.h"
#include "pn-llm/output.h"

namespace pellinor::pnllm {

// Bytes held whole, the download's total and the last count printed, behind
// one lock. Lines never go back and never pass the total.
class DownloadTally {
 public:
  // From the downloader's progress callback.
  void Set(int64_t finished, int64_t total);
  // The progress line to print for this sample, or nothing. final prints the
  // total (when it is known) whatever was printed before.
  std::optional<std::string> Report(int64_t in_flight, bool final);

 private:
  std::mutex mu_;
  int64_t finished_ = 0;
  int64_t total_ = 0;
  int64_t said_ = -1;
};

// Seconds to wait before the next attempt after attempt (from 1) failed with
// error, or nothing when a retry cannot help.
std::optional<int64_t> RetryDelay(const HubError& error, int attempt);

// Retry-After as whole seconds (spaces and tabs trimmed, optional sign), else
// the first "t=<digits>" of RateLimit, else nothing.
std::optional<int64_t> ServerWait(const HttpHeaders& headers);

}  // namespace pellinor::pnllm
