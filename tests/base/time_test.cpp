/*
 * Pins how points in time are parsed, formatted, shifted and compared, and how short ages such as
 * "8h" become seconds. A value carries an instant plus a UTC offset, so many cases check both
 * parts separately. Parsing and formatting are run against each other, which shows where text is
 * normalised on the way back. One test changes the process-wide TZ variable and must put it back,
 * because later tests share it.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zel {
namespace {

TEST(Time, ZeroValueIsYearOneUTC) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_TRUE(Time::Zero().IsZero());
  EXPECT_EQ(FormatRFC3339(z), "0001-01-01T00:00:00Z");
  // 719162 days lie between 0001-01-01 and 1970-01-01; times 86400 that is 62135596800 seconds.
  EXPECT_EQ(z.Unix(), -62135596800);
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  // The same instant written at another offset is still zero.
  auto shifted = ParseRFC3339("0001-01-01T02:00:00+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(shifted->IsZero());
  // Unix time 0 is a real moment in 1970, so it must not be mistaken for an unset time.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(z.Add(std::chrono::nanoseconds(1)).IsZero());
}

TEST(ParseRFC3339, ReadsFractionsAndOffsets) {
  struct Case {
    std::string_view in;
    std::int64_t unix;
    std::int32_t nanos, offset;
    std::string_view formatted;
  };
  // The offset is subtracted to reach UTC: 01:30 at -07:00 is 08:30Z, 30600 seconds after
  // 1709251200, hence 1709281800. Before 1970 the seconds round down and the nanoseconds count
  // forward, so the last nanosecond of 1969 is -1 and 999999999.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.5Z", 1709251199, 500000000, 0, "2024-02-29T23:59:59.5Z"},
      {"2024-03-01T01:30:00+01:30", 1709251200, 0, 5400, "2024-03-01T01:30:00+01:30"},
      {"2024-03-01T01:30:00.000000001-07:00", 1709281800, 1, -25200, "2024-03-01T01:30:00.000000001-07:00"},
      {"2024-03-01T01:30:00.120000000+00:00", 1709256600, 120000000, 0, "2024-03-01T01:30:00.12Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      // Digits beyond nanoseconds are dropped.
      {"2000-01-01T00:00:00.1234567891Z", 946684800, 123456789, 0, "2000-01-01T00:00:00.123456789Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->Offset(), c.offset);
    EXPECT_EQ(FormatRFC3339(*t), c.formatted);
  }
}

TEST(ParseRFC3339, RejectsWhatIsNotAnRFC3339DateTime) {
  // The list includes a leap day in a common year, a leap second, and an offset without its colon.
  const std::string_view bad[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00Z",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00",
      "2024-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00Zjunk",
      "+2024-01-01T00:00:00Z",
  };
  for (std::string_view in : bad) {
    SCOPED_TRACE(in);
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Text().starts_with("parsing time \"")) << t.error().Text();
  }
}

TEST(Time, LocalUsesTheZoneOffsetOfThatInstant) {
  const char* old = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer only tells whether TZ was set at all, since unset and empty are different states.
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  Time winter = Time::FromUnix(1704067200).Local();  // 2024-01-01T00:00:00Z
  Time summer = Time::FromUnix(1719792000).Local();  // 2024-07-01T00:00:00Z
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // TZ is already restored here, so the expected -05:00 can only come from the offset stored in
  // the value.
  EXPECT_EQ(FormatRFC3339(winter), "2023-12-31T19:00:00-05:00");
  EXPECT_EQ(FormatRFC3339(summer), "2024-06-30T20:00:00-04:00");
  EXPECT_TRUE(winter.Equal(winter.ToUTC()));
  // Equal compares the instant alone, while == also sees the different offset.
  EXPECT_FALSE(winter == winter.ToUTC());
}

TEST(Time, ArithmeticNormalisesNanoseconds) {
  Time t = Time::FromUnix(10, -1);
  EXPECT_EQ(t.Unix(), 9);
  EXPECT_EQ(t.Nanosecond(), 999999999);
  // 999999999 plus 2 nanoseconds passes one second, so 1 is carried and 1 nanosecond remains.
  Time u = t.Add(std::chrono::nanoseconds(2));
  EXPECT_EQ(u.Unix(), 10);
  EXPECT_EQ(u.Nanosecond(), 1);
  EXPECT_EQ(u.Sub(t), std::chrono::nanoseconds(2));
  EXPECT_TRUE(t.Before(u));
  EXPECT_EQ(u.UnixNano(), 10'000'000'001);
}

TEST(Time, SubSaturatesFarApartInstants) {
  auto far = ParseRFC3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(far);
  // A signed 64-bit count of nanoseconds reaches about 292 years, far less than this gap, so the
  // result is clamped instead of wrapping.
  EXPECT_EQ(far->Sub(Time::Zero()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time::Zero().Sub(*far), std::chrono::nanoseconds::min());
}

TEST(FormatRFC3339, OffsetWithSecondsIsShownInUTC) {
  // Historic local mean times have offsets with seconds, which RFC 3339
  // cannot show; the text must still name the same instant.
  Time t = Time::FromUnix(0, 0, 3208);
  // The offset of 3208 seconds is 53 minutes 28 seconds, and the text has room only for hours and
  // minutes.
  auto back = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equal(t));
}

}  // namespace
}  // namespace zel

TEST(ParseAge, WholeUnitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // An empty optional means the text must be refused. The largest accepted age is 36600 days; the
  // twenty-digit case would not fit in 64 bits.
  const Case cases[] = {
      {"45s", 45},
      {"30m", 1800},
      {"8h", 28800},
      {"7d", 604800},
      {"0m", 0},
      {"", {}},
      {"m", {}},
      {"5", {}},
      {"5w", {}},
      {"-5m", {}},
      {"+5m", {}},
      {"5 m", {}},
      {"1.5h", {}},
      {"36601d", {}},
      {"99999999999999999999s", {}},
      {"36600d", 36600LL * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = zel::ParseAge(c.text);
    // This must be fatal: once both sides agree, a parsed value guarantees that the expected one
    // can be dereferenced too.
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}
