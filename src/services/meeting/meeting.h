// services/meeting: what the page calls to record a meeting and keep what it
// leaves: the share (ShareService), the reel of captured pictures and their OCR,
// the slide text in the search index (a filed picture takes one way through
// them, the CapturePipeline), the transcripts with the launch sweep of
// recordings left behind, and photos from the phone. What the meeting is doing
// (the note recorded into, the notes being transcribed) has one owner,
// MeetingActivity; the share hands frames and recordings on through
// CaptureSink, the note going with each; the phone hands its photos to the
// reel as a PhotoKeeper, and the summaries read a note's meeting through
// MeetingRecords. MakeMeetingServices and its siblings make the room's
// services for the window program. Each service guards its own state with one
// lock and calls callbacks only after releasing it. Depends on base, the core
// modules (vault, index, config, share, reel, transcript, links), the helper
// clients (screen, audio, vision), crypto, relay, the Shell interface and the
// vault room; never on the summaries. Nothing here knows GTK or the page's
// code.
#pragma once
