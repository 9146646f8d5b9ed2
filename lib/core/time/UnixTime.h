#pragma once
// A point in time as signed 64-bit seconds since 1970-01-01 00:00:00 UTC.

#include <cstdint>

namespace zavora {

class ZavoraSysTime;

// A compact time stamp for values that are compared or sent (nonce stamps,
// gzip modification times, certificate validity, cookie expiry). The three
// flag bytes travel unchanged to and from a ZavoraSysTime; nothing here reads
// them.
struct UnixTime {
    int64_t m_seconds = 0;
    uint8_t m_flagA = 1;
    uint8_t m_flagB = 1;
    uint8_t m_flagC = 0;

    // Back to the initial state: seconds 0, flags 1, 1, 0.
    void initialise();

    // Writes the UTC calendar fields of this time into `out` (cleared first;
    // milliseconds 0; flags copied). Years 1 to 65535 are representable; for
    // any other time `out` stays cleared and the result is false.
    bool toSysTime(ZavoraSysTime& out) const;

    // The low 32 bits of the seconds, for the wire formats that carry 32 bits.
    uint32_t getUnixTime32() const { return static_cast<uint32_t>(m_seconds); }

    // -1, 0 or 1 as `a` is earlier than, equal to or later than `b`.
    static int compareTimeStamps(const UnixTime& a, const UnixTime& b);

    // The current UTC time, flags 1, 1, 0.
    static void getCurrentTimeStamp(UnixTime& out);
};

}  // namespace zavora
