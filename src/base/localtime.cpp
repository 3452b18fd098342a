#include "base/localtime.h"

#include <cstdio>
#include <ctime>

namespace pellinor {
namespace {

std::string Offset(long gmtoff, bool zulu) {
  if (gmtoff == 0 && zulu) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  long m = (gmtoff < 0 ? -gmtoff : gmtoff) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, m / 60 % 100, m % 60);
  return buf;
}

std::string Format(SystemTime t, bool nanos, bool zulu = true) {
  auto secs_tp = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t secs = std::chrono::system_clock::to_time_t(secs_tp);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos) {
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs_tp).count();
    if (ns) {
      std::snprintf(buf, sizeof buf, ".%09lld", ns);
      std::string frac(buf);
      while (frac.back() == '0') frac.pop_back();
      out += frac;
    }
  }
  return out + Offset(tm.tm_gmtoff, zulu);
}

bool Digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string FormatRFC3339Local(SystemTime t) { return Format(t, false); }
std::string FormatRFC3339NanoLocal(SystemTime t) { return Format(t, true); }
std::string FormatRFC3339Offset(SystemTime t) { return Format(t, false, false); }

std::optional<SystemTime> ParseLocalFileStamp(std::string_view s) {
  if (s.size() != 17 || s[4] != '-' || s[7] != '-' || s[10] != '-') return std::nullopt;
  std::string_view y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2), h = s.substr(11, 2),
                   mi = s.substr(13, 2), sec = s.substr(15, 2);
  for (auto part : {y, mo, d, h, mi, sec})
    if (!Digits(part)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Num(y) - 1900;
  tm.tm_mon = Num(mo) - 1;
  tm.tm_mday = Num(d);
  tm.tm_hour = Num(h);
  tm.tm_min = Num(mi);
  tm.tm_sec = Num(sec);
  tm.tm_isdst = -1;
  std::tm want = tm;
  std::time_t secs = ::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime normalises 2026-02-31 into March; such a name is not a time stamp.
  if (tm.tm_year != want.tm_year || tm.tm_mon != want.tm_mon || tm.tm_mday != want.tm_mday ||
      tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec)
    return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace pellinor
