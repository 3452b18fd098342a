// services/vault: what the page calls over the open vault: the VaultService
// facade and its parts (VaultCore, NoteGuards, ProjectFolders), the prompt
// templates (ProjectService), the agent server's requests (RequestService),
// the reading view (TextService), which links may be opened, and the first-run
// state (OnboardingService). Each service guards its own state with one lock
// and calls callbacks only after releasing it; other rooms take the narrow part
// they use (VaultAccess, NoteGuards). Depends on base, the core modules (vault,
// index, fswatch, config, picture), the text helper client and the Shell
// interface; it may use the program and diagnostics rooms. Nothing here knows
// GTK or the page's code.
#pragma once
