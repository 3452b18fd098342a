// Fixed texts the agent server sends to assistants: instructions, refusals and
// the remarks that travel with OCR and speech-recognition output.
#pragma once

#include <string>
#include <string_view>

#include "vault/paths.h"

namespace pellinor::mcpserver::texts {

// Sent in the initialize answer: the accepted text, or the warning paragraph,
// a blank line and the accepted text while the terms are not accepted.
std::string Instructions(bool terms_accepted);

inline constexpr std::string_view kTermsNotAccepted =
    "Pellinor's Terms of Use have not been accepted yet, so the vault is not readable. Ask the "
    "user to open the Pellinor app, read the terms it shows on launch, and accept them. Nothing "
    "here will work until they do.";

inline constexpr std::string_view kNoVault = "no vault is configured; open one in Pellinor first";

// search_notes and search_captures without a usable index (%w: the opening error).
inline constexpr std::string_view kIndexUnavailable =
    "the search index is unavailable, so this vault cannot be searched (open it in Pellinor once "
    "to build it): %w";

// search_notes when k of n hits were read off images.
inline constexpr std::string_view kSlideHitsNote =
    "%d of %d matches were read off a captured image by OCR, not written by the user. Recognition "
    "runs with language correction off, so characters may be misread and code may be mangled "
    "\u2014 "
    "say so when quoting one.";

inline constexpr std::string_view kCaptureHitsNote =
    "Every match here was read off a picture by OCR, not written by the user. Recognition runs "
    "with language correction off, so characters may be misread and code may be mangled \u2014 "
    "quote these as what the slide appears to say.";

inline constexpr std::string_view kDedupeCaveat =
    "Lines repeated across slides appear only once, on the slide where they were first seen; each "
    "slide's title is always shown. A slide may therefore show only what was new on it.";

// In every answer of the transcript tools.
inline constexpr std::string_view kTranscriptCaveat =
    "This text was produced by a speech recognition model running on the user's computer. It "
    "contains errors, and speaker labels, where present, are a guess and are frequently "
    "wrong. Do not quote it as a verbatim record, and do not use it to attribute a statement "
    "to a named person. The recording's audio has been deleted, so nothing can be verified "
    "against it.";

// The write tools' guards.
inline constexpr std::string_view kOwnFolder = vault::kOwnFolderText;
inline constexpr std::string_view kUnsaved =
    "%s has unsaved edits open in Pellinor. Ask the user to save it (Ctrl+S), then try again "
    "\u2014 writing now would be overwritten by the editor's next autosave";
inline constexpr std::string_view kRecording =
    "%s is being recorded or transcribed into by Pellinor right now. Wait for the share to stop "
    "and its transcript to finish, then try again \u2014 moving or deleting it now would leave "
    "the slides and the transcript beside no note";
inline constexpr std::string_view kStillWriting =
    "something is writing to this file right now; try again in a moment";
inline constexpr std::string_view kReservedFolder =
    "%q is reserved: a folder whose name starts with %q or %q is Pellinor's own, is hidden from "
    "the user's sidebar, and cannot hold their notes. Choose another name";
inline constexpr std::string_view kNotMarkdown = vault::kNotMarkdownText;

// The write tools' answers. Every successful write carries kWrittenToDisk.
inline constexpr std::string_view kWrittenToDisk =
    "Written to disk. Pellinor's search index is updated by the app, so this will not appear in "
    "search results until the app sees it \u2014 immediately if it is running, otherwise at its "
    "next launch.";
inline constexpr std::string_view kPreviousGone =
    " **The previous version is gone.** Pellinor keeps no copy of what a write replaces \u2014 "
    "say so if the user might want it back.";
inline constexpr std::string_view kMovedLinks =
    " Inbound [[wikilinks]] to this note still resolve \u2014 they match on name, not path \u2014 "
    "but a relative markdown link from another note into this one does not.";
// When a move changes the note's name, in place of kMovedLinks: the old and new
// names, then kNoLinksLeft or kLinksLeft (the linking notes, the new name).
inline constexpr std::string_view kMovedRenamed =
    " The move renamed the note from %q to %q, and [[wikilinks]] match on name, so links to the "
    "old name no longer resolve.%s A relative markdown link from another note into this one does "
    "not follow the move either.";
inline constexpr std::string_view kNoLinksLeft = " No note links to the old name.";
inline constexpr std::string_view kLinksLeft =
    " These notes still link to the old name: %s. Change those links to [[%s]].";
inline constexpr std::string_view kFolderMoved =
    " The folder's notes moved with it, and links pointing into it from elsewhere were "
    "re-pointed.";
inline constexpr std::string_view kBlockKept =
    "The user has edited this block since it was written, so it was left alone. Its current "
    "content is in `current`. Merge their changes yourself and call again, or leave it.";
inline constexpr std::string_view kDescriptionRequired =
    "description is required: give the project's topics as comma-separated keywords its meetings "
    "mention (customer or team, product, codename, key people)";
inline constexpr std::string_view kFolderCreated =
    "Created, with %s marking it as a project. That file holds frontmatter only and is not shown "
    "anywhere in Pellinor \u2014 do not write prose into it. Its `description:` line is the part "
    "Pellinor itself reads.";
inline constexpr std::string_view kProjectNoteFailed =
    "Created, but its project note could not be written (%v). Write %s yourself, with `pellinor: "
    "project` and a `description:` in its frontmatter, or the folder will not appear in "
    "list_notes.";
inline constexpr std::string_view kFolderExists = "This folder already exists.";

// Delete requests.
inline constexpr std::string_view kRequestFiled =
    "Filed. Pellinor will ask the user \u2014 tell them to look at it, then poll check_request "
    "with this id. Nothing is deleted unless they approve, and if Pellinor is not running the "
    "request simply waits until it is.";
inline constexpr std::string_view kRequestPending =
    "Still waiting on the user. Do not poll in a tight loop \u2014 say what you are waiting for "
    "and check again when they tell you they have answered.";
inline constexpr std::string_view kRequestApproved =
    "The user approved it. The note, its pictures and its transcripts are gone.";
inline constexpr std::string_view kRequestDenied =
    "The user declined. Do not ask again for the same note unless they bring it up.";

}  // namespace pellinor::mcpserver::texts
