// Text forms of ZavoraSysTime: RFC 822, ISO 8601 and the compact timestamp.
#include <cstdio>
#include <ctime>

#include "core/os/SysTime.h"
#include "core/text/StringBuffer.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"

namespace zavora {

namespace {
constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}

// "Tue, 05 Mar 2024 14:07:09 GMT"; a local time ends with its offset
// ("+0100") unless that is 0. A day of week above 6 is set to 0 and a month
// of 0 or above 12 to 1, in the object too.
void ZavoraSysTime::getRfc822DateString(StringBuffer& out) {
    char zone[32] = "GMT";
    if (m_isLocal) {
        int64_t offsetMinutes = getZoneOffsetSeconds() / 60;
        if (offsetMinutes != 0) {
            StringBuffer z;
            DateParser::formatZoneOffset(static_cast<int>(offsetMinutes), z);
            std::snprintf(zone, sizeof(zone), "%s", z.getString());
        }
    }
    if (m_dayOfWeek > 6) {
        m_dayOfWeek = 0;
    }
    if (m_month == 0 || m_month > 12) {
        m_month = 1;
    }
    char text[96];
    std::snprintf(text, sizeof(text), "%s, %02u %s %u %02u:%02u:%02u %s", kShortDays[m_dayOfWeek],
                  static_cast<unsigned>(m_day), DateParser::monthName(m_month),
                  static_cast<unsigned>(m_year), static_cast<unsigned>(m_hour),
                  static_cast<unsigned>(m_minute), static_cast<unsigned>(m_second), zone);
    out.setString(text);
}

// Replaces `out` with the ISO 8601 text of this time. Not local: the object
// becomes UTC in place and the text is 2024-03-05T14:07:09Z (no
// milliseconds). Local: the object becomes local time in place and the text
// is 2024-03-05T15:07:09[.250]+01:00.
void ZavoraSysTime::toIso8601(bool local, bool withMilliseconds, StringBuffer& out) {
    char text[96];
    if (!local) {
        toGmt();
        std::snprintf(text, sizeof(text), "%u-%02u-%02uT%02u:%02u:%02uZ",
                      static_cast<unsigned>(m_year), static_cast<unsigned>(m_month),
                      static_cast<unsigned>(m_day), static_cast<unsigned>(m_hour),
                      static_cast<unsigned>(m_minute), static_cast<unsigned>(m_second));
        out.setString(text);
        return;
    }
    toLocal();
    int64_t offsetMinutes = getZoneOffsetSeconds() / 60;
    int64_t absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "%c%02lld:%02lld", offsetMinutes < 0 ? '-' : '+',
                  static_cast<long long>(absMinutes / 60), static_cast<long long>(absMinutes % 60));
    std::tm fields{};
    os::unixToLocalTm(toUnixTime64(), fields);
    char* end = strftimeTm("%Y-%m-%dT%H:%M:%S", fields, text, text + 40);
    *end = '\0';
    out.setString(text);
    if (withMilliseconds) {
        std::snprintf(text, sizeof(text), ".%03u", static_cast<unsigned>(m_milliseconds));
        out.append(text);
    }
    out.append(suffix);
}

// Appends 20240131T123456Z of this time in UTC (a local time is converted on
// a copy).
void ZavoraSysTime::getCompactIsoTimestamp(StringBuffer& out) const {
    ZavoraSysTime utc(*this);
    utc.toGmt();
    char text[64];
    std::snprintf(text, sizeof(text), "%04u%02u%02uT%02u%02u%02uZ",
                  static_cast<unsigned>(utc.m_year), static_cast<unsigned>(utc.m_month),
                  static_cast<unsigned>(utc.m_day), static_cast<unsigned>(utc.m_hour),
                  static_cast<unsigned>(utc.m_minute), static_cast<unsigned>(utc.m_second));
    out.append(text);
}

}  // namespace zavora
