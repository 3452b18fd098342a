// services/diagnostics: what the page calls for Help > Diagnostics (ProbeService),
// the support bundle and e-mail drafts (SupportService), usage statistics
// (StatsService), the page's own error lines (DiagService) and the credits.
// Each service guards its own state with one lock and calls callbacks only
// after releasing it. Depends on base, config, index, reel (the names of its
// files), share, the helper clients (screen, text, vision), relay, stats,
// support and updater; on no other service room. Nothing here knows GTK or
// the page's code.
#pragma once
