// Calendar arithmetic, OLE dates and UnixTime, checked against Python's
// datetime (tables made by tools/gen_dates_tables.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/buffer/DataBuffer.h"
#include "core/os/SysTime.h"
#include "core/time/DateParser.h"
#include "core/time/DateTestSupport.h"
#include "core/time/UnixTime.h"
#include "core/time/ZavoraSysTime.h"

using namespace zavora;

namespace {

// Columns in the order the tables hold them. The values are calendar ones, year in full and month
// from 1, while wday and yday follow struct tm: Sunday is 0 and 1 January is day 0. That is why
// the tests adjust tm_year and tm_mon but compare tm_wday and tm_yday directly.
struct Fields {
    int year, month, day, hour, minute, second, wday, yday;
};

// Takes the next eight integers from wherever the stream stands, so a column before them must be
// extracted first and one after them is still there to read. A short line raises no error here:
// the fields it does not reach stay 0.
Fields readFields(std::istringstream& in) {
    Fields f{};
    in >> f.year >> f.month >> f.day >> f.hour >> f.minute >> f.second >> f.wday >> f.yday;
    return f;
}

}  // namespace

TEST(DateParser, OleDateOfCalendarTimeMatchesPython) {
    auto lines = zvtest::readDateTable("dates_ole.txt");
    // readDateTable returns an empty list when the file cannot be opened, and the loop below would
    // then pass without checking a row. The exact count prevents that.
    ASSERT_EQ(lines.size(), 10000u);
    for (const auto& line : lines) {
        std::istringstream in(line);
        Fields f = readFields(in);
        std::string oleText;
        in >> oleText;
        double expected = std::strtod(oleText.c_str(), nullptr);
        double ole = 0;
        ASSERT_TRUE(
            DateParser::sysTimeToOleDate(f.year, f.month, f.day, f.hour, f.minute, f.second, ole))
            << line;
        // Exact comparison of doubles on purpose: the expected text goes through strtod, so the
        // computed value has to be the very same double, with no tolerance.
        ASSERT_EQ(ole, expected) << line;

        // And back: the same calendar fields, day of week and day of year.
        std::tm tm{};
        ASSERT_TRUE(DateParser::oleDateToTm(ole, tm)) << line;
        ASSERT_EQ(tm.tm_year + 1900, f.year) << line;
        ASSERT_EQ(tm.tm_mon + 1, f.month) << line;
        ASSERT_EQ(tm.tm_mday, f.day) << line;
        ASSERT_EQ(tm.tm_hour, f.hour) << line;
        ASSERT_EQ(tm.tm_min, f.minute) << line;
        ASSERT_EQ(tm.tm_sec, f.second) << line;
        ASSERT_EQ(tm.tm_wday, f.wday) << line;
        ASSERT_EQ(tm.tm_yday, f.yday) << line;
        ASSERT_EQ(DateParser::dayOfWeek(f.year, f.month, f.day), f.wday) << line;
    }
}

TEST(DateParser, OleDateToFieldsRoundsToTheSecondLikePython) {
    auto lines = zvtest::readDateTable("dates_ole_to_fields.txt");
    ASSERT_EQ(lines.size(), 3000u);
    for (const auto& line : lines) {
        std::istringstream in(line);
        // In this table the OLE value comes first, so it has to be taken before readFields; the
        // other order would feed it to the year.
        std::string oleText;
        in >> oleText;
        Fields f = readFields(in);
        std::tm tm{};
        ASSERT_TRUE(DateParser::oleDateToTm(std::strtod(oleText.c_str(), nullptr), tm)) << line;
        ASSERT_EQ(tm.tm_year + 1900, f.year) << line;
        ASSERT_EQ(tm.tm_mon + 1, f.month) << line;
        ASSERT_EQ(tm.tm_mday, f.day) << line;
        ASSERT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec,
                  f.hour * 3600 + f.minute * 60 + f.second)
            << line;
        ASSERT_EQ(tm.tm_wday, f.wday) << line;
    }
}

