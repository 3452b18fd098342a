// list_transcripts, read_transcript, search_transcripts.
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/paths.h"
#include "mcpserver/args.h"
#include "mcpserver/mcplog.h"
#include "mcpserver/server.h"
#include "mcpserver/texts.h"
#include "mcpserver/walk.h"
#include "transcript/transcript.h"

namespace pellinor::mcpserver {

Result<std::filesystem::path> Server::TranscriptDirFor(std::string_view note_path) const {
  return v_.AbsChecked(transcript::FolderOf(note_path));
}

Result<std::filesystem::path> Server::ResolveTranscript(std::string_view path) const {
  if (!transcript::IsTranscriptPath(path)) return Fail(Format("not a transcript: %s", path));
  // Rooted before cleaning, so ".." cannot climb above the vault.
  std::string rel = CleanPath("/" + std::string(path)).substr(1);
  auto abs = v_.AbsChecked(rel);
  if (!abs && abs.error().Is(codes::kPermission))
    return Fail(ErrorfW(abs.error(), "outside the vault: %s", path));
  return abs;
}

std::vector<std::string> Server::NotesWithTranscripts() const {
  std::vector<std::string> notes;
  WalkTree(v_.Root(), [&](const WalkEntry& e) {
    if (!e.dir) return false;
    if (e.name == transcript::kFolder) {
      std::string parent = DirPath(e.rel);
      if (parent != "." && parent.ends_with(".assets")) {
        notes.push_back(parent.substr(0, parent.size() - 7) + ".md");
        return false;
      }
    }
    return true;
  });
  return notes;
}

Result<Json> Server::ListTranscripts(const Json& in) const {
  std::string note = StringArg(in, "note");
  std::vector<std::string> notes =
      note.empty() ? NotesWithTranscripts() : std::vector<std::string>{note};
  Json entries = Json::array();
  for (const auto& n : notes) {
    auto dir = TranscriptDirFor(n);
    if (!dir) continue;
    std::string dir_rel = CleanPath(transcript::FolderOf(n));
    WalkTree(*dir, [&](const WalkEntry& e) {
      if (e.dir || !e.name.ends_with(".json")) return false;
      std::string rel = dir_rel + "/" + e.name;
      // A file found in the vault that leads outside through a link is left out.
      auto abs = v_.AbsChecked(rel);
      if (!abs) return false;
      auto t = transcript::ReadTranscriptFile(*abs);
      if (!t && t.error().Is(codes::kTooLarge))
        Logf("list_transcripts: %s left out: %v", rel, t.error());
      if (!t) return false;
      entries.push_back(Json{{"path", rel},
                             {"note", n},
                             {"source", t->source},
                             {"label", t->label},
                             {"recordedAt", t->recorded_at},
                             {"durationSeconds", t->duration_seconds},
                             {"speakers", t->speakers},
                             {"turns", t->turns.size()},
                             {"chars", t->PlainText().size()},
                             {"empty", t->empty}});
      return false;
    });
  }
  std::vector<Json> sorted(entries.begin(), entries.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    return a["path"].get_ref<const std::string&>() > b["path"].get_ref<const std::string&>();
  });
  return Json{{"transcripts", Json(sorted)}, {"caveat", texts::kTranscriptCaveat}};
}

Result<Json> Server::ReadTranscript(const Json& in) const {
  std::string path = StringArg(in, "path");
  if (path.empty()) return Fail("path is required");
  auto abs = ResolveTranscript(path);
  if (!abs) return Fail(abs.error());
  auto t = transcript::ReadTranscriptFile(*abs);
  if (!t) return Fail(t.error());
  std::string whole = t->PlainText();
  std::string text = t->PlainText(StringArg(in, "speaker"), NumberArg(in, "fromSeconds"),
                                  NumberArg(in, "toSeconds"));
  Json out = Json::object();
  out["path"] = path;
  out["source"] = t->source;
  out["label"] = t->label;
  out["recordedAt"] = t->recorded_at;
  out["speakers"] = t->speakers;
  out["confidence"] = t->confidence;
  out["chars"] = text.size();
  out["truncated"] = text.size() < whole.size();
  out["text"] = std::move(text);
  out["caveat"] = texts::kTranscriptCaveat;
  return out;
}

Result<Json> Server::SearchTranscripts(const Json& in) const {
  auto idx = OpenIndex();
  if (!idx) return Fail(idx.error());
  int64_t limit = IntArg(in, "limit");
  limit =
      std::clamp<int64_t>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  auto hits = (*idx)->SearchTranscripts(StringArg(in, "query"), StringArg(in, "note"),
                                        static_cast<int>(limit));
  (void)(*idx)->Close();
  if (!hits) return Fail(hits.error());
  Json list = Json::array();
  for (const auto& h : *hits)
    list.push_back(
        Json{{"note", h.note}, {"path", h.path}, {"source", h.source}, {"snippet", h.snippet}});
  return Json{{"hits", std::move(list)}, {"caveat", texts::kTranscriptCaveat}};
}

}  // namespace pellinor::mcpserver
