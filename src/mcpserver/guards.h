// What the write tools check before they touch the vault, apart from the
// session file: path clean-up for folders, reserved folder names, and waiting
// out a file another writer has just touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "vault/paths.h"

namespace pellinor::mcpserver {

// The clock of the write tools (request ids and times, the settle check) and
// the settle waits. Tests inject a fake clock and a sleep that moves it.
struct WriteTiming {
  std::shared_ptr<const Clock> clock = Clock::Real();
  // A file modified longer ago than this is settled without a second look.
  Duration recent = std::chrono::seconds(1);
  Duration interval = std::chrono::milliseconds(300);
  int looks = 3;
  // Waits one interval; null sleeps the calling thread.
  std::function<void(Duration)> sleep;
};

// Returns once the file at abs has stopped changing: at once when it is missing
// or was last modified longer ago than timing.recent, else after two looks
// timing.interval apart agree on its modification time and size; fails after
// timing.looks further looks that all differ.
Result<> Settle(const std::filesystem::path& abs, const WriteTiming& timing);

// Folder path clean-up: each "/"-separated segment trimmed, runs of white space
// inside it turned into one "-", empty segments dropped. Letter case stays.
std::string Hyphenate(std::string_view path);
// Hyphenate for the folder part of a note path; the file name keeps its spaces.
std::string HyphenateDir(std::string_view path);
// Refuses the first segment that begins with "_" or "." (the program's own
// folders, hidden from the sidebar).
Result<> RefuseReservedFolder(std::string_view path);

// The note rules the window's page shares.
using vault::InStateDir;
using vault::IsNotePath;

}  // namespace pellinor::mcpserver
