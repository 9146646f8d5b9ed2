/*
 * Expands a small printf-like format into a fixed array, cutting what does not fit. The numbered
 * wrappers gather argument pointers for bufPrintfN, which copies ordinary characters and hands
 * each % directive to bufPrintfArg with the room left. bufPrintfArg moves the shared format
 * pointer and returns the count written, by which bufPrintfN advances. Arguments are untyped
 * pointers, so the directive letter alone decides how many bytes are read.
 */
#include "core/text/BufPrintf.h"

#include <cstring>

#include "core/text/AsciiChar.h"
#include "core/text/ZvStr.h"

namespace zavora {

namespace {

// A zero-padded number holds at most this many characters.
constexpr uint32_t kMaxPadded = 39;

}  // namespace

// Writes at most room - 1 characters, so the caller has at least one byte left after a directive.
uint32_t bufPrintfArg(char* out, uint32_t room, const char*& fmt, const void* arg) {
    if (out == nullptr || room == 0 || fmt == nullptr) {
        return 0;
    }
    uint32_t widthLen = 0;
    uint32_t width = cstrToUIntEx(fmt, widthLen);
    bool hasWidth = widthLen > 0;
    bool zeroPad = false;
    // The parsed value cannot tell 08 from 8, so the first digit is looked up in the text.
    for (uint32_t i = 0; i < widthLen; ++i) {
        if (asciiIsDigit(static_cast<unsigned char>(fmt[i]))) {
            zeroPad = fmt[i] == '0';
            break;
        }
    }
    const char* letterPos = fmt + widthLen;
    char letter = *letterPos;

    // Scratch area: up to 39 zero-padding characters in front of at most 11
    // digits and a sign.
    char scratch[kMaxPadded + 16];
    const char* text = nullptr;
    uint32_t len = 0;
    char digits[24];
    bool isNumber = true;
    switch (letter) {
        case 'd':
            len = arg ? intToStr(*static_cast<const int32_t*>(arg), digits) : 0;
            break;
        case 'u':
            len = arg ? uintToStr(*static_cast<const uint32_t*>(arg), digits) : 0;
            break;
        case 'w':
            len = arg ? uintToStr(*static_cast<const uint16_t*>(arg), digits) : 0;
            break;
        case 'b':
            len = arg ? uintToStr(*static_cast<const uint8_t*>(arg), digits) : 0;
            break;
        case 'x':
            if (arg) {
                u32ToHexLowerNoPad(*static_cast<const uint32_t*>(arg), digits);
                len = cstrLen(digits);
            }
            break;
        case 'X':
            if (arg) {
                u32ToHexUpperNoPad(*static_cast<const uint32_t*>(arg), digits);
                len = cstrLen(digits);
            }
            break;
        case 's':
            isNumber = false;
            text = static_cast<const char*>(arg);
            len = cstrLen(text);
            break;
        default:
            // Unknown letter (or the end of the format): nothing is written
            // and the letter is left for the caller to copy.
            fmt = letterPos;
            return 0;
    }
    fmt = letterPos + 1;
    if (isNumber) {
        // The format pointer is already past the letter, so a missing number leaves no stray
        // letter in the output.
        if (arg == nullptr) {
            return 0;
        }
        // For %08x and 0xbeef, len is 4 and pad is 4, giving 0000beef. For %050u and 7 the target
        // is held at 39, so pad is 38 and the result stays inside scratch.
        uint32_t pad = 0;
        if (zeroPad && width > len) {
            uint32_t target = width < kMaxPadded ? width : kMaxPadded;
            pad = target > len ? target - len : 0;
        }
        std::memset(scratch, '0', pad);
        std::memcpy(scratch + pad, digits, len);
        len += pad;
        text = scratch;
    }
    if (len > room - 1) {
        len = room - 1;
    }
    // The width is also an upper limit, for strings and numbers alike: %3s with abcdef gives abc.
    if (hasWidth && len > width) {
        len = width;
    }
    if (len > 0) {
        std::memcpy(out, text, len);
    }
    out[len] = '\0';
    return len;
}

void bufPrintfN(char* out, uint32_t size, const char* fmt, uint32_t count,
                const void* const* args) {
    if (out == nullptr || size == 0 || fmt == nullptr) {
        return;
    }
    uint32_t room = size;
    uint32_t pos = 0;
    uint32_t next = 0;
    while (*fmt != '\0') {
        // Ordinary characters may fill the last byte, which the NUL then replaces: size 4 with the
        // format abcdef stores abcd and ends as abc.
        if (room == 0) {
            out[size - 1] = '\0';
            return;
        }
        if (*fmt != '%') {
            out[pos++] = *fmt++;
            --room;
            continue;
        }
        ++fmt;
        if (*fmt == '\0') {
            break;
        }
        // The index moves on even for an unknown letter; from count onwards a directive gets null
        // instead of a read beyond the array.
        const void* arg = (args != nullptr && next < count) ? args[next] : nullptr;
        ++next;
        uint32_t written = bufPrintfArg(out + pos, room, fmt, arg);
        pos += written;
        room -= written;
    }
    // bufPrintfArg can return 0 without writing a NUL, so the end is terminated here.
    if (room == 0) {
        out[size - 1] = '\0';
    } else {
        out[pos] = '\0';
    }
}

// The count passed on must equal the size of the local array, as it is the only bound bufPrintfN
// has.
void bufPrintf1(char* out, uint32_t size, const char* fmt, const void* a1) {
    const void* args[] = {a1};
    bufPrintfN(out, size, fmt, 1, args);
}

void bufPrintf2(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2) {
    const void* args[] = {a1, a2};
    bufPrintfN(out, size, fmt, 2, args);
}

void bufPrintf3(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3) {
    const void* args[] = {a1, a2, a3};
    bufPrintfN(out, size, fmt, 3, args);
}

void bufPrintf4(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3, const void* a4) {
    const void* args[] = {a1, a2, a3, a4};
    bufPrintfN(out, size, fmt, 4, args);
}

void bufPrintf5(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3, const void* a4, const void* a5) {
    const void* args[] = {a1, a2, a3, a4, a5};
    bufPrintfN(out, size, fmt, 5, args);
}

void bufPrintf6(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3, const void* a4, const void* a5, const void* a6) {
    const void* args[] = {a1, a2, a3, a4, a5, a6};
    bufPrintfN(out, size, fmt, 6, args);
}

}  // namespace zavora
