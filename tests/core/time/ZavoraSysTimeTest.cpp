// ZavoraSysTime: local and UTC conversions (64-bit, past 2038 and 2106), OLE
// dates, day arithmetic and the text writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <tuple>

#include "core/text/StringBuffer.h"
#include "core/time/DateParser.h"
#include "core/time/DateTestSupport.h"
#include "core/time/UnixTime.h"
#include "core/time/ZavoraSysTime.h"
#include "support/Hex.h"

using namespace zavora;

namespace {

// POSIX zone strings without daylight saving: one hour east, five and a half
// hours west of UTC.
constexpr const char* kPlusOne = "<+01>-1";
// The number after the name is what must be added to local time to reach UTC, so its sign is the
// reverse of the one in the name.
constexpr const char* kMinusFiveThirty = "<-0530>5:30";

// Stores the numbers as given, without range checks or zone conversion: impossible dates such as
// 2023-02-29 pass through, and `local` only sets the flag. Milliseconds and the m_flag fields keep
// their constructed values.
ZavoraSysTime makeTime(int y, int mo, int d, int h, int mi, int s, bool local) {
    ZavoraSysTime t;
    t.m_year = static_cast<uint16_t>(y);
    t.m_month = static_cast<uint16_t>(mo);
    t.m_day = static_cast<uint16_t>(d);
    t.m_hour = static_cast<uint16_t>(h);
    t.m_minute = static_cast<uint16_t>(mi);
    t.m_second = static_cast<uint16_t>(s);
    // The weekday has to be filled in here because the RFC 822 writer prints this field instead of
    // deriving it from the date.
    t.m_dayOfWeek = static_cast<uint16_t>(DateParser::dayOfWeek(y, mo, d));
    t.m_isLocal = local;
    return t;
}

// Leaves out milliseconds, weekday and the local flag, so tests that care about those check them
// separately. Six 16-bit fields take at most 35 characters with their separators, well within the
// buffer.
std::string ymdhms(const ZavoraSysTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.m_year},
                  unsigned{t.m_month}, unsigned{t.m_day}, unsigned{t.m_hour}, unsigned{t.m_minute},
                  unsigned{t.m_second});
    return buf;
}

}  // namespace

TEST(ZavoraSysTime, ConstructedAndClearedState) {
    ZavoraSysTime t = makeTime(2024, 2, 29, 1, 2, 3, true);
    // Gives clear() a nonzero flag to reset. The other two flags must come back as 1, so zeroing
    // the whole object would fail this test.
    t.m_flagC = 9;
    t.clear();
    EXPECT_EQ(ymdhms(t), "0000-00-00 00:00:00");
    EXPECT_FALSE(t.m_isLocal);
    EXPECT_EQ(t.m_flagA, 1);
    EXPECT_EQ(t.m_flagB, 1);
    EXPECT_EQ(t.m_flagC, 0);
    EXPECT_TRUE(t.isValidObject());
}

TEST(ZavoraSysTime, CurrentGmtAndLocal) {
    zvtest::ZoneScope zone(kPlusOne);
    ZavoraSysTime gmt;
    gmt.getCurrentGmt();
    EXPECT_FALSE(gmt.m_isLocal);
    // The two clock readings happen at slightly different moments, hence the tolerance of two
    // seconds.
    EXPECT_LE(std::llabs(gmt.toUnixTime64() - static_cast<long long>(std::time(nullptr))), 2);
    ZavoraSysTime local;
    local.getCurrentLocal();
    EXPECT_TRUE(local.m_isLocal);
    // Both objects name the same instant, so toUnixTime64 must take the zone offset off the local
    // one; without that the difference would be 3600.
    EXPECT_LE(std::llabs(local.toUnixTime64() - gmt.toUnixTime64()), 2);
    EXPECT_EQ(local.getZoneOffsetSeconds(), 3600);
}

TEST(ZavoraSysTime, ZoneOffsets) {
    struct Case {
        const char* tz;
        int y, mo, d;
        // Seconds to add to UTC to get local time: five and a half hours west is -(5 * 3600 + 30 *
        // 60) = -19800.
        int64_t offset;
    } cases[] = {
        {kPlusOne, 2024, 1, 15, 3600},
        {kMinusFiveThirty, 2024, 1, 15, -19800},
        {"Europe/Rome", 2024, 1, 15, 3600},
        {"Europe/Rome", 2024, 7, 1, 7200},
        {"Europe/Rome", 2050, 7, 1, 7200},   // past 2038
        {"Europe/Rome", 2150, 7, 1, 7200},   // past 2106
        {"Europe/Rome", 1950, 1, 15, 3600},  // before 1970
        {"UTC", 2300, 7, 1, 0},
    };
    for (const auto& c : cases) {
        zvtest::ZoneScope zone(c.tz);
        // The same noon is tried as UTC and as local time. No case falls on a day when the clocks
        // change, so both readings must give the same offset.
        ZavoraSysTime utc = makeTime(c.y, c.mo, c.d, 12, 0, 0, false);
        EXPECT_EQ(utc.getZoneOffsetSeconds(), c.offset) << c.tz << " " << c.y;
        ZavoraSysTime local = makeTime(c.y, c.mo, c.d, 12, 0, 0, true);
        EXPECT_EQ(local.getZoneOffsetSeconds(), c.offset) << c.tz << " " << c.y;
    }
}

