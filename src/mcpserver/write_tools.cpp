// create_folder, move_note, rename_folder, write_note, write_ai_section,
// request_delete, check_request, and the guards every write passes.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "index/index.h"
#include "mcpserver/args.h"
#include "mcpserver/guards.h"
#include "mcpserver/server.h"
#include "mcpserver/texts.h"
#include "vault/aiblock.h"
#include "vault/move.h"
#include "vault/paths.h"
#include "vault/request.h"
#include "vault/session.h"

namespace pellinor::mcpserver {
namespace {

// rel lies below the folder (both cleaned); the vault root holds everything.
bool Inside(std::string_view rel, std::string_view folder) {
  if (folder == ".") return true;
  return rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/';
}

// A folder argument as the vault's folder rename reads it: white space, then
// "/" trimmed at both ends, cleaned.
std::string FolderOf(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s.empty() ? std::string() : CleanPath(s);
}

// Hyphenation drops empty segments, a leading "/" among them, so an absolute
// path would land inside the vault under a name nobody asked for. It is
// refused, as sent, the way the vault refuses one.
Result<> RefuseAbsolute(std::string_view path) {
  if (!TrimSpace(path).starts_with('/')) return {};
  return Fail(Format("note path must be relative: %s", path), std::string(codes::kInvalid));
}

// The moved note's word on inbound links: they still resolve while the name
// stays; otherwise which notes still link to the old name.
std::string MovedLinksNote(const vault::Vault& v, std::string_view old_path,
                           std::string_view new_path) {
  std::string old_title = vault::TitleOf(old_path), new_title = vault::TitleOf(new_path);
  // Wikilinks match names ignoring case: a move that keeps the name breaks none.
  if (ToLowerUnicode(TrimSpace(old_title)) == ToLowerUnicode(TrimSpace(new_title)))
    return std::string(texts::kMovedLinks);
  // The index may not know the latest notes (this server never updates it), so
  // the notes themselves are read. A note that cannot be read is left out.
  std::vector<std::string> linking;
  if (auto notes = v.List()) {
    for (const auto& info : *notes) {
      auto note = v.Read(info.path);
      if (note && vault::RewriteWikilinks(note->body, old_title, new_title) != note->body)
        linking.push_back(info.path);
    }
  }
  std::sort(linking.begin(), linking.end());
  std::string left(texts::kNoLinksLeft);
  if (!linking.empty()) {
    std::string list;
    for (const auto& p : linking) list += (list.empty() ? "" : ", ") + Format("%q", p);
    left = Format(texts::kLinksLeft, list, new_title);
  }
  return Format(texts::kMovedRenamed, old_title, new_title, left);
}

std::string_view CheckNote(std::string_view status) {
  if (status == "pending") return texts::kRequestPending;
  if (status == "approved") return texts::kRequestApproved;
  return texts::kRequestDenied;
}

}  // namespace

Result<Server::Writable> Server::CheckWritable(std::string_view path) const {
  // Checked resolution: a symbolic link inside the vault may not carry a write
  // outside it.
  auto abs = v_.AbsChecked(path);
  if (!abs) return Fail(abs.error());
  std::string rel = CleanPath(path);
  if (auto own = vault::RefuseStateDir(rel); !own) return Fail(own.error());
  vault::SessionRead session = vault::ReadSession(v_.Root());
  if (session.live && session.session.IsDirty(rel)) return Fail(Format(texts::kUnsaved, rel));
  if (auto r = CheckNotRecording(rel); !r) return Fail(r.error());
  if (auto r = Settle(*abs, timing_); !r) return Fail(r.error());
  return Writable{std::move(rel), std::move(*abs)};
}

Result<> Server::CheckNotRecording(std::string_view rel) const {
  vault::SessionRead session = vault::ReadSession(v_.Root());
  if (session.live && session.session.IsRecording(rel)) return Fail(Format(texts::kRecording, rel));
  return {};
}

Result<> Server::CheckFolderNotes(std::string_view folder) const {
  vault::SessionRead session = vault::ReadSession(v_.Root());
  if (!session.live) return {};
  for (const auto& entry : session.session.dirty) {
    std::string rel = CleanPath(entry);
    if (Inside(rel, folder)) return Fail(Format(texts::kUnsaved, rel));
  }
  for (const auto& entry : session.session.recording) {
    std::string rel = CleanPath(entry);
    if (Inside(rel, folder)) return Fail(Format(texts::kRecording, rel));
  }
  return {};
}

Result<Json> Server::CreateFolder(const Json& in) const {
  std::string path = Hyphenate(StringArg(in, "path"));
  if (path.empty()) return Fail("a folder path is required");
  if (auto r = RefuseAbsolute(StringArg(in, "path")); !r) return Fail(r.error());
  if (auto r = RefuseReservedFolder(path); !r) return Fail(r.error());
  std::string description = StringArg(in, "description");
  if (TrimSpace(description).empty()) return Fail(std::string(texts::kDescriptionRequired));
  auto w = CheckWritable(path);
  if (!w) return Fail(w.error());

  struct stat st;
  if (::stat(w->abs.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(Format("%s is a file, not a folder", w->rel));
    return Json{{"path", w->rel}, {"created", false}, {"note", texts::kFolderExists}};
  }
  if (auto made = MakeDirs(w->abs, 0755); !made)
    return Fail(ErrorfW(made.error(), "creating %s: %w", w->rel, made.error()));

  std::string project = vault::ProjectNotePath(w->rel);
  vault::Note note = v_.NewNote(project);
  note.SetFrontmatter("pellinor", "project");
  note.SetFrontmatter("description", description);
  Json out = Json{{"path", w->rel}, {"created", true}};
  if (auto written = v_.Write(note); !written) {
    out["note"] = Format(texts::kProjectNoteFailed, written.error(), project);
    return out;
  }
  out["projectNote"] = project;
  out["note"] = Format(texts::kFolderCreated, project);
  return out;
}

Result<Json> Server::MoveNote(const Json& in) const {
  std::string from = StringArg(in, "from");
  std::string to = StringArg(in, "to");
  // Only notes move this way: a transcript or a folder would lose its note.
  if (!IsNotePath(from)) return Fail(Format(texts::kNotMarkdown, from));
  auto src = CheckWritable(from);
  if (!src) return Fail(src.error());
  if (auto r = RefuseAbsolute(to); !r) return Fail(r.error());
  auto dst = CheckWritable(HyphenateDir(to));
  if (!dst) return Fail(dst.error());
  vault::MoveResult moved = vault::MoveNote(v_, src->rel, dst->rel);
  if (moved.error) return Fail(*moved.error);
  return Json{{"from", from},
              {"to", moved.path},
              {"indexed", false},
              {"note", std::string(texts::kWrittenToDisk) + MovedLinksNote(v_, src->rel, moved.path)}};
}


Result<Json> Server::RenameFolder(const Json& in) const {
  std::string from = StringArg(in, "from");
  std::string to = Hyphenate(StringArg(in, "to"));
  // The guards look at the folder the rename will take, spelled as it reads it:
  // " _ai-prompts" names the reserved folder as much as "_ai-prompts" does.
  std::string folder = FolderOf(from);
  if (auto r = RefuseReservedFolder(from); !r) return Fail(r.error());
  if (auto r = RefuseReservedFolder(folder); !r) return Fail(r.error());
  if (auto r = RefuseReservedFolder(to); !r) return Fail(r.error());
  auto src = CheckWritable(folder.empty() ? from : folder);
  if (!src) return Fail(src.error());
  if (auto r = CheckFolderNotes(src->rel); !r) return Fail(r.error());
  auto dst = CheckWritable(to);
  if (!dst) return Fail(dst.error());

  vault::FolderRenameResult renamed = vault::RenameFolder(v_, from, to);
  if (renamed.error) return Fail(*renamed.error);
  Json repaired = Json::array();
  for (const auto& [path, body] : renamed.rewritten) repaired.push_back(path);
  return Json{{"from", from},
              {"to", to},
              {"repaired", std::move(repaired)},
              {"indexed", false},
              {"note", std::string(texts::kWrittenToDisk) + std::string(texts::kFolderMoved)}};
}

Result<Json> Server::WriteNote(const Json& in) const {
  if (auto r = RefuseAbsolute(StringArg(in, "path")); !r) return Fail(r.error());
  std::string path = HyphenateDir(StringArg(in, "path"));
  if (!IsNotePath(path)) return Fail(Format(texts::kNotMarkdown, path));
  auto w = CheckWritable(path);
  if (!w) return Fail(w.error());
  // Under the note's lock, which the window program's saves take too: a save
  // checked against the text this write replaces then sees the change.
  auto locked = v_.LockNote(w->rel);
  if (!locked) return Fail(locked.error());
  bool replaced = PathExists(w->abs);

  vault::Note note = vault::ParseNote(w->rel, StringArg(in, "body"));
  if (auto current = v_.Read(w->rel)) note.InheritFrontmatterFrom(&*current);
  if (auto written = v_.Write(note); !written) return Fail(written.error());
  std::string message(texts::kWrittenToDisk);
  if (replaced) message += texts::kPreviousGone;
  return Json{{"path", w->rel}, {"replaced", replaced}, {"indexed", false}, {"note", message}};
}

Result<Json> Server::WriteAISection(const Json& in) const {
  std::string path = StringArg(in, "note");
  // Only into notes: a transcript or a sidecar file must never get a block.
  if (!IsNotePath(path)) return Fail(Format(texts::kNotMarkdown, path));
  auto w = CheckWritable(path);
  if (!w) return Fail(w.error());
  auto locked = v_.LockNote(w->rel);
  if (!locked) return Fail(locked.error());
  auto note = v_.Read(w->rel);
  if (!note) return Fail(note.error());

  vault::SpliceResult spliced =
      vault::SpliceAI(note->body, StringArg(in, "markdown"), *timing_.clock);
  Json out = Json{{"note", w->rel}, {"action", vault::SpliceOutcomeName(spliced.outcome)}};
  if (spliced.outcome == vault::SpliceOutcome::kKept) {
    out["current"] = spliced.kept_text;
    out["indexed"] = false;
    out["message"] = texts::kBlockKept;
    return out;
  }
  note->body = std::move(spliced.body);
  if (auto written = v_.Write(*note); !written) return Fail(written.error());
  out["indexed"] = false;
  out["message"] = texts::kWrittenToDisk;
  return out;
}

Result<Json> Server::RequestDelete(const Json& in) const {
  std::string path = StringArg(in, "path");
  auto abs = v_.AbsChecked(path);
  if (!abs) return Fail(abs.error());
  std::string rel = CleanPath(path);
  // Only a note can be asked for: not the vault, a folder or another file.
  if (InStateDir(rel) || !IsNotePath(rel)) return Fail(Format("%s is not a note", rel));
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    Error cause = ErrnoError("stat", abs->native(), errno);
    return Fail(Error::WithCause(Format("no such note: %s", rel), cause));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Format("%s is not a note", rel));
  if (auto r = CheckNotRecording(rel); !r) return Fail(r.error());

  vault::Request request;
  request.id = vault::NewRequestID(*timing_.clock);
  request.kind = "delete";
  request.path = rel;
  request.reason = StringArg(in, "reason");
  request.status = "pending";
  request.requested_at = FormatRFC3339(timing_.clock->Now());
  if (auto written = vault::WriteRequest(v_.Root(), request); !written)
    return Fail(written.error());
  return Json{{"id", request.id}, {"status", request.status}, {"note", texts::kRequestFiled}};
}

Result<Json> Server::CheckRequest(const Json& in) const {
  auto request = vault::ReadRequest(v_.Root(), StringArg(in, "id"));
  if (!request) return Fail(request.error());
  Json out = Json{{"id", request->id}, {"status", request->status}, {"path", request->path}};
  if (!request->detail.empty()) out["detail"] = request->detail;
  out["note"] = CheckNote(request->status);
  return out;
}

}  // namespace pellinor::mcpserver
