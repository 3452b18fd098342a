#include "app/emit.h"

#include "base/log.h"
#include "events_gen.h"

namespace pellinor::app {

void RegisterEventTypes(shell::EventHub& hub) {
  for (const auto& r : events::kRegistered) hub.RegisterType(r.name, r.payload_type);
}

void Emit(shell::Shell& shell, std::string_view name, const Json& payload, std::string_view payload_type) {
  if (shell.Emit(name, payload, payload_type)) return;
  DiagLog("EVENT CANCELLED %s — data was %s (a payload type that differs from the event's registration "
          "and a hook that cancels the event look the same here)",
          name, payload_type.empty() ? std::string_view("untyped") : payload_type);
}

void EmitCapture(shell::Shell& shell, const share::ShareCapture& c) {
  if (c.ok)
    DiagLog("OK  %s  %dx%d  %s  (%s)", c.window, c.width, c.height, c.path, c.reason);
  else
    DiagLog("ERR [%s] %s", c.err_code, c.error);
  Emit(shell, events::kScreenCaptured,
       Json{{"ok", c.ok},
            {"path", c.path},
            {"width", c.width},
            {"height", c.height},
            {"window", c.window},
            {"error", c.error},
            {"errCode", c.err_code},
            {"elapsedMs", 0}},
       events::kScreenCapturedType);
}

}  // namespace pellinor::app
