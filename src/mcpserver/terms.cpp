#include "config/config.h"
#include "config/prefs.h"
#include "mcpserver/prefs.h"
#include "mcpserver/server.h"

namespace pellinor::mcpserver {

// Read afresh on every call: consent given in the window program counts from
// the next call on. A failed load gives the defaults: not accepted.
bool DefaultTermsAccepted() { return config::TermsAccepted(config::Load().settings); }

std::string LastVault() { return config::LoadPrefs().last_vault; }

}  // namespace pellinor::mcpserver
