#pragma once
// An instant with nanosecond precision and the zone offset it was read or
// made in. The zero value is 0001-01-01T00:00:00Z, which is what an absent
// time field leaves.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // Now, in the local zone.
  static Time Now();
  static Time Zero() { return Time(); }
  // The instant `unix_seconds` + `nanos` after 1970-01-01T00:00:00Z, shown at
  // `offset_seconds` east of UTC. `nanos` may be any value; it is normalised.
  static Time FromUnix(std::int64_t unix_seconds, std::int64_t nanos = 0, std::int32_t offset_seconds = 0);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  // True for 0001-01-01T00:00:00Z (whatever the zone offset).
  bool IsZero() const;

  std::int64_t Unix() const { return unix_; }
  // Nanoseconds within the second, 0..999999999.
  std::int32_t Nanosecond() const { return nanos_; }
  // Nanoseconds since the Unix epoch; saturates outside roughly 1678..2262.
  std::int64_t UnixNano() const;
  // Seconds east of UTC.
  std::int32_t Offset() const { return offset_; }

  // The same instant shown in UTC, in the local zone, or at a fixed offset.
  Time ToUTC() const { return In(0); }
  Time Local() const;
  Time In(std::int32_t offset_seconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  // The duration between two instants, saturated at the nanosecond range.
  std::chrono::nanoseconds Sub(const Time& earlier) const;

  // Same instant (zone offsets may differ).
  bool Equal(const Time& o) const { return unix_ == o.unix_ && nanos_ == o.nanos_; }
  bool Before(const Time& o) const { return unix_ < o.unix_ || (unix_ == o.unix_ && nanos_ < o.nanos_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant and same offset.
  bool operator==(const Time& o) const = default;

  // Civil fields in the value's own zone.
  struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second;
  };
  Civil Fields() const;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t unix_ = kZeroUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// RFC 3339 date-time: "2006-01-02T15:04:05Z", optional fraction of 1 to 9
// digits after the seconds, zone "Z" or +hh:mm / -hh:mm. Fails with a text
// that quotes the input.
Result<Time> ParseRFC3339(std::string_view text);

// A span of time as people type one: whole seconds, minutes, hours or days,
// "45s", "30m", "8h", "7d"; nullopt for anything else, a sign or a span past
// a hundred years.
std::optional<std::chrono::seconds> ParseAge(std::string_view text);

// "2006-01-02T15:04:05.999999999Z07:00": fraction with trailing zeros dropped
// (none when zero), "Z" for offset 0, else +hh:mm / -hh:mm.
std::string FormatRFC3339(const Time& t);

}  // namespace zel
