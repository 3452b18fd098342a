// The fixed sentences of the prompts.
#pragma once

#include <string_view>

namespace pellinor::summary {

inline constexpr std::string_view kEmptyNote = "(the user wrote nothing in this note)";

// Follows the project line; the line itself comes from the user's description.
inline constexpr std::string_view kProjectContext =
    " (This is context for reading the meeting, not part of it.)";

inline constexpr std::string_view kClosing =
    "Do not describe the recording, the transcription or the project folder. Summarise only what "
    "was said and shown. Organise the summary by topic, never by source, and do not walk through "
    "the transcript or the slides one at a time.";

inline constexpr std::string_view kMicCaveat =
    "Lines marked mic were heard only by this computer's microphone: the user, someone in the "
    "room, or nearby sound that may not belong to the meeting, including things said while muted "
    "in the call. Weigh them against the rest of the meeting and attribute them to no one. What "
    "the microphone picked up from the speakers was removed, because the shared window's audio "
    "already has it.";

inline constexpr std::string_view kSlidePreface =
    "Lines repeated across slides appear only once, on the slide where they were first seen. "
    "Each slide's title is always shown, so a slide may show only what was new on it.";

// Opens with "part %d of %d, %s." filled in by the caller.
inline constexpr std::string_view kPartOpening =
    "These are the notes for ONE PART of a longer meeting: part %d of %d, %s.";
inline constexpr std::string_view kPartInstruction =
    " A later step combines the notes of every part into the summary of the whole meeting, so "
    "write notes for that step, not a summary for a reader.\n"
    "\n"
    "- Write bullets only, grouped under short topic headings. No introduction and no closing "
    "remarks.\n"
    "- Work through this part from start to finish and cover every distinct topic, including those "
    "near its end. Do not stop early, do not drop topics for length and do not give later topics "
    "less room.\n"
    "- Copy every number, amount, percentage, date, name, product, setting, command, link and "
    "identifier exactly as the material has it. Never calculate, convert, total or estimate a "
    "number.\n"
    "- Record decisions and action items, with their owner and date, only where the material says "
    "so.\n"
    "- Record every question the meeting argued about: what was at stake, the competing proposals, "
    "and whether it was settled, deferred or left open.\n"
    "- Say each thing once. Do not describe the slides one by one.\n"
    "- The transcript and the slide text are machine-read and often wrong: do not invent names, "
    "and "
    "leave out garbled words and fragments.\n"
    "- Write plain Markdown with no emoji, and never LaTeX or mathematical notation: write "
    "\"$1,200\" and \"about 3 hours\", not \"\\$1{,}200\" or \"\\approx 3\\,\\text{h}\".";

inline constexpr std::string_view kMergeInstruction =
    "The material below is not the meeting itself but notes already written from it, one set for "
    "each part of the meeting in time order. Merge them into one summary of the whole meeting. "
    "Organise it by topic across the meeting: a topic that comes up in several parts gets one "
    "heading with everything about it; never write one section per part. Keep every point, figure, "
    "name, decision, action item and open question unless another one says the same. Leave out "
    "fragments that are not sentences and plain mis-hearings rather than copying them through. "
    "Keep each detail with the example, sandbox, environment or product it belongs to.";

inline constexpr std::string_view kPartNotesPreface =
    "These notes were written by a model from each part's machine-read transcript and slide text, "
    "in time order. Treat them as that material, not as something a person wrote.";

}  // namespace pellinor::summary
