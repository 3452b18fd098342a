// TextService: the page's reading view and formatted copy, through pn-text.
// pn-text is located on first use; a failed location is kept and returned by
// every later call until the program restarts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "text/text.h"

namespace pellinor::services {

class TextService {
 public:
  using Locator = std::function<Result<std::shared_ptr<const text::Operations>>()>;

  // Locates pn-text with text::Locate on first use.
  TextService();
  // For tests: another locator and another deadline than 20 s.
  explicit TextService(Locator locate,
                       std::chrono::nanoseconds deadline = std::chrono::seconds(20));

  // The note's text itself (not a path) rendered into blocks.
  Result<std::vector<text::Block>> ReadBlocks(const std::string& markdown);
  // Copies the text as formatted text; the number of characters copied.
  Result<int64_t> CopyFormatted(const std::string& markdown);

 private:
  Result<std::shared_ptr<const text::Operations>> Api();

  std::once_flag once_;
  Locator locate_;
  std::chrono::nanoseconds deadline_;
  std::shared_ptr<const text::Operations> helper_;
  std::optional<Error> loc_err_;
};

}  // namespace pellinor::services
