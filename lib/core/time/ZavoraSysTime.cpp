/*
 * Converts calendar fields between UTC, local time, seconds since 1970 and OLE dates. Seconds are
 * the hub: toTimeStamp checks the fields and turns them into a UnixTime, and UnixTime::toSysTime
 * or the C library's local-time record turns seconds back into fields. m_isLocal decides which
 * path a conversion takes, so it must match the fields at the time of each call. The conversions
 * that rewrite the fields also reset m_cachedTimeT, which only toTimeT fills.
 */
#include "core/time/ZavoraSysTime.h"

#include <cmath>
#include <ctime>

#include "core/os/SysTime.h"
#include "core/time/DateParser.h"
#include "core/time/UnixTime.h"

namespace zavora {

namespace {

// The fields as a C-library calendar record (tm_isdst left to the library).
std::tm toTm(const ZavoraSysTime& t) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.m_year) - 1900;
    tm.tm_mon = static_cast<int>(t.m_month) - 1;
    tm.tm_mday = t.m_day;
    tm.tm_hour = t.m_hour;
    tm.tm_min = t.m_minute;
    tm.tm_sec = t.m_second;
    tm.tm_isdst = -1;
    return tm;
}

// True when the fields name a real calendar time.
bool fieldsValid(const ZavoraSysTime& t) {
    // A cleared object fails here because its month and day are 0. Second 60 is refused, so a leap
    // second does not count as valid.
    if (t.m_month < 1 || t.m_month > 12 || t.m_day < 1 || t.m_hour > 23 || t.m_minute > 59 ||
        t.m_second > 59) {
        return false;
    }
    // February is given 29 days here; the leap-year test below then refuses the 29th in other
    // years: 1900 fails, 2000 passes.
    static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.m_day > kDays[t.m_month - 1]) {
        return false;
    }
    bool leap = (t.m_year % 4 == 0 && t.m_year % 100 != 0) || t.m_year % 400 == 0;
    return !(t.m_month == 2 && t.m_day == 29 && !leap);
}

// Seconds since 1970 of the fields read as UTC (no validity check).
int64_t utcSeconds(const ZavoraSysTime& t) {
    return daysFromCivil(t.m_year, t.m_month, t.m_day) * 86400 + t.m_hour * 3600 + t.m_minute * 60 +
           t.m_second;
}

}  // namespace

void ZavoraSysTime::clear() {
    m_year = 0;
    m_month = 0;
    m_dayOfWeek = 0;
    m_day = 0;
    m_hour = 0;
    m_minute = 0;
    m_second = 0;
    m_milliseconds = 0;
    m_isLocal = false;
    m_flagA = 1;
    m_flagB = 1;
    m_flagC = 0;
    m_cachedTimeT = kNoTimeT;
}

void ZavoraSysTime::getCurrentGmt() {
    uint16_t ms = 0;
    UnixTime now;
    now.m_seconds = os::currentUnixSeconds(&ms);
    // toSysTime clears the whole object, milliseconds included, so they can be stored only after
    // it.
    now.toSysTime(*this);
    m_milliseconds = ms;
}

void ZavoraSysTime::getCurrentLocal() {
    getCurrentGmt();
    // toLocal sets the milliseconds to 0, so they are kept aside and put back.
    uint16_t ms = m_milliseconds;
    toLocal();
    m_milliseconds = ms;
}

bool ZavoraSysTime::toTimeStamp(UnixTime& out) const {
    // The flags and a zero time are written before the check, so `out` is fully set even when the
    // result is false.
    out.m_flagA = m_flagA;
    out.m_flagB = m_flagB;
    out.m_flagC = m_flagC;
    out.m_seconds = 0;
    if (!fieldsValid(*this)) {
        return false;
    }
    if (!m_isLocal) {
        out.m_seconds = utcSeconds(*this);
        return true;
    }
    int64_t secs = 0;
    if (!os::localTmToUnix(toTm(*this), secs)) {
        return false;
    }
    out.m_seconds = secs;
    return true;
}

int64_t ZavoraSysTime::toUnixTime64() const {
    UnixTime t;
    // The result can be ignored because a failed conversion leaves 0 seconds; callers here cannot
    // tell that from 1970-01-01 00:00:00.
    toTimeStamp(t);
    return t.m_seconds;
}

uint32_t ZavoraSysTime::toUnixTime32() const { return static_cast<uint32_t>(toUnixTime64()); }

void ZavoraSysTime::toGmt() {
    if (!m_isLocal) {
        return;
    }
    UnixTime t;
    if (!toTimeStamp(t)) {
        // Nothing sound to convert; only the mark changes.
        m_isLocal = false;
        m_cachedTimeT = kNoTimeT;
        return;
    }
    // This rewrites every field, clears the local mark and the cached time_t, and sets the
    // milliseconds to 0.
    t.toSysTime(*this);
}

