/*
 * Answers a request about a picture from the sidecar beside it, and runs the helper only when that
 * sidecar holds neither an analysis nor a hand edit. Each method that writes takes the lock of the
 * sidecar it will write, looks at what is on disk under that lock, and only then decides whether
 * to write. That second look is what keeps a hand edit or a star stored in the meantime. An empty
 * engine field marks a record without an analysis, such as a bare star or a failure, and it leaves
 * the picture open to a later Recognize.
 */
#include "services/meeting/ocr_service.h"

#include <stdlib.h>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "links/links.h"
#include "services/vault/vault_service.h"

namespace pellinor::services {
namespace fs = std::filesystem;

namespace {

class RealVision final : public VisionApi {
 public:
  explicit RealVision(vision::Helper h) : h_(std::move(h)) {}
  Result<vision::Analysis> Analyze(const Context& ctx, const std::string& abs_path) override {
    return h_.Analyze(ctx, abs_path);
  }
  Result<std::vector<vision::Detection>> Detect(const Context& ctx,
                                                const std::string& text) override {
    return h_.Detect(ctx, text);
  }

 private:
  vision::Helper h_;
};

// Cuts at the last dot only: "a.b.png" gives "a.b", and a name without a dot stays whole.
std::string Stem(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// The sidecar file's bytes; nullopt when it cannot be read (missing included).
std::optional<std::string> ReadRaw(const fs::path& sidecar) {
  auto data = reel::ReadSidecarFile(sidecar);
  if (!data) return std::nullopt;
  return *data;
}

Result<> WriteSidecar(const fs::path& path, const reel::Sidecar& s) {
  // Sidecars can be made again from their pictures: no flush, fixed 0644.
  return WriteFileAtomic(path, reel::FormatSidecar(s), {.sync = false, .fixed_mode = 0644});
}

std::vector<reel::Detection> FromVision(const std::vector<vision::Detection>& in) {
  std::vector<reel::Detection> out;
  for (const auto& d : in) out.push_back({d.type, d.value});
  return out;
}

// Order counts: equal detections in another order compare as different, and RepairLinks then
// reports a change.
bool SameDetections(const std::vector<reel::Detection>& a, const std::vector<reel::Detection>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].type != b[i].type || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace

std::shared_ptr<VisionApi> VisionClient(vision::Helper helper) {
  return std::make_shared<RealVision>(std::move(helper));
}

void to_json(Json& j, const RecognizedText& r) {
  Json detected = Json::array();
  for (const auto& d : r.detected) detected.push_back({{"type", d.type}, {"value", d.value}});
  j = Json{{"text", r.text},
           {"detected", detected},
           {"meanConfidence", r.mean_confidence},
           {"cached", r.cached}};
}

std::string ShortError(const Error& e) {
  std::string text = e.text();
  // With "/" as the home folder, each slash in a path would turn into "~", so that value is passed
  // over, as is an empty one.
  if (const char* home = ::getenv("HOME"); home && *home && std::string_view(home) != "/")
    text = ReplaceAll(text, home, "~");
  // Comes after the home folder is replaced, since a home path with a run of spaces in it would no
  // longer match, and before the cut, so that the limit counts the text as it will be stored.
  text = CollapseSpace(text);
  // The limit counts bytes and the mark comes on top: 211 bytes of plain ASCII become 200 plus the
  // three of "…". Exactly 200 bytes stay uncut.
  if (text.size() > 200) text = std::string(CutUtf8(text, 200)) + "…";
  return text;
}

OcrService::OcrService(Deps deps)
    : vault_(std::move(deps.vault)),
      helper_(std::move(deps.helper)),
      helper_path_(std::move(deps.helper_path)),
      clock_(deps.clock ? std::move(deps.clock) : Clock::Real()),
      analyze_limit_(deps.analyze_limit) {}

std::string OcrService::VisionHelperPath() { return helper_path_; }

Result<fs::path> OcrService::Resolve(std::string_view path) {
  if (!vault_) return NoVaultOpen();
  return ResolveCapture(*vault_, path);
}

std::unique_lock<std::mutex> OcrService::LockSidecar(const fs::path& abs_picture) {
  // The key is the sidecar's path, not the picture's, because the sidecar is what gets written.
  std::string key = reel::SidecarPathOf(abs_picture.native());
  std::mutex* mu;
  {
    // Held only to find or create the slot. Waiting for the sidecar's own mutex happens after this
    // scope, so a long hold on one picture does not stop callers that want another. A thread must
    // not ask twice for the same sidecar, since std::mutex is not recursive.
    std::lock_guard lock(locks_mu_);
    auto& slot = sidecar_locks_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock(*mu);
}

// Detects once more over the text with its broken lines joined and merges the result into the
// given detections. It has no error path: without a helper, with nothing to join, or when the
// detection fails, the given list comes back as it was.
Result<std::vector<reel::Detection>> OcrService::RepairDetections(
    const Context& ctx, const std::vector<reel::Line>& lines,
    const std::vector<reel::Detection>& detections) {
  std::vector<links::Line> in;
  in.reserve(lines.size());
  for (const auto& l : lines) in.push_back({l.t, l.c, l.b});
  links::Unfolded unfolded = links::Unfold(in);
  if (!unfolded.joined || !helper_) return detections;
  auto found = helper_->Detect(ctx, unfolded.text);
  if (!found) {
    DiagLog("links: could not re-detect over repaired text: %v", found.error());
    return detections;
  }
  std::vector<links::Detection> first, second;
  for (const auto& d : detections) first.push_back({d.type, d.value});
  for (const auto& d : *found) second.push_back({d.type, d.value});
  std::vector<reel::Detection> out;
  for (auto& d : links::MergeDetections(first, second))
    out.push_back({std::move(d.type), std::move(d.value)});
  return out;
}

Result<RecognizedText> OcrService::Recognize(std::string path) {
  if (!helper_) return Fail("pn-vision helper is not available");
  auto abs = Resolve(path);
  if (!abs) return Fail(abs.error());
  // Taken before the first look at the sidecar, so a second caller for the same picture waits here
  // and then finds the stored result instead of running the helper again.
  std::lock_guard recognizing(recognize_mu_);
  fs::path sidecar = reel::SidecarPathOf(abs->native());
  std::string sidecar_name = sidecar.filename().native();
  if (auto raw = ReadRaw(sidecar)) {
    auto parsed = reel::ParseSidecar(*raw);
    // The text cannot be read back, but the mark shows that someone typed it, so the file is left
    // alone and the call fails before the helper runs.
    if (!parsed && reel::MarkedEdited(*raw))
      return Fail(
          Format("sidecar %s is corrupt but marked edited; not overwriting a manual correction",
                 sidecar_name));
    if (!parsed) {
      DiagLog("ocr: sidecar %s unreadable (%v), re-running", sidecar_name, parsed.error());
    } else if (!parsed->engine.empty() || parsed->edited) {
      // A record with neither an engine nor the edited mark, as RecordAnalysisFailure and
      // WriteKeep can leave, does not get here and is analysed below.
      return RecognizedText{parsed->text, parsed->detected, parsed->mean_confidence, true};
    }
  }

  // One deadline covers both the analysis and the extra detection in RepairDetections, which gets
  // the same ctx.
  Context ctx = Context::WithTimeout(Context::Background(), analyze_limit_);
  // Runs without the sidecar's lock, so stars and edits can still be stored meanwhile; the second
  // read below picks them up.
  auto analysis = helper_->Analyze(ctx, abs->native());
  if (!analysis) return Fail(analysis.error());
  // A new record whose error and failed_at are left unset, so a success wipes an earlier failure.
  reel::Sidecar s;
  s.capture_id = Stem(abs->filename().native());
  s.engine = analysis->engine;
  s.engine_version = analysis->engine_version;
  s.text_revision = analysis->text_revision;
  s.barcode_revision = analysis->barcode_revision;
  s.recognition_level = analysis->recognition_level;
  s.language_correction = analysis->language_correction;
  s.ran_at = analysis->ran_at;
  s.rectified = analysis->rectified;
  s.mean_confidence = analysis->mean_confidence;
  s.width = analysis->width;
  s.height = analysis->height;
  s.text = analysis->text;
  for (const auto& l : analysis->lines) s.lines.push_back({l.text, l.confidence, l.box});
  auto repaired = RepairDetections(ctx, s.lines, FromVision(analysis->detected));
  s.detected = repaired ? *repaired : FromVision(analysis->detected);
  // Tells RepairLinks that this sidecar has had its pass already.
  s.links_revision = 1;

  {
    auto held = LockSidecar(*abs);
    if (auto raw = ReadRaw(sidecar)) {
      auto present = reel::ParseSidecar(*raw);
      // The user may have corrected the text while the helper ran: theirs wins.
      if (present && present->edited)
        return RecognizedText{present->text, present->detected, present->mean_confidence, true};
      if (!present && reel::MarkedEdited(*raw))
        return Fail(
            Format("sidecar %s is corrupt but marked edited; not overwriting a manual correction",
                   sidecar_name));
      // The star is the one field taken from the record being replaced.
      if (present) s.keep = present->keep;
    }
    // A failed write is only logged: the caller still gets the text, at the price of another
    // analysis next time.
    if (auto written = WriteSidecar(sidecar, s); !written)
      DiagLog("ocr: could not write sidecar %s: %v", sidecar_name, written.error());
  }
  return RecognizedText{s.text, s.detected, s.mean_confidence, false};
}

Result<std::optional<reel::Sidecar>> OcrService::ReadSidecar(std::string_view path) {
  if (!vault_) return NoVaultOpen();
  // Uses AbsOf and not Resolve, so the checks of ResolveCapture are not applied here.
  auto abs = vault_->AbsOf(path);
  if (!abs) return Fail(abs.error());
  auto data = reel::ReadSidecarFile(reel::SidecarPathOf(abs->native()));
  // Only a missing file counts as having no sidecar. One that exists but cannot be read or parsed
  // is an error, so callers can tell the two apart.
  if (!data) {
    if (data.error().Is(codes::kNotFound)) return std::optional<reel::Sidecar>();
    return Fail(ErrorfW(data.error(), "sidecar for %s is unreadable: %w", path, data.error()));
  }
  auto parsed = reel::ParseSidecar(*data);
  if (!parsed)
    return Fail(ErrorfW(parsed.error(), "sidecar for %s is unreadable: %w", path, parsed.error()));
  return std::optional<reel::Sidecar>(std::move(*parsed));
}

Result<> OcrService::CopySidecar(std::string_view source, std::string_view target) {
  auto from = Resolve(source);
  if (!from) return Fail(from.error());
  auto to = Resolve(target);
  if (!to) return Fail(to.error());
  // Only the target is locked and the source is merely read. Holding both locks could deadlock two
  // copies running in opposite directions.
  auto held = LockSidecar(*to);
  fs::path target_sidecar = reel::SidecarPathOf(to->native());
  // Counts as success, whatever the target's record holds, even a bare star.
  if (PathExists(target_sidecar)) return {};
  auto data = reel::ReadSidecarFile(reel::SidecarPathOf(from->native()));
  if (!data) return Fail(data.error());
  auto s = reel::ParseSidecar(*data);
  if (!s) return Fail(Format("sidecar for %s is unreadable", source));
  // All other fields go over as they are, the star and the edited mark included.
  s->copied_from.clear();
  return WriteSidecar(target_sidecar, *s);
}

void OcrService::RecordAnalysisFailure(std::string_view path, const Error& failure) {
  auto abs = Resolve(path);
  if (!abs) return;
  auto held = LockSidecar(*abs);
  fs::path sidecar = reel::SidecarPathOf(abs->native());
  reel::Sidecar record;
  record.capture_id = Stem(abs->filename().native());
  if (auto raw = ReadRaw(sidecar)) {
    auto present = reel::ParseSidecar(*raw);
    // A failure that arrives late must not replace an analysis or a hand edit.
    if (present && (!present->engine.empty() || present->edited)) return;
    if (!present && reel::MarkedEdited(*raw)) return;
    if (present) record.keep = present->keep;
  }
  record.error = ShortError(failure);
  record.failed_at = FormatRFC3339(clock_->Now());
  if (auto written = WriteSidecar(sidecar, record); !written)
    DiagLog("ocr: could not record the analysis failure for %s: %v", path, written.error());
}

Result<bool> OcrService::WriteKeep(std::string_view path, bool keep) {
  auto abs = Resolve(path);
  if (!abs) return Fail(abs.error());
  auto held = LockSidecar(*abs);
  fs::path sidecar = reel::SidecarPathOf(abs->native());
  auto raw = ReadRaw(sidecar);
  std::optional<reel::Sidecar> present;
  if (raw) {
    // False means that nothing changed, which covers a star already as wanted and also a broken
    // hand edit that must not be rewritten.
    if (auto parsed = reel::ParseSidecar(*raw))
      present = std::move(*parsed);
    else if (reel::MarkedEdited(*raw))
      return false;
  }
  // Either there is no sidecar or it is broken without the edited mark. Starring writes a bare
  // record in its place; unstarring has nothing to store and leaves the disk alone.
  if (!present) {
    if (!keep) return false;
    reel::Sidecar record;
    record.capture_id = Stem(abs->filename().native());
    record.keep = true;
    if (auto written = WriteSidecar(sidecar, record); !written) return Fail(written.error());
    return true;
  }
  if (present->keep == keep) return false;
  present->keep = keep;
  if (auto written = WriteSidecar(sidecar, *present); !written) return Fail(written.error());
  return true;
}

Result<bool> OcrService::RepairLinks(std::string_view path) {
  if (!helper_) return false;
  auto abs = Resolve(path);
  if (!abs) return Fail(abs.error());
  // Unlike in Recognize, the lock stays held while the helper runs, so a WriteKeep for the same
  // picture waits until the repaired record is stored.
  auto held = LockSidecar(*abs);
  fs::path sidecar = reel::SidecarPathOf(abs->native());
  auto data = reel::ReadSidecarFile(sidecar);
  if (!data) return Fail(data.error());
  auto s = reel::ParseSidecar(*data);
  if (!s) return Fail(Format("sidecar %s is unreadable", sidecar.filename().native()));
  // Only a full, unedited analysis that has not had this pass qualifies.
  if (s->engine.empty() || s->edited || s->links_revision >= 1) return false;
  Context ctx = Context::WithTimeout(Context::Background(), analyze_limit_);
  auto repaired = RepairDetections(ctx, s->lines, s->detected);
  std::vector<reel::Detection> old = s->detected;
  s->detected = repaired ? *repaired : old;
  // Set whatever RepairDetections returned, so the file is written even when the answer is false,
  // and a later call stops at the check above.
  s->links_revision = 1;
  if (auto written = WriteSidecar(sidecar, *s); !written) return Fail(written.error());
  return !SameDetections(old, s->detected);
}

}  // namespace pellinor::services
