#include "core/os/SysTime.h"

#include "core/os/FuzzMode.h"

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>

namespace zavora::os {

namespace {

// The zone settings are read from the environment once, on the first
// local-time conversion, and used from then on.
std::once_flag g_zoneLoaded;

void loadZoneOnce() {
    std::call_once(g_zoneLoaded, [] { ::tzset(); });
}

// The TZ value the process started with, saved by the first test switch.
bool g_savedTz = false;
bool g_hadTz = false;
std::string g_origTz;

}  // namespace

int64_t currentUnixSeconds(uint16_t* milliseconds) {
#ifdef ZV_FUZZ_DETERMINISTIC
    if (milliseconds != nullptr) {
        *milliseconds = 0;
    }
    return kFuzzFixedUnixSeconds;
#endif
    struct timespec ts;
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        ts.tv_sec = ::time(nullptr);
        ts.tv_nsec = 0;
    }
    if (milliseconds != nullptr) {
        *milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000);
    }
    return static_cast<int64_t>(ts.tv_sec);
}

bool unixToLocalTm(int64_t seconds, std::tm& out) {
    loadZoneOnce();
    static_assert(sizeof(time_t) == 8, "64-bit time_t expected");
    time_t t = static_cast<time_t>(seconds);
    if (::localtime_r(&t, &out) == nullptr) {
        out = std::tm{};
        return false;
    }
    return true;
}

bool localTmToUnix(const std::tm& fields, int64_t& seconds) {
    loadZoneOnce();
    std::tm copy = fields;
    copy.tm_isdst = -1;
    // mktime leaves the fields alone on failure, so a day of week it did not
    // write tells a failure from the valid result -1 (1969-12-31 23:59:59 UTC).
    copy.tm_wday = -1;
    time_t t = ::mktime(&copy);
    if (t == static_cast<time_t>(-1) && copy.tm_wday == -1) {
        seconds = 0;
        return false;
    }
    seconds = static_cast<int64_t>(t);
    return true;
}

long currentZoneOffsetSeconds() {
    std::tm now{};
    if (!unixToLocalTm(currentUnixSeconds(nullptr), now)) {
        return 0;
    }
    return now.tm_gmtoff;
}

void setTimeZoneForTest(const char* tz) {
    loadZoneOnce();
    if (!g_savedTz) {
        const char* cur = ::getenv("TZ");
        g_hadTz = cur != nullptr;
        g_origTz = cur != nullptr ? cur : "";
        g_savedTz = true;
    }
    if (tz != nullptr) {
        ::setenv("TZ", tz, 1);
    } else if (g_hadTz) {
        ::setenv("TZ", g_origTz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace zavora::os
