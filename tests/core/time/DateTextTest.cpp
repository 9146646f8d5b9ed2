// Date texts: strftimeTm against glibc's strftime through Python, the RFC 822
// parser against email.utils.parsedate_to_datetime, the ISO 8601 parser, and
// malformed input under the address sanitizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/text/StringBuffer.h"
#include "core/time/DateParser.h"
#include "core/time/DateTestSupport.h"
#include "core/time/UnixTime.h"
#include "core/time/ZavoraSysTime.h"
#include "support/Hex.h"

using namespace zavora;

namespace {

// Leaves out the milliseconds and the local flag, so tests that care about those check them
// separately.
std::string ymdhms(const ZavoraSysTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u", unsigned{t.m_year},
                  unsigned{t.m_month}, unsigned{t.m_day}, unsigned{t.m_hour}, unsigned{t.m_minute},
                  unsigned{t.m_second});
    return buf;
}

// strftimeTm writes no terminating NUL and returns the end of what it wrote, so the string is
// built from that length. Output longer than room is cut without notice.
std::string format(const char* fmt, const std::tm& tm, size_t room = 512) {
    std::vector<char> out(room);
    char* end = strftimeTm(fmt, tm, out.data(), out.data() + out.size());
    return std::string(out.data(), static_cast<size_t>(end - out.data()));
}

// Fills in the two derived fields as well, since directives such as %a, %j and %V read tm_wday and
// tm_yday and do not work them out from the date. The input is not normalised, so it must be a
// real date.
std::tm tmOf(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_wday = DateParser::dayOfWeek(y, mo, d);
    int64_t jan1 = daysFromCivil(y, 1, 1);
    // Days since 1 January, counted from 0: 2024-12-31 gives 365, which %j prints as 366.
    tm.tm_yday = static_cast<int>(daysFromCivil(y, mo, d) - jan1);
    return tm;
}

// Runs the strftime table of one zone.
void checkStrftimeTable(const char* tz, const char* table) {
    zvtest::ZoneScope zone(tz);
    auto lines = zvtest::readDateTable(table);
    ASSERT_GT(lines.size(), 2000u);
    // The first row holds the format for the whole table after the seven characters of "format"
    // and its tab. Calling rfind with position 0 tests the prefix only.
    ASSERT_EQ(lines[0].rfind("format\t", 0), 0u);
    std::string fmt = lines[0].substr(7);
    int nF = 0;
    int nS = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        // A row is a kind letter, one separator, eight numbers, a tab and the expected text. The
        // numbers go into struct tm unchanged, so this table stores years since 1900 and months
        // from 0, unlike the calendar columns of the other date tables.
        std::istringstream in(line.substr(2, tab - 2));
        std::tm tm{};
        in >> tm.tm_year >> tm.tm_mon >> tm.tm_mday >> tm.tm_hour >> tm.tm_min >> tm.tm_sec >>
            tm.tm_wday >> tm.tm_yday;
        std::string expected = line.substr(tab + 1);
        // F rows use the table's format, the others only %s. That directive takes the fields as
        // local time, so its result depends on the zone in force.
        if (line[0] == 'F') {
            std::string got = format(fmt.c_str(), tm);
            // The table escapes tab and newline.
            std::string escaped;
            for (char c : got) {
                escaped += c == '\t'   ? std::string("\\t")
                           : c == '\n' ? std::string("\\n")
                                       : std::string(1, c);
            }
            ASSERT_EQ(escaped, expected) << tz << ": " << line;
            ++nF;
        } else {
            ASSERT_EQ(format("%s", tm), expected) << tz << ": " << line;
            ++nS;
        }
    }
    // Both counts are checked because a table that had lost one kind of row could still pass the
    // size check at the top.
    EXPECT_EQ(nF, 1500);
    EXPECT_EQ(nS, 1500);

    // %z is the zone's offset at the moment of formatting.
    bool ok = false;
    std::string z = zvtest::runPython("import time\nprint(time.strftime('%z'))\n", &ok);
    ASSERT_TRUE(ok);
    while (!z.empty() && z.back() == '\n') {
        z.pop_back();
    }
    // A January date on purpose: the offset expected is today's, not that of the date. Under
    // Europe/Rome in summer this gives +0200, although January 1999 was at +0100.
    std::tm any = tmOf(1999, 1, 2, 3, 4, 5);
    EXPECT_EQ(format("%z", any), z);
    EXPECT_EQ(format("%+", any), "Sat, 02 Jan 1999 03:04:05 " + z);
}

}  // namespace

