// SummaryStore: what the page asks about notes and their summaries outside a
// summary run. A note's summary state (none, written, edited, with the time
// and sources its AI block records) read from the note file and cached per
// note by modification time and size; and the summary offers, recorded in
// ".pellinor/summary-offers.json" so a note is offered a summary at most once.
// The page knows its methods under the vault's and the share's names. Reaches
// the open vault through VaultAccess, the note list through NoteCatalog and
// the reel and transcripts through MeetingRecords. Depends on base, vault and
// the vault and meeting rooms' narrow interfaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "services/meeting/meeting_records.h"
#include "services/vault/note_catalog.h"
#include "services/vault/vault_core.h"
#include "vault/vault.h"

namespace pellinor::services {

// The summary state of one note. JSON keys: path, state ("none", "written",
// "edited"), and only when set: written, sourced, slides, transcripts.
struct NoteSummary {
  std::string path;
  std::string state = "none";
  std::string written;   // as the AI block's opener stores it ("2026-03-04T09:15Z")
  bool sourced = false;  // the opener records the slide and transcript counts
  int64_t slides = 0;
  int64_t transcripts = 0;
};
void to_json(Json& j, const NoteSummary& s);

// Whether the page should offer a summary of a note. JSON keys: note, offer,
// why (left out when empty), state, frames, transcripts.
struct SummaryOffer {
  std::string note;
  bool offer = false;
  // "no note", "already summarized", "already offered" or "nothing captured".
  std::string why;
  std::string state = "none";
  int64_t frames = 0;  // counted only once the other tests have passed
  int64_t transcripts = 0;
};
void to_json(Json& j, const SummaryOffer& o);

class SummaryStore {
 public:
  struct Deps {
    std::shared_ptr<VaultAccess> vault;  // null: no vault is ever open
    // The open vault's notes in the page's order; null: NoVaultOpen().
    std::shared_ptr<NoteCatalog> notes;
    // A note's reel pictures and its transcripts; null or a failure counts as none.
    std::shared_ptr<MeetingRecords> records;
  };

  explicit SummaryStore(Deps deps);
  SummaryStore(const SummaryStore&) = delete;
  SummaryStore& operator=(const SummaryStore&) = delete;

  // --- Bound (under the vault's name) ---
  // Every listed note's state, in list order; the listing's error unchanged.
  Result<std::vector<NoteSummary>> SummaryStates();
  // One note's state; an empty path gives "none" with an empty path.
  NoteSummary SummaryState(std::string path);
  // Records that the user answered the offer for path (an empty path does
  // nothing). Fails only with NoVaultOpen() or the folder's or the
  // file's write error; the note counts as offered even then.
  Result<> MarkSummaryOffered(std::string path);

  // --- Bound (under the share's name) ---
  // Never fails: an offer only for a note without a summary, not offered
  // before, with at least one reel picture or transcript.
  services::SummaryOffer SummaryOffer(std::string path);

  // --- For other services ---
  // The cached state lookup. A path that cannot be resolved in the open vault
  // (outside it, through a link that leaves it), examined or read is "none".
  NoteSummary SummaryOf(const std::string& path);
  // Whether an offer for path was recorded; true while no vault is open, so no
  // offer is made.
  bool SummaryOffered(const std::string& path);
  // <vault>/.pellinor/summary-offers.json; NoVaultOpen() without one.
  Result<std::filesystem::path> SummaryOffersPath();

 private:
  struct CacheEntry {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    NoteSummary summary;
  };
  // The cached answer for a listed note whose regular file has kept its time
  // and size; nothing otherwise.
  std::optional<NoteSummary> Unchanged(const vault::Vault& v, const std::string& path);
  // Loads the offered set for root unless it is the one loaded; mu_ held.
  void LoadOffersLocked(const std::filesystem::path& root);

  const Deps deps_;

  // mu_ guards every field below. It is held across the offers file's write,
  // so two recordings never interleave, but never while a note is read.
  std::mutex mu_;
  std::map<std::string, CacheEntry> cache_;  // by the path asked about; never pruned
  std::set<std::string> offered_;            // byte order, as the file lists them
  std::optional<std::filesystem::path> offered_root_;
};

}  // namespace pellinor::services