// Rejected dates still write the result: ole starts at -7 and must come back as 2.0, the value of
// 1900-01-01. Before day 0 the time of day counts away from zero, so 1899-12-29 06:00 is day -1
// with fraction 0.25, giving -1.25 and not -0.75.
TEST(DateParser, OleDateEdgeCases) {
    struct Case {
        int y, mo, d, h, mi, s;
        bool valid;
        double ole;
    } cases[] = {
        {1899, 12, 30, 0, 0, 0, true, 0.0},
        {1900, 1, 1, 0, 0, 0, true, 2.0},
        {2024, 2, 29, 12, 0, 0, true, 45351.5},
        {1899, 12, 29, 6, 0, 0, true, -1.25},
        {2000, 2, 29, 0, 0, 0, true, 36585.0},
        {2024, 2, 30, 0, 0, 0, false, 2.0},
        {2023, 2, 29, 0, 0, 0, false, 2.0},
        {1900, 2, 29, 0, 0, 0, false, 2.0},
        {10000, 1, 1, 0, 0, 0, false, 2.0},
        {2024, 13, 1, 0, 0, 0, false, 2.0},
        {2024, 0, 1, 0, 0, 0, false, 2.0},
        {2024, 4, 31, 0, 0, 0, false, 2.0},
        // Out-of-range time parts count as 0.
        {2024, 2, 29, 24, 60, 60, true, 45351.0},
    };
    for (const auto& c : cases) {
        double ole = -7;
        EXPECT_EQ(DateParser::sysTimeToOleDate(c.y, c.mo, c.d, c.h, c.mi, c.s, ole), c.valid)
            << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(ole, c.ole) << c.y << "-" << c.mo << "-" << c.d;
    }

    std::tm tm{};
    ASSERT_TRUE(DateParser::oleDateToTm(45351.5, tm));
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_wday, 4);
    // The first whole days outside the OLE range on either side: 2958465 is 9999-12-31 and -657434
    // is 0100-01-01.
    EXPECT_FALSE(DateParser::oleDateToTm(2958466.0, tm));
    EXPECT_FALSE(DateParser::oleDateToTm(-657435.0, tm));
    // NaN compares false with everything, so a range check of the form "below minimum or above
    // maximum" would let it through.
    EXPECT_FALSE(DateParser::oleDateToTm(std::strtod("nan", nullptr), tm));
}

TEST(DateParser, OleDateToSysTimeIsLocalOrCurrentUtcOutOfRange) {
    ZavoraSysTime t;
    // The same -1.25 as in the edge cases: day -1 is Friday 29 December 1899 and the fraction 0.25
    // is 06:00.
    ASSERT_TRUE(oleDateToSysTime(-1.25, t));
    EXPECT_TRUE(t.m_isLocal);
    EXPECT_EQ(t.m_year, 1899);
    EXPECT_EQ(t.m_month, 12);
    EXPECT_EQ(t.m_day, 29);
    EXPECT_EQ(t.m_hour, 6);
    EXPECT_EQ(t.m_dayOfWeek, 5);

    // Taken before the failing call, because that call fills t with the current UTC time. The two
    // clock reads may fall in different seconds, hence the tolerance below.
    UnixTime before;
    UnixTime::getCurrentTimeStamp(before);
    EXPECT_FALSE(oleDateToSysTime(2958466.0, t));
    EXPECT_FALSE(t.m_isLocal);
    EXPECT_LE(std::llabs(t.toUnixTime64() - before.m_seconds), 5);
}

// With two-digit years the century turns between 49 and 50: 49 gives 2049 and 50 gives 1950. The
// flag selects four-digit years. A wday of -1 skips the weekday check, needed for "2401", whose
// day stays 0 and so names no real date.
TEST(DateParser, ParseAsnTimeDigits) {
    struct Case {
        const char* digits;
        bool four;
        int y, mo, d, h, mi, s, wday;
    } cases[] = {
        {"491231235959", false, 2049, 12, 31, 23, 59, 59, 5},
        {"500101000000", false, 1950, 1, 1, 0, 0, 0, 0},
        {"20380119031408", true, 2038, 1, 19, 3, 14, 8, 2},
        {"99991231235959", true, 9999, 12, 31, 23, 59, 59, 5},
        // A short text stops at its end: the missing groups read as 0.
        {"2401", false, 2024, 1, 0, 0, 0, 0, -1},
    };
    for (const auto& c : cases) {
        ZavoraSysTime t;
        parseAsnTimeDigits(t, c.digits, c.four);
        EXPECT_EQ(t.m_year, c.y) << c.digits;
        EXPECT_EQ(t.m_month, c.mo) << c.digits;
        EXPECT_EQ(t.m_day, c.d) << c.digits;
        EXPECT_EQ(t.m_hour, c.h) << c.digits;
        EXPECT_EQ(t.m_minute, c.mi) << c.digits;
        EXPECT_EQ(t.m_second, c.s) << c.digits;
        EXPECT_FALSE(t.m_isLocal);
        if (c.wday >= 0) {
            EXPECT_EQ(t.m_dayOfWeek, c.wday) << c.digits;
        }
    }
}

