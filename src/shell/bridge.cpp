#include "shell/bridge.h"

namespace pellinor::shell {

Result<> Bridge::Register(std::string name, Handler handler) {
  uint32_t id = Fnv1a32(name);
  std::lock_guard lock(mu_);
  auto it = methods_.find(id);
  if (it != methods_.end() && it->second.name != name)
    return Fail(Format("method id %d of %s is taken by %s", id, name, it->second.name));
  methods_[id] = Entry{std::move(name), std::make_shared<const Handler>(std::move(handler))};
  return {};
}

Result<std::string> Bridge::Answer(uint32_t id, const Json& args) const {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    auto it = methods_.find(id);
    if (it == methods_.end()) return Fail(Format("unknown method %d", id), std::string(codes::kNotFound));
    handler = it->second.handler;
  }
  // Called without the lock: handlers may wait for the interface thread.
  return (*handler)(args);
}

Result<Json> Bridge::Call(uint32_t id, const Json& args) const {
  auto text = Answer(id, args);
  if (!text) return std::unexpected(text.error());
  return ParseJson(*text);
}

bool Bridge::Has(uint32_t id) const {
  std::lock_guard lock(mu_);
  return methods_.contains(id);
}

std::string Bridge::NameOf(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = methods_.find(id);
  return it == methods_.end() ? std::string() : it->second.name;
}

size_t Bridge::size() const {
  std::lock_guard lock(mu_);
  return methods_.size();
}

}  // namespace pellinor::shell