TEST(StrftimeTm, MatchesGlibcUnderUtc) { checkStrftimeTable("UTC", "dates_strftime_utc.txt"); }

TEST(StrftimeTm, MatchesGlibcUnderEuropeRome) {
    checkStrftimeTable("Europe/Rome", "dates_strftime_rome.txt");
}

TEST(StrftimeTm, OwnDirectivesAndLimits) {
    // A Sunday whose ISO week began in the previous year, so %G-%V gives 2020-W53 and %u gives 7.
    // Its hour 0 shows as 12 in the 12-hour forms. An unknown directive loses its percent sign but
    // keeps its letter, and a single % at the end is copied.
    std::tm tm = tmOf(2021, 1, 3, 0, 5, 6);
    struct Case {
        const char* fmt;
        const char* expected;
    } cases[] = {
        {"%G-W%V-%u", "2020-W53-7"}, {"%j", "003"}, {"%Z", "?"}, {"%q%%", "q%"}, {"abc%", "abc%"},
        {"%p %I %l", "am 12 12"},    {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format(c.fmt, tm), c.expected) << c.fmt;
    }
    EXPECT_EQ(format("%j", tmOf(2024, 1, 1, 0, 0, 0)), "001");
    EXPECT_EQ(format("%j", tmOf(2024, 12, 31, 0, 0, 0)), "366");

    // Each index is one past its name table; the result must be "?" and not a read beyond the
    // table.
    std::tm bad = tm;
    bad.tm_wday = 7;
    bad.tm_mon = 12;
    EXPECT_EQ(format("%a %A %b %B", bad), "? ? ? ?");

    // Any int values are formatted without overflow.
    std::tm extreme{};
    extreme.tm_year = INT32_MAX;
    extreme.tm_yday = INT32_MIN;
    extreme.tm_mon = INT32_MAX;
    extreme.tm_hour = INT32_MIN;
    // The offsets have to be added in a type wider than int: 2147483647 + 1900 is 2147485547, and
    // the day and month each gain 1. %C is that year divided by 100.
    EXPECT_EQ(format("%Y %j %m %C", extreme), "2147485547 -2147483647 2147483648 21474855");
    // No exact result is expected for these; they only have to get through the extreme values and
    // write something.
    EXPECT_FALSE(format("%G %V %U %W %u %I %c %s", extreme).empty());

    // Cut at the end of the output, without a terminating NUL.
    char out[8];
    std::memset(out, 'X', sizeof(out));
    // The limit is one short of the array, so the last X must survive. Of "2021-01-03" the first
    // seven characters fit.
    char* end = strftimeTm("%Y-%m-%d", tm, out, out + 7);
    EXPECT_EQ(end, out + 7);
    EXPECT_EQ(std::string(out, 8), "2021-01X");
    // An empty range: nothing may be written, and the returned end equals the start.
    end = strftimeTm("%A", tm, out, out);
    EXPECT_EQ(end, out);
}