TEST(ZavoraSysTime, ToLocalAndBackMatchPythonZoneinfo) {
    zvtest::ZoneScope zone("Europe/Rome");
    bool ok = false;
    // Prints one line per instant: seconds, local date, local time, weekday and offset. The fixed
    // seed repeats the same 400 random instants on each run; the three listed ones lie just
    // outside the signed and unsigned 32-bit ranges. Python counts weekdays from Monday = 0, so
    // (d.weekday() + 1) % 7 turns them into Sunday = 0.
    std::string out = zvtest::runPython(
        "import random, datetime as dt, zoneinfo\n"
        "rnd = random.Random(38)\n"
        "z = zoneinfo.ZoneInfo('Europe/Rome')\n"
        "lo = int(dt.datetime(1900, 1, 1, tzinfo=dt.timezone.utc).timestamp())\n"
        "hi = int(dt.datetime(2200, 1, 1, tzinfo=dt.timezone.utc).timestamp())\n"
        "for t in [2**31, 2**32 + 5, -2**31 - 1] + [rnd.randint(lo, hi) for _ in range(400)]:\n"
        "    d = dt.datetime.fromtimestamp(t, z)\n"
        "    print(t, d.strftime('%Y-%m-%d %H:%M:%S'), (d.weekday() + 1) % 7,\n"
        "          int(d.utcoffset().total_seconds()))\n",
        &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        long long secs = 0;
        std::string date;
        std::string clock;
        int wday = 0;
        long long offset = 0;
        in >> secs >> date >> clock >> wday >> offset;
        UnixTime u;
        u.m_seconds = secs;
        ZavoraSysTime t;
        ASSERT_TRUE(u.toSysTime(t));
        // A nonzero value shows that toLocal() resets the milliseconds, which is checked below.
        t.m_milliseconds = 123;
        t.toLocal();
        ASSERT_TRUE(t.m_isLocal);
        ASSERT_EQ(ymdhms(t), date + " " + clock) << line;
        ASSERT_EQ(t.m_dayOfWeek, wday) << line;
        ASSERT_EQ(t.m_milliseconds, 0);
        ASSERT_EQ(t.getZoneOffsetSeconds(), offset) << line;
        // The fall-back hour is ambiguous as local time; elsewhere the round
        // trip is exact.
        ZavoraSysTime back(t);
        back.toGmt();
        ASSERT_FALSE(back.m_isLocal);
        // When the clocks go back, one local hour occurs twice and toGmt() may pick the other
        // occurrence. The error is then exactly one hour; a different error fails.
        if (back.toUnixTime64() != secs) {
            ASSERT_EQ(std::llabs(back.toUnixTime64() - secs), 3600) << line;
        }
        ++n;
    }
    // Three fixed instants plus 400 random ones. Without this count, empty or shortened output
    // from Python would pass unnoticed.
    EXPECT_EQ(n, 403);
}

TEST(ZavoraSysTime, ToTimeTIsSixtyFourBitAndCached) {
    zvtest::ZoneScope zone(kPlusOne);
    ZavoraSysTime t = makeTime(2100, 1, 1, 1, 0, 0, true);
    // 01:00 one hour east is midnight UTC, 4102444800 seconds, which is above the signed 32-bit
    // limit of 2147483647.
    EXPECT_EQ(t.toTimeT(), 4102444800LL);
    t.m_year = 2000;  // the cached value stays
    EXPECT_EQ(t.toTimeT(), 4102444800LL);
    t.clear();
    t = makeTime(1969, 12, 31, 23, 59, 59, true);
    // 23:59:59 local is 22:59:59 UTC, 3601 seconds before 1970. The result must be this new
    // negative value and not the one cached above.
    EXPECT_EQ(t.toTimeT(), -3601);
}

