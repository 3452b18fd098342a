// services/program: what the page calls about the program itself: the terms of
// use (TermsService), the release channel and the update policy, and the texts
// that connect an AI assistant to the agent server (McpSetupService). Each
// service guards its own state with one lock and calls callbacks only after
// releasing it. Depends on base, config, updater, the Shell interface and the
// diagnostics room (statistics); not on the open vault. Nothing here knows GTK
// or the page's code.
#pragma once