// Minutes are split after the sign is taken off, so -330 becomes 5 hours 30 and prints as -0530.
// The "z" put in first shows that formatZoneOffset appends, while the generators further down are
// handed a buffer to fill.
TEST(DateParser, FormatZoneOffsetAndGenerators) {
    struct Case {
        int minutes;
        const char* expected;
    } cases[] = {{90, "+0130"}, {-330, "-0530"}, {0, "+0000"}, {-60, "-0100"}, {765, "+1245"}};
    for (const auto& c : cases) {
        StringBuffer sb;
        ASSERT_TRUE(sb.append("z"));
        DateParser::formatZoneOffset(c.minutes, sb);
        EXPECT_EQ(std::string(sb.getString()), std::string("z") + c.expected);
    }

    zvtest::ZoneScope zone("UTC");
    StringBuffer sb;
    DateParser::generateCurrentDateRFC822(sb);
    std::string local = sb.getString();
    // The size is fixed because the day has two digits: "Sat, 02 Jan 1999 03:04:05 +0100" has 31
    // characters.
    EXPECT_EQ(local.size(), 31u) << local;
    EXPECT_EQ(local.substr(local.size() - 5), "+0000");

    zvtest::RecordingDateLog log;
    generateCurrentGmtDateRFC822(sb, log);
    std::string gmt = sb.getString();
    EXPECT_EQ(gmt.substr(gmt.size() - 4), " GMT") << gmt;
    // One entry for entering the context and one for leaving it leave no room for an error entry.
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0], "C:generateCurrentGmtDateRFC822");
    // Both parse back to now.
    for (const std::string& text : {local, gmt}) {
        ZavoraSysTime t;
        ASSERT_TRUE(parseRfc822Date(text.c_str(), t, log)) << text;
        EXPECT_LE(std::llabs(t.toUnixTime64() - static_cast<long long>(std::time(nullptr))), 2);
    }
}

TEST(ParseRfc822Date, MatchesPythonParsedateToDatetime) {
    zvtest::ZoneScope zone("Europe/Rome");  // the result must not depend on the zone
    auto lines = zvtest::readDateTable("dates_rfc822.txt");
    ASSERT_GT(lines.size(), 2000u);
    for (const auto& line : lines) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        std::string text = line.substr(0, tab);
        zvtest::RecordingDateLog log;
        ZavoraSysTime t;
        ASSERT_TRUE(parseRfc822Date(text.c_str(), t, log)) << text;
        // A text that parses must log nothing at all; errors are recorded only on the way to a
        // failure.
        EXPECT_TRUE(log.entries.empty()) << text;
        ASSERT_EQ(ymdhms(t), line.substr(tab + 1)) << text;
        ASSERT_FALSE(t.m_isLocal);
        ASSERT_EQ(t.m_dayOfWeek, DateParser::dayOfWeek(t.m_year, t.m_month, t.m_day));
    }
}

// The results are in UTC, so an offset is subtracted: 8:49 pm PST is 20:49 at -0800, which gives
// 04:49 on the next day. Single letters are military zones: a is one hour behind, m twelve behind,
// n one ahead and y twelve ahead. An unlisted name such as CET counts as UTC. Years of up to three
// digits are completed: 99 gives 1999, 124 gives 1900 + 124 = 2024 and 0 gives 2000.
TEST(ParseRfc822Date, LenientForms) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"06 Nov 1994 8:49 pm PST", "1994-11-07 04:49:00"},
        {"06 Nov 1994 8:49 pm Pacific Standard Time", "1994-11-07 04:49:00"},
        {"06 Nov 1994 8:49:10 PM Eastern Daylight Time", "1994-11-07 00:49:10"},
        {"06 Nov 1994 8:49 am  Mountain Standard Time  ", "1994-11-06 15:49:00"},
        {"06 Nov 1994 12:30 am", "1994-11-06 00:30:00"},
        {"06 Nov 1994 12:30 pm", "1994-11-06 12:30:00"},
        {"06 Nov 1994 08:49:37 -05:30", "1994-11-06 14:19:37"},
        {"06 Nov 1994 08:49:37 + 0100", "1994-11-06 07:49:37"},
        {"06 Nov 1994 08:49:37 -3", "1994-11-06 11:49:37"},
        {"06 Nov 1994 08:49:37 z", "1994-11-06 08:49:37"},
        {"06 Nov 1994 08:49:37 a", "1994-11-06 09:49:37"},
        {"06 Nov 1994 08:49:37 m", "1994-11-06 20:49:37"},
        {"06 Nov 1994 08:49:37 y", "1994-11-05 20:49:37"},
        {"06 Nov 1994 08:49:37 n", "1994-11-06 07:49:37"},
        {"06 Nov 1994 08:49:37 CET", "1994-11-06 08:49:37"},
        {"06 Ian 1994 10:00:00", "1994-01-06 10:00:00"},
        {"06 dez 1994 10:00:00", "1994-12-06 10:00:00"},
        {"\"Sun, 06 Nov 1994 08:49:37 GMT\"", "1994-11-06 08:49:37"},
        {"06 Nov 124 08:49:37", "2024-11-06 08:49:37"},
        {"06 Nov 99 08:49:37", "1999-11-06 08:49:37"},
        {"06 Nov 0 08:49:37", "2000-11-06 08:49:37"},
        {"Nov 06 1994 08:49:37", "1994-11-06 08:49:37"},
        {"Tue, 19 Jan 2038 03:14:08 GMT", "2038-01-19 03:14:08"},
        {"Sun, 07 Feb 2106 06:28:16 GMT", "2106-02-07 06:28:16"},
        {"01 Jan 2300 00:00:00 +0100", "2299-12-31 23:00:00"},
        {"2024-01-31T12:00:00+02:00", "2024-01-31 10:00:00"},
        {"2024-01-31T01:30:00+02:00", "2024-01-30 23:30:00"},
        {"2024-01-31T23:30:00-01:00", "2024-02-01 00:30:00"},
    };
    // Rome makes a mistaken use of local time visible: "06 Nov 1994 12:30 pm" has no zone and must
    // stay 12:30, whereas read as Rome time it would become 11:30.
    zvtest::ZoneScope zone("Europe/Rome");
    for (const auto& c : cases) {
        zvtest::RecordingDateLog log;
        ZavoraSysTime t;
        ASSERT_TRUE(parseRfc822Date(c.text, t, log)) << c.text;
        EXPECT_EQ(ymdhms(t), c.expected) << c.text;
        EXPECT_FALSE(t.m_isLocal) << c.text;
    }
}

