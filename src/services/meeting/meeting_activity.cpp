/*
 * Keeps the marks of a meeting under one mutex; the methods that change them announce only after
 * the locked scope closes, so a listener can read them back without deadlocking. Transcription is
 * counted per note, not flagged, so overlapping runs keep a note listed until the last one is
 * undone. The undo callables hold a bare this, so the object must outlive them.
 */
#include "services/meeting/meeting_activity.h"

#include <memory>
#include <utility>

namespace pellinor::services {

MeetingActivity::MeetingActivity(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {}

bool MeetingActivity::Sharing() const {
  std::lock_guard lock(mu_);
  return sharing_;
}

std::string MeetingActivity::RecordingNote() const {
  std::lock_guard lock(mu_);
  // RecordInto can set recording_ before a share runs; it stays hidden until sharing_ is true.
  return sharing_ ? recording_ : std::string();
}

std::vector<std::string> MeetingActivity::TranscribingNotes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [note, n] : transcribing_) out.push_back(note);
  return out;  // a std::map's keys come sorted
}

void MeetingActivity::ShareStarted(const std::string& note) {
  {
    std::lock_guard lock(mu_);
    sharing_ = true;
    recording_ = note;
  }
  Announce();
}

void MeetingActivity::RecordInto(const std::string& note) {
  {
    std::lock_guard lock(mu_);
    recording_ = note;
  }
  Announce();
}

MeetingActivity::Ended MeetingActivity::ShareEnded(bool transcribe) {
  Ended out;
  {
    std::lock_guard lock(mu_);
    out.note = std::exchange(recording_, {});
    sharing_ = false;
    if (transcribe && !out.note.empty()) transcribing_[out.note]++;
  }
  if (transcribe && !out.note.empty()) out.done = UndoOnce(out.note);
  Announce();
  return out;
}

std::function<void()> MeetingActivity::MarkTranscribing(const std::string& note) {
  if (note.empty()) return [] {};
  {
    std::lock_guard lock(mu_);
    transcribing_[note]++;
  }
  Announce();
  return UndoOnce(note);
}

std::function<void()> MeetingActivity::UndoOnce(const std::string& note) {
  // Copies of the returned function share this flag, so calling any of them again un-counts
  // nothing.
  auto once = std::make_shared<std::once_flag>();
  return [this, note, once] { std::call_once(*once, [&] { Unmark(note); }); };
}

void MeetingActivity::Unmark(const std::string& note) {
  {
    std::lock_guard lock(mu_);
    auto it = transcribing_.find(note);
    // Two marks count 2; one undo leaves 1, the next reaches 0 and erases the key, which
    // TranscribingNotes would otherwise still list.
    if (it != transcribing_.end() && --it->second <= 0) transcribing_.erase(it);
  }
  Announce();
}

void MeetingActivity::Announce() const {
  if (on_change_) on_change_();
}

}  // namespace pellinor::services
