// A note file in memory: its front-matter lines kept verbatim and its body.
// Only single entries are read or replaced, so whatever else a user or another
// tool wrote in the front matter survives every save.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellinor::vault {

struct Note {
  // Vault-relative, "/"-separated, cleaned by the vault when it reads or creates a note.
  std::string path;
  // The text after the front matter (the whole file when there is none).
  std::string body;
  // Front-matter lines in file order, without line ends, blank lines left out.
  // A note has front matter exactly when this is not empty.
  std::vector<std::string> extra;

  // The bytes to store: the body alone without front matter (behind an empty
  // block when the body itself opens with one), otherwise the block written
  // with line feeds, one empty line, then the body.
  std::string Bytes() const;
  // Debug form "Note{<path>}".
  std::string String() const;

  // The decoded value of the first entry whose key matches ignoring case;
  // empty when absent.
  std::string Frontmatter(std::string_view key) const;
  // Replaces the first matching entry's whole line, or appends one; the key is
  // spelled as given.
  void SetFrontmatter(std::string_view key, std::string_view value);
  // Takes a copy of other's front-matter lines when this note has none.
  void InheritFrontmatterFrom(const Note* other);
};

// Splits file bytes into front matter and body. Never fails: anything that is
// not a well-formed block is body text.
Note ParseNote(std::string_view path, std::string_view data);

}  // namespace pellinor::vault
