#include "screen/screen.h"

#include "base/process.h"
#include "base/text.h"

namespace pellinor::screen {

namespace {
constexpr const char* kName = "pn-screen";

pellinor::Error Record(std::string code, std::string message) {
  return helper::MakeError(kName, helper::ErrorText::kNamed,
                           {std::move(code), std::move(message), ""});
}
}  // namespace

std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e) { return helper::RecordOf(e); }

Result<Event> DecodeEvent(std::string_view line) {
  auto parsed = ParseJson(SanitizeUtf8(line));
  if (!parsed) return Fail(parsed.error());
  Event e;
  helper::ObjectReader r(*parsed);
  r.Int("contract", e.Contract)
      .Text("type", e.Type)
      .Int("seq", e.Seq)
      .Text("path", e.Path)
      .Int("width", e.Width)
      .Int("height", e.Height)
      .Int("bytes", e.Bytes)
      .Text("capturedAt", e.CapturedAt)
      .Text("reason", e.Reason)
      .Int("tiles", e.Tiles)
      .Text("image", e.Image)
      .Bool("stalled", e.Stalled)
      .Bool("granted", e.Granted)
      .Bool("capturesAudio", e.CapturesAudio)
      .Bool("capturesMicrophone", e.CapturesMicrophone)
      .Text("source", e.Source)
      .Int("samples", e.Samples)
      .Float("peak", e.Peak)
      .Float("rms", e.RMS)
      .Float("seconds", e.Seconds)
      .Bool("paused", e.Paused)
      .Text("micAuth", e.MicAuth)
      .Bool("askedFor", e.AskedFor)
      .Int("seen", e.Seen)
      .Int("usable", e.Usable)
      .Int("kept", e.Kept)
      .Int("suppressedTiles", e.SuppressedTiles)
      .Int("totalTiles", e.TotalTiles)
      .Text("lastStatus", e.LastStatus)
      .Float("quietFor", e.QuietFor)
      .Float("idleFor", e.IdleFor)
      .Text("code", e.Code)
      .Text("message", e.Message)
      .Text("osDomain", e.OsDomain)
      .Int("osCode", e.OsCode);
  if (const Json* t = r.Raw("target")) {
    screen::Target target;
    helper::ObjectReader tr(*t);
    tr.Text("app", target.App)
        .Text("title", target.Title)
        .Int("width", target.Width)
        .Int("height", target.Height)
        .Float("pointX", target.PointX)
        .Float("pointY", target.PointY)
        .Float("pointWidth", target.PointWidth)
        .Float("pointHeight", target.PointHeight)
        .Float("pixelScale", target.PixelScale);
    if (auto done = tr.Done(); !done) r.Note(done.error());
    e.Target = target;
  }
  if (const Json* s = r.Raw("status")) {
    if (!s->is_object()) {
      r.Note(pellinor::Error("cannot decode \"status\": want an object of counts"));
    } else {
      for (const auto& [name, count] : s->items()) {
        if (!count.is_number_integer()) {
          r.Note(pellinor::Error("cannot decode \"status\": want an object of counts"));
          break;
        }
        e.Status[name] = count.get<int64_t>();
      }
    }
  }
  if (auto done = r.Done(); !done) return Fail(done.error());
  return e;
}

std::string DescribeExit(const std::optional<ExitState>& exit, const std::string& sent_signal) {
  if (!exit) return "ended, exit status unknown";
  if (exit->signaled && !sent_signal.empty()) return "stopped by our " + sent_signal;
  if (exit->signaled)
    return Format("killed by signal %d (%s) \u2014 NOT by us", exit->signal,
                  SignalName(exit->signal));
  if (exit->code == 0) return "exited cleanly";
  return Format("exited with status %d", exit->code);
}

Result<Converted> Helper::Convert(const Context& ctx, const std::string& in,
                                  const std::string& out) const {
  if (in.empty() || out.empty())
    return Fail(Record("invalid_arguments", "Convert needs both an input and an output path"));
  auto data = helper::RunOneShot(ctx, Path, {"convert", "--in", in, "--out", out}, {kName});
  if (!data) return Fail(data.error());
  Converted c;
  std::optional<pellinor::Error> err;
  if (!*data) {
    err = pellinor::Error("unexpected end of JSON input");
  } else {
    helper::ObjectReader r(**data);
    r.Text("path", c.Path)
        .Text("format", c.Format)
        .Int("width", c.Width)
        .Int("height", c.Height)
        .Int("bytes", c.Bytes);
    if (auto done = r.Done(); !done) err = done.error();
  }
  if (err) return Fail(ErrorfW(*err, "decoding convert data: %w", *err));
  return c;
}

Result<screen::Permission> Helper::Permission(const Context& ctx, bool request) const {
  std::vector<std::string> args = {"permission"};
  if (request) args.push_back("--request");
  auto data = helper::RunOneShot(ctx, Path, args, {kName});
  if (!data) return Fail(data.error());
  screen::Permission p;
  std::optional<pellinor::Error> err;
  if (!*data) {
    err = pellinor::Error("unexpected end of JSON input");
  } else {
    helper::ObjectReader r(**data);
    r.Bool("granted", p.Granted).Bool("requested", p.Requested);
    if (auto done = r.Done(); !done) err = done.error();
  }
  if (err) return Fail(ErrorfW(*err, "decoding permission data: %w", *err));
  return p;
}

Result<Helper> Locate() {
  auto path =
      helper::Locate({kName, "PELLINOR_PN_SCREEN", helper::ErrorText::kNamed, false, false, false});
  if (!path) return Fail(path.error());
  Helper h;
  h.Path = *path;
  return h;
}

}  // namespace pellinor::screen
