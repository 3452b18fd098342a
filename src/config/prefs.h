// prefs.json in the configuration folder: the vault and the note the window
// program had open last. The agent server reads the vault from it to know
// which vault to serve.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pellinor::config {

// Written as {"lastVault", "lastNote"}.
struct Prefs {
  std::string last_vault;
  std::string last_note;

  bool operator==(const Prefs&) const = default;
};

// A missing, unreadable or malformed file, or a missing key, gives "".
Prefs LoadPrefs();

// Load, change and write (indented, mode 0644, through a temporary file and a
// rename) as one step under the process-wide prefs lock, so two changes never
// lose each other. change runs with that lock held and must take no other lock.
// Nothing is written when change leaves the record as it was; a failed write
// keeps the old file.
Result<> UpdatePrefs(const std::function<void(Prefs&)>& change);

// Where the window program makes its vault when none is remembered:
// $XDG_DOCUMENTS_DIR/Pellinor when that is absolute, else the documents folder
// the desktop names in user-dirs.dirs, else ~/Documents/Pellinor.
// Failure: "$HOME is not defined".
Result<std::string> DefaultVaultFolder();

}  // namespace pellinor::config
