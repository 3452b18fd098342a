#include "base/localtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace pellinor;
using namespace std::chrono_literals;

namespace {

// Pins the zone for the test and restores the caller's afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

TEST(LocalTime, RFC3339WithZoneOffset) {
  ZoneGuard zone("Europe/Berlin");
  SystemTime summer = UtcTime(2026, 8, 30, 12, 15, 0);
  EXPECT_EQ(FormatRFC3339Local(summer), "2026-08-30T14:15:00+02:00");
  EXPECT_EQ(FormatRFC3339Local(summer + 250ms), "2026-08-30T14:15:00+02:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(summer + 250ms), "2026-08-30T14:15:00.25+02:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(summer + 1ns), "2026-08-30T14:15:00.000000001+02:00");
  EXPECT_EQ(FormatRFC3339Local(UtcTime(2026, 1, 5, 0, 0, 0)), "2026-01-05T01:00:00+01:00");
  EXPECT_EQ(FormatRFC3339Offset(summer + 250ms), "2026-08-30T14:15:00+02:00");
  {
    ZoneGuard utc("UTC");
    EXPECT_EQ(FormatRFC3339Local(summer), "2026-08-30T12:15:00Z");
    EXPECT_EQ(FormatRFC3339Offset(summer), "2026-08-30T12:15:00+00:00");
  }
  {
    ZoneGuard india("Asia/Kolkata");
    EXPECT_EQ(FormatRFC3339Local(summer), "2026-08-30T17:45:00+05:30");
  }
  ZoneGuard west("America/St_Johns");
  EXPECT_EQ(FormatRFC3339Local(summer), "2026-08-30T09:45:00-02:30");
  EXPECT_EQ(FormatRFC3339Offset(summer), "2026-08-30T09:45:00-02:30");
}

TEST(LocalTime, FileStampRoundTripsAndRefusesOtherNames) {
  ZoneGuard zone("Europe/Berlin");
  auto t = ParseLocalFileStamp("2026-08-30-141500");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, UtcTime(2026, 8, 30, 12, 15, 0));
  EXPECT_EQ(LocalFileStamp(*t), "2026-08-30-141500");
  for (const char* bad : {"", "2026-08-30-141500-2", "2026-08-30-141500-ca1b2", "2026-08-30 141500",
                          "2026-08-30-14150", "2026-02-31-120000", "2026-13-01-120000",
                          "2026-08-30-246000", "abcd-08-30-141500", "+026-08-30-141500"})
    EXPECT_FALSE(ParseLocalFileStamp(bad)) << bad;
}
