#include "base/format.h"
#include "base/process.h"
#include "helper/helper.h"
#include "stderrtail/tail.h"

namespace pellinor::helper {

namespace {
// How much standard error the vision and screen runs keep for their errors.
constexpr size_t kWideStderr = 64 * 1024;
}  // namespace

Result<std::optional<Json>> RunOneShot(const Context& ctx, const std::string& path,
                                       const std::vector<std::string>& args,
                                       const OneShotStyle& style) {
  stderrtail::Tail tail(style.text_client ? stderrtail::kKeep : kWideStderr);
  RunOptions options;
  options.spawn.args.push_back(path);
  options.spawn.args.insert(options.spawn.args.end(), args.begin(), args.end());
  options.stderr_sink = tail.Sink();

  auto fail = [&](std::string code, std::string message, std::string stderr_text) {
    return Fail(MakeError(style.name, ErrorText::kNamed,
                          {std::move(code), std::move(message), std::move(stderr_text)}));
  };

  auto run = pellinor::Run(ctx, options);
  if (!run) {
    if (style.text_client) {
      if (run.error().Is(codes::kNotFound))
        return fail("unavailable", Format("%s could not be run: %v", path, run.error()), "");
      return fail("internal_error", Format("running %s: %v", path, run.error()), tail.String());
    }
    return Fail(ErrorfW(run.error(), "running %s: %w", path, run.error()));
  }

  const ExitStatus& status = run->status;
  std::string stderr_text = tail.String();
  // The vision and screen runs attach standard error only to a failed run.
  std::string attached = style.text_client || !status.Success() ? stderr_text : std::string();
  if (!status.Success() && status.Code() != 1 && status.Code() != 2)
    return fail("internal_error", Format("helper exited with status %d", status.Code()),
                stderr_text);

  auto env = DecodeEnvelope(run->out);
  if (!env)
    return fail("internal_error", Format("helper stdout was not valid JSON: %v", env.error()),
                attached);
  if (env->contract != kContract) {
    return fail(
        "internal_error",
        Format("helper speaks contract v%d, this build expects v%d; the embedded helper and "
               "the app are out of step",
               env->contract, kContract),
        "");
  }
  if (env->ok) return env->data;
  if (env->error) return fail(env->error->code, env->error->message, attached);
  return fail("internal_error", "ok=false with no error body", "");
}

}  // namespace pellinor::helper
