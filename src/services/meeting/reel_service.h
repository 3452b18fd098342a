// ReelService: a note's reel, the pictures captured for it in its sidecar
// folder under "reel". It files new pictures into a reel (frames of a share,
// phone photos) and hands them to the capture pipeline, reads a reel back from disk with what the
// sidecars say, keeps the reel of one note in memory for the page (the store)
// with its duplicate and self-capture marks, and carries out the page's frame
// operations (insert into the note, star, delete, purge duplicates, clear,
// append the links read off the slides). Every change the page should see is
// announced through on_reel ("reel:changed"). The rules it applies live in
// reel/ and links/. Depends on base, vault, reel, share (the names the helper
// gives), screen (conversions), VaultAccess, NoteGuards, OcrService,
// SlideIndex and MeetingActivity (the note a share records into).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/task_group.h"
#include "reel/frame.h"
#include "reel/slide_links.h"
#include "screen/screen.h"
#include "services/meeting/capture_pipeline.h"
#include "services/meeting/meeting_activity.h"
#include "services/meeting/ocr_service.h"
#include "services/meeting/photo_keeper.h"
#include "services/meeting/slide_index.h"
#include "services/vault/note_guards.h"
#include "services/vault/vault_core.h"

namespace pellinor::services {

// The answer of DeleteReelFrame; linked_from names the note that links the
// frame when it was not deleted.
struct FrameDeleted {
  bool deleted = false;
  std::string linked_from;
};
void to_json(Json& j, const FrameDeleted& d);

// The answer of DeleteReelFrames. When at_risk is not empty nothing was
// deleted: those links stand only on frames that would go.
struct ReelCleared {
  int64_t removed = 0;
  int64_t starred = 0;
  int64_t linked = 0;
  std::vector<reel::ReelLink> at_risk;
};
void to_json(Json& j, const ReelCleared& c);

// How a file is placed under a new name: linkat(2), which follows no link,
// by default. Tests pass a stand-in to play a file system without hard links
// or a name swapped at the last moment.
using LinkFn = std::function<int(int from_dir, const char* from, int to_dir, const char* to)>;

// A picture file opened for filing, with the folder it was found in: every
// later step reaches this very file through these descriptors, never through
// its path again.
struct OpenedPicture {
  UniqueFd dir;
  std::string name;
  UniqueFd file;
  struct stat st {};
};
// Opens path's folder, then its last element without following a link; only a
// regular file is a picture to file.
Result<OpenedPicture> OpenPicture(const std::filesystem::path& path);
// Removes the picture's name from its folder, unless another file holds the
// name by now.
Result<> RemovePictureName(const OpenedPicture& picture);

// Places source in the folder dir under the first free frame name for at
// (see reel::FrameName), never over an existing file: by a hard link, or, where
// the file system has none, by an exclusive copy. Fails when the name no
// longer holds the opened file. Returns the placed path.
Result<std::filesystem::path> PlaceInReel(const std::filesystem::path& dir,
                                          const OpenedPicture& source, SystemTime at,
                                          std::string_view ext, const LinkFn& link = {});
// The same for the file at source, opened with OpenPicture.
Result<std::filesystem::path> PlaceInReel(const std::filesystem::path& dir,
                                          const std::filesystem::path& source, SystemTime at,
                                          std::string_view ext, const LinkFn& link = {});

// A frame path named from outside the program, cleaned: its folder must be
// "reel" inside a folder ending in ".assets", its extension a reel picture's,
// and its real location inside the vault. Returns the cleaned path and its
// absolute location. Failure: "%s is not a reel frame", or the resolution's
// error.
struct CheckedFrame {
  std::string path;
  std::filesystem::path abs;
};
Result<CheckedFrame> CheckReelFrame(VaultAccess& vault, std::string_view path);

class ReelService final : public PhotoKeeper {
 public:
  struct Deps {
    std::shared_ptr<VaultAccess> vault;           // null: NoVaultOpen()
    std::shared_ptr<NoteGuards> guards;           // null: no note is open, none unsaved
    std::shared_ptr<OcrService> ocr;              // null: pictures are filed unread
    std::shared_ptr<SlideIndex> slides;           // null: slide text is not indexed
    std::optional<screen::Helper> screen;         // none: pictures cannot be converted
    std::shared_ptr<const MeetingActivity> activity;  // null: no share ever records
    std::function<void()> on_reel;
    std::shared_ptr<const Clock> clock;  // null: the real clock
    LinkFn link;                         // empty: link(2)
    std::chrono::nanoseconds convert_limit = std::chrono::seconds(10);
  };

