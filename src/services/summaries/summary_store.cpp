/*
 * Answers what summary state a note is in and whether to offer a summary of it. States come from
 * the note file through a cache keyed by path and checked against modification time and size, with
 * a quicker way for whole listings. Offers already answered live in a set loaded from the open
 * vault's file and reloaded when the vault's root changes. The offer decision joins both with the
 * meeting's capture counts. One mutex guards the cache and the set.
 */
#include "services/summaries/summary_store.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/log.h"
#include "vault/aiblock.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace fs = std::filesystem;

// A zero count is left out even when sources are recorded: 3 slides and 0 transcripts give
// "sourced" and "slides" but no "transcripts".
void to_json(Json& j, const NoteSummary& s) {
  j = Json{{"path", s.path}, {"state", s.state}};
  if (!s.written.empty()) j["written"] = s.written;
  if (s.sourced) j["sourced"] = true;
  if (s.slides != 0) j["slides"] = s.slides;
  if (s.transcripts != 0) j["transcripts"] = s.transcripts;
}

void to_json(Json& j, const SummaryOffer& o) {
  j = Json{{"note", o.note}, {"offer", o.offer}};
  if (!o.why.empty()) j["why"] = o.why;
  j["state"] = o.state;
  j["frames"] = o.frames;
  j["transcripts"] = o.transcripts;
}

SummaryStore::SummaryStore(Deps deps) : deps_(std::move(deps)) {}

NoteSummary SummaryStore::SummaryOf(const std::string& path) {
  NoteSummary none{.path = path};
  if (!deps_.vault) return none;
  auto v = deps_.vault->Current();
  if (!v) return none;
  auto abs = v->AbsChecked(path);
  if (!abs) return none;
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return none;
  // Widened to 64 bits before multiplying, so the nanoseconds do not overflow: 1'000'060 seconds
  // become 1'000'060'000'000'000.
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const int64_t size = st.st_size;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(path);
    if (it != cache_.end() && it->second.mtime_ns == mtime_ns && it->second.size == size)
      return it->second.summary;
  }
  // Read after the stat and without the lock. If the file changes in between, the entry keeps the
  // older time, so the next call sees a difference and reads again. Failures return before
  // anything is cached.
  auto text = ReadFile(*abs);
  if (!text) return none;
  const vault::SummaryInfo info = vault::SummaryOf(*text);
  NoteSummary s{.path = path,
                .state = std::string(vault::SummaryStateName(info.state)),
                .written = info.time};
  if (auto sources = vault::SourcesOf(*text)) {
    s.sourced = true;
    s.slides = sources->slides;
    s.transcripts = sources->transcripts;
  }
  std::lock_guard lock(mu_);
  cache_[path] = CacheEntry{mtime_ns, size, s};
  return s;
}

Result<std::vector<NoteSummary>> SummaryStore::SummaryStates() {
  if (!deps_.notes) return NoVaultOpen();
  auto notes = deps_.notes->ListNotes();
  if (!notes) return Fail(notes.error());
  std::vector<NoteSummary> out;
  out.reserve(notes->size());
  // Thousands of notes: the vault is looked up once, and an unchanged note is
  // answered from the cache without resolving its path again.
  std::optional<vault::Vault> v;
  if (deps_.vault)
    if (auto current = deps_.vault->Current()) v.emplace(std::move(*current));
  for (const auto& n : *notes) {
    std::optional<NoteSummary> cached = v ? Unchanged(*v, n.path) : std::nullopt;
    // The long way also fills the cache, so the next listing can answer this note quickly.
    out.push_back(cached ? std::move(*cached) : SummaryOf(n.path));
  }
  return out;
}

std::optional<NoteSummary> SummaryStore::Unchanged(const vault::Vault& v, const std::string& path) {
  auto abs = v.Abs(path);
  if (!abs) return std::nullopt;
  struct stat st {};
  // lstat: a link goes the long way, where its target is checked.
  if (::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::lock_guard lock(mu_);
  auto it = cache_.find(path);
  if (it == cache_.end() || it->second.mtime_ns != mtime_ns || it->second.size != int64_t(st.st_size))
    return std::nullopt;
  return it->second.summary;
}

NoteSummary SummaryStore::SummaryState(std::string path) {
  if (path.empty()) return NoteSummary{};
  return SummaryOf(path);
}

Result<fs::path> SummaryStore::SummaryOffersPath() {
  if (!deps_.vault) return NoVaultOpen();
  auto root = deps_.vault->Root();
  if (!root) return Fail(root.error());
  return *root / vault::kStateDir / "summary-offers.json";
}

void SummaryStore::LoadOffersLocked(const fs::path& root) {
  if (offered_root_ && offered_root_->native() == root.native()) return;
  offered_.clear();
  // Set before the file is read, so a missing or damaged file is not tried again on each call for
  // the same root.
  offered_root_ = root;
  const fs::path file = root / vault::kStateDir / "summary-offers.json";
  auto text = ReadFile(file);
  if (!text) return;
  auto parsed = ParseJson(*text);
  const Json* list = parsed && parsed->is_object() && parsed->contains("offered")
                         ? &(*parsed)["offered"]
                         : nullptr;
  bool whole = list && list->is_array();
  if (whole)
    for (const auto& p : *list) whole = whole && p.is_string();
  if (!whole) {
    // Treated as empty; the next recording writes a whole file over it.
    DiagLog("summary: %s is damaged and counts as empty", file.native());
    return;
  }
  for (const auto& p : *list) offered_.insert(p.get<std::string>());
}

bool SummaryStore::SummaryOffered(const std::string& path) {
  if (!deps_.vault) return true;
  auto root = deps_.vault->Root();
  if (!root) return true;
  std::lock_guard lock(mu_);
  LoadOffersLocked(*root);
  return offered_.contains(path);
}

Result<> SummaryStore::MarkSummaryOffered(std::string path) {
  if (path.empty()) return {};
  auto file = SummaryOffersPath();
  if (!file) return Fail(file.error());
  // Taken from the file's path rather than asked for again, so the set and the file belong to the
  // same vault even if another is opened meanwhile.
  const fs::path root = file->parent_path().parent_path();
  std::lock_guard lock(mu_);
  LoadOffersLocked(root);
  // Inserted before the write, which is why the note counts as offered even if writing fails.
  if (!offered_.insert(path).second) return {};
  // A std::set of strings is already in byte order.
  Json doc = {{"offered", Json(std::vector<std::string>(offered_.begin(), offered_.end()))}};
  if (auto made = MakeDirs(file->parent_path(), 0755); !made) return Fail(made.error());
  return WriteFileAtomic(*file, DumpJson(doc, 2));
}

SummaryOffer SummaryStore::SummaryOffer(std::string path) {
  // Qualified because inside the class the plain name finds the method, not the struct.
  services::SummaryOffer o{.note = path};
  if (path.empty()) {
    o.why = "no note";
    return o;
  }
  o.state = SummaryOf(path).state;
  if (o.state != "none") {
    o.why = "already summarized";
    return o;
  }
  if (SummaryOffered(path)) {
    o.why = "already offered";
    return o;
  }
  // Counted last, so notes already turned down cost no capture lookups. A failed count leaves its
  // zero, and the other count can still carry the offer.
  if (deps_.records) {
    if (auto n = deps_.records->ReelFrameCount(path)) o.frames = *n;
    if (auto n = deps_.records->TranscriptCount(path)) o.transcripts = *n;
  }
  o.offer = o.frames > 0 || o.transcripts > 0;
  if (!o.offer) o.why = "nothing captured";
  return o;
}

}  // namespace pellinor::services
