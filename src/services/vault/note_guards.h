// The window program's marks on the notes of the open vault and the refusals
// they cause: the note open in the editor, unsaved marks, the provisional
// scratchpad, photos on their way into a note, and the notes a recording or a
// transcription writes into. They are published as the vault's session file,
// which the agent server reads. Services that write into notes take a
// NoteGuards& to ask before they move or remove one.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "vault/session.h"

namespace pellinor::services {

// The notes a recording or a transcription writes into, asked of their owner
// (the meeting) afresh each time. Its answers come without waiting for any
// lock of the guards, so the guards may ask while holding none of theirs.
class WritingNotes {
 public:
  virtual ~WritingNotes() = default;
  virtual std::string RecordingNote() const = 0;  // "" for none
  virtual std::vector<std::string> TranscribingNotes() const = 0;
};

// Marks are kept under cleaned paths, the form the watcher and the session
// file compare. No method waits for another service's lock while holding its
// own, so any service may call any method from any thread.
class NoteGuards {
 public:
  explicit NoteGuards(std::shared_ptr<const Clock> clock);
  NoteGuards(const NoteGuards&) = delete;
  NoteGuards& operator=(const NoteGuards&) = delete;

  // The owner of the recording and transcription marks, installed before the
  // first vault opens; null: nothing is being written into.
  void SetWriting(std::shared_ptr<const WritingNotes> writing);

  // The vault the marks belong to, on every open. Unsaved marks are dropped;
  // when the root differs, every other mark goes too and the session file of
  // the vault left is removed.
  void Attach(const std::filesystem::path& root);
  // The attached vault's session file as Attach found it, before this run
  // published its own: a run that was cut short left it behind, naming the
  // notes it was writing into.
  vault::SessionRead LeftSession();

  // --- The editor's marks ---
  std::string OpenNote();
  bool IsDirty(std::string_view path);
  // A note marked unsaved is the user's own: it stops being the scratchpad.
  void SetDirty(std::string_view path, bool dirty);
  // The editor opened path: it is the open note, with no unsaved mark. Returns
  // whether it is the scratchpad.
  bool Opened(std::string_view path);
  // path was saved with a body that is blank or not; a non-blank body makes
  // the scratchpad the user's own.
  void Saved(std::string_view path, bool blank);
  // The provisional scratchpad, "" for none.
  std::string Scratchpad();
  void SetScratchpad(std::string_view path);
  // The note stops being the scratchpad (another service wrote into it).
  void ClaimNote(std::string_view path);
  // The note is gone: its marks go with it.
  void Removed(std::string_view path);
  // The note moved: its marks follow it, except an unsaved mark.
  void Moved(std::string_view from, std::string_view to);
  // The folder moved, with every note under it: their marks follow, except
  // unsaved marks. Returns the open note after the move.
  std::string MovedFolder(std::string_view from, std::string_view to);
  // The refusal of every remover while the editor holds unsaved edits of the
  // note, or of any note under the folder: removing it would drop the typing.
  std::optional<Error> UnsavedNote(std::string_view path);
  std::optional<Error> UnsavedUnder(std::string_view folder);

  // --- Photos on their way into a note (counted holds) ---
  void HoldCapture(std::string_view path);
  void ReleaseCapture(std::string_view path);
  bool CaptureInFlight(std::string_view path);
  static Error ErrInFlight(std::string_view path);

  // --- Recording and transcription ---
  // The note being recorded into (may be empty) and the notes being
  // transcribed, asked of their owner afresh.
  std::pair<std::string, std::vector<std::string>> WritingInto();
  // Refusals while a recording or a transcription writes into the note, or
  // into any note under the folder.
  std::optional<Error> BusyNote(std::string_view path);
  std::optional<Error> BusyUnder(std::string_view folder);

  // --- The session file ---
  // Writes the open note, the unsaved notes and the notes being written into
  // to the attached vault's session file; nothing before the first Attach.
  void PublishSession();
  void ClearSession();

 private:
  std::optional<Error> Busy(std::string_view path, bool folder);

  const std::shared_ptr<const Clock> clock_;

  // mu_ guards every field below. It is held only to read or change them:
  // never while asking WritingNotes or writing the session file, and no other
  // lock is taken under it.
  std::mutex mu_;
  std::optional<std::filesystem::path> root_;  // guarded by mu_
  std::string open_;                           // guarded by mu_
  std::map<std::string, bool> dirty_;          // guarded by mu_
  std::string scratch_;                        // guarded by mu_
  std::map<std::string, int> holds_;           // guarded by mu_
  vault::SessionRead left_;                    // guarded by mu_
  std::shared_ptr<const WritingNotes> writing_;  // guarded by mu_
};

}  // namespace pellinor::services
