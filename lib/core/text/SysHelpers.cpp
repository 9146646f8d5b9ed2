/*
 * Wraps the queries for host name and clock, and reads length-prefixed binary fields through a
 * cursor and byte count that advance together.
 */
#include "core/text/SysHelpers.h"

#include <chrono>

#include "core/base/ByteOrder.h"
#include "core/os/SysInfo.h"
#include "core/text/StringBuffer.h"

namespace zavora {

void getComputerNameUtf8(StringBuffer& sb) {
    sb.clearAndFree();
    (void)sb.append(os::computerNameUtf8());
}

int64_t getUnixTime() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void readBe32LengthField(const uint8_t*& cursor, uint32_t& remaining, const uint8_t*& outData,
                         uint32_t& outLen) {
    outData = nullptr;
    if (cursor == nullptr || remaining < 4) {
        return;
    }
    uint32_t len = loadBe32(cursor);
    outLen = len;
    cursor += 4;
    remaining -= 4;
    // Comparing len with the bytes left, instead of adding it to the cursor, cannot overflow even
    // for a length of 0xFFFFFFFF.
    if (remaining < len) {
        return;
    }
    outData = cursor;
    cursor += len;
    remaining -= len;
}

}  // namespace zavora
