// MeetingActivity: what the meeting is doing — whether a share runs, the note
// it records into and the notes being transcribed. It is the one owner of these
// marks: the share and transcription change them; the reel, the summaries and
// the note guards read them here. Depends on base and NoteGuards' WritingNotes.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "services/vault/note_guards.h"

namespace pellinor::services {

class MeetingActivity final : public WritingNotes {
 public:
  // on_change runs after every change, with the lock released (it may read
  // the marks again); empty: nothing is announced.
  explicit MeetingActivity(std::function<void()> on_change = {});
  MeetingActivity(const MeetingActivity&) = delete;
  MeetingActivity& operator=(const MeetingActivity&) = delete;

  bool Sharing() const;
  // The note being recorded into while a share runs, else "".
  std::string RecordingNote() const override;
  // The notes being transcribed, sorted.
  std::vector<std::string> TranscribingNotes() const override;

  // A share started, recording into note ("" for none bound yet).
  void ShareStarted(const std::string& note);
  // The running share records into note from now on.
  void RecordInto(const std::string& note);
  // The share ended. With transcribe and a note, the note is counted as being
  // transcribed in the same step, so no reader sees it free in between; done
  // then undoes that count (once), else it is empty.
  struct Ended {
    std::string note;
    std::function<void()> done;
  };
  Ended ShareEnded(bool transcribe);
  // Counts one more transcription run for note; the returned function undoes
  // it (once). An empty note is not counted.
  std::function<void()> MarkTranscribing(const std::string& note);

 private:
  std::function<void()> UndoOnce(const std::string& note);
  void Unmark(const std::string& note);
  void Announce() const;

  const std::function<void()> on_change_;

  // mu_ guards the fields below. It is a leaf: held only to read or change
  // them, never while on_change_ runs, so callers may hold their own lock
  // (the share's, the guards') while they read here, never while they change.
  // Lock order: the caller's lock, then mu_; nothing is taken under mu_.
  mutable std::mutex mu_;
  bool sharing_ GUARDED_BY(mu_) = false;
  std::string recording_ GUARDED_BY(mu_);
  std::map<std::string, int> transcribing_ GUARDED_BY(mu_);  // counts > 0
};

}  // namespace pellinor::services
