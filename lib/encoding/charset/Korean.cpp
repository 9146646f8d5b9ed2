/*
 * Converts Korean text between the shifted 7-bit form and code page 949 by adding or removing the
 * high bit of both bytes of a character. Each direction walks the input once with a flag telling
 * whether the two-byte set is shifted in. A two-byte character cut off at the end is dropped.
 */
#include "encoding/charset/Korean.h"

#include "core/buffer/DataBuffer.h"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kSo = 0x0E;
constexpr uint8_t kSi = 0x0F;

using Block = OutputBlock<DataBuffer, 200>;

}  // namespace

void Korean::iso2022krToCp949(const uint8_t* data, uint32_t length, DataBuffer& out) {
    if (data == nullptr || length == 0) {
        return;
    }
    Block blk(out);
    bool twoByte = false;
    uint32_t i = 0;
    while (i < length) {
        uint8_t b = data[i];
        if (b == kEsc) {
            // Only the complete four-byte designator is skipped as a unit, and it also ends a
            // shifted run. For other escapes just the ESC byte is dropped and what follows is read
            // normally.
            if (i + 3 < length && data[i + 1] == '$' && data[i + 2] == ')' && data[i + 3] == 'C') {
                twoByte = false;
                i += 4;
            } else {
                ++i;
            }
            continue;
        }
        if (b == kSo || b == kSi) {
            twoByte = b == kSo;
            ++i;
            continue;
        }
        if (twoByte) {
            if (i + 1 >= length) {
                break;
            }
            // 0x30 0x21 becomes 0xB0 0xA1.
            blk.put2(static_cast<uint8_t>(b + 0x80), static_cast<uint8_t>(data[i + 1] + 0x80));
            i += 2;
            continue;
        }
        blk.put(b);
        ++i;
    }
    blk.flush();
}

void Korean::cp949ToIso2022kr(const uint8_t* data, uint32_t length, DataBuffer& out) {
    if (data == nullptr || length == 0) {
        return;
    }
    Block blk(out);
    blk.put(kEsc);
    blk.put('$');
    blk.put2(')', 'C');
    bool twoByte = false;
    uint32_t i = 0;
    while (i < length) {
        uint8_t b = data[i];
        if (b & 0x80) {
            if (i + 1 >= length) {
                break;
            }
            // SO is written only at the start of a run; the flag keeps later characters from
            // repeating it.
            if (!twoByte) {
                blk.put(kSo);
                twoByte = true;
            }
            blk.put2(static_cast<uint8_t>(b - 0x80), static_cast<uint8_t>(data[i + 1] - 0x80));
            i += 2;
            continue;
        }
        if (twoByte) {
            blk.put(kSi);
            twoByte = false;
        }
        blk.put(b);
        ++i;
    }
    blk.flush();
}

}  // namespace zavora
