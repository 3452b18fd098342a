// Emitting custom events to the page with the typed registrations of the
// window program; a cancelled event is logged, never retried.
#pragma once

#include <string_view>

#include "base/json.h"
#include "share/share.h"
#include "shell/events.h"
#include "shell/shell.h"

namespace pellinor::app {

// The events registered with one payload type before the program starts.
void RegisterEventTypes(shell::EventHub& hub);

void Emit(shell::Shell& shell, std::string_view name, const Json& payload, std::string_view payload_type);

// The share's capture sink: logs the frame or its failure and emits
// "screen:captured".
void EmitCapture(shell::Shell& shell, const share::ShareCapture& c);

}  // namespace pellinor::app
