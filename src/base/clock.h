// Injectable clocks and the time stamps of records and file names.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellinor {

using SystemTime = std::chrono::system_clock::time_point;

// Every module that stamps or measures takes a Clock, so tests control time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  // The process-wide real clock.
  static std::shared_ptr<const Clock> Real();
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start) : now_(start) {}
  SystemTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(SystemTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SystemTime now_;
};

// "2026-12-16T22:28:02Z" (whole seconds, UTC): Go's time.RFC3339 of a UTC time.
std::string FormatRFC3339(SystemTime t);
// With the fraction, trailing zeros dropped: Go's RFC3339Nano.
std::string FormatRFC3339Nano(SystemTime t);
// Accepts "Z" or a numeric offset and an optional fraction.
std::optional<SystemTime> ParseRFC3339(std::string_view s);

// Local time, "YYYY-MM-DD-HHMMSS" (file names).
std::string LocalFileStamp(SystemTime t);
// Local time formatted with strftime; "%f" is not supported (LocalLogStamp
// writes milliseconds).
std::string FormatLocal(SystemTime t, const char* strftime_format);
// UTC time formatted with strftime.
std::string FormatUTC(SystemTime t, const char* strftime_format);
// Local "YYYY-MM-DDThh:mm:ss.mmm" (log lines).
std::string LocalLogStamp(SystemTime t);

// Builds a time from UTC fields (tests and fixtures).
SystemTime UtcTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace pellinor
