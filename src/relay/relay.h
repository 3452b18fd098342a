// relay: the client of the capture relay that stands between the desktop and
// the user's phone. Three calls (PUT /v1/slot, GET and DELETE /v1/blob), each
// authorised by the capture's bearer token alone, and the polling schedules
// that wait for photos. It only ever moves sealed envelopes. Depends on base and
// http.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pellinor::relay {

using Duration = std::chrono::nanoseconds;

// The largest envelope the relay hands out.
inline constexpr size_t kMaxEnvelope = 10485760;

// Code and text of the "nothing yet" answer (a 404 to a fetch).
inline constexpr std::string_view kNothing = "relay_nothing";
inline constexpr std::string_view kNothingText = "nothing on the relay yet";
// True only for that error itself, not for an error wrapping it.
bool IsNothing(const Error& e);

struct Schedule {
  Duration min;
  Duration max;
  double factor;
};
// The capture's first photo, and each further one.
inline constexpr Schedule kFirstPhoto{std::chrono::seconds(1), std::chrono::seconds(8), 1.6};
inline constexpr Schedule kFurtherPhoto{std::chrono::seconds(8), std::chrono::seconds(20), 1.3};

// Waits d, or less when ctx ends first; true when the whole wait passed.
using Sleeper = std::function<bool(const Context& ctx, Duration d)>;
// The real one: waits on the context.
bool SleepFor(const Context& ctx, Duration d);

// The relay address must be https; plain http is allowed only to this
// computer (loopback), where tests run their relay. Error: "relay address %q
// must use https".
Result<> CheckBaseURL(std::string_view base_url);

struct ClientOptions {
  // Without a trailing "/"; request URLs are this followed by the path.
  std::string base_url;
  // Overall time-out of one request; zero means none beyond the context.
  Duration timeout = std::chrono::seconds(30);
  // Waits between polls; empty means SleepFor.
  Sleeper sleep;
};

// Holds no mutable state: one client may serve several tasks at once. The
// token is sent only in the Authorization header and never appears in an
// error text.
class Client {
 public:
  explicit Client(ClientOptions options);

  Result<> PutSlot(const Context& ctx, std::string_view token, std::string_view envelope) const;
  // Photo n (n ≤ 1 is the first photo). A 404 is the error IsNothing.
  Result<std::string> GetPhoto(const Context& ctx, std::string_view token, int n) const;
  Result<std::string> GetBlob(const Context& ctx, std::string_view token) const {
    return GetPhoto(ctx, token, 1);
  }
  // A photo the relay no longer has (404) counts as deleted.
  Result<> DeletePhoto(const Context& ctx, std::string_view token, int n) const;
  Result<> DeleteBlob(const Context& ctx, std::string_view token) const {
    return DeletePhoto(ctx, token, 1);
  }

  // Polls photo 1 on the first schedule, waiting first_wait before the first
  // try (none when it is not positive). Ends only with a photo or with ctx:
  // then "gave up waiting for the capture: %w" around the last relay failure,
  // or the nothing-yet error when the relay only ever had nothing.
  Result<std::string> AwaitBlob(const Context& ctx, std::string_view token,
                                Duration first_wait) const;
  // Polls photo n on the further schedule, trying at once.
  Result<std::string> AwaitPhoto(const Context& ctx, std::string_view token, int n) const;

  const std::string& base_url() const { return options_.base_url; }

 private:
  Result<std::string> Await(const Context& ctx, std::string_view token, int n, Duration first_wait,
                            const Schedule& schedule) const;

  ClientOptions options_;
};

// The path of photo n: "/v1/blob" for n ≤ 1, else "/v1/blob?n=<n>".
std::string PhotoPath(int n);

}  // namespace pellinor::relay
