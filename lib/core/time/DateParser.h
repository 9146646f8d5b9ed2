#pragma once
// Calendar arithmetic, OLE Automation dates and the date texts.

#include <cstdint>
#include <ctime>

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class ZavoraSysTime;

// Stateless date helpers. An OLE Automation date is a double whose integer
// part counts days from 1899-12-30 (negative before it) and whose fraction is
// the time of day, subtracted for negative days (-1.25 is 1899-12-29 06:00).
// Valid OLE dates run from -657434 (0100-01-01) to 2958465 (9999-12-31),
// with any time of day on those two days.
class DateParser {
public:
    DateParser() = default;
    virtual ~DateParser() = default;

    // The OLE date of a calendar time. Hours of 24 or more and minutes or
    // seconds of 60 or more count as 0. An invalid date (year above 9999,
    // month outside 1-12, day outside the month) gives 2.0 and false.
    static bool sysTimeToOleDate(int year, int month, int day, int hour, int minute, int second,
                                 double& ole);

    // The calendar fields of an OLE date, rounded to the nearest second:
    // tm_mon 0-11, tm_year minus 1900, tm_wday 0 = Sunday, tm_yday 1-366 (as
    // this routine has always given it). False outside the valid range,
    // `out` then unchanged.
    static bool oleDateToTm(double ole, std::tm& out);

    // True for OLE dates on the days 0100-01-01 to 9999-12-31 (any time of
    // day on the first and last days; NaN is out of range).
    static bool isOleDateInRange(double ole);

    // 0 = Sunday ... 6 = Saturday, proleptic Gregorian calendar.
    static int dayOfWeek(int year, int month, int day);

    // Clears `out` and appends the current UTC time as a FILETIME in whole
    // seconds: the low 32-bit half, then the high half, each little-endian.
    static bool appendCurrentFileTime(DataBuffer& out);

    // The current local time as "Sun, 06 Nov 1994 08:49:37 +0100".
    static void generateCurrentDateRFC822(StringBuffer& out);

    // Appends '-' or '+' and the absolute offset as hhmm (90 gives +0130).
    static void formatZoneOffset(int minutes, StringBuffer& out);

    // "Jan" to "Dec"; numbers below 1 count as 1, above 12 as 12.
    static const char* monthName(int month);
};

// Days since 1970-01-01 of a proleptic Gregorian date (any month and day
// values are normalised arithmetically), and back.
int64_t daysFromCivil(int64_t year, int month, int day);
void civilFromDays(int64_t days, int64_t& year, int& month, int& day);

// Sets `out` from an OLE date: local time, milliseconds 0. Outside the valid
// range `out` gets the current UTC time instead and the result is false.
bool oleDateToSysTime(double ole, ZavoraSysTime& out);

// Fills `out` (UTC, milliseconds 0, day of week computed) from the digits
// YYMMDDhhmmss, or YYYYMMDDhhmmss with `fourDigitYear`. A two-digit year above
// 49 is 19xx, else 20xx. Reading stops at a NUL: missing groups read as 0.
void parseAsnTimeDigits(ZavoraSysTime& out, const char* digits, bool fourDigitYear);

// The lenient date parser of HTTP and cookie dates (RFC 822, RFC 850,
// asctime and their variants; ISO 8601 texts are handed to
// parseIsoDateTime). True with the UTC time in `out`. On failure, false with
// the reason in the log and the current local time in `out`; an empty or
// all-blank text fails without a message and leaves `out` unchanged.
bool parseRfc822Date(const char* text, ZavoraSysTime& out, LogBase& log);

// Parses an ISO 8601 date-time ("2024-01-31T12:00:00+02:00", or compact
// "20240131T120000Z") into UTC. On failure, false with `errorCode` (may be
// null) 1 no date, 2 no time part, 3 no time, 4 bad zone.
bool parseIsoDateTime(const StringBuffer& text, ZavoraSysTime& out, int* errorCode);

// Replaces `out` with the current UTC time as an RFC 822 date.
void generateCurrentGmtDateRFC822(StringBuffer& out, LogBase& log);

// strftime-style formatting of C-library calendar fields into [outStart,
// outEnd). Never writes at or past outEnd and writes no terminating NUL;
// returns the position after the last character written.
char* strftimeTm(const char* format, const std::tm& fields, char* outStart, char* outEnd);

}  // namespace zavora
