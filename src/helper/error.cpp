#include "helper/helper.h"

namespace pellinor::helper {

namespace {
// The record travels inside the error as two marked cause layers, so wrapping
// layers above it keep it reachable.
constexpr const char* kMessageMark = "helper.message";
constexpr const char* kStderrMark = "helper.stderr";
}  // namespace

pellinor::Error MakeError(std::string_view helper_name, ErrorText style, ErrorRecord record) {
  std::string text;
  if (style == ErrorText::kNamed) {
    text = std::string(helper_name) + ": " + record.code + ": " + record.message;
    if (!record.stderr_text.empty()) text += " (stderr: " + record.stderr_text + ")";
  } else {
    text = record.code + ": " + record.message;
  }
  pellinor::Error inner = pellinor::Error::Wrapped(
      record.message, pellinor::Error(record.stderr_text, kStderrMark), kMessageMark);
  return pellinor::Error::WithCause(std::move(text), std::move(inner), record.code);
}

std::optional<ErrorRecord> RecordOf(const pellinor::Error& e) {
  for (const pellinor::Error* layer = &e; layer; layer = layer->cause()) {
    const pellinor::Error* msg = layer->cause();
    if (!msg || msg->code() != kMessageMark) continue;
    const pellinor::Error* err = msg->cause();
    if (!err || err->code() != kStderrMark) continue;
    ErrorRecord rec;
    rec.code = layer->code() == kMessageMark ? "" : layer->code();
    rec.message = msg->message();
    rec.stderr_text = err->message();
    return rec;
  }
  return std::nullopt;
}

}  // namespace pellinor::helper
