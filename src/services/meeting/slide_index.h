// SlideIndex: the text read off a note's pictures, in the search index. It
// gathers the OCR sidecars in the note's sidecar folder into the index's
// capture records (also for the rebuild and for renames, through the vault
// core's slide-text hook) and throttles re-indexing while frames arrive: at
// most once per 300 s per note, the rest flushed at the end of a share or
// before a summary. Depends on base, reel, vault, index and VaultAccess.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "index/index.h"
#include "services/vault/vault_core.h"
#include "vault/vault.h"

namespace pellinor::services {

// The most slide text one note puts into the index.
inline constexpr size_t kSlideTextCap = 524288;
// How long a note's slide text waits before the next re-index while frames arrive.
inline constexpr std::chrono::seconds kSlideReindexEvery{300};

// Every sidecar below the note's sidecar folder with text, in byte order of
// their paths, each with the picture beside it (path empty when none is
// there). A sidecar copied from a picture of the same note whose sidecar is
// still there is left out: that picture counts already.
std::vector<index::Capture> SlideCaptures(const vault::Vault& v, const std::string& note);
// The captures' texts, each followed by a newline, up to kSlideTextCap bytes
// (the rest left out and logged).
std::string JoinSlides(const std::string& note, const std::vector<index::Capture>& captures);
// Both, for the vault core's slide-text hook.
NoteSlides GatherSlides(const vault::Vault& v, const std::string& note);

class SlideIndex {
 public:
  // vault null: nothing is ever indexed. clock null: the real clock.
  SlideIndex(std::shared_ptr<VaultAccess> vault, std::shared_ptr<const Clock> clock = nullptr);
  SlideIndex(const SlideIndex&) = delete;
  SlideIndex& operator=(const SlideIndex&) = delete;

  // --- Bound ---
  // The note's slide text as the index gets it.
  Result<std::string> SlideText(std::string note);

  // Indexes now when the note was never indexed or 300 s have passed since,
  // else marks it pending.
  void ReindexSlides(const std::string& note);
  // Indexes now. A failed index write keeps the note pending, so the next
  // flush tries again.
  void ReindexSlidesNow(const std::string& note);
  // Indexes a pending note now; nothing for any other.
  void FlushSlideIndex(const std::string& note);

 private:
  const std::shared_ptr<VaultAccess> vault_;
  const std::shared_ptr<const Clock> clock_;

  // mu_ guards the two maps only; gathering and indexing run outside it, so
  // two re-indexes of one note may overlap and the later write wins.
  std::mutex mu_;
  std::map<std::string, SystemTime> indexed_;
  std::set<std::string> pending_;
};

}  // namespace pellinor::services
