// CapturePipeline: what happens to a picture once it is filed into a note's
// reel or beside the note. OcrService reads it (one recognition at a time for
// the whole program) and keeps the result in its sidecar; a failure is recorded
// as the way the picture arrived asks; the reel shown takes the result and is
// announced once; the note's slide text is re-indexed through the SlideIndex's
// throttle. Share frames wait on the pipeline's queue and are read one after
// another in filing order; phone photos are read in the caller's task.
// Depends on base, vault (paths), OcrService and SlideIndex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "reel/reel.h"
#include "services/meeting/meeting_activity.h"
#include "services/meeting/ocr_service.h"
#include "services/meeting/slide_index.h"

namespace pellinor::services {

// How a picture arrived: it decides what a failed reading leaves behind and
// where the reel's entry takes its facts from.
enum class Arrival {
  // A share's frame: a failure is recorded and the frame still counts as read.
  kScreenFrame,
  // A further phone photo filed into the reel: a failure is recorded.
  kLoosePhoto,
  // A phone photo filed as an attachment: a failure is only logged, nothing
  // happens without a vision helper, and the reel's entry is filled from the
  // sidecar, size included.
  kDeliberatePhoto,
  // A phone photo with no reel to show it: read and indexed only, as above.
  kUnshownPhoto,
};

// A filed picture: its vault path and the note whose slide text it joins (""
// for the note whose sidecar folder holds it).
struct Landed {
  std::string note;
  std::string path;
  Arrival arrival = Arrival::kScreenFrame;
};

// The reel shown, as the pipeline updates it.
class ReelShelf {
 public:
  virtual ~ReelShelf() = default;
  // Whether the reel shown holds the picture.
  virtual bool SetAnalysis(const std::string& path, std::vector<reel::Detection> detections,
                           std::string text) = 0;
  // Whether the picture's size was filled in.
  virtual bool SetSize(const std::string& path, int64_t width, int64_t height) = 0;
  // Tells the page the reel changed.
  virtual void Announce() = 0;
};

class CapturePipeline {
 public:
  struct Deps {
    std::shared_ptr<OcrService> ocr;              // null: pictures stay unread
    std::shared_ptr<SlideIndex> slides;           // null: slide text is not indexed
    std::shared_ptr<const MeetingActivity> activity;  // what a share records into; null: none
    ReelShelf* shelf = nullptr;                   // null: no reel shows them; else outlives this
  };

  explicit CapturePipeline(Deps deps);
  // Shutdown.
  ~CapturePipeline();
  CapturePipeline(const CapturePipeline&) = delete;
  CapturePipeline& operator=(const CapturePipeline&) = delete;

  // Reads the picture in the calling task; whether its note's slide text was
  // re-indexed (throttled: it may only be marked pending).
  bool Read(const Landed& picture);
  // Reads it on the pipeline's queue, after the pictures queued before it.
  // When its turn comes while no share records into its note, the note's
  // pending slide text is flushed too: the share's own flush may have run
  // before it.
  void Queue(Landed picture);
  // Drops the queued pictures and waits for the one being read; nothing queued
  // later is read.
  void Shutdown();

 private:
  bool ShowSidecar(const std::string& path);

  // No lock of its own: the fields never change, the queue runs one picture at
  // a time, and the activity is only read, under its leaf lock. Read holds no
  // lock while the OCR service and the slide index take theirs.
  const std::shared_ptr<OcrService> ocr_;
  const std::shared_ptr<SlideIndex> slides_;
  const std::shared_ptr<const MeetingActivity> activity_;
  ReelShelf* const shelf_;
  SerialQueue queue_;  // last: its jobs use the fields above
};

}  // namespace pellinor::services
