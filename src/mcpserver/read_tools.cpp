// search_notes, read_note, list_notes, list_captures, search_captures, vault_probe.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/localtime.h"
#include "base/paths.h"
#include "base/text.h"
#include "mcpserver/args.h"
#include "mcpserver/captures.h"
#include "mcpserver/mcplog.h"
#include "mcpserver/probe.h"
#include "mcpserver/server.h"
#include "mcpserver/texts.h"
#include "mcpserver/walk.h"
#include "reel/reel.h"
#include "slidelines/slidelines.h"
#include "vault/links.h"
#include "vault/paths.h"

namespace pellinor::mcpserver {
namespace {

constexpr size_t kMaxBody = 1 << 20;

// 1 to 50 as asked, anything else 20.
int SearchLimit(const Json& in) {
  int64_t limit = IntArg(in, "limit");
  return limit >= 1 && limit <= 50 ? static_cast<int>(limit) : 20;
}

Error IndexUnavailable(const Error& e) { return ErrorfW(e, texts::kIndexUnavailable, e); }

}  // namespace

Result<Json> Server::SearchNotes(const Json& in) const {
  std::string query = StringArg(in, "query");
  if (TrimSpace(query).empty()) return Json{{"hits", Json::array()}};
  auto idx = OpenIndex();
  if (!idx) return Fail(IndexUnavailable(idx.error()));
  auto hits = (*idx)->Search(query, SearchLimit(in));
  (void)(*idx)->Close();
  if (!hits) return Fail(hits.error());

  Json out = Json::object();
  Json list = Json::array();
  int on_slide = 0;
  for (const auto& h : *hits) {
    list.push_back(Json{
        {"path", h.path}, {"title", h.title}, {"snippet", h.snippet}, {"onSlide", h.on_slide}});
    on_slide += h.on_slide ? 1 : 0;
  }
  out["hits"] = std::move(list);
  if (on_slide > 0) out["note"] = Format(texts::kSlideHitsNote, on_slide, hits->size());
  return out;
}

Result<Json> Server::SearchCaptures(const Json& in) const {
  std::string query = StringArg(in, "query");
  if (TrimSpace(query).empty()) return Json{{"hits", Json::array()}};
  auto idx = OpenIndex();
  if (!idx) return Fail(IndexUnavailable(idx.error()));
  auto hits = (*idx)->SearchCaptures(query, StringArg(in, "note"), SearchLimit(in));
  (void)(*idx)->Close();
  if (!hits) return Fail(hits.error());

  Json out = Json::object();
  Json list = Json::array();
  for (const auto& h : *hits)
    list.push_back(Json{{"note", h.note}, {"path", h.path}, {"snippet", h.snippet}});
  out["hits"] = std::move(list);
  if (!hits->empty()) out["note"] = texts::kCaptureHitsNote;
  return out;
}

Result<Json> Server::ReadNote(const Json& in) const {
  std::string path = StringArg(in, "path");
  // A path named by the assistant may not reach outside through a symbolic link.
  if (auto checked = v_.AbsChecked(path); !checked) return Fail(checked.error());
  auto note = v_.Read(path);
  if (!note) return Fail(note.error());
  Json out = Json::object();
  out["path"] = note->path;
  out["title"] = vault::TitleOf(note->path);
  if (note->body.size() > kMaxBody) {
    // Cut on a character boundary so the answer stays valid UTF-8.
    out["body"] = std::string(CutUtf8(note->body, kMaxBody));
    out["truncated"] = true;
  } else {
    out["body"] = note->body;
  }
  return out;
}

int64_t Server::CountCaptures(std::string_view note_path) const {
  auto dir = v_.SidecarAbs(note_path);
  if (!dir) return 0;
  int64_t count = 0;
  WalkTree(*dir, [&](const WalkEntry& e) {
    if (!e.dir && vault::IsCapturePicture(e.name)) count++;
    return true;
  });
  return count;
}

Result<Json> Server::ListNotes(const Json& in) const {
  auto notes = v_.List();
  if (!notes) return Fail(notes.error());
  int64_t limit = IntArg(in, "limit");
  if (limit < 1 || limit > 500) limit = 200;
  Json list = Json::array();
  for (size_t i = 0; i < notes->size() && static_cast<int64_t>(i) < limit; i++) {
    const auto& n = (*notes)[i];
    list.push_back(Json{{"path", n.path},
                        {"title", n.title},
                        {"size", n.size},
                        {"modified", FormatRFC3339NanoLocal(n.modified)},
                        {"captures", CountCaptures(n.path)}});
  }
  return Json{{"notes", std::move(list)}, {"total", notes->size()}};
}

Result<Json> Server::ListCaptures(const Json& in) const {
  std::string note_path = StringArg(in, "note");
  bool include_text = BoolArg(in, "includeText");
  if (note_path.empty()) return Fail("note is required");
  std::string sidecar_rel = vault::SidecarPath(note_path);
  auto sidecar = v_.AbsChecked(sidecar_rel);
  if (!sidecar) return Fail(sidecar.error());
  // The checked form of the folder, so picture paths are made relative to the vault.
  sidecar_rel = CleanPath(sidecar_rel);

  std::set<std::string> linked;
  if (v_.AbsChecked(note_path)) {
    if (auto note = v_.Read(note_path)) linked = vault::LinkedPaths(note->path, note->body);
  }

  struct Picture {
    std::string path;
    Json record;
    std::string text;
  };
  std::vector<Picture> pictures;
  WalkTree(*sidecar, [&](const WalkEntry& e) {
    if (e.dir) return true;
    if (e.name.starts_with('.') || !vault::IsCapturePicture(e.name)) return false;
    Picture p;
    p.path = sidecar_rel + "/" + e.rel;
    Json& r = p.record;
    r["path"] = p.path;
    r["kind"] = linked.count(p.path) ? "linked" : "unlinked";
    if (auto at = reel::FrameTime(e.abs.native())) r["at"] = *at;
    r["hasText"] = false;
    // Sidecars are files found in the vault: one that leads outside is absent.
    std::string sidecar_file = reel::SidecarPathOf(p.path);
    std::optional<reel::Sidecar> sc;
    if (auto abs = v_.AbsChecked(sidecar_file)) {
      auto data = reel::ReadSidecarFile(*abs);
      auto parsed = data ? reel::ParseSidecar(*data) : std::unexpected(data.error());
      if (parsed)
        sc = std::move(*parsed);
      else if (parsed.error().Is(codes::kTooLarge))
        Logf("list_captures: %s counts as absent: %v", sidecar_file, parsed.error());
    }
    if (sc) {
      r["hasText"] = !TrimSpace(sc->text).empty();
      r["chars"] = sc->text.size();
      r["snippet"] = Peek(sc->text);
      if (!TrimSpace(sc->text).empty()) r["textHash"] = TextHash(sc->text);
      if (include_text) r["text"] = sc->text;
      Json det = Json::array();
      for (const auto& d : sc->detected) det.push_back(Json{{"type", d.type}, {"value", d.value}});
      r["detected"] = std::move(det);
      p.text = sc->text;
    }
    pictures.push_back(std::move(p));
    return false;
  });
  std::sort(pictures.begin(), pictures.end(),
            [](const Picture& a, const Picture& b) { return a.path < b.path; });

  if (include_text) {
    std::vector<std::string> texts;
    for (const auto& p : pictures) texts.push_back(p.text);
    auto cleaned = slidelines::Dedupe(texts);
    for (size_t i = 0; i < pictures.size(); i++) {
      if (pictures[i].record.contains("text")) pictures[i].record["text"] = cleaned[i];
    }
  }
  Json list = Json::array();
  for (auto& p : pictures) list.push_back(std::move(p.record));
  Json out = Json::object();
  out["note"] = note_path;
  out["captures"] = std::move(list);
  if (include_text) out["caveat"] = texts::kDedupeCaveat;
  return out;
}

Result<Json> Server::VaultProbe(const Json&) const {
  Probe p = RunProbe(root_, "prefs");
  // The log keeps the folder in full; the answer shows the home folder as "~".
  Logf("vault_probe: vault=%q readable=%v notes=%d read=%q err=%q", root_, p.readable, p.notes,
       p.read_note, p.error);
  return ToJson(p);
}

}  // namespace pellinor::mcpserver
