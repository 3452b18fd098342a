// Reading a note's transcripts and frames, and the part cache's files.
#include "base/files.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/ids.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/text.h"
#include "reel/reel.h"
#include "summary/summary.h"
#include "vault/paths.h"

namespace pellinor::summary {
namespace fs = std::filesystem;

namespace {

// Regular files of a folder whose names do not begin with "."; none when the
// folder cannot be read.
std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Unreadable files are left out without a word, as a broken one is; a file
// too large to read at all is said in the log, or the summary would leave out
// a whole recording unexplained.
void LeftOut(const Error& e) {
  if (e.Is(codes::kTooLarge)) DiagLog("summary: a transcript is left out: %v", e);
}

}  // namespace

std::vector<ListedTranscript> ReadTranscripts(const vault::Vault& v, std::string_view note) {
  std::vector<ListedTranscript> out;
  if (note.empty()) return out;
  std::string folder = transcript::FolderOf(note);
  auto dir = v.Abs(folder);
  if (!dir) return out;
  std::vector<std::string> names;
  for (auto& name : FileNames(*dir))
    if (name.ends_with(".json")) names.push_back(std::move(name));
  std::vector<std::optional<transcript::Transcript>> read(names.size());
  parallel::ForEachIndex(names.size(), 4, [&](size_t i) {
    auto t = transcript::ReadStoredTranscript(*dir / names[i]);
    if (t)
      read[i] = std::move(*t);
    else
      LeftOut(t.error());
  });
  for (size_t i = 0; i < names.size(); i++)
    if (read[i]) out.push_back({folder + "/" + names[i], std::move(*read[i])});
  std::sort(out.begin(), out.end(),
            [](const ListedTranscript& a, const ListedTranscript& b) { return a.path > b.path; });
  return out;
}

Result<Frames> SlideFrames(const vault::Vault& v, std::string_view note) {
  std::string reel = vault::ReelPath(note);
  auto dir = v.Abs(reel);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> names;
  for (auto& name : FileNames(*dir))
    if (reel::IsReelPicture(name)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  Frames out;
  out.paths.reserve(names.size());
  for (const auto& name : names) out.paths.push_back(reel + "/" + name);
  out.texts.resize(names.size());
  parallel::ForEachIndex(names.size(), 4, [&](size_t i) {
    auto data = reel::ReadSidecarFile(reel::SidecarPathOf((*dir / names[i]).native()));
    auto sidecar = data ? reel::ParseSidecar(*data) : std::unexpected(data.error());
    if (sidecar)
      out.texts[i] = std::move(sidecar->text);
    else if (sidecar.error().Is(codes::kTooLarge))
      DiagLog("summary: the text of %s is left out: %v", out.paths[i], sidecar.error());
  });
  return out;
}

std::string PartCacheName(std::string_view model, std::string_view prompt) {
  std::string key(model);
  key.push_back('\0');
  key.append(prompt);
  return Sha256Hex(key) + ".md";
}

Result<fs::path> PartCachePath(const vault::Vault& v, std::string_view note, std::string_view model,
                               std::string_view prompt) {
  if (auto abs = v.Abs(note); !abs) return Fail(abs.error());
  auto dir = v.Abs(vault::PartCachePath(note));
  if (!dir) return Fail(dir.error());
  return *dir / PartCacheName(model, prompt);
}

std::optional<std::string> CachedPart(const fs::path& path) {
  auto data = ReadFile(path);
  if (!data || TrimSpace(*data).empty()) return std::nullopt;
  return std::move(*data);
}

void StorePart(const fs::path& path, std::string_view notes) {
  if (!MakeDirs(path.parent_path(), 0755)) return;
  if (auto written = WriteFileAtomic(path, notes); !written)
    DiagLog("summary: could not keep a finished part: %v", written.error());
}

void KeepPart(const fs::path& path, std::string_view notes, std::string_view stop_reason) {
  if (stop_reason == "length") return;
  StorePart(path, notes);
}

}  // namespace pellinor::summary