  explicit ReelService(Deps deps);
  // Shutdown.
  ~ReelService();
  ReelService(const ReelService&) = delete;
  ReelService& operator=(const ReelService&) = delete;

  // Waits for the background link repairs and the frame being read; frames
  // still queued for reading stay unread.
  void Shutdown();

  // --- Bound ---
  std::vector<reel::ReelFrame> ReelFrames();
  // Shows the recording note's reel while a share runs, else note's; loads
  // only when the note shown changes.
  Result<> ShowReelFor(std::string note);
  std::vector<reel::ReelLink> ReelLinks();
  Result<CaptureTarget> InsertReelFrame(std::string path);
  Result<> KeepFrame(std::string path, bool keep);
  Result<FrameDeleted> DeleteReelFrame(std::string path, bool force);
  Result<int64_t> PurgeDuplicateFrames(std::string note);
  Result<ReelCleared> DeleteReelFrames(std::string note, bool force);
  Result<> AppendLinksToNote(std::string note);

  // --- For the share, the phone capture and the summaries ---
  // Reads note's reel from disk and shows it ("" shows none).
  Result<> LoadReel(const std::string& note);
  // Files the picture file source into note's reel under its capture time,
  // shows it when the note's reel is shown (starred when keep), and queues its
  // OCR. The one way a picture file enters a reel, whatever made it; with
  // remove_source the source is removed once filed. Failures are logged;
  // returns whether the picture was filed.
  bool FilePicture(const std::string& note, const std::filesystem::path& source,
                   const std::string& captured_at, int64_t width, int64_t height, int64_t bytes,
                   bool keep, bool remove_source);
  // A frame the screen helper wrote into the staging folder: filed into note,
  // the note it was captured for, even when that share has ended since;
  // without a note it is left in staging (logged).
  void RecordReelFrame(const std::string& note, const std::string& staged,
                       const std::string& captured_at, int64_t width, int64_t height,
                       int64_t bytes, bool asked);
  // Extra phone photo bytes: filed into note's reel and read at once, in the
  // calling task.
  void KeepLoosePhoto(const std::string& bytes, const std::string& note, const std::string& ext,
                      SystemTime at) override;
  // When a vault opens: what a run cut short left behind. Frames still in the
  // staging folder are filed into the note that run was recording into when
  // its session file names one, else removed; empty reserved pictures and
  // unfinished photo writes (".part", ".pn-*.tmp") in the notes' reels are
  // removed. Only names of exactly these forms are touched; each is logged.
  void SweepLeftovers();
  // A phone photo already filed as an attachment of note: shown starred and read.
  void KeepDeliberate(const std::string& abs_path, const std::string& vault_path,
                      const std::string& note, SystemTime at, int64_t width,
                      int64_t height) override;

  struct ReadReel {
    std::vector<reel::ReelFrame> frames;  // file-name order
    std::vector<std::string> repair;      // sidecars still to get the link repair
  };
  Result<ReadReel> ReadReelFrames(const std::string& note);
  std::optional<reel::ReelFrame> ReadOneFrame(const std::string& path);
  // Reel pictures in note's reel folder (dot names counted too); 0 without one.
  Result<int64_t> ReelFrameCount(const std::string& note);
  // The vault paths note's Markdown links point to; none for a missing note.
  Result<std::set<std::string>> NoteLinks(const std::string& note);
  // note's links read off its slides, from the store when it shows note.
  Result<std::vector<reel::ReelLink>> ReelLinksFor(const std::string& note);
  // The note whose reel is shown, or "".
  std::string Showing();