void ZavoraSysTime::toLocal() {
    if (m_isLocal) {
        return;
    }
    m_milliseconds = 0;
    m_cachedTimeT = kNoTimeT;
    std::tm tm{};
    // The order matters: utcSeconds uses the month and day unchecked, so fieldsValid must come
    // first. The year limits keep tm_year + 1900 within 1 to 65535, which fits the 16-bit field.
    if (fieldsValid(*this) && os::unixToLocalTm(utcSeconds(*this), tm) && tm.tm_year >= -1899 &&
        tm.tm_year <= 65535 - 1900) {
        m_year = static_cast<uint16_t>(tm.tm_year + 1900);
        m_month = static_cast<uint16_t>(tm.tm_mon + 1);
        m_dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
        m_day = static_cast<uint16_t>(tm.tm_mday);
        m_hour = static_cast<uint16_t>(tm.tm_hour);
        m_minute = static_cast<uint16_t>(tm.tm_min);
        m_second = static_cast<uint16_t>(tm.tm_sec);
    }
    // The mark changes even when the conversion failed; the date and time fields then keep their
    // old values.
    m_isLocal = true;
}

int64_t ZavoraSysTime::getZoneOffsetSeconds() const {
    if (!m_isLocal) {
        // The conversion runs on a copy, so this object stays UTC. The copy is marked local, so
        // the call recurses once at most.
        ZavoraSysTime local(*this);
        local.toLocal();
        return local.getZoneOffsetSeconds();
    }
    ZavoraSysTime asUtc(*this);
    asUtc.m_isLocal = false;
    // The same fields are read once as UTC and once as local time. At one hour ahead of UTC,
    // 15:07:09 read as UTC is 3600 seconds more than the real time, so the result is 3600.
    return asUtc.toUnixTime64() - toUnixTime64();
}

int64_t ZavoraSysTime::toTimeT() {
    if (m_cachedTimeT != kNoTimeT) {
        return m_cachedTimeT;
    }
    int64_t secs = 0;
    // The fields are read as local time whatever m_isLocal says. A failure returns -1 and is not
    // cached, so the next call tries again.
    if (!os::localTmToUnix(toTm(*this), secs)) {
        return -1;
    }
    m_cachedTimeT = secs;
    return secs;
}

double ZavoraSysTime::toOleDate() {
    toLocal();
    double ole = 0;
    DateParser::sysTimeToOleDate(m_year, m_month, m_day, m_hour, m_minute, m_second, ole);
    return ole;
}

void ZavoraSysTime::addDays(int n) {
    double ole = toOleDate() + n;
    oleDateToSysTime(ole, *this);
}

bool ZavoraSysTime::isAfter(ZavoraSysTime& other) {
    toGmt();
    other.toGmt();
    // Compared as seconds rather than as OLE dates: before 1899-12-30 an OLE
    // date subtracts its time of day, so later times there give smaller dates.
    return toUnixTime64() > other.toUnixTime64();
}

int ZavoraSysTime::daysOld() {
    static constexpr int kTooOld = -9999;
    static constexpr double kHalfSecond = 0.5 / 86400.0;
    ZavoraSysTime now;
    now.getCurrentLocal();
    ZavoraSysTime* times[2] = {this, &now};
    int64_t dayNumbers[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        ZavoraSysTime& t = *times[i];
        t.toLocal();
        double d = 0;
        // An invalid date (a year past 9999 among them) has no OLE date.
        if (!DateParser::sysTimeToOleDate(t.m_year, t.m_month, t.m_day, t.m_hour, t.m_minute,
                                          t.m_second, d) ||
            !DateParser::isOleDateInRange(d)) {
            return kTooOld;
        }
        // Half a second, away from zero, absorbs rounding in the fraction. 23:59:59 is about
        // 0.999988 and becomes 0.999994, still the same day, while a midnight that came out
        // slightly low reaches its own day. Negative dates carry the time of day as added
        // magnitude, hence the other sign.
        d += d > 0 ? kHalfSecond : -kHalfSecond;
        dayNumbers[i] = static_cast<int64_t>(std::trunc(d)) + 693959;
        if (dayNumbers[i] < 0) {
            return kTooOld;
        }
    }
    // The constant added to both day numbers cancels out. Yesterday gives 1, any time today 0 and
    // tomorrow -1.
    return static_cast<int>(dayNumbers[1] - dayNumbers[0]);
}

}  // namespace zavora
