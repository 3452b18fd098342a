// services/summaries: what the page calls about a note's summary: the one
// summary run of the window program and the headless runs, the summary input,
// the summary state and offers, the choice of summary model, and the downloads
// of the speech and language models (ModelService), made for the window
// program by MakeSummaryServices. Each service guards its
// own state with one lock and calls callbacks only after releasing it. Depends
// on base, config, vault, summary, reel, stats, the helper clients (llm, audio)
// and the rooms below it: vault, meeting and diagnostics. Nothing here knows GTK
// or the page's code.
#pragma once
