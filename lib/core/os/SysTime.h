#pragma once
// Wall clock, local time and time-zone services of the platform layer.
//
// Every time value crossing this interface is a signed 64-bit count of seconds
// since 1970-01-01 00:00:00 UTC, so no conversion here has a year-2038 limit.

#include <cstdint>
#include <ctime>

namespace zavora::os {

// The current UTC time in seconds since 1970; `milliseconds` (may be null)
// receives the milliseconds within that second.
int64_t currentUnixSeconds(uint16_t* milliseconds);

// The local calendar fields of a point in time (tm_gmtoff set). False when the
// C library cannot represent it; `out` is then zeroed.
bool unixToLocalTm(int64_t seconds, std::tm& out);

// Seconds since 1970 of calendar fields read as local time, daylight saving
// decided by the C library (the fields' tm_isdst is ignored). Out-of-range
// fields are normalised as mktime does. False when the time cannot be
// represented.
bool localTmToUnix(const std::tm& fields, int64_t& seconds);

// Local time minus UTC, in seconds, at the current moment.
long currentZoneOffsetSeconds();

// Tests only: switches the process to the named zone (a TZ value such as
// "Europe/Rome" or "UTC"; null restores the zone of the environment at start)
// and reloads the C library's zone settings.
void setTimeZoneForTest(const char* tz);

}  // namespace zavora::os
