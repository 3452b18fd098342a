// The fixed sentences of the prompts.
#pragma once

#include <string_view>

namespace pellinor::summary {

// Stands in for the note's text when it is empty. The parentheses mark it as a remark to the
// model, so that a blank is not taken for missing material or filled with a guess.
inline constexpr std::string_view kEmptyNote = "(the user wrote nothing in this note)";

// Follows the project line; the line itself comes from the user's description.
inline constexpr std::string_view kProjectContext =
    " (This is context for reading the meeting, not part of it.)";

// Adjacent literals are joined with nothing between them, so each piece ends in its own space;
// without it "only what" would reach the model as "onlywhat". The same holds for the other texts
// here. There is no newline at the end, so whatever follows needs its own break.
inline constexpr std::string_view kClosing =
    "Do not describe the recording, the transcription or the project folder. Summarise only what "
    "was said and shown. Organise the summary by topic, never by source, and do not walk through "
    "the transcript or the slides one at a time.";

// Holds only for a transcript whose microphone lines carry the label "mic" and have had the
// speakers' sound taken out. If the label or that removal changes, this text has to change with
// it, or the model is told something untrue about its material.
inline constexpr std::string_view kMicCaveat =
    "Lines marked mic were heard only by this computer's microphone: the user, someone in the "
    "room, or nearby sound that may not belong to the meeting, including things said while muted "
    "in the call. Weigh them against the rest of the meeting and attribute them to no one. What "
    "the microphone picked up from the speakers was removed, because the shared window's audio "
    "already has it.";

// Explains gaps the model would otherwise misread: a footer on slides 1 to 9 is listed under slide
// 1 only, and slide 5 may be down to its title without having been empty.
inline constexpr std::string_view kSlidePreface =
    "Lines repeated across slides appear only once, on the slide where they were first seen. "
    "Each slide's title is always shown, so a slide may show only what was new on it.";

// Opens with "part %d of %d, %s." filled in by the caller.
inline constexpr std::string_view kPartOpening =
    "These are the notes for ONE PART of a longer meeting: part %d of %d, %s.";
// Starts with a space because kPartOpening ends at its full stop. The doubled backslashes are C++
// escapes: the model sees a single one in each LaTeX sample. Bullets without introduction or
// closing keep the parts easy to merge, and exact copying matters because the merge step works
// from these notes, so a figure altered here cannot be put right there.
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

// Used on the output of kPartInstruction. A topic raised in parts 1 and 3 must end up under one
// heading, which is why sections per part are ruled out. The notes have to be passed in time
// order, as the text says they are.
inline constexpr std::string_view kMergeInstruction =
    "The material below is not the meeting itself but notes already written from it, one set for "
    "each part of the meeting in time order. Merge them into one summary of the whole meeting. "
    "Organise it by topic across the meeting: a topic that comes up in several parts gets one "
    "heading with everything about it; never write one section per part. Keep every point, figure, "
    "name, decision, action item and open question unless another one says the same. Leave out "
    "fragments that are not sentences and plain mis-hearings rather than copying them through. "
    "Keep each detail with the example, sandbox, environment or product it belongs to.";

// Keeps the model from giving the notes the weight of the user's own writing: they can still carry
// mis-hearings from the transcript and slide text.
inline constexpr std::string_view kPartNotesPreface =
    "These notes were written by a model from each part's machine-read transcript and slide text, "
    "in time order. Treat them as that material, not as something a person wrote.";

// --- Naming and filing a note ---

inline constexpr std::string_view kClassifyTask =
    "Name a meeting note and decide which project folder it belongs to.\n\n";

// Fits only when the user did type a heading. It ranks that heading above the window text
// introduced by kClassifyChromePreface. The closing newline lets the heading start on a line of
// its own.
inline constexpr std::string_view kClassifyHeadingPreface =
    "The user typed this heading into the note, so it is the best evidence of what the meeting "
    "was.\nPrefer it to anything else.\n";

// Worded as weaker evidence than a typed heading, since a title bar may read "Budget review" or
// merely give the application's name.
inline constexpr std::string_view kClassifyChromePreface =
    "This is usually the meeting window's own title bar or toolbar.\n"
    "It often names the meeting or the people in it: use it if it does.\n"
    "Ignore it when it is just the application's name or a slide footer.\n";

// Takes the place of the folder list, so that "the list above" in kClassifyRules still points at
// something. The model can then give a name line and no folder lines.
inline constexpr std::string_view kClassifyNoFolders =
    "(There are none yet: this user has no project folders.)\n";

// Sets the shape of the answer: one "name:" line, then zero to three folder lines, so "name: none"
// alone is a complete answer. Code that reads the answer depends on this shape and must change
// along with it. The folder list has to come before this text, which refers to it as being above.
inline constexpr std::string_view kClassifyRules =
    "# How to answer\n"
    "\n"
    "Your answer has two parts.\n"
    "\n"
    "First, the name. The first line of your answer is \"name:\" followed by two to five "
    "lower-case words joined by hyphens, such as \"name: pricing-review-with-acme\". The "
    "words name the meeting itself, what it was about or who it was with, and not the "
    "application it took place in. Do not put a date in the name: the program adds one. "
    "Where you cannot tell what the meeting was, write \"name: none\"; the note then keeps "
    "the name it has.\n"
    "\n"
    "Second, the folders. After the name line, write up to three more lines, best guess "
    "first, and nothing else: no explanations, no numbering, no bullets.\n"
    "\n"
    "- Each line is the name of one folder from the list above, on its own, without its "
    "description.\n"
    "- Never write a folder that is not in the list. Making a new project is the user's own "
    "step, in a dialog that asks for its topics.\n"
    "- Write each name the way the listed names are written.\n"
    "- Pick a folder only when the meeting plainly belongs to that project; one word that "
    "both happen to share is not enough.\n"
    "- When no folder fits, write no line at all. That is correct and common: the user is "
    "shown a choice to leave the note where it is and a way to make a folder.\n";

}  // namespace pellinor::summary