// Each case lists only the entries that give the reason; the closing entry common to all of them
// is added in the loop. Entries are compared in order, so the reason has to be logged before the
// fallback to the current time. Parts that are well formed one by one, as in "31 Feb" or hour 25,
// fail only as an invalid date or time.
TEST(ParseRfc822Date, RejectedTextsLogTheirReason) {
    struct Case {
        const char* text;
        std::vector<std::string> log;
    } cases[] = {
        {"06 Ianuarie 1994 10:00:00", {"E:parseRfc822Date: month string is too long"}},
        {"1234 Nov 1994 10:00:00", {"E:parseRfc822Date: day part contains non-numeric chars"}},
        {"32 Nov 1994 10:00:00", {"E:parseRfc822Date: day out of range (1-31)"}},
        {"0 Nov 1994 10:00:00", {"E:parseRfc822Date: day out of range (1-31)"}},
        {"06 Nov 1234567 10:00:00", {"E:parseRfc822Date: year string is too long"}},
        {"06 Xyz 1994 10:00:00",
         {"E:parseRfc822Date: invalid month abbreviation", "D:monthAbbrev=xyz"}},
        {"06 Nov 1994 noon", {"E:parseRfc822Date: HH:MM:SS not found"}},
        {"06 Nov 1994", {"E:parseRfc822Date: HH:MM:SS not found"}},
        {"06 Nov 1994 10:00:00 -xyz", {"E:parseRfc822Date: invalid timezone"}},
        {"31 Feb 1994 10:00:00", {"E:parseRfc822Date: invalid date or time"}},
        {"06 Nov 1994 25:00:00", {"E:parseRfc822Date: invalid date or time"}},
        {"Sun Nov  6 08:49:37 GMT", {"E:parseRfc822Date: year not found"}},
        {"Sun Nov  6 08:49:37 1234567", {"E:parseRfc822Date: year string is too long"}},
    };
    zvtest::ZoneScope zone("UTC");
    for (const auto& c : cases) {
        zvtest::RecordingDateLog log;
        ZavoraSysTime t;
        EXPECT_FALSE(parseRfc822Date(c.text, t, log)) << c.text;
        std::vector<std::string> expected = c.log;
        expected.push_back("E:Returning current date/time");
        EXPECT_EQ(log.entries, expected) << c.text;
        // The current local time is left in the object.
        EXPECT_TRUE(t.m_isLocal) << c.text;
        // The fields are local here, so toUnixTime64 has to take m_isLocal into account to arrive
        // at the current time.
        EXPECT_LE(std::llabs(t.toUnixTime64() - static_cast<long long>(std::time(nullptr))), 2);
    }

    zvtest::RecordingDateLog log;
    ZavoraSysTime t;
    // A null pointer is treated as an error, with a log entry and the current time, unlike the
    // empty text further down.
    EXPECT_FALSE(parseRfc822Date(nullptr, t, log));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"E:parseRfc822Date: empty string",
                                                     "E:Returning current date/time"}));
    EXPECT_TRUE(t.m_isLocal);

    // Empty, blank and day-name-only texts fail silently and change nothing.
    for (const char* text : {"", "   \t ", "Sunday, ", "\"\""}) {
        zvtest::RecordingDateLog quiet;
        ZavoraSysTime u;
        // A marker: the fallback to the current time would overwrite it, so finding 1234
        // afterwards shows that this path leaves the object alone.
        u.m_year = 1234;
        EXPECT_FALSE(parseRfc822Date(text, u, quiet)) << text;
        EXPECT_TRUE(quiet.entries.empty()) << text;
        EXPECT_EQ(u.m_year, 1234) << text;
    }
}

