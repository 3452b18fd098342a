// base: the shared toolkit every module stands on: errors as values, Go-style
// message formatting, UTF-8 text helpers, lexical paths, atomic files, clocks and
// stamps, random ids, JSON helpers, cancellation contexts, owned file
// descriptors, processes and the process-wide diagnostic log hook. Depends on the
// C++ library, {fmt}, nlohmann-json and OpenSSL only.
//
// This header: Error and Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pellinor {

// An error value: a message, an optional machine-readable code, and the wrapped
// cause. text() is "message: cause text" down the chain, the way a user sees it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  // The full text: this message followed by ": " and each cause's text.
  std::string text() const;
  // This layer's own message, without causes.
  const std::string& message() const { return message_; }
  // The code of this layer, or of the nearest cause that has one.
  std::string code() const;
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause carries the code.
  bool Is(std::string_view code) const;

  // Wraps cause under a new message: Wrapped("reading note", e).text() ==
  // "reading note: <e.text()>". The code is inherited unless one is given.
  static Error Wrapped(std::string message, Error cause, std::string code = {});

  // An error whose text is exactly message even though it carries a cause for
  // Is() (the "%w" of a format that already spells the cause out).
  static Error WithCause(std::string message, Error cause, std::string code = {});

 private:
  std::string message_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
  bool cause_in_text_ = true;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string code = {}) {
  return std::unexpected(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Wraps with a short lower-case phrase naming the step: Wrap(err, "reading note").
inline std::unexpected<Error> Wrap(Error cause, std::string phrase) {
  return std::unexpected(Error::Wrapped(std::move(phrase), std::move(cause)));
}

// errno as an error: "open /x: No such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);
Error ErrnoError(std::string_view op, int err);

// Well-known codes for callers that branch on a kind.
namespace codes {
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kPermission = "permission";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kDeadline = "deadline";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kTooLarge = "too_large";
}  // namespace codes

}  // namespace pellinor
