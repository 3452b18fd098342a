#include "app/emit.h"

#include "base/log.h"

namespace pellinor::app {

void RegisterEventTypes(shell::EventHub& hub) {
  static const std::pair<const char*, const char*> kTyped[] = {
      {"screen:captured", "CaptureEvent"},      {"share:state", "ShareStateEvent"},
      {"summary:state", "SummaryStateEvent"},   {"reel:changed", "ReelChangedEvent"},
      {"phone:started", "PhoneCapture"},        {"phone:landed", "PhoneResult"},
      {"onboarding:start", "OnboardingStartEvent"}, {"onboarding:reset", "OnboardingStartEvent"},
      {"note:action", "NoteActionEvent"},       {"folder:action", "NoteActionEvent"},
      {"reel:action", "FrameActionEvent"},      {"models:state", "ModelStateEvent"},
      {"support:contact", "SupportContactEvent"}, {"privacy:open", "PrivacyOpenEvent"},
      {shell::kUpdateWindowEvent, "UpdateWindow"},
  };
  for (const auto& [name, type] : kTyped) hub.RegisterType(name, type);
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
  Emit(shell, "screen:captured",
       Json{{"ok", c.ok},
            {"path", c.path},
            {"width", c.width},
            {"height", c.height},
            {"window", c.window},
            {"error", c.error},
            {"errCode", c.err_code},
            {"elapsedMs", 0}},
       "CaptureEvent");
}

}  // namespace pellinor::app
