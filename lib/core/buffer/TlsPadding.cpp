#include "core/buffer/TlsPadding.h"

#include "core/base/ConstantTime.h"

namespace zavora {

uint32_t tlsPaddingVerdict(const uint8_t* record, uint32_t size) {
    const uint8_t* last = record + size - 1;
    const uint32_t pad = *last;
    const uint32_t before = size - 1;
    const uint32_t span = before < 255 ? before : 255;
    const uint32_t tooShort = ctMaskLess(before, pad);
    const uint8_t* start = last - span;
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < span; ++i) {
        // The byte sits span - i places before the length byte; it is padding
        // when that distance is at most pad (both below 256, so the sign bit
        // of the difference is the comparison).
        const uint32_t outside = (pad - (span - i)) >> 31;
        wrong |= (outside - 1) & (start[i] ^ pad);
    }
    return (tooShort & kTlsPaddingTooShort) |
           (~tooShort & ctMaskLess(0, wrong) & kTlsPaddingWrongByte);
}

}  // namespace zavora