TEST(UnixTime, ToSysTimeMatchesPythonFromTimestamp) {
    auto lines = zvtest::readDateTable("dates_unix.txt");
    ASSERT_EQ(lines.size(), 5000u);
    for (const auto& line : lines) {
        std::istringstream in(line);
        long long secs = 0;
        in >> secs;
        Fields f = readFields(in);
        UnixTime u;
        u.m_seconds = secs;
        // A value other than the default 0, so that the check on t.m_flagC shows that toSysTime
        // carries the flag over.
        u.m_flagC = 7;
        ZavoraSysTime t;
        ASSERT_TRUE(u.toSysTime(t)) << line;
        ASSERT_EQ(t.m_year, f.year) << line;
        ASSERT_EQ(t.m_month, f.month) << line;
        ASSERT_EQ(t.m_day, f.day) << line;
        ASSERT_EQ(t.m_hour, f.hour) << line;
        ASSERT_EQ(t.m_minute, f.minute) << line;
        ASSERT_EQ(t.m_second, f.second) << line;
        ASSERT_EQ(t.m_dayOfWeek, f.wday) << line;
        ASSERT_FALSE(t.m_isLocal);
        ASSERT_EQ(t.m_flagC, 7);
        // And back through the UTC fields, 64 bits wide.
        UnixTime back;
        ASSERT_TRUE(t.toTimeStamp(back)) << line;
        ASSERT_EQ(back.m_seconds, secs) << line;
        // The 32-bit form keeps the low 32 bits only, as the cast does: -1 second would read as
        // 4294967295. The 64-bit value above is the one that survives the round trip.
        ASSERT_EQ(t.toUnixTime32(), static_cast<uint32_t>(secs)) << line;
    }
}

TEST(UnixTime, CompareInitialiseAndNow) {
    UnixTime a;
    UnixTime b;
    EXPECT_EQ(a.m_seconds, 0);
    EXPECT_EQ(a.m_flagA, 1);
    EXPECT_EQ(a.m_flagB, 1);
    EXPECT_EQ(a.m_flagC, 0);
    a.m_seconds = 4102444800LL;  // 2100-01-01, past both 32-bit limits
    // As 32-bit values these two would sort the other way round: unsigned, -1 becomes 4294967295,
    // and signed, the value of a becomes -192522496. The results below therefore need a 64-bit
    // signed comparison.
    b.m_seconds = -1;
    EXPECT_EQ(UnixTime::compareTimeStamps(a, b), 1);
    EXPECT_EQ(UnixTime::compareTimeStamps(b, a), -1);
    EXPECT_EQ(UnixTime::compareTimeStamps(a, a), 0);
    EXPECT_EQ(a.getUnixTime32(), static_cast<uint32_t>(4102444800LL));

    UnixTime now;
    UnixTime::getCurrentTimeStamp(now);
    EXPECT_GT(now.m_seconds, 1700000000);
    EXPECT_EQ(std::llabs(now.m_seconds - static_cast<long long>(std::time(nullptr))) <= 2, true);

    // Years beyond what the calendar fields hold leave the target cleared.
    UnixTime far;
    // Roughly the year 128,700.
    far.m_seconds = 4000000000000LL;
    ZavoraSysTime t;
    // A leftover value, so that the 0 expected after the failure shows that toSysTime cleared the
    // target.
    t.m_year = 5;
    EXPECT_FALSE(far.toSysTime(t));
    EXPECT_EQ(t.m_year, 0);
}

TEST(DateParser, AppendCurrentFileTime) {
    DataBuffer db;
    // Old content that must be gone afterwards: the size check expects 8 bytes, not 12, so the
    // call replaces the buffer's content despite its name.
    ASSERT_TRUE(db.appendStr("junk"));
    ASSERT_TRUE(DateParser::appendCurrentFileTime(db));
    ASSERT_EQ(db.getSize(), 8u);
    const uint8_t* p = db.getData();
    uint64_t ft = 0;
    // The file time is stored with its lowest byte first, so the value is built from p[7] down to
    // p[0].
    for (int i = 7; i >= 0; --i) {
        ft = (ft << 8) | p[i];
    }
    // A file time counts units of 100 ns, 10,000,000 to the second. No remainder means the time
    // was written in whole seconds.
    ASSERT_EQ(ft % 10000000u, 0u);
    // 116444736000000000 is the distance from 1601-01-01, where file times start, to 1970-01-01,
    // that is 11644473600 seconds in 100 ns units.
    long long secs = static_cast<long long>((ft - 116444736000000000ull) / 10000000u);
    EXPECT_LE(std::llabs(secs - static_cast<long long>(std::time(nullptr))), 2);
}

// Months count from 1. Numbers outside 1 to 12 take the nearest end instead of failing, so callers
// get a valid name for -3 as well as for 99.
TEST(DateParser, MonthNameClamps) {
    EXPECT_STREQ(DateParser::monthName(-3), "Jan");
    EXPECT_STREQ(DateParser::monthName(1), "Jan");
    EXPECT_STREQ(DateParser::monthName(7), "Jul");
    EXPECT_STREQ(DateParser::monthName(12), "Dec");
    EXPECT_STREQ(DateParser::monthName(99), "Dec");
}
