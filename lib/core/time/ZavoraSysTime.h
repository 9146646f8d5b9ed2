#pragma once
// A calendar time marked as UTC or local time.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

struct UnixTime;
class StringBuffer;

// Calendar fields (Gregorian, proleptic) marked UTC or local. The fields are
// public: the HTTP, cookie, cache and certificate code read and write them.
// Several operations that look read-only convert the object between UTC and
// local time in place (toOleDate, isAfter, addDays, daysOld): see each one.
// All second counts are 64-bit; no conversion stops at 2038.
class ZavoraSysTime : public ZavoraObject {
public:
    ZavoraSysTime() { clear(); }
    ~ZavoraSysTime() override = default;
    ZavoraSysTime(const ZavoraSysTime&) = default;
    ZavoraSysTime& operator=(const ZavoraSysTime&) = default;

    uint16_t m_year = 0;
    uint16_t m_month = 0;      // 1-12
    uint16_t m_dayOfWeek = 0;  // 0 = Sunday ... 6 = Saturday
    uint16_t m_day = 0;        // 1-31
    uint16_t m_hour = 0;
    uint16_t m_minute = 0;
    uint16_t m_second = 0;
    uint16_t m_milliseconds = 0;
    bool m_isLocal = false;
    uint8_t m_flagA = 1;
    uint8_t m_flagB = 1;
    uint8_t m_flagC = 0;

    // All-zero fields, UTC, flags 1, 1, 0, no cached time_t.
    void clear();

    // The current time from the system clock, as UTC or as local time.
    void getCurrentGmt();
    void getCurrentLocal();

    // Seconds since 1970 of this time: a local time through the C library
    // (daylight saving decided by it), a UTC time by calendar arithmetic.
    // Flags copied. False (seconds 0) when the fields are not a valid time.
    bool toTimeStamp(UnixTime& out) const;
    int64_t toUnixTime64() const;
    // The low 32 bits of toUnixTime64, for the formats that carry 32 bits.
    uint32_t toUnixTime32() const;

    // A local time becomes UTC in place; a UTC time is unchanged.
    void toGmt();
    // A UTC time becomes local in place (milliseconds 0); a local time is
    // unchanged.
    void toLocal();

    // Local time minus UTC, in seconds, at this time.
    int64_t getZoneOffsetSeconds() const;

    // Seconds since 1970 of the fields read as local time; cached in the
    // object after the first call.
    int64_t toTimeT();

    // Converts this object to local time in place, then returns its OLE
    // Automation date (2.0 for an invalid date).
    double toOleDate();

    // Moves the time by n days (through the OLE date); the object is then
    // local time.
    void addDays(int n);

    // Converts both objects to UTC in place; true when this one is later
    // (to the second).
    bool isAfter(ZavoraSysTime& other);

    // Whole local days from this time to now; -9999 when either date lies
    // outside the OLE date range. Converts this object to local time.
    int daysOld();

    // Replaces `out` with "Tue, 05 Mar 2024 14:07:09 GMT"; a local time ends
    // with its offset ("+0100") unless that is 0. A day of week above 6 is
    // set to 0 and a month of 0 or above 12 to 1, in the object too.
    void getRfc822DateString(StringBuffer& out);
    // Replaces `out` with ISO 8601 text. Not local: the object becomes UTC in
    // place and the text is 2024-03-05T14:07:09Z (never milliseconds). Local:
    // the object becomes local time in place and the text is
    // 2024-03-05T15:07:09[.250]+01:00.
    void toIso8601(bool local, bool withMilliseconds, StringBuffer& out);
    // Appends 20240131T123456Z, the time in UTC (a local time is converted on
    // a copy).
    void getCompactIsoTimestamp(StringBuffer& out) const;

private:
    // Seconds since 1970 cached by toTimeT; kNoTimeT when not computed.
    static constexpr int64_t kNoTimeT = INT64_MIN;
    int64_t m_cachedTimeT = kNoTimeT;
};

}  // namespace zavora
