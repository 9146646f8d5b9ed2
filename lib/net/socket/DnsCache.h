#pragma once
// The process-wide cache of host names and their IPv4 address texts.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// One cached answer: the IP address text and the tick count at insertion.
class DnsCacheRecord : public NonRefCountedObj {
public:
    DnsCacheRecord() = default;
    ~DnsCacheRecord() override = default;

    StringBuffer m_ipText;
    uint32_t m_tick = 0;
};

// The cache keeps two generations of up to 800 records each: when the
// current one is full (or an empty host name is inserted) it becomes the
// previous one and a new current generation starts, so the 800 most recent
// records before the roll stay findable. Records older than the time-to-live
// (0: never) are dropped when looked up.
//
// The cache is switched off in the library: every lookup misses and nothing
// is stored. While it is off, or after dnsCacheCleanup, every operation
// returns at once. One lock, created on first use, guards the maps and the
// count; no other lock is taken while it is held.

// Creates the lock and the current generation unless finished or done before.
void dnsCacheInit();
// Stores ip under host (see above for the roll).
void dnsCacheAdd(const char* host, const char* ip);
// The cached IP text of host into ipOut (cleared first); false on a miss.
bool dnsCacheGet(const char* host, StringBuffer& ipOut);
// The global clean-up: frees both generations and the lock; the cache stays
// off for the rest of the process.
void dnsCacheCleanup();

// Switches the cache on or off with a time-to-live in ms (0: records never
// expire). The library never switches it on; tests do.
void dnsCacheSetEnabledForTest(bool on, uint32_t ttlMs);

}  // namespace zavora
