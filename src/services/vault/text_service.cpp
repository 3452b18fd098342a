/*
 * Renders and copies note text through a helper that is looked up once. Both calls go through Api,
 * which settles on either a helper or an error under once_ and gives that same answer from then
 * on. After that the two fields are only read, so they need no lock. The deadline starts after the
 * lookup, so a slow first lookup does not use up the time of the call.
 */
#include "services/vault/text_service.h"

namespace pellinor::services {

TextService::TextService()
    : TextService([]() -> Result<std::shared_ptr<const text::Operations>> {
        auto h = text::Locate();
        if (!h) return Fail(h.error());
        return std::make_shared<const text::Helper>(std::move(*h));
      }) {}

TextService::TextService(Locator locate, std::chrono::nanoseconds deadline)
    : locate_(std::move(locate)), deadline_(deadline) {}

Result<std::shared_ptr<const text::Operations>> TextService::Api() {
  // Callers of the first use all wait for the one location.
  std::call_once(once_, [this] {
    auto found = locate_();
    if (found)
      helper_ = std::move(*found);
    else
      loc_err_ = found.error();
  });
  if (helper_) return helper_;
  if (loc_err_) return Fail(*loc_err_);
  // A locator may succeed with a null pointer, which leaves both fields unset; this error keeps
  // callers from dereferencing it.
  return Fail(helper::MakeError("pn-text", helper::ErrorText::kNamed,
                                {"unavailable", "pn-text is not available", ""}));
}

Result<std::vector<text::Block>> TextService::ReadBlocks(const std::string& markdown) {
  auto api = Api();
  if (!api) return Fail(api.error());
  // A context of its own: the page's call does not bound the render.
  auto ctx = Context::WithTimeout(Context::Background(), deadline_);
  auto blocks = (*api)->Blocks(ctx, markdown);
  ctx.Cancel();
  return blocks;
}

Result<int64_t> TextService::CopyFormatted(const std::string& markdown) {
  auto api = Api();
  if (!api) return Fail(api.error());
  auto ctx = Context::WithTimeout(Context::Background(), deadline_);
  auto chars = (*api)->Copy(ctx, markdown);
  ctx.Cancel();
  return chars;
}

}  // namespace pellinor::services