TEST(ZavoraSysTime, OleDateConvertsToLocal) {
    zvtest::ZoneScope zone(kPlusOne);
    ZavoraSysTime t = makeTime(2024, 2, 29, 11, 0, 0, false);
    // OLE dates count days from 1899-12-30 with the time as a fraction. 11:00 UTC becomes 12:00
    // local, so the fraction is .5, which a double holds exactly. The conversion changes the
    // object itself, as the next two checks show.
    EXPECT_EQ(t.toOleDate(), 45351.5);
    EXPECT_TRUE(t.m_isLocal);
    EXPECT_EQ(ymdhms(t), "2024-02-29 12:00:00");
    ZavoraSysTime bad = makeTime(2023, 2, 29, 0, 0, 0, true);
    // 2023 has no 29 February. An impossible date yields 2.0, which is 1 January 1900 on the OLE
    // scale, so callers cannot tell it from that real date.
    EXPECT_EQ(bad.toOleDate(), 2.0);
}

TEST(ZavoraSysTime, AddDays) {
    zvtest::ZoneScope zone("Europe/Rome");
    struct Case {
        int y, mo, d, h;
        bool local;
        int n;
        const char* expected;
    } cases[] = {
        {2024, 2, 28, 10, true, 1, "2024-02-29 10:00:00"},
        {2024, 3, 1, 10, true, -1, "2024-02-29 10:00:00"},
        {2023, 12, 31, 23, true, 1, "2024-01-01 23:00:00"},
        {2024, 3, 30, 12, true, 1, "2024-03-31 12:00:00"},     // across the DST change
        {2024, 2, 28, 9, false, 1, "2024-02-29 10:00:00"},     // UTC becomes local first
        {2099, 12, 31, 12, true, 366, "2101-01-01 12:00:00"},  // 2100 is no leap year
    };
    for (const auto& c : cases) {
        ZavoraSysTime t = makeTime(c.y, c.mo, c.d, c.h, 0, 0, c.local);
        // The calendar day moves and the clock time stays. In Rome 31 March 2024 has only 23
        // hours, so adding 86400 seconds to noon on the 30th would give 13:00 instead of 12:00.
        t.addDays(c.n);
        EXPECT_TRUE(t.m_isLocal);
        EXPECT_EQ(ymdhms(t), c.expected) << c.y << "-" << c.mo << "-" << c.d;
    }
}

TEST(ZavoraSysTime, IsAfterConvertsToUtcAndOrdersOldDates) {
    zvtest::ZoneScope zone(kPlusOne);
    ZavoraSysTime a = makeTime(2024, 1, 1, 12, 30, 0, true);  // 11:30 UTC
    ZavoraSysTime b = makeTime(2024, 1, 1, 11, 0, 0, false);
    EXPECT_TRUE(a.isAfter(b));
    // The comparison leaves its object in UTC, so a caller that still needs the local fields must
    // compare a copy.
    EXPECT_FALSE(a.m_isLocal);
    EXPECT_EQ(ymdhms(a), "2024-01-01 11:30:00");
    EXPECT_FALSE(b.isAfter(a));
    // The order is strict: a time is not after itself.
    EXPECT_FALSE(a.isAfter(a));
    // Before 1899-12-30 later times have smaller OLE dates; order holds anyway.
    ZavoraSysTime noon = makeTime(1899, 12, 29, 12, 0, 0, false);
    // As OLE dates, noon is -1.5 and six o'clock is -1.25, so comparing the plain numbers would
    // put six after noon.
    ZavoraSysTime six = makeTime(1899, 12, 29, 6, 0, 0, false);
    EXPECT_TRUE(noon.isAfter(six));
    EXPECT_FALSE(six.isAfter(noon));
    ZavoraSysTime far = makeTime(2200, 1, 1, 0, 0, 0, false);
    EXPECT_TRUE(far.isAfter(a));
}

TEST(ZavoraSysTime, DaysOld) {
    zvtest::ZoneScope zone("Europe/Rome");
    // daysOld reads the clock itself: taken again should midnight pass
    // between the readings.
    const auto today = [] {
        ZavoraSysTime now;
        now.getCurrentLocal();
        return std::make_tuple(now.m_year, now.m_month, now.m_day);
    };
    int ages[3] = {};
    // A second attempt is enough, since midnight cannot plausibly pass twice in a row. The checks
    // come after the loop and use the last attempt's values.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto day = today();
        ZavoraSysTime t;
        t.getCurrentLocal();
        ages[0] = t.daysOld();
        t.addDays(-3);
        ages[1] = t.daysOld();
        // The same object moves on from three days back, so five days forward leaves it two days
        // ahead of today and its age is negative.
        t.addDays(5);
        ages[2] = t.daysOld();
        if (today() == day) {
            break;
        }
    }
    EXPECT_EQ(ages[0], 0);
    EXPECT_EQ(ages[1], 3);
    EXPECT_EQ(ages[2], -2);
    ZavoraSysTime future = makeTime(10000, 1, 1, 0, 0, 0, true);
    // Years 10000 and 99 both give -9999, one in the future and one in the past, so the value
    // marks a date out of range and is not an age.
    EXPECT_EQ(future.daysOld(), -9999);
    ZavoraSysTime ancient = makeTime(99, 12, 31, 0, 0, 0, true);
    EXPECT_EQ(ancient.daysOld(), -9999);
}

