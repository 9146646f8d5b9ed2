// Date texts: the RFC 822 and ISO 8601 parsers, the RFC 822 generators and
// the strftime-style formatter.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SysTime.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/time/DateParser.h"
#include "core/time/UnixTime.h"
#include "core/time/ZavoraSysTime.h"

namespace zavora {

namespace {

// Date texts are turned into calendar fields, and calendar fields back into text. On the way in,
// both parsers work on a bounded copy of the input, pull numbers out of it with scanInts, have the
// date checked through DateParser::sysTimeToOleDate, and only then apply the zone offset to reach
// UTC. parseRfc822Date passes a text with the ISO shape on to parseIsoDateTime; otherwise it walks
// one pointer forward through day, month, year, time and zone, so its steps depend on their order.
// On the way out, strftimeTm checks its pointers and formatTm writes through an OutCursor, which
// bounds each write. The tables are constant, and the routines share no other state.
constexpr const char* kDayNamesLower[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr const char* kDayNamesShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayNamesLong[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// The lower-case tables are compared with input that parseRfc822Date has already lower-cased, so
// their entries must stay lower-case. The mixed-case tables serve output. Position matters in
// each: the index is the month minus 1, or the weekday with Sunday as 0.
constexpr const char* kMonthNamesLower[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};
// Tried when the English table gives no match (Romanian, Portuguese, German
// and Italian spellings seen in the wild).
constexpr const char* kMonthNamesOther[12] = {"ian", "fev", "mar", "apr", "mai", "jun",
                                              "jul", "aug", "set", "okt", "nov", "dez"};
constexpr const char* kMonthNamesShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonthNamesLong[12] = {"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};

// A zone name and the text it stands for. In kNamedZones that text is an hhmm offset with '-' for
// west and no sign for east, because the parser has dropped any '+' by the time it reads an
// offset.
struct NamedZone {
    const char* name;
    const char* offset;
};
constexpr NamedZone kNamedZones[] = {
    {"ut", "0000"},   {"gmt", "0000"},  {"est", "-0500"}, {"edt", "-0400"}, {"cst", "-0600"},
    {"cdt", "-0500"}, {"mst", "-0700"}, {"mdt", "-0600"}, {"pst", "-0800"}, {"pdt", "-0700"},
    {"a", "-0100"},   {"z", "0000"},    {"m", "-1200"},   {"n", "0100"},    {"y", "1200"},
};
// Here the second field holds a short zone name and not an offset, so a long name takes two
// lookups: "eastern standard time" gives "est", which kNamedZones then turns into "-0500". Each
// short name used here must therefore exist in that table.
constexpr NamedZone kLongZones[] = {
    {"eastern standard time", "est"},  {"central standard time", "cst"},
    {"mountain standard time", "mst"}, {"pacific standard time", "pst"},
    {"eastern daylight time", "edt"},  {"central daylight time", "cdt"},
    {"mountain daylight time", "mdt"}, {"pacific daylight time", "pdt"},
};

// Longest text the RFC 822 parser looks at.
constexpr size_t kMaxDateText = 199;


// Reads a signed decimal of at most `width` characters (0: no limit) after
// skipping white space, as a scanf "%d" / "%Nd" directive. Values beyond the
// 32-bit range are clamped. False when no digit is there.
bool scanInt(const char*& p, int width, int& out) {
    while (asciiIsWhite(*p)) {
        ++p;
    }
    const char* q = p;
    // The sign counts towards the width, as in scanf: "-123" read with width 2 gives -1. Without a
    // width the limit is a number no date text reaches.
    int left = width > 0 ? width : 1 << 30;
    bool negative = false;
    if ((*q == '-' || *q == '+') && left > 0) {
        negative = *q == '-';
        ++q;
        --left;
    }
    // `out` is untouched on this path, and `p` has moved only past white space.
    if (left == 0 || !asciiIsDigit(*q)) {
        return false;
    }
    int64_t v = 0;
    while (left > 0 && asciiIsDigit(*q)) {
        // Once the value has reached ten billion, further digits are consumed but not added. That
        // keeps the 64-bit arithmetic from overflowing however long the digit run is, and the
        // value is still large enough to be clamped below.
        if (v < 10000000000LL) {
            v = v * 10 + (*q - '0');
        }
        ++q;
        --left;
    }
    if (negative) {
        v = -v;
    }
    if (v > INT32_MAX) {
        v = INT32_MAX;
    } else if (v < INT32_MIN) {
        v = INT32_MIN;
    }
    out = static_cast<int>(v);
    p = q;
    return true;
}

// A small scanf for the fixed layouts of date texts: "%d" and "%Nd" (also
// written "%0Nd") directives, white space matching any run of white space,
// other characters matching themselves. Returns the number of fields read;
// stops at the first mismatch or when the input is exhausted.
int scanInts(const char* in, const char* fmt, int* a, int* b = nullptr, int* c = nullptr) {
    int* outs[3] = {a, b, c};
    int count = 0;
    const char* p = in;
    for (const char* f = fmt; *f != '\0' && count < 3; ++f) {
        // Input that ends early ends the scan, so "08:49" against "%d:%d:%d" returns 2. The fields
        // read up to that point keep their values, which is why callers must compare the count
        // before using them.
        if (*p == '\0') {
            break;
        }
        if (asciiIsWhite(*f)) {
            while (asciiIsWhite(*p)) {
                ++p;
            }
            continue;
        }
        if (*f != '%') {
            if (*p != *f) {
                break;
            }
            ++p;
            continue;
        }
        ++f;
        int width = 0;
        while (asciiIsDigit(*f)) {
            width = width * 10 + (*f - '0');
            ++f;
        }
        // A directive without a destination also ends the scan, so the number of pointers passed
        // limits the number of fields.
        if (*f != 'd' || outs[count] == nullptr) {
            break;
        }
        if (!scanInt(p, width, *outs[count])) {
            break;
        }
        ++count;
    }
    return count;
}

// Borrows the month length and leap year checks of sysTimeToOleDate and drops the date it
// computes. Years 0 to 9999 pass, so a caller that does not want year 0 has to test for it itself.
bool isValidCalendarDate(int year, int month, int day) {
    double unused = 0;
    return DateParser::sysTimeToOleDate(year, month, day, 0, 0, 0, unused);
}

// Looks the first three letters of a lower-case word up in a 12-name table;
// 1-12, or 0 when absent.
int lookUpMonth(const char* word, const char* const* table) {
    for (int i = 0; i < 12; ++i) {
        // Three letters decide, so "sept" and "marzo" match "sep" and "mar". An empty or shorter
        // word differs at its NUL and matches nothing.
        if (std::strncmp(word, table[i], 3) == 0) {
            return i + 1;
        }
    }
    return 0;
}

// Copies the characters of [p, p + n) into a fixed array as a C string.
template <size_t N>
void copyWord(char (&dst)[N], const char* p, size_t n) {
    // A longer source is cut to N - 1 characters, which leaves room for the NUL.
    if (n >= N) {
        n = N - 1;
    }
    std::memcpy(dst, p, n);
    dst[n] = '\0';
}

// The common failure exit of parseRfc822Date: it always returns false, so a caller can log, set
// the fallback time and leave in a single return statement.
bool failRfc822(ZavoraSysTime& out, LogBase& log, const char* message) {
    log.logError(message);
    log.logError("Returning current date/time");
    out.getCurrentLocal();
    return false;
}

// Output cursor of strftimeTm: never writes at or past the end.
struct OutCursor {
    char* pos;
    char* end;
    void put(char c) {
        if (pos < end) {
            *pos++ = c;
        }
    }
    void puts(const char* s) {
        while (*s != '\0' && pos < end) {
            *pos++ = *s++;
        }
    }
    // A decimal at least `width` characters wide, padded with '0' or ' '
    // (as printf's "%0Nd" and "%Nd").
    void putNumber(long long v, int width, char pad) {
        char tmp[32];
        int n = 0;
        // Negating in unsigned arithmetic also works for the lowest long long, whose positive
        // counterpart does not fit the signed type.
        unsigned long long u =
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        // Digits come out lowest first and are written in reverse at the end. The do-while gives
        // zero its one digit.
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        // The sign is part of the width. Spaces go before it and zeros after it, so -5 at width 3
        // becomes " -5" or "-05".
        int digits = n + (v < 0 ? 1 : 0);
        if (pad == ' ') {
            for (int i = digits; i < width; ++i) {
                put(' ');
            }
        }
        if (v < 0) {
            put('-');
        }
        if (pad == '0') {
            for (int i = digits; i < width; ++i) {
                put('0');
            }
        }
        while (n > 0) {
            put(tmp[--n]);
        }
    }
};

// An ISO year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year. 2020
// was a leap year starting on a Wednesday, so the result is 53. Adding 11, which is 4 + 7, keeps
// the weekday non-negative for days before 1970.
int weeksInIsoYear(int64_t year) {
    int64_t jan1 = ((daysFromCivil(year, 1, 1) % 7) + 11) % 7;  // 1970-01-01 was a Thursday
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return (jan1 == 4 || (leap && jan1 == 3)) ? 53 : 52;
}

// ISO 8601 week-based year and week number of the fields.
void isoWeek(const std::tm& t, int64_t& isoYear, int64_t& week) {
    int64_t year = int64_t{t.tm_year} + 1900;
    int64_t isoWday = t.tm_wday == 0 ? 7 : t.tm_wday;
    // tm_yday counts from 0 here. For Friday 2021-01-01 this is (0 + 1 - 5 + 10) / 7 = 0, meaning
    // the day still belongs to the last week of 2020, which is week 53.
    week = (int64_t{t.tm_yday} + 1 - isoWday + 10) / 7;
    isoYear = year;
    if (week < 1) {
        isoYear = year - 1;
        week = weeksInIsoYear(isoYear);
    } else if (week > weeksInIsoYear(year)) {
        // The last days of December can fall into week 1 of the next year. Monday 2024-12-30 gives
        // (364 + 1 - 1 + 10) / 7 = 53, but 2024 has 52 weeks, so it becomes week 1 of 2025.
        isoYear = year + 1;
        week = 1;
    }
}

// Keeps the two-digit year within 0 to 99 for negative years too: -1 gives 99, where a plain %
// would give -1.
int64_t floorMod100(int64_t v) { return ((v % 100) + 100) % 100; }

// Copies ordinary characters and expands one directive per '%'. It stops as soon as the output is
// full, so a result that does not fit is cut short without any error sign.
char* formatTm(const char* format, const std::tm& t, char* outStart, char* outEnd) {
    OutCursor out{outStart, outEnd};
    // These two fields index the name tables, so a value outside the table must not get that far;
    // it prints "?" instead.
    bool wdayOk = t.tm_wday >= 0 && t.tm_wday <= 6;
    bool monOk = t.tm_mon >= 0 && t.tm_mon <= 11;
    // Arithmetic on the fields is 64-bit: any int values are accepted.
    int64_t year = int64_t{t.tm_year} + 1900;
    int64_t yday = t.tm_yday;
    int64_t wday = t.tm_wday;
    for (const char* f = format; *f != '\0' && out.pos < out.end; ++f) {
        if (*f != '%') {
            out.put(*f);
            continue;
        }
        ++f;
        // A '%' at the very end is written as it is. Leaving the loop here also stops the loop's
        // own increment from stepping past the NUL.
        if (*f == '\0') {
            out.put('%');
            break;
        }
        switch (*f) {
            case 'a':
                out.puts(wdayOk ? kDayNamesShort[t.tm_wday] : "?");
                break;
            case 'A':
                out.puts(wdayOk ? kDayNamesLong[t.tm_wday] : "?");
                break;
            case 'b':
            case 'h':
                out.puts(monOk ? kMonthNamesShort[t.tm_mon] : "?");
                break;
            case 'B':
                out.puts(monOk ? kMonthNamesLong[t.tm_mon] : "?");
                break;
            case 'c':
                // Composite directives format their expansion into the space that is left and take
                // over the returned position. None of the expansions contains another composite,
                // so the recursion is one level deep.
                out.pos = formatTm("%a %b %e %H:%M:%S %Y", t, out.pos, out.end);
                break;
            case 'C':
                out.putNumber(year / 100, 2, '0');
                break;
            case 'd':
                out.putNumber(t.tm_mday, 2, '0');
                break;
            case 'e':
                out.putNumber(t.tm_mday, 2, ' ');
                break;
            case 'D':
            case 'x':
                out.pos = formatTm("%m/%d/%y", t, out.pos, out.end);
                break;
            case 'F':
                out.pos = formatTm("%Y-%m-%d", t, out.pos, out.end);
                break;
            case 'G':
            case 'g':
            case 'V': {
                int64_t isoYear = 0;
                int64_t week = 0;
                isoWeek(t, isoYear, week);
                if (*f == 'G') {
                    out.putNumber(isoYear, 4, '0');
                } else if (*f == 'g') {
                    out.putNumber(floorMod100(isoYear), 2, '0');
                } else {
                    out.putNumber(week, 2, '0');
                }
                break;
            }
            case 'H':
                out.putNumber(t.tm_hour, 2, '0');
                break;
            case 'k':
                out.putNumber(t.tm_hour, 2, ' ');
                break;
            case 'I':
            case 'l': {
                // Hours 0 and 12 both show as 12 on the 12-hour clock, and 13 shows as 1.
                int h = t.tm_hour % 12;
                out.putNumber(h == 0 ? 12 : h, 2, *f == 'I' ? '0' : ' ');
                break;
            }
            case 'j':
                out.putNumber(yday + 1, 3, '0');
                break;
            case 'm':
                out.putNumber(int64_t{t.tm_mon} + 1, 2, '0');
                break;
            case 'M':
                out.putNumber(t.tm_min, 2, '0');
                break;
            case 'S':
                out.putNumber(t.tm_sec, 2, '0');
                break;
            case 'n':
                out.put('\n');
                break;
            case 't':
                out.put('\t');
                break;
            case 'p':
                out.puts(t.tm_hour > 11 ? "pm" : "am");
                break;
            case 'r':
                out.pos = formatTm("%I:%M:%S %p", t, out.pos, out.end);
                break;
            case 'R':
                out.pos = formatTm("%H:%M", t, out.pos, out.end);
                break;
            case 's': {
                int64_t secs = 0;
                os::localTmToUnix(t, secs);
                // Written as an unsigned 32-bit count, as this directive always has been.
                out.putNumber(static_cast<long long>(static_cast<uint32_t>(secs)), 0, '0');
                break;
            }
            case 'T':
            case 'X':
                out.pos = formatTm("%H:%M:%S", t, out.pos, out.end);
                break;
            case 'u':
                out.putNumber(t.tm_wday == 0 ? 7 : t.tm_wday, 0, '0');
                break;
            case 'U':
                // Weeks start on Sunday, and days before the first Sunday are in week 0. If
                // January 1 is a Saturday, (0 - 6 + 7) / 7 = 0, and the next day gives (1 - 0 + 7)
                // / 7 = 1.
                out.putNumber((yday - wday + 7) / 7, 2, '0');
                break;
            case 'w':
                out.putNumber(t.tm_wday, 0, '0');
                break;
            case 'W':
                // The same count with weeks starting on Monday; the inner expression renumbers the
                // weekday so that Monday is 0 and Sunday 6.
                out.putNumber((yday - (wday == 0 ? 6 : wday - 1) + 7) / 7, 2, '0');
                break;
            case 'y':
                out.putNumber(floorMod100(year), 2, '0');
                break;
            case 'Y':
                out.putNumber(year, 4, '0');
                break;
            case 'z': {
                // The offset is read from the system and does not depend on the fields in `t`. The
                // sign is written separately because the hours alone can lose it: -1800 seconds
                // must give "-0030".
                long off = os::currentZoneOffsetSeconds();
                out.put(off < 0 ? '-' : '+');
                long minutes = (off < 0 ? -off : off) / 60;
                char tmp[32];
                std::snprintf(tmp, sizeof(tmp), "%02ld%02ld", minutes / 60, minutes % 60);
                out.puts(tmp);
                break;
            }
            case 'Z':
                out.put('?');
                break;
            case '+':
                out.pos = formatTm("%a, %d %b %Y %H:%M:%S %z", t, out.pos, out.end);
                break;
            default:
                // An unknown directive yields its own letter, which is also how "%%" produces a
                // single '%'.
                out.put(*f);
                break;
        }
    }
    return out.pos;
}

}  // namespace

char* strftimeTm(const char* format, const std::tm& fields, char* outStart, char* outEnd) {
    // With unusable arguments nothing is written and the start comes back, so the caller sees an
    // empty result. An empty range is allowed.
    if (format == nullptr || outStart == nullptr || outEnd == nullptr || outEnd < outStart) {
        return outStart;
    }
    return formatTm(format, fields, outStart, outEnd);
}

bool DateParser::appendCurrentFileTime(DataBuffer& out) {
    out.clear();
    int64_t secs = os::currentUnixSeconds(nullptr);
    // A FILETIME counts 100-nanosecond units from 1601-01-01, hence ten million per second. The
    // constant is the distance from there to 1970-01-01 in the same units.
    uint64_t ft = static_cast<uint64_t>(secs) * 10000000ull + 116444736000000000ull;
    return out.appendUint32Le(static_cast<uint32_t>(ft)) &&
           out.appendUint32Le(static_cast<uint32_t>(ft >> 32));
}

void DateParser::formatZoneOffset(int minutes, StringBuffer& out) {
    // The wider type lets even the lowest int be negated. The sign goes out first, so -90 gives
    // "-0130".
    long long m = minutes;
    out.appendChar(m < 0 ? '-' : '+');
    if (m < 0) {
        m = -m;
    }
    char tmp[48];
    std::snprintf(tmp, sizeof(tmp), "%02lld%02lld", m / 60, m % 60);
    out.append(tmp);
}

void DateParser::generateCurrentDateRFC822(StringBuffer& out) {
    std::tm now{};
    os::unixToLocalTm(os::currentUnixSeconds(nullptr), now);
    char text[80];
    // strftimeTm writes no NUL, so one byte is held back for it. The format ends in a space
    // because the zone offset is appended directly after it.
    char* end = strftimeTm("%a, %d %b %Y %H:%M:%S ", now, text, text + sizeof(text) - 1);
    *end = '\0';
    out.setString(text);
    // tm_gmtoff is in seconds and belongs to the moment just converted, so the printed offset
    // agrees with the printed local time.
    formatZoneOffset(static_cast<int>(now.tm_gmtoff / 60), out);
}

void generateCurrentGmtDateRFC822(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "generateCurrentGmtDateRFC822");
    ZavoraSysTime now;
    now.getCurrentGmt();
    now.getRfc822DateString(out);
}

// Fills `out` step by step, so a failure leaves the parts already read in it. A text with a valid
// date but no 'T' gives code 2 with year, month, day and day of week set. Only an upper-case 'T'
// separates date from time.
bool parseIsoDateTime(const StringBuffer& text, ZavoraSysTime& out, int* errorCode) {
    int unusedCode = 0;
    int& code = errorCode != nullptr ? *errorCode : unusedCode;
    code = 0;
    out.m_dayOfWeek = 0;
    out.m_milliseconds = 0;

    const char* s = text.getString();
    if (s == nullptr) {
        s = "";
    }
    const char* tPos = std::strchr(s, 'T');
    size_t dateLen = tPos != nullptr ? static_cast<size_t>(tPos - s) : std::strlen(s);

    char part[kMaxDateText + 1];
    copyWord(part, s, dateLen);
    // With the dashes blanked, "2024-01-31" reads as three numbers. It also means that a dash
    // cannot be taken for a minus sign.
    for (char* p = part; *p != '\0'; ++p) {
        if (*p == '-') {
            *p = ' ';
        }
    }
    int year = 0;
    int month = 0;
    int day = 0;
    int n = scanInts(part, "%d%d%d", &year, &month, &day);
    // The compact "20240131" was read as one number, so it is read again in fixed widths of 4, 2
    // and 2.
    if (n == 1) {
        n = scanInts(part, "%04d%02d%02d", &year, &month, &day);
    }
    // A date that names no calendar day is no date either.
    if (n != 3 || !isValidCalendarDate(year, month, day) || year < 1) {
        code = 1;
        return false;
    }
    out.m_year = static_cast<uint16_t>(year);
    out.m_month = static_cast<uint16_t>(month);
    out.m_day = static_cast<uint16_t>(day);
    out.m_dayOfWeek = static_cast<uint16_t>(DateParser::dayOfWeek(year, month, day));
    if (tPos == nullptr) {
        code = 2;
        return false;
    }

    const char* timeStart = tPos + 1;
    // The time ends where a signed zone begins. Searching from after the 'T' keeps the dashes of
    // the date out of it.
    size_t timeLen = std::strcspn(timeStart, "-+");
    copyWord(part, timeStart, timeLen);
    size_t partLen = std::strlen(part);
    if (partLen > 0 && part[partLen - 1] == 'Z') {
        part[partLen - 1] = '\0';
    }
    for (char* p = part; *p != '\0'; ++p) {
        if (*p == ':') {
            *p = ' ';
        }
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The first form reads "12:00:00", the second the compact "120000". Seconds are required, so
    // "12:00" fails. Anything after the seconds, such as a fraction, is ignored and the
    // milliseconds stay 0.
    if (scanInts(part, "%d%d%d", &hour, &minute, &second) != 3 &&
        scanInts(part, "%02d%02d%02d", &hour, &minute, &second) != 3) {
        code = 3;
        return false;
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        code = 3;
        return false;
    }
    out.m_hour = static_cast<uint16_t>(hour);
    out.m_minute = static_cast<uint16_t>(minute);
    out.m_second = static_cast<uint16_t>(second);

    const char* zone = std::strchr(timeStart, '+');
    if (zone == nullptr) {
        zone = std::strchr(timeStart, '-');
    }
    // With no signed offset the time is taken as UTC already, whether or not it ended in 'Z'.
    if (zone != nullptr) {
        char z[kMaxDateText + 1];
        size_t k = 0;
        // Dropping ':' and '+' brings the spellings to one form: "+02:00" becomes "0200" and
        // "-05:30" becomes "-0530", where the '-' still marks west.
        for (const char* p = zone; *p != '\0' && k < kMaxDateText; ++p) {
            if (*p != ':' && *p != '+') {
                z[k++] = *p;
            }
        }
        z[k] = '\0';
        bool west = z[0] == '-';
        const char* digits = west ? z + 1 : z;
        int zh = 0;
        int zm = 0;
        if (scanInts(digits, "%02d%02d", &zh, &zm) != 2) {
            zm = 0;
            // An offset in hours only, such as "+02" or "+2".
            if (scanInts(digits, "%d", &zh) != 1) {
                code = 4;
                return false;
            }
        }
        // An offset is less than a day; anything else is no zone.
        if (zh < 0 || zh > 23 || zm < 0 || zm > 59) {
            code = 4;
            return false;
        }
        int offset = zh * 60 + zm;
        // UTC is local time minus an eastern offset, or plus a western one. 2024-01-31 00:30 at
        // +02:00 gives 30 - 120 = -90 minutes, which becomes 1350 on the day before: 2024-01-30
        // 22:30. The offset is below 1440 minutes, so moving by one day is always enough.
        int minutes = hour * 60 + minute + (west ? offset : -offset);
        int64_t days = daysFromCivil(year, month, day);
        if (minutes < 0) {
            minutes += 1440;
            days -= 1;
        } else if (minutes > 1439) {
            minutes -= 1440;
            days += 1;
        }
        int64_t y = 0;
        // Going through a day count carries the shift across month and year ends. The year can
        // leave the valid range here: early on 0001-01-01 with an eastern zone falls into year 0,
        // which is refused.
        civilFromDays(days, y, month, day);
        if (y < 1 || y > 65535) {
            code = 4;
            return false;
        }
        out.m_year = static_cast<uint16_t>(y);
        out.m_month = static_cast<uint16_t>(month);
        out.m_day = static_cast<uint16_t>(day);
        out.m_dayOfWeek =
            static_cast<uint16_t>(DateParser::dayOfWeek(static_cast<int>(y), month, day));
        out.m_hour = static_cast<uint16_t>(minutes / 60);
        out.m_minute = static_cast<uint16_t>(minutes % 60);
    }
    out.m_isLocal = false;
    return true;
}

bool parseRfc822Date(const char* text, ZavoraSysTime& out, LogBase& log) {
    if (text == nullptr) {
        log.logError("parseRfc822Date: empty string");
        log.logError("Returning current date/time");
        out.getCurrentLocal();
        return false;
    }

    // A working copy of at most 199 characters, NUL-terminated; a quoted
    // text loses all its double quotes.
    char buf[kMaxDateText + 1] = {};
    size_t len = 0;
    bool dequote = text[0] == '"';
    for (const char* p = text; *p != '\0' && len < kMaxDateText; ++p) {
        if (dequote && *p == '"') {
            continue;
        }
        buf[len++] = *p;
    }
    buf[len] = '\0';

    // An ISO 8601 date-time such as 2024-01-31T12:00:00Z. The length is
    // checked first: a shorter text has no character 10.
    if (len > 10 && buf[10] == 'T' && buf[4] == '-' && buf[7] == '-') {
        StringBuffer sb;
        if (!sb.append(buf)) {
            return failRfc822(out, log, "parseRfc822Date: out of memory");
        }
        return parseIsoDateTime(sb, out, nullptr);
    }

    for (size_t i = 0; i < len; ++i) {
        buf[i] = static_cast<char>(asciiToLower(static_cast<unsigned char>(buf[i])));
    }
    const char* p = buf;
    while (asciiIsBlank(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }

    // An optional day name ("sun", "sunday,"); the date decides the day of week.
    for (const char* dayName : kDayNamesLower) {
        if (std::strncmp(p, dayName, 3) == 0) {
            // The name runs to the next blank, which takes the comma of "sunday," with it. The
            // separate comma test handles a comma standing after a blank, as in "sun , 06 nov".
            while (*p != '\0' && !asciiIsBlank(*p)) {
                ++p;
            }
            while (asciiIsBlank(*p)) {
                ++p;
            }
            if (*p == ',') {
                ++p;
            }
            while (asciiIsBlank(*p)) {
                ++p;
            }
            if (*p == '\0') {
                return false;
            }
            break;
        }
    }

    auto isDateSep = [](char c) { return c == ' ' || c == '\t' || c == '-'; };
    // Takes the word at `p` and leaves `p` on the separator after it. Up to five characters pass,
    // so "sept" and "march" do, while "november" is refused.
    auto readMonthWord = [&](char(&word)[8]) -> bool {
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '-') {
            ++p;
        }
        size_t n = static_cast<size_t>(p - start);
        if (n > 5) {
            return false;
        }
        copyWord(word, start, n);
        return true;
    };

    int day = 0;
    char monthWord[8] = {};
    // A leading digit means day first, as in "06 nov 1994" or "06-nov-94"; otherwise the month
    // leads, as in "nov  6 08:49:37 1994". In the second form the day's range is checked only by
    // the calendar test near the end.
    if (asciiIsDigit(*p)) {
        int digits = 0;
        while (asciiIsDigit(*p) && digits < 3) {
            day = day * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        if (asciiIsDigit(*p)) {
            return failRfc822(out, log, "parseRfc822Date: day part contains non-numeric chars");
        }
        if (day < 1 || day > 31) {
            return failRfc822(out, log, "parseRfc822Date: day out of range (1-31)");
        }
        while (isDateSep(*p)) {
            ++p;
        }
        if (!readMonthWord(monthWord)) {
            return failRfc822(out, log, "parseRfc822Date: month string is too long");
        }
    } else {
        if (!readMonthWord(monthWord)) {
            return failRfc822(out, log, "parseRfc822Date: month string is too long");
        }
        while (isDateSep(*p)) {
            ++p;
        }
        int digits = 0;
        while (asciiIsDigit(*p) && digits < 3) {
            day = day * 10 + (*p - '0');
            ++p;
            ++digits;
        }
    }

    while (isDateSep(*p)) {
        ++p;
    }
    // The year; in the asctime layout (Sun Nov  6 08:49:37 1994) the digits
    // here are the hour, and the year follows the time.
    const char* timeStart = nullptr;
    int year = 0;
    bool yearAfterTime = false;
    {
        // Looks ahead with a separate pointer, so `p` still stands on the digits whichever layout
        // it turns out to be.
        const char* q = p;
        while (asciiIsDigit(*q)) {
            ++q;
        }
        if (q != p && *q == ':') {
            yearAfterTime = true;
        }
    }
    auto readYear = [&]() -> bool {
        int digits = 0;
        while (asciiIsDigit(*p)) {
            // A seventh digit is refused, so the int cannot overflow. Years above 9999 get through
            // here and are rejected by the calendar test later.
            if (digits == 6) {
                return false;
            }
            year = year * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        while (asciiIsBlank(*p)) {
            ++p;
        }
        return true;
    };
    if (!yearAfterTime) {
        if (!readYear()) {
            return failRfc822(out, log, "parseRfc822Date: year string is too long");
        }
    }

    int month = lookUpMonth(monthWord, kMonthNamesLower);
    if (month == 0) {
        month = lookUpMonth(monthWord, kMonthNamesOther);
    }
    if (month == 0) {
        log.logError("parseRfc822Date: invalid month abbreviation");
        log.logData("monthAbbrev", monthWord);
        log.logError("Returning current date/time");
        out.getCurrentLocal();
        return false;
    }

    timeStart = p;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (scanInts(timeStart, "%d:%d:%d", &hour, &minute, &second) != 3) {
        second = 0;
        // The seconds may be missing: "08:49" is accepted as 08:49:00.
        if (scanInts(timeStart, "%d:%d", &hour, &minute) != 2) {
            return failRfc822(out, log, "parseRfc822Date: HH:MM:SS not found");
        }
    }
    while (*p != '\0' && !asciiIsBlank(*p)) {
        ++p;
    }
    while (asciiIsBlank(*p)) {
        ++p;
    }
    if (yearAfterTime) {
        if (!asciiIsDigit(*p)) {
            return failRfc822(out, log, "parseRfc822Date: year not found");
        }
        if (!readYear()) {
            return failRfc822(out, log, "parseRfc822Date: year string is too long");
        }
    }
    // Short years are completed: 94 gives 1994, 49 gives 2049 and 50 gives 1950. A year counted
    // from 1900 works as well, 114 giving 2014.
    if (year < 1900) {
        year += year >= 50 ? 1900 : 2000;
    }

    // The zone word, after one optional '+'.
    auto readZoneWord = [&](char(&word)[kMaxDateText + 1]) {
        if (*p == '+') {
            ++p;
        }
        while (asciiIsBlank(*p)) {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && !asciiIsBlank(*p)) {
            ++p;
        }
        copyWord(word, start, static_cast<size_t>(p - start));
        while (asciiIsBlank(*p)) {
            ++p;
        }
    };
    char zone[kMaxDateText + 1] = {};
    readZoneWord(zone);
    if (std::strcmp(zone, "pm") == 0 || std::strcmp(zone, "am") == 0) {
        bool pm = zone[0] == 'p';
        // 1 pm becomes 13, while 12 pm is noon and stays 12.
        if (pm && hour < 12) {
            hour += 12;
        } else if (!pm && hour == 12) {
            hour = 0;  // 12:30 am is half past midnight
        }
        // Remembers where the zone starts, since readZoneWord takes one word only and the long
        // names have three.
        const char* rest = p;
        readZoneWord(zone);
        if (std::strcmp(zone, "eastern") == 0 || std::strcmp(zone, "central") == 0 ||
            std::strcmp(zone, "pacific") == 0 || std::strcmp(zone, "mountain") == 0) {
            char tail[kMaxDateText + 1];
            copyWord(tail, rest, std::strlen(rest));
            size_t n = std::strlen(tail);
            // The table is compared with the whole remaining text, so blanks at its end would
            // prevent a match.
            while (n > 0 && asciiIsBlank(tail[n - 1])) {
                tail[--n] = '\0';
            }
            for (const NamedZone& lz : kLongZones) {
                if (std::strcmp(tail, lz.name) == 0) {
                    copyWord(zone, lz.offset, std::strlen(lz.offset));
                    break;
                }
            }
        }
    }
    if (zone[0] == '\0') {
        copyWord(zone, "gmt", 3);
    }

    const char* offsetText = zone;
    // A zone starting with '-' or a digit is read as a number. Any other word goes through the
    // table, and one not found there counts as UTC and not as an error.
    if (zone[0] != '-' && !asciiIsDigit(zone[0])) {
        offsetText = "0000";
        for (const NamedZone& nz : kNamedZones) {
            if (std::strcmp(zone, nz.name) == 0) {
                offsetText = nz.offset;
                break;
            }
        }
    }
    bool west = offsetText[0] == '-';
    if (west) {
        ++offsetText;
    }
    int zh = 0;
    int zm = 0;
    // "0530" fits the first form and "05:30" the second; a bare hour such as "5" is left to the
    // "%d" below.
    if (scanInts(offsetText, "%02d%02d", &zh, &zm) != 2 &&
        scanInts(offsetText, "%02d:%02d", &zh, &zm) != 2) {
        zm = 0;
        if (scanInts(offsetText, "%d", &zh) != 1) {
            return failRfc822(out, log, "parseRfc822Date: invalid timezone");
        }
    }

    // Reject what names no real time rather than let it wrap into another.
    if (!isValidCalendarDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || zh < 0 || zh > 99 || zm < 0 || zm > 99) {
        return failRfc822(out, log, "parseRfc822Date: invalid date or time");
    }

    ZavoraSysTime fields;
    fields.m_year = static_cast<uint16_t>(year);
    fields.m_month = static_cast<uint16_t>(month);
    fields.m_day = static_cast<uint16_t>(day);
    fields.m_hour = static_cast<uint16_t>(hour);
    fields.m_minute = static_cast<uint16_t>(minute);
    fields.m_second = static_cast<uint16_t>(second);
    UnixTime stamp;
    fields.toTimeStamp(stamp);
    // The shift is done in seconds on a time stamp, so day, month and year carry by themselves.
    // 08:49:37 with "+0100" loses 3600 seconds and becomes 07:49:37; with "-0500" it gains 18000
    // and becomes 13:49:37.
    int64_t offset = static_cast<int64_t>(zh) * 3600 + zm * 60;
    stamp.m_seconds += west ? offset : -offset;
    if (!stamp.toSysTime(out)) {
        return failRfc822(out, log, "parseRfc822Date: invalid date or time");
    }
    return true;
}

}  // namespace zavora
