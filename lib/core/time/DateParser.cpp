#include "core/time/DateParser.h"

#include <cmath>

#include "core/os/SysTime.h"
#include "core/text/AsciiChar.h"
#include "core/time/ZavoraSysTime.h"

namespace zavora {

namespace {

// The first and last valid days, 0100-01-01 and 9999-12-31, each with any
// time of day (the fraction of a negative date is subtracted).
constexpr double kBeforeFirstOleDay = -657435.0;
constexpr double kAfterLastOleDay = 2958466.0;
constexpr double kHalfSecond = 0.5 / 86400.0;
// Day number (days since the start of year 0, as counted below) of 1899-12-30.
constexpr int64_t kOleEpochDayNumber = 693959;
// Days before each month in a common year, and the year's length.
constexpr int kMonthStart[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Day counting after the well-known era decomposition (400-year eras of
// 146097 days, years starting in March so that the leap day comes last).
int64_t daysFromCivil(int64_t year, int month, int day) {
    int64_t y = year - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (month + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

bool DateParser::sysTimeToOleDate(int year, int month, int day, int hour, int minute, int second,
                                  double& ole) {
    ole = 2.0;
    if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    bool leap = isLeapYear(year);
    int monthLen = kMonthStart[month] - kMonthStart[month - 1] + (leap && month == 2 ? 1 : 0);
    if (day > monthLen) {
        return false;
    }
    int64_t n = static_cast<int64_t>(year) * 365 + year / 4 - year / 100 + year / 400 +
                kMonthStart[month - 1] + day;
    if (leap && month <= 2) {
        n -= 1;
    }
    int64_t oleDay = n - kOleEpochDayNumber;
    if (hour < 0 || hour >= 24) {
        hour = 0;
    }
    if (minute < 0 || minute >= 60) {
        minute = 0;
    }
    if (second < 0 || second >= 60) {
        second = 0;
    }
    double fraction = static_cast<double>(hour * 3600 + minute * 60 + second) / 86400.0;
    ole = oleDay >= 0 ? static_cast<double>(oleDay) + fraction
                      : static_cast<double>(oleDay) - fraction;
    return true;
}

bool DateParser::oleDateToTm(double ole, std::tm& out) {
    if (!DateParser::isOleDateInRange(ole)) {
        return false;
    }
    double rounded = ole + (ole > 0 ? kHalfSecond : -kHalfSecond);
    int64_t wholeDays = static_cast<int64_t>(std::trunc(rounded));
    double absolute = std::fabs(rounded);
    int secsInDay = static_cast<int>((absolute - std::floor(absolute)) * 86400.0);
    if (secsInDay >= 86400) {
        secsInDay = 86399;
    }

    // Day number d (1 = 0000-01-01, counting year 0 as a leap year), split by
    // 400-year cycles, centuries, 4-year blocks and years.
    int64_t d = wholeDays + kOleEpochDayNumber;
    int64_t cycles = d / 146097;
    int64_t inCycle = d % 146097;
    int64_t centuries = 0;
    int64_t blocks = 0;
    int64_t inBlock = 0;
    bool blockHasLeap = true;
    // The first century of a cycle has 36525 days, the others 36524.
    centuries = (inCycle - 1) / 36524;
    if (centuries != 0) {
        int64_t inCentury = (inCycle - 1) % 36524;
        // The first 4-year block of a later century lacks its leap day.
        blocks = (inCentury + 1) / 1461;
        if (blocks != 0) {
            inBlock = (inCentury + 1) % 1461;
        } else {
            blockHasLeap = false;
            inBlock = inCentury;
        }
    } else {
        blocks = inCycle / 1461;
        inBlock = inCycle % 1461;
    }
    int64_t years = 0;
    if (blockHasLeap) {
        // The block's first year has 366 days (day numbers 1..366 here).
        years = (inBlock - 1) / 365;
        if (years != 0) {
            inBlock = (inBlock - 1) % 365;
        }
    } else {
        years = inBlock / 365;
        inBlock %= 365;
    }
    int64_t year = cycles * 400 + centuries * 100 + blocks * 4 + years;
    int yday = static_cast<int>(inBlock) + 1;
    int month = 0;
    int mday = 0;
    int dayOfYear = static_cast<int>(inBlock);  // 0-based within a leap year's layout
    if (years == 0 && blockHasLeap && dayOfYear == 59) {
        month = 2;
        mday = 29;
    } else {
        if (years == 0 && blockHasLeap && dayOfYear >= 60) {
            --dayOfYear;
        }
        ++dayOfYear;  // now 1-based in a common year's layout
        month = 1;
        while (dayOfYear > kMonthStart[month]) {
            ++month;
        }
        mday = dayOfYear - kMonthStart[month - 1];
    }

    out = std::tm{};
    out.tm_sec = secsInDay % 60;
    out.tm_min = (secsInDay / 60) % 60;
    out.tm_hour = secsInDay / 3600;
    out.tm_mday = mday;
    out.tm_mon = month - 1;
    out.tm_year = static_cast<int>(year) - 1900;
    out.tm_wday = static_cast<int>((wholeDays + 693958) % 7);
    out.tm_yday = yday;
    out.tm_isdst = -1;
    return true;
}

bool DateParser::isOleDateInRange(double ole) {
    return ole > kBeforeFirstOleDay && ole < kAfterLastOleDay;
}

int DateParser::dayOfWeek(int year, int month, int day) {
    int64_t days = daysFromCivil(year, month, day);
    // 1970-01-01 was a Thursday (4).
    return static_cast<int>(((days % 7) + 11) % 7);
}

const char* DateParser::monthName(int month) {
    static constexpr const char* kNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (month < 1) {
        month = 1;
    } else if (month > 12) {
        month = 12;
    }
    return kNames[month - 1];
}

bool oleDateToSysTime(double ole, ZavoraSysTime& out) {
    std::tm tm{};
    if (!DateParser::oleDateToTm(ole, tm)) {
        out.getCurrentGmt();
        return false;
    }
    out.clear();
    out.m_year = static_cast<uint16_t>(tm.tm_year + 1900);
    out.m_month = static_cast<uint16_t>(tm.tm_mon + 1);
    out.m_dayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    out.m_day = static_cast<uint16_t>(tm.tm_mday);
    out.m_hour = static_cast<uint16_t>(tm.tm_hour);
    out.m_minute = static_cast<uint16_t>(tm.tm_min);
    out.m_second = static_cast<uint16_t>(tm.tm_sec);
    out.m_milliseconds = 0;
    out.m_isLocal = true;
    return true;
}

namespace {

// Reads up to `width` characters of decimal digits, stopping at a NUL; a
// non-digit contributes the digit 0.
int digitGroup(const char*& p, int width) {
    int v = 0;
    for (int i = 0; i < width && *p != '\0'; ++i, ++p) {
        v = v * 10 + (asciiIsDigit(static_cast<unsigned char>(*p)) ? *p - '0' : 0);
    }
    return v;
}

}  // namespace

void parseAsnTimeDigits(ZavoraSysTime& out, const char* digits, bool fourDigitYear) {
    out.clear();
    const char* p = digits != nullptr ? digits : "";
    int year = digitGroup(p, fourDigitYear ? 4 : 2);
    if (!fourDigitYear) {
        year += year > 49 ? 1900 : 2000;
    }
    out.m_year = static_cast<uint16_t>(year);
    out.m_month = static_cast<uint16_t>(digitGroup(p, 2));
    out.m_day = static_cast<uint16_t>(digitGroup(p, 2));
    out.m_hour = static_cast<uint16_t>(digitGroup(p, 2));
    out.m_minute = static_cast<uint16_t>(digitGroup(p, 2));
    out.m_second = static_cast<uint16_t>(digitGroup(p, 2));
    out.m_dayOfWeek =
        static_cast<uint16_t>(DateParser::dayOfWeek(out.m_year, out.m_month, out.m_day));
}

}  // namespace zavora