TEST(ZavoraSysTime, Rfc822DateString) {
    zvtest::ZoneScope zone(kMinusFiveThirty);
    struct Case {
        ZavoraSysTime t;
        const char* expected;
    } cases[] = {
        {makeTime(2024, 3, 5, 14, 7, 9, false), "Tue, 05 Mar 2024 14:07:09 GMT"},
        {makeTime(2024, 3, 5, 14, 7, 9, true), "Tue, 05 Mar 2024 14:07:09 -0530"},
        {makeTime(2106, 2, 7, 6, 28, 16, false), "Sun, 07 Feb 2106 06:28:16 GMT"},
    };
    // Not const, because the writer may correct fields of the time it prints.
    for (auto& c : cases) {
        StringBuffer sb;
        // The writer replaces what the buffer held, unlike getCompactIsoTimestamp, which appends.
        ASSERT_TRUE(sb.append("old text "));
        c.t.getRfc822DateString(sb);
        EXPECT_STREQ(sb.getString(), c.expected);
    }
    ZavoraSysTime odd = makeTime(2024, 3, 5, 1, 2, 3, false);
    // Out-of-range fields must not index past the name tables: weekday 9 becomes 0 (Sunday) and
    // month 13 becomes 1 (January), and both corrections are written back to the object.
    odd.m_dayOfWeek = 9;
    odd.m_month = 13;
    StringBuffer sb;
    odd.getRfc822DateString(sb);
    EXPECT_STREQ(sb.getString(), "Sun, 05 Jan 2024 01:02:03 GMT");
    EXPECT_EQ(odd.m_dayOfWeek, 0);
    EXPECT_EQ(odd.m_month, 1);
}

TEST(ZavoraSysTime, Iso8601AndCompactTimestamp) {
    {
        zvtest::ZoneScope zone(kPlusOne);
        ZavoraSysTime t = makeTime(2024, 3, 5, 14, 7, 9, false);
        t.m_milliseconds = 250;
        StringBuffer sb;
        // The first argument picks local or UTC output, the second asks for milliseconds. The UTC
        // form omits them even when asked.
        t.toIso8601(false, true, sb);
        EXPECT_STREQ(sb.getString(), "2024-03-05T14:07:09Z");

        ZavoraSysTime local = makeTime(2024, 3, 5, 15, 7, 9, true);
        local.m_milliseconds = 250;
        local.toIso8601(true, true, sb);
        EXPECT_STREQ(sb.getString(), "2024-03-05T15:07:09.250+01:00");
        local.toIso8601(true, false, sb);
        EXPECT_STREQ(sb.getString(), "2024-03-05T15:07:09+01:00");
        // A UTC time asked for as local is converted in place.
        ZavoraSysTime late = makeTime(2150, 6, 30, 23, 30, 0, false);
        late.toIso8601(true, false, sb);
        EXPECT_STREQ(sb.getString(), "2150-07-01T00:30:00+01:00");
        EXPECT_TRUE(late.m_isLocal);
        // And back to UTC in place.
        late.toIso8601(false, false, sb);
        EXPECT_STREQ(sb.getString(), "2150-06-30T23:30:00Z");

        StringBuffer compact;
        ASSERT_TRUE(compact.append("x="));
        ZavoraSysTime c = makeTime(2024, 1, 31, 13, 34, 56, true);
        c.getCompactIsoTimestamp(compact);
        // 13:34:56 local is 12:34:56 UTC, and the text follows the "x=" already in the buffer.
        EXPECT_STREQ(compact.getString(), "x=20240131T123456Z");
        EXPECT_TRUE(c.m_isLocal);  // converted on a copy
    }
    // A negative offset with a half hour checks that sign, hours and minutes are split correctly:
    // -19800 seconds must print as -05:30.
    zvtest::ZoneScope zone(kMinusFiveThirty);
    ZavoraSysTime local = makeTime(2024, 3, 5, 8, 37, 9, true);
    StringBuffer sb;
    local.toIso8601(true, false, sb);
    EXPECT_STREQ(sb.getString(), "2024-03-05T08:37:09-05:30");
}
