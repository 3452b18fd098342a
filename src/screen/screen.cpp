/*
 * Turns the JSON of the pn-screen helper into typed results: event lines of a session, and the
 * data of the one-shot convert and permission runs. Each decoder reads its fields through an
 * ObjectReader and asks once, with Done, whether any of it went wrong. The one-shot methods run
 * the program at the Helper's path, which Locate fills in. Errors of the run itself are passed on
 * as they are, while errors in decoding its data get a prefix naming the command.
 */
#include "screen/screen.h"

#include "base/process.h"
#include "base/text.h"

namespace pellinor::screen {

namespace {
constexpr const char* kName = "pn-screen";

// Gives a failure found on this side the same form as one the helper reports, so callers can
// handle both through AsError.
pellinor::Error Record(std::string code, std::string message) {
  return helper::MakeError(kName, helper::ErrorText::kNamed,
                           {std::move(code), std::move(message), ""});
}
}  // namespace

std::optional<helper::ErrorRecord> AsError(const pellinor::Error& e) { return helper::RecordOf(e); }

// One flat struct serves every event type, and absent fields keep their defaults: `{}` decodes to
// contract 0 and an empty type. The contract number is not checked here, so the caller has to do
// it.
Result<Event> DecodeEvent(std::string_view line) {
  auto parsed = ParseJson(SanitizeUtf8(line));
  if (!parsed) return Fail(parsed.error());
  Event e;
  helper::ObjectReader r(*parsed);
  r.Int("contract", e.contract)
      .Text("type", e.type)
      .Int("seq", e.seq)
      .Text("path", e.path)
      .Int("width", e.width)
      .Int("height", e.height)
      .Int("bytes", e.bytes)
      .Text("capturedAt", e.captured_at)
      .Text("reason", e.reason)
      .Int("tiles", e.tiles)
      .Text("image", e.image)
      .Bool("stalled", e.stalled)
      .Bool("granted", e.granted)
      .Bool("capturesAudio", e.captures_audio)
      .Bool("capturesMicrophone", e.captures_microphone)
      .Text("source", e.source)
      .Int("samples", e.samples)
      .Float("peak", e.peak)
      .Float("rms", e.rms)
      .Float("seconds", e.seconds)
      .Bool("paused", e.paused)
      .Text("micAuth", e.mic_auth)
      .Bool("askedFor", e.asked_for)
      .Int("seen", e.seen)
      .Int("usable", e.usable)
      .Int("kept", e.kept)
      .Int("suppressedTiles", e.suppressed_tiles)
      .Int("totalTiles", e.total_tiles)
      .Text("lastStatus", e.last_status)
      .Float("quietFor", e.quiet_for)
      .Float("idleFor", e.idle_for)
      .Text("code", e.code)
      .Text("message", e.message)
      .Text("osDomain", e.os_domain)
      .Int("osCode", e.os_code);
  // Without a target `e.target` stays empty, which keeps "no target" apart from a target whose
  // values are all zero.
  if (const Json* t = r.Raw("target")) {
    screen::Target target;
    helper::ObjectReader tr(*t);
    tr.Text("app", target.app)
        .Text("title", target.title)
        .Int("width", target.width)
        .Int("height", target.height)
        .Float("pointX", target.point_x)
        .Float("pointY", target.point_y)
        .Float("pointWidth", target.point_width)
        .Float("pointHeight", target.point_height)
        .Float("pixelScale", target.pixel_scale);
    // The nested reader keeps its own errors. They have to be handed to `r`, since only `r.Done()`
    // decides whether the event is returned.
    if (auto done = tr.Done(); !done) r.Note(done.error());
    e.target = target;
  }
  if (const Json* s = r.Raw("status")) {
    if (!s->is_object()) {
      r.Note(pellinor::Error("cannot decode \"status\": want an object of counts"));
    } else {
      // The names are taken as they come, so new ones need no change here. A count must be a JSON
      // integer: 8 is taken, 2.5 is refused.
      for (const auto& [name, count] : s->items()) {
        if (!count.is_number_integer()) {
          r.Note(pellinor::Error("cannot decode \"status\": want an object of counts"));
          // One bad count is enough to refuse the event, so the same message is not noted again
          // for later ones.
          break;
        }
        e.status[name] = count.get<int64_t>();
      }
    }
  }
  if (auto done = r.Done(); !done) return Fail(done.error());
  return e;
}

// A signal of ours counts only if a signal ended the helper. One that got SIGTERM but returned 0
// still reads "exited cleanly".
std::string DescribeExit(const std::optional<ExitState>& exit, const std::string& sent_signal) {
  if (!exit) return "ended, exit status unknown";
  // Has to come before the plain signal case, which would otherwise claim that our own kill was
  // not by us.
  if (exit->signaled && !sent_signal.empty()) return "stopped by our " + sent_signal;
  if (exit->signaled)
    return Format("killed by signal %d (%s) \u2014 NOT by us", exit->signal,
                  SignalName(exit->signal));
  if (exit->code == 0) return "exited cleanly";
  return Format("exited with status %d", exit->code);
}

Result<Converted> Helper::Convert(const Context& ctx, const std::string& in,
                                  const std::string& out) const {
  // Checked before the helper is started, so bad arguments cost no process.
  if (in.empty() || out.empty())
    return Fail(Record("invalid_arguments", "Convert needs both an input and an output path"));
  auto data = helper::RunOneShot(ctx, path, {"convert", "--in", in, "--out", out}, {kName});
  if (!data) return Fail(data.error());
  Converted c;
  std::optional<pellinor::Error> err;
  // A run can succeed yet bring no data. That is treated as a decoding error, so it gets the same
  // prefix below as a malformed field.
  if (!*data) {
    err = pellinor::Error("unexpected end of JSON input");
  } else {
    helper::ObjectReader r(**data);
    r.Text("path", c.path)
        .Text("format", c.format)
        .Int("width", c.width)
        .Int("height", c.height)
        .Int("bytes", c.bytes);
    if (auto done = r.Done(); !done) err = done.error();
  }
  if (err) return Fail(ErrorfW(*err, "decoding convert data: %w", *err));
  return c;
}

Result<screen::Permission> Helper::Permission(const Context& ctx, bool request) const {
  std::vector<std::string> args = {"permission"};
  if (request) args.push_back("--request");
  auto data = helper::RunOneShot(ctx, path, args, {kName});
  if (!data) return Fail(data.error());
  // Needs the qualified name, because inside Helper the bare one means this method.
  screen::Permission p;
  std::optional<pellinor::Error> err;
  if (!*data) {
    err = pellinor::Error("unexpected end of JSON input");
  } else {
    helper::ObjectReader r(**data);
    r.Bool("granted", p.granted).Bool("requested", p.requested);
    if (auto done = r.Done(); !done) err = done.error();
  }
  if (err) return Fail(ErrorfW(*err, "decoding permission data: %w", *err));
  return p;
}

Result<Helper> Locate() {
  auto path =
      helper::Locate({kName, "PELLINOR_PN_SCREEN", helper::ErrorText::kNamed, false, false, false});
  if (!path) return Fail(path.error());
  // Only the path is set; the session timings keep their defaults.
  Helper h;
  h.path = *path;
  return h;
}

}  // namespace pellinor::screen
