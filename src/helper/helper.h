// helper: the client side of the helper contract, shared by the helper
// clients: the envelope, the error record callers look into, locating a
// helper, the one-shot runner and the 0600 temporary documents that carry
// large inputs. Depends on base and stderrtail.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pellinor::helper {

// The contract number this build speaks.
inline constexpr int64_t kContract = 1;

// The last JSON object a helper prints.
struct Envelope {
  int64_t contract = 0;
  bool ok = false;
  std::optional<Json> data;  // kept undecoded; absent when the key was missing
  struct Failure {
    std::string code;
    std::string message;
  };
  std::optional<Failure> error;
};

// Decodes one envelope; the text must hold exactly one JSON value. Invalid UTF-8
// is replaced first, so a stray byte in a helper's message still decodes.
Result<Envelope> DecodeEnvelope(std::string_view text);

// A failure reported by a helper's envelope or made by its client.
struct ErrorRecord {
  std::string code;
  std::string message;
  std::string stderr_text;  // the tail of the helper's standard error
};

// How a client's error reads: "pn-llm: code: message (stderr: ...)", or for the
// audio client "code: message" with the standard error only in the record.
enum class ErrorText { kNamed, kCodeOnly };

// The error value a client returns for a record; its code() is the record's
// code, so callers may also test it with Is().
pellinor::Error MakeError(std::string_view helper_name, ErrorText style, ErrorRecord record);
// The record inside an error made by MakeError (looking through wrapping
// layers); nullopt for plain errors.
std::optional<ErrorRecord> RecordOf(const pellinor::Error& e);

// Strict field reading: a missing key or null leaves the field as it is, a
// value of another type is an error.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& j);
  ObjectReader& Text(std::string_view key, std::string& out);
  ObjectReader& Int(std::string_view key, int64_t& out);
  ObjectReader& Float(std::string_view key, double& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  // The raw value of a key, when present and not null.
  const Json* Raw(std::string_view key);
  // Records the first failure of a nested decode.
  void Note(const pellinor::Error& e);
  Result<> Done() const;

 private:
  const Json* Field(std::string_view key, bool (Json::*is)() const noexcept, const char* want);
  const Json* j_;
  std::optional<pellinor::Error> err_;
};

// Decodes a list of records with fn; null is an empty list.
template <class T, class Fn>
Result<std::vector<T>> DecodeList(const Json* j, Fn fn) {
  std::vector<T> out;
  if (!j || j->is_null()) return out;
  if (!j->is_array()) return Fail("cannot decode " + std::string(j->type_name()) + " as a list");
  for (const auto& item : *j) {
    auto v = fn(item);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Decodes a line's `event` text and `contract` number, as the streamed readers
// look at every line first.
struct LineKind {
  std::string event;
  std::optional<int64_t> contract;
};
Result<LineKind> DecodeLineKind(std::string_view line);

// Locating a helper: the variable, then beside the program's own executable,
// then (development builds only) the working directory.
struct LocateSpec {
  std::string name;      // "pn-llm"
  std::string variable;  // "PELLINOR_PN_LLM"
  ErrorText style = ErrorText::kNamed;
  // Which failures are "unavailable" records rather than plain errors.
  bool record_variable = false;
  bool record_executable = false;
  bool record_not_found = false;
};
// What Locate reads of the world, replaceable in tests.
struct LocateWorld {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<Result<std::string>()> executable;
  std::function<std::optional<std::string>()> working_dir;
  static LocateWorld Real();
};
// True when this build includes the working-directory candidate.
bool DevLocate();
Result<std::string> Locate(const LocateSpec& request, const LocateWorld& world = LocateWorld::Real());

// The one-shot runner: the helper prints its envelope alone.
struct OneShotStyle {
  std::string name;  // "pn-vision"
  // The text client's differences: standard error in a 4096-byte tail attached
  // whatever the status, and a missing program is "unavailable".
  bool text_client = false;
};
// Returns the envelope's data (absent when the key was missing) or the error.
Result<std::optional<Json>> RunOneShot(const Context& ctx, const std::string& path,
                                       const std::vector<std::string>& args,
                                       const OneShotStyle& style);

// A new file "<dir>/<prefix><random><suffix>" of mode 0600 holding data, in the
// system's temporary folder; the failure names its step.
struct TempDocFailure {
  enum Step { kCreate, kMode, kWrite, kClose } step;
  pellinor::Error cause;
};
std::expected<std::string, TempDocFailure> WriteTempDoc(std::string_view prefix,
                                                        std::string_view suffix,
                                                        std::string_view data);

// Removes a file when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace pellinor::helper
