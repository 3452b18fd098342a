#include "services/vault/note_guards.h"

#include <algorithm>

#include "base/format.h"
#include "services/vault/vault_service_detail.h"
#include "vault/move.h"
#include "vault/paths.h"
#include "vault/session.h"

namespace pellinor::services {
namespace fs = std::filesystem;
using detail::Key;

NoteGuards::NoteGuards(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::Real()) {}

void NoteGuards::SetWriting(std::shared_ptr<const WritingNotes> writing) {
  std::lock_guard lock(mu_);
  writing_ = std::move(writing);
}

void NoteGuards::Attach(const fs::path& root) {
  std::optional<fs::path> left;
  vault::SessionRead found = vault::ReadSession(root);
  {
    std::lock_guard lock(mu_);
    left_ = std::move(found);
    // The marks of one vault mean nothing in another.
    if (root_ && *root_ != root) {
      left = root_;
      open_.clear();
      scratch_.clear();
      holds_.clear();
    }
    root_ = root;
    dirty_.clear();
  }
  if (left) vault::ClearSession(*left);
}

vault::SessionRead NoteGuards::LeftSession() {
  std::lock_guard lock(mu_);
  return left_;
}

// --- the editor's marks ---

std::string NoteGuards::OpenNote() {
  std::lock_guard lock(mu_);
  return open_;
}

bool NoteGuards::IsDirty(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = dirty_.find(Key(path));
  return it != dirty_.end() && it->second;
}

static Error ErrUnsaved(std::string_view path) {
  return Errorf("%s: it has unsaved edits", path);
}

std::optional<Error> NoteGuards::UnsavedNote(std::string_view path) {
  if (!IsDirty(path)) return std::nullopt;
  return ErrUnsaved(path);
}

std::optional<Error> NoteGuards::UnsavedUnder(std::string_view folder) {
  std::string prefix = Key(folder) + "/";
  std::lock_guard lock(mu_);
  for (const auto& [path, dirty] : dirty_)
    if (dirty && path.starts_with(prefix)) return ErrUnsaved(path);
  return std::nullopt;
}

void NoteGuards::SetDirty(std::string_view path, bool dirty) {
  std::lock_guard lock(mu_);
  std::string key = Key(path);
  dirty_[key] = dirty;
  if (dirty && scratch_ == key) scratch_.clear();
}

bool NoteGuards::Opened(std::string_view path) {
  std::lock_guard lock(mu_);
  std::string key = Key(path);
  dirty_.erase(key);
  open_ = key;
  return scratch_ == key;
}

void NoteGuards::Saved(std::string_view path, bool blank) {
  std::lock_guard lock(mu_);
  std::string key = Key(path);
  dirty_[key] = false;
  if (scratch_ == key && !blank) scratch_.clear();
}

std::string NoteGuards::Scratchpad() {
  std::lock_guard lock(mu_);
  return scratch_;
}

void NoteGuards::SetScratchpad(std::string_view path) {
  std::lock_guard lock(mu_);
  scratch_ = Key(path);
}

void NoteGuards::ClaimNote(std::string_view path) {
  std::lock_guard lock(mu_);
  if (!scratch_.empty() && scratch_ == Key(path)) scratch_.clear();
}

void NoteGuards::Removed(std::string_view path) {
  std::lock_guard lock(mu_);
  std::string key = Key(path);
  dirty_.erase(key);
  if (open_ == key) open_.clear();
  if (scratch_ == key) scratch_.clear();
}

void NoteGuards::Moved(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  std::string old_key = Key(from), new_key = Key(to);
  if (open_ == old_key) open_ = new_key;
  if (scratch_ == old_key) scratch_ = new_key;
  dirty_.erase(old_key);
}

std::string NoteGuards::MovedFolder(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  if (!open_.empty()) open_ = vault::MovedPath(from, to, open_);
  if (!scratch_.empty()) scratch_ = vault::MovedPath(from, to, scratch_);
  std::string prefix = std::string(from) + "/";
  std::erase_if(dirty_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  return open_;
}

// --- photos on their way ---

void NoteGuards::HoldCapture(std::string_view path) {
  std::lock_guard lock(mu_);
  holds_[Key(path)]++;
}

void NoteGuards::ReleaseCapture(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(Key(path));
  if (it == holds_.end()) return;
  if (it->second > 1) {
    it->second--;
  } else {
    holds_.erase(it);
  }
}

bool NoteGuards::CaptureInFlight(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = holds_.find(Key(path));
  return it != holds_.end() && it->second > 0;
}

Error NoteGuards::ErrInFlight(std::string_view path) {
  return Errorf(
      "a photo is on its way into %s — it will land in a few seconds, then this will work",
      vault::TitleOf(path));
}

// --- recording and transcription ---

std::pair<std::string, std::vector<std::string>> NoteGuards::WritingInto() {
  std::shared_ptr<const WritingNotes> writing;
  {
    std::lock_guard lock(mu_);
    writing = writing_;
  }
  if (!writing) return {};
  return {writing->RecordingNote(), writing->TranscribingNotes()};
}

std::optional<Error> NoteGuards::Busy(std::string_view path, bool folder) {
  auto matches = [&](std::string_view note) {
    if (note.empty()) return false;
    if (!folder) return Key(note) == Key(path);
    std::string prefix = std::string(path) + "/";
    return note.starts_with(prefix);
  };
  auto [recording, transcribing] = WritingInto();
  if (matches(recording))
    return Errorf(
        "%s is being recorded into right now. Stop the share first — moving or deleting it "
        "underneath the recording would leave the slides writing to a path that no longer "
        "exists",
        vault::TitleOf(recording));
  for (const auto& note : transcribing)
    if (matches(note))
      return Errorf(
          "%s's transcript is still being written. Wait for it to finish — moving or deleting "
          "the note now would leave the transcript beside no note",
          vault::TitleOf(note));
  return std::nullopt;
}

std::optional<Error> NoteGuards::BusyNote(std::string_view path) { return Busy(path, false); }
std::optional<Error> NoteGuards::BusyUnder(std::string_view folder) { return Busy(folder, true); }

// --- the session file ---

void NoteGuards::PublishSession() {
  fs::path root;
  vault::Session s;
  {
    std::lock_guard lock(mu_);
    if (!root_) return;
    root = *root_;
    s.open_note = open_;
    for (const auto& [path, flag] : dirty_)
      if (flag) s.dirty.push_back(path);
  }
  std::sort(s.dirty.begin(), s.dirty.end());
  auto [recording, transcribing] = WritingInto();
  s.recording = std::move(transcribing);
  if (!recording.empty()) s.recording.push_back(recording);
  std::sort(s.recording.begin(), s.recording.end());
  s.recording.erase(std::unique(s.recording.begin(), s.recording.end()), s.recording.end());
  vault::WriteSession(root, std::move(s), *clock_);
}

void NoteGuards::ClearSession() {
  std::optional<fs::path> root;
  {
    std::lock_guard lock(mu_);
    root = root_;
  }
  if (root) vault::ClearSession(*root);
}

}  // namespace pellinor::services