 private:
  // The reel of one note in memory. Its own lock; marks are recomputed under
  // it and nothing outside is called while it is held.
  class Store {
   public:
    std::string Showing();
    void ReplaceAll(const std::string& note, std::vector<reel::ReelFrame> frames);
    void Add(reel::ReelFrame frame);
    bool Remove(const std::string& path);
    void Forget(const std::vector<std::string>& paths);
    std::optional<reel::ReelFrame> Get(const std::string& path);
    std::vector<reel::ReelFrame> List();
    bool SetAnalysis(const std::string& path, std::vector<reel::Detection> detections,
                     std::string text);
    bool SetKeep(const std::string& path, bool keep);
    bool SetInNote(const std::string& path);
    bool SetSize(const std::string& path, int64_t width, int64_t height);

   private:
    std::mutex mu_;
    std::string note_;                               // guarded by mu_
    std::map<std::string, reel::ReelFrame> frames_;  // guarded by mu_
  };

  Result<std::filesystem::path> FileInto(const std::string& note,
                                         const std::filesystem::path& source, std::string_view ext,
                                         SystemTime at, bool remove_source,
                                         std::string* vault_path);
  // Adds frame to the store and announces it when the store shows note;
  // whether it did.
  bool Show(const std::string& note, reel::ReelFrame frame);
  void SweepStaging(const vault::Vault& v, const vault::SessionRead& left);
  void SweepReels(const vault::Vault& v, std::chrono::nanoseconds min_age);
  void RepairReelLinks(const std::string& note, std::vector<std::string> paths);
  Result<CaptureTarget> CopyFrameInto(const reel::ReelFrame& frame, const std::string& note,
                                      SystemTime at);
  Result<std::string> ConvertInPlace(const std::string& path);
  Result<std::vector<reel::ReelLink>> LinksClearWouldLose(const std::string& note,
                                                          const std::set<std::string>& linked);
  Result<screen::Converted> Convert(const std::string& in, const std::string& out);
  void ReindexNow(const std::string& note);
  void Announce();
  std::string OpenNote();

  const std::shared_ptr<VaultAccess> vault_;
  const std::shared_ptr<NoteGuards> guards_;
  const std::shared_ptr<OcrService> ocr_;
  const std::shared_ptr<SlideIndex> slides_;
  const std::optional<screen::Helper> screen_;
  std::string RecordingNote() const;

  const std::shared_ptr<const MeetingActivity> activity_;
  const std::function<void()> on_reel_;
  const std::shared_ptr<const Clock> clock_;
  const LinkFn link_;
  const std::chrono::nanoseconds convert_limit_;

  Store store_;
  // The store as the capture pipeline updates it.
  class Shelf final : public ReelShelf {
   public:
    explicit Shelf(ReelService& reel) : reel_(reel) {}
    bool SetAnalysis(const std::string& path, std::vector<reel::Detection> detections,
                     std::string text) override {
      return reel_.store_.SetAnalysis(path, std::move(detections), std::move(text));
    }
    bool SetSize(const std::string& path, int64_t width, int64_t height) override {
      return reel_.store_.SetSize(path, width, height);
    }
    void Announce() override { reel_.Announce(); }

   private:
    ReelService& reel_;
  };
  Shelf shelf_{*this};
  CapturePipeline pipeline_;
  // Link repairs, one task per load; joined by Shutdown. Declared last: its
  // tasks use the fields above.
  TaskGroup tasks_;
};

}  // namespace pellinor::services

// Frames and links go to the page in the reel's own JSON form.
template <>
struct nlohmann::adl_serializer<pellinor::reel::ReelFrame> {
  static void to_json(pellinor::Json& j, const pellinor::reel::ReelFrame& f) {
    j = pellinor::reel::ToJson(f);
  }
};
template <>
struct nlohmann::adl_serializer<pellinor::reel::ReelLink> {
  static void to_json(pellinor::Json& j, const pellinor::reel::ReelLink& l) {
    j = pellinor::reel::ToJson(l);
  }
};
