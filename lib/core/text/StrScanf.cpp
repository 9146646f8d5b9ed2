#include "core/text/StrScanf.h"

#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {

bool strScanfArg(const char*& in, const char*& fmt, void* out) {
    if (in == nullptr || fmt == nullptr || out == nullptr) {
        return false;
    }
    uint32_t widthLen = 0;
    uint32_t width = cstrToUIntEx(fmt, widthLen);
    bool hasWidth = widthLen > 0;
    const char* letterPos = fmt + widthLen;
    uint32_t avail = cstrLen(in);
    uint32_t used = 0;

    switch (*letterPos) {
        case 's': {
            StringBuffer* sb = static_cast<StringBuffer*>(out);
            sb->clearAndFree();
            if (hasWidth) {
                used = width < avail ? width : avail;
            } else {
                while (used < avail && !asciiIsWhite(in[used])) {
                    ++used;
                }
            }
            if (used == 0) {
                return false;
            }
            if (!sb->appendN(in, used)) {
                return false;
            }
            break;
        }
        case 'u': {
            uint32_t v = hasWidth ? cstrToUIntN(in, width, used) : cstrToUIntEx(in, used);
            if (used == 0) {
                return false;
            }
            *static_cast<uint32_t*>(out) = v;
            break;
        }
        case 'd': {
            int32_t v = hasWidth ? cstrToIntN(in, width, used) : cstrToIntEx(in, used);
            if (used == 0) {
                return false;
            }
            *static_cast<int32_t*>(out) = v;
            break;
        }
        case 'b': {
            uint32_t v = hasWidth ? cstrToUIntN(in, width, used) : cstrToUIntEx(in, used);
            if (used == 0) {
                return false;
            }
            *static_cast<uint8_t*>(out) = static_cast<uint8_t>(v);
            break;
        }
        case 'x':
        case 'X': {
            uint32_t v = hasWidth ? hexToUIntN(in, width, used) : hexToUIntEx(in, used);
            if (used == 0) {
                return false;
            }
            *static_cast<uint32_t*>(out) = v;
            break;
        }
        case 'o': {
            if (hasWidth) {
                return false;
            }
            uint32_t v = octToUIntEx(in, used);
            if (used == 0) {
                return false;
            }
            *static_cast<uint32_t*>(out) = v;
            break;
        }
        default:
            return false;
    }
    // Never move past the end of the input, whatever a parser reported.
    in += used < avail ? used : avail;
    fmt = letterPos + 1;
    return true;
}

uint32_t strScanfN(const char* input, const char* fmt, uint32_t count, void* const* outs) {
    if (input == nullptr || fmt == nullptr || outs == nullptr || count == 0) {
        return 0;
    }
    const char* in = input;
    uint32_t converted = 0;
    while (*fmt != '\0') {
        char c = *fmt;
        if (asciiIsWhite(c)) {
            while (asciiIsWhite(*in)) {
                ++in;
            }
            ++fmt;
        } else if (c == '%') {
            const char* f = fmt + 1;
            if (*f == '\0') {
                break;
            }
            if (!strScanfArg(in, f, outs[converted])) {
                break;
            }
            fmt = f;
            ++converted;
        } else {
            if (*in != c) {
                break;
            }
            ++in;
            ++fmt;
        }
        if (converted >= count || *in == '\0') {
            break;
        }
    }
    return converted;
}

uint32_t strScanf1(const char* input, const char* fmt, void* o1) {
    void* outs[] = {o1};
    return strScanfN(input, fmt, 1, outs);
}

uint32_t strScanf2(const char* input, const char* fmt, void* o1, void* o2) {
    void* outs[] = {o1, o2};
    return strScanfN(input, fmt, 2, outs);
}

uint32_t strScanf3(const char* input, const char* fmt, void* o1, void* o2, void* o3) {
    void* outs[] = {o1, o2, o3};
    return strScanfN(input, fmt, 3, outs);
}

uint32_t strScanf4(const char* input, const char* fmt, void* o1, void* o2, void* o3, void* o4) {
    void* outs[] = {o1, o2, o3, o4};
    return strScanfN(input, fmt, 4, outs);
}

}  // namespace zavora