// The code names the part that failed: 1 for the date, 2 for a date without a time, 3 for the time
// and 4 for the zone, with 0 for success. The rollovers cross day, month and year ends: 2024-03-01
// 00:15 at +0030 goes back 30 minutes to 23:45 on 29 February, and in 2023 the same kind of step
// lands on 28 February.
TEST(ParseIsoDateTime, RolloversAndErrors) {
    struct Case {
        const char* text;
        bool ok;
        int code;
        const char* expected;
    } cases[] = {
        {"2024-01-31T12:00:00+02:00", true, 0, "2024-01-31 10:00:00"},
        {"2024-01-31T01:30:00+02:00", true, 0, "2024-01-30 23:30:00"},
        {"2024-01-31T23:30:00-01:00", true, 0, "2024-02-01 00:30:00"},
        {"2024-03-01T00:15:00+0030", true, 0, "2024-02-29 23:45:00"},
        {"2023-03-01T00:15:00+01", true, 0, "2023-02-28 23:15:00"},
        {"2024-01-01T00:00:00+05:00", true, 0, "2023-12-31 19:00:00"},
        {"2023-12-31T23:59:59-00:01", true, 0, "2024-01-01 00:00:59"},
        {"2024-12-31T22:00:00-0330", true, 0, "2025-01-01 01:30:00"},
        {"2024-02-28T23:00:00-01:00", true, 0, "2024-02-29 00:00:00"},
        {"2024-01-31T12:34:56Z", true, 0, "2024-01-31 12:34:56"},
        {"2024-01-31T12:34:56.789Z", true, 0, "2024-01-31 12:34:56"},
        {"20240131T123456Z", true, 0, "2024-01-31 12:34:56"},
        {"20240131T013000+0200", true, 0, "2024-01-30 23:30:00"},
        {"2040-06-30T12:00:00", true, 0, "2040-06-30 12:00:00"},
        {"2024-01-31", false, 2, nullptr},
        {"garbage", false, 1, nullptr},
        {"2024-01T10:00:00", false, 1, nullptr},
        {"2024-02-30T10:00:00Z", false, 1, nullptr},
        {"2024-01-31Tnoon", false, 3, nullptr},
        {"2024-01-31T10:00", false, 3, nullptr},
        {"2024-01-31T10:00:00+xx", false, 4, nullptr},
        {"2024-01-31T10:00:00+25:00", false, 4, nullptr},
    };
    for (const auto& c : cases) {
        StringBuffer sb;
        ASSERT_TRUE(sb.append(c.text));
        ZavoraSysTime t;
        // Set so that the reset to 0 can be seen. It is expected for failing texts too, and for
        // "12:34:56.789Z", whose fraction is dropped.
        t.m_milliseconds = 77;
        // Not one of the codes in the table, so a 0 afterwards has really been written by the
        // parser.
        int code = -1;
        EXPECT_EQ(parseIsoDateTime(sb, t, &code), c.ok) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(t.m_milliseconds, 0) << c.text;
        if (c.ok) {
            EXPECT_EQ(ymdhms(t), c.expected) << c.text;
            EXPECT_FALSE(t.m_isLocal);
            EXPECT_EQ(t.m_dayOfWeek, DateParser::dayOfWeek(t.m_year, t.m_month, t.m_day)) << c.text;
        }
    }
    StringBuffer sb;
    ASSERT_TRUE(sb.append("2024-01-31"));
    ZavoraSysTime t;
    // The code pointer may be null. A date without a time is reported as a failure, yet the date
    // fields and the day of week (3, Wednesday) are filled in, so a caller can still use them.
    EXPECT_FALSE(parseIsoDateTime(sb, t, nullptr));
    EXPECT_EQ(t.m_year, 2024);
    EXPECT_EQ(t.m_dayOfWeek, 3);
}

