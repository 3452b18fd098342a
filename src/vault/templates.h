// The rules of the prompt templates the program keeps in a vault's
// "_ai-prompts" folder: their version marker, when two texts count as the same,
// recognising a shipped version by its digest, what to do with the vault's copy
// when the program ships a version, and the summary instruction in PROMPT.md.
// Pure functions: the files are read and written by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellinor::vault {

// The number N of the first "<!-- pellinor:template vN" in text; 0 without one
// or when N does not fit.
int TemplateVersion(std::string_view text);

// Equal once trailing spaces, tabs, carriage returns and line feeds are gone.
bool SameTemplate(std::string_view a, std::string_view b);

// The list line a shipped version has: the SHA-256 (lower-case hex) of the
// text without its trailing white space, two spaces, the name.
std::string TemplateDigestLine(std::string_view name, std::string_view text);

// Whether text is a version of name that has shipped: some line of list
// (digest lines; "#" starts a comment), trimmed, equals its digest line.
bool ShippedTemplate(std::string_view list, std::string_view name, std::string_view text);

// What becomes of the vault's copy of a template when this version ships.
enum class TemplateAction {
  kInstall,   // missing: write the shipped text
  kKeep,      // same as shipped, newer than shipped, or edited at the same version
  kApply,     // untouched and older or different: write the shipped text over it
  kUpstream,  // edited and older: put the shipped text beside it for a merge
};

struct TemplateDecision {
  TemplateAction action = TemplateAction::kKeep;
  int have = 0;    // the copy's version
  int latest = 0;  // the shipped version
  // A stored baseline exists (for kUpstream: the copy is known to be edited
  // since the program wrote it; false when its origin is unknown).
  bool baseline = false;
};

// copy: the vault's copy (nullopt when it is missing); baseline: the text
// the program last wrote there (nullopt when none is stored). Without a stored
// baseline, a copy that the list recognises as shipped is its own baseline.
TemplateDecision DecideTemplate(std::string_view name, std::string_view shipped,
                                std::string_view list, const std::optional<std::string>& copy,
                                const std::optional<std::string>& baseline);

// The summary instruction: the inside of the first fenced block (the fence's
// info string skipped), trimmed; without a fence the whole text, trimmed;
// without a closing fence everything after the opening line.
std::string TemplatePrompt(std::string_view text);

}  // namespace pellinor::vault
