/*
 * Turns signed seconds since 1970 into UTC calendar fields, orders two time stamps and reads the
 * system clock. The result goes into an object the caller passes in, which is reset first so that
 * no old field survives.
 */
#include "core/time/UnixTime.h"

#include "core/os/SysTime.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"

namespace zavora {

void UnixTime::initialise() {
    m_seconds = 0;
    m_flagA = 1;
    m_flagB = 1;
    m_flagC = 0;
}

bool UnixTime::toSysTime(ZavoraSysTime& out) const {
    // Clearing first also drops the cached time_t of `out`, which would belong to its former
    // fields.
    out.clear();
    // Floor division keeps times before 1970 on the right day.
    int64_t days = m_seconds / 86400;
    int64_t secs = m_seconds % 86400;
    // C++ division truncates toward zero: for -1 second it gives day 0 and -1 left over, corrected
    // here to day -1 and 86399, which is 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    int64_t year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    if (year < 1 || year > 65535) {
        return false;
    }
    out.m_year = static_cast<uint16_t>(year);
    out.m_month = static_cast<uint16_t>(month);
    out.m_day = static_cast<uint16_t>(day);
    // 1970-01-01 was a Thursday.
    out.m_dayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);
    out.m_hour = static_cast<uint16_t>(secs / 3600);
    out.m_minute = static_cast<uint16_t>((secs / 60) % 60);
    out.m_second = static_cast<uint16_t>(secs % 60);
    out.m_milliseconds = 0;
    out.m_isLocal = false;
    out.m_flagA = m_flagA;
    out.m_flagB = m_flagB;
    out.m_flagC = m_flagC;
    return true;
}

int UnixTime::compareTimeStamps(const UnixTime& a, const UnixTime& b) {
    if (a.m_seconds < b.m_seconds) {
        return -1;
    }
    return a.m_seconds > b.m_seconds ? 1 : 0;
}

void UnixTime::getCurrentTimeStamp(UnixTime& out) {
    out.initialise();
    out.m_seconds = os::currentUnixSeconds(nullptr);
}

}  // namespace zavora