// Every prefix and a set of mutations of valid texts, each in a heap block of
// exactly its size, must parse or fail without reading outside it (checked by
// the address sanitizer) and leave a sane object.
TEST(ParseRfc822Date, TruncatedAndMutatedTextsStayInBounds) {
    zvtest::ZoneScope zone("UTC");
    std::vector<std::string> seeds = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994",
        "06 Nov 1994 8:49 pm Pacific Standard Time",
        "2024-01-31T01:30:00+02:00",
        "20240131T013000Z",
        "\"Wed, 09 Jun 2021 10:18:14 -05:30\"",
    };
    // A run of digits longer than any sensible field or integer, tried alone, as the time and as
    // the zone.
    std::string longText(400, '9');
    seeds.push_back(longText);
    seeds.push_back("2024-01-31T" + longText);
    seeds.push_back("06 Nov 1994 08:49:37 " + longText);
    auto tryText = [](const std::string& text) {
        // The block ends right at the terminating NUL, so reading even one byte further leaves the
        // allocation. A std::string's spare capacity could hide such a read.
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        std::memcpy(exact.get(), text.c_str(), text.size() + 1);
        zvtest::RecordingDateLog log;
        ZavoraSysTime t;
        parseRfc822Date(exact.get(), t, log);
        // The return value is ignored because either outcome is allowed. The lower bound is not
        // checked, as month 0 is what an object that was never filled holds.
        EXPECT_LE(t.m_month, 12);
        EXPECT_LE(t.m_hour, 23);
        StringBuffer sb;
        if (sb.append(exact.get())) {
            ZavoraSysTime u;
            parseIsoDateTime(sb, u, nullptr);
            EXPECT_LE(u.m_month, 12);
        }
    };
    zvtest::Bytes noise = zvtest::randomBytes(20000, 822);
    // One running index shared by all the loops below. It wraps around the noise block, so the
    // number of draws is not limited by its size.
    size_t k = 0;
    for (const std::string& seed : seeds) {
        // Starts at the empty text and includes the full seed.
        for (size_t n = 0; n <= seed.size(); ++n) {
            tryText(seed.substr(0, n));
        }
        for (int i = 0; i < 300; ++i) {
            std::string m = seed;
            size_t pos = noise[k++ % noise.size()] % m.size();
            uint8_t b = noise[k++ % noise.size()];
            // A zero byte would end the C string early and leave unused bytes behind the
            // terminator, so the block would no longer fit the text exactly.
            if (b == 0) {
                b = ':';
            }
            m[pos] = static_cast<char>(b);
            // Also drops 0 to 3 characters from the end. Each seed is longer than that, so the
            // length cannot wrap below zero.
            tryText(m.substr(0, m.size() - noise[k++ % noise.size()] % 4));
        }
    }
    // Pure garbage.
    for (int i = 0; i < 500; ++i) {
        std::string g;
        size_t len = noise[k++ % noise.size()] % 40;
        for (size_t j = 0; j < len; ++j) {
            char c = static_cast<char>(noise[k++ % noise.size()]);
            // Zero bytes become spaces for the same reason as above.
            g += c == 0 ? ' ' : c;
        }
        tryText(g);
    }
}
