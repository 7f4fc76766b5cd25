#include "base/time.h"

namespace zel {

Time Time::Now() { return Time(); }
Time Time::FromUnix(std::int64_t, std::int64_t, std::int32_t) { return Time(); }
Time Time::FromTimePoint(std::chrono::system_clock::time_point) { return Time(); }
bool Time::IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }
std::int64_t Time::UnixNano() const { return 0; }
Time Time::Local() const { return *this; }
Time Time::In(std::int32_t) const { return *this; }
Time Time::Add(std::chrono::nanoseconds) const { return *this; }
std::chrono::nanoseconds Time::Sub(const Time&) const { return {}; }
Time::Civil Time::Fields() const { return {}; }
Result<Time> ParseRFC3339(std::string_view) { return Fail(Error::New("not implemented")); }
std::string FormatRFC3339(const Time&) { return {}; }

}  // namespace zel
