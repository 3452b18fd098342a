/*
 * Collects the text of a note's image sidecars from disk, joins it under a size cap and writes it
 * to the search index. GatherSlides does the scan and the join for both SlideText and
 * ReindexSlidesNow, so a caller reads text built the same way as the index's. ReindexSlides and
 * FlushSlideIndex decide whether ReindexSlidesNow runs, from the start times and pending set that
 * mu_ guards. No timer runs here: a pending note waits for a flush or for a later ReindexSlides
 * that is due.
 */
#include "services/meeting/slide_index.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "reel/reel.h"
#include "vault/paths.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string VaultRel(const fs::path& root, const fs::path& abs) {
  return abs.lexically_relative(root).generic_string();
}

bool IsFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

std::vector<index::Capture> SlideCaptures(const vault::Vault& v, const std::string& note) {
  std::vector<index::Capture> out;
  if (note.empty()) return out;
  auto dir = v.SidecarAbs(note);
  if (!dir) return out;
  std::vector<std::string> files;
  std::error_code ec;
  // A missing folder sets ec at once and gives no captures. An error midway ends the walk, but the
  // files found so far are still used.
  for (fs::recursive_directory_iterator it(*dir, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    std::error_code type_ec;
    if (name.size() > 8 && EndsWith(name, reel::kSidecarSuffix) && !it->is_directory(type_ec))
      files.push_back(it->path().native());
  }
  // Directory order is unspecified, and JoinSlides drops the tail at the cap, so sorting keeps the
  // choice stable.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto data = reel::ReadSidecarFile(file);
    if (!data) continue;
    auto s = reel::ParseSidecar(*data);
    if (!s || TrimSpace(s->text).empty()) continue;
    if (!s->copied_from.empty() && vault::NoteOf(s->copied_from) == note) {
      auto source = v.Abs(s->copied_from);
      if (source && PathExists(reel::SidecarPathOf(source->native()))) continue;
    }
    // "x.ocr.json" gives the stem "x", then the first extension in kPictures that exists beside it
    // wins.
    std::string stem = file.substr(0, file.size() - reel::kSidecarSuffix.size());
    std::string picture;
    for (const auto& kind : vault::kPictures) {
      fs::path candidate = stem + std::string(kind.ext);
      if (IsFile(candidate)) {
        picture = VaultRel(v.Root(), candidate);
        break;
      }
    }
    out.push_back({note, picture, s->text});
  }
  return out;
}

std::string JoinSlides(const std::string& note, const std::vector<index::Capture>& captures) {
  std::string text;
  for (size_t i = 0; i < captures.size(); i++) {
    // Stops at the first capture that does not fit, even if a later one would; no capture is
    // split.
    if (text.size() + captures[i].text.size() > kSlideTextCap) {
      DiagLog("search: %s has more slide text than the index takes; %d of %d images included", note,
              int64_t(i), int64_t(captures.size()));
      break;
    }
    text += captures[i].text;
    text += '\n';
  }
  return text;
}

NoteSlides GatherSlides(const vault::Vault& v, const std::string& note) {
  NoteSlides s;
  s.captures = SlideCaptures(v, note);
  // The cap shortens the joined text alone; captures keeps every record.
  s.text = JoinSlides(note, s.captures);
  return s;
}

SlideIndex::SlideIndex(std::shared_ptr<VaultAccess> vault, std::shared_ptr<const Clock> clock)
    : vault_(std::move(vault)), clock_(clock ? std::move(clock) : Clock::Real()) {}

Result<std::string> SlideIndex::SlideText(std::string note) {
  if (!vault_) return NoVaultOpen();
  auto v = vault_->Current();
  if (!v) return Fail(v.error());
  return GatherSlides(*v, note).text;
}

void SlideIndex::ReindexSlides(const std::string& note) {
  if (note.empty()) return;
  {
    // This lock must end before ReindexSlidesNow, which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    auto it = indexed_.find(note);
    if (it != indexed_.end() && clock_->Now() - it->second < kSlideReindexEvery) {
      pending_.insert(note);
      return;
    }
  }
  ReindexSlidesNow(note);
}

void SlideIndex::ReindexSlidesNow(const std::string& note) {
  if (note.empty()) return;
  {
    // Cleared before gathering, so a request arriving meanwhile stays pending. The start time
    // stands even if the write fails.
    std::lock_guard lock(mu_);
    indexed_[note] = clock_->Now();
    pending_.erase(note);
  }
  if (!vault_) return;
  auto idx = vault_->Ix();
  if (!idx) return;
  auto v = vault_->Current();
  if (!v) return;
  NoteSlides s = GatherSlides(*v, note);
  if (auto put = idx->PutSlides(note, s.text, s.captures); !put) {
    DiagLog("search: could not index slide text for %s: %v", note, put.error());
    std::lock_guard lock(mu_);
    pending_.insert(note);
  }
}

void SlideIndex::FlushSlideIndex(const std::string& note) {
  if (note.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!pending_.contains(note)) return;
  }
  ReindexSlidesNow(note);
}

}  // namespace pellinor::services
