/*
 * Represents an instant as whole Unix seconds plus nanoseconds, with a zone offset that affects
 * only how it is shown, and converts it to and from calendar fields and text. The constructing
 * functions go through FromUnix, which keeps nanoseconds between 0 and 999999999; Add keeps the
 * same rule. Parsing checks each field, turns the date into days and subtracts the offset.
 * Formatting goes the other way through Fields. Divisions that may see negative values round down,
 * so times before 1970 work the same way.
 */
#include "base/time.h"

#include <time.h>

#include <charconv>
#include <limits>

#include "base/strings.h"

namespace zel {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil: splits the day count into 400-year eras of 146097 days, then year,
// day of year and March-based month. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which is
// January 1 of 1970 once the year is moved back to a January start.
constexpr void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1, 1, 1) * 86400 == -62135596800);

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table; ParseRFC3339 checks it first.
int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// C++ division truncates toward zero; this rounds down, so -1 / 86400 gives -1 and the remainder
// is never negative for a positive divisor.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t LocalOffset(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // A time that cannot be broken down is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()).Local(); }

// Accepts nanoseconds of either sign and any size, carrying whole seconds over: 0 seconds and -1
// nanosecond become second -1 with 999999999 nanoseconds.
Time Time::FromUnix(std::int64_t unix_seconds, std::int64_t nanos, std::int32_t offset_seconds) {
  Time t;
  t.unix_ = unix_seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<std::int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns, 0);
}

bool Time::IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }

std::int64_t Time::UnixNano() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Saturates one second short of the limit so that adding nanos_ cannot overflow: the last second
  // converted exactly is 9223372035.
  if (unix_ > kMax / kNanosPerSecond - 1) return kMax;
  if (unix_ < kMin / kNanosPerSecond + 1) return kMin;
  return unix_ * kNanosPerSecond + nanos_;
}

Time Time::Local() const { return In(LocalOffset(unix_)); }

Time Time::In(std::int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  Time t = *this;
  t.unix_ += FloorDiv(ns, kNanosPerSecond);
  std::int64_t rest = nanos_ + (ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond);
  // Both summands are below one second, so at most one carry is needed.
  if (rest >= kNanosPerSecond) {
    rest -= kNanosPerSecond;
    ++t.unix_;
  }
  t.nanos_ = static_cast<std::int32_t>(rest);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // Saturates at the ends of the range (about 292 years either way) instead of overflowing.
  using Limits = std::numeric_limits<std::int64_t>;
  std::int64_t secs = 0, ns = 0, total = 0;
  if (__builtin_sub_overflow(unix_, earlier.unix_, &secs) || __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(nanos_ - earlier.nanos_), &total)) {
    // Any of the three steps may have overflowed, so the sign comes from comparing the two times.
    return std::chrono::nanoseconds(After(earlier) ? Limits::max() : Limits::min());
  }
  return std::chrono::nanoseconds(total);
}

Time::Civil Time::Fields() const {
  // The offset is added first, so the fields are those of the zone. At offset 0, second -1 gives
  // day -1 and 86399 seconds, that is 1969-12-31 23:59:59.
  std::int64_t local = unix_ + offset_;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// Takes one whole number and one unit letter, so "90m" is 5400 seconds while "90", "1h30m" and
// "1.5h" are refused.
std::optional<std::chrono::seconds> ParseAge(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  constexpr std::int64_t kCentury = 100LL * 366 * 86400;
  // from_chars stops at the first foreign character and accepts a minus sign, hence the end and
  // sign checks. Dividing the limit by the unit bounds n before the multiplication, which
  // therefore cannot overflow; for days the largest n is 36600.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 0 || n > kCentury / unit) return std::nullopt;
  return std::chrono::seconds(n * unit);
}

// Reads strictly from left to right with i as the shared position. The T and Z must be upper case
// and a zone is required.
Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&](const char* why) { return Fail(Errorf("parsing time %s: %s", Quote(text).c_str(), why)); };
  size_t i = 0;
  // Reads exactly n digits; on failure neither i nor out changes.
  auto digits = [&](size_t n, int& out) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto sep = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!(digits(4, year) && sep('-') && digits(2, month) && sep('-') && digits(2, day) && sep('T') && digits(2, hour) &&
        sep(':') && digits(2, minute) && sep(':') && digits(2, second))) {
    return bad("not an RFC 3339 date-time");
  }
  // The month is checked before the day because DaysIn depends on it.
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return bad("second out of range");

  std::int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    // The weight of the first fractional digit in nanoseconds: ".25" adds 200000000 and 50000000.
    // It reaches 0 after nine digits.
    std::int64_t scale = 100'000'000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits beyond the ninth are accepted and dropped.
      if (scale > 0) {
        nanos += (text[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad("missing fractional second digits");
  }

  std::int32_t offset = 0;
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    bool negative = text[i] == '-';
    ++i;
    int oh, om;
    if (!(digits(2, oh) && sep(':') && digits(2, om))) return bad("bad zone offset");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return bad("missing zone offset");
  }
  if (i != text.size()) return bad("extra text after the date-time");

  // The text gives local time, so the offset is subtracted to reach UTC: 12:00:00+02:00 is
  // 10:00:00Z. The offset is kept for display.
  std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos, offset);
}

std::string FormatRFC3339(const Time& in) {
  // RFC 3339 offsets have no seconds; a zone offset with seconds (historic
  // local mean times) is shown in UTC rather than as a different instant.
  const Time t = in.Offset() % 60 == 0 ? in : in.ToUTC();
  Time::Civil c = t.Fields();
  std::string out;
  out.reserve(35);
  if (c.year < 0) {
    // The sign is written apart because the width of %04lld would count it: year -5 gives "-0005",
    // not "-005".
    out += Sprintf("-%04lld", static_cast<long long>(-c.year));
  } else {
    out += Sprintf("%04lld", static_cast<long long>(c.year));
  }
  out += Sprintf("-%02d-%02dT%02d:%02d:%02d", c.month, c.day, c.hour, c.minute, c.second);
  if (t.Nanosecond() != 0) {
    // Padding to nine digits keeps leading zeros, so 5000000 nanoseconds become ".005". The value
    // is not zero, so trimming stops before the text is empty.
    std::string frac = Sprintf("%09d", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  std::int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // Made positive so that the sign appears once: -19800 gives "-05:30".
    if (off < 0) off = -off;
    out += Sprintf("%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

}  // namespace zel
