#include "crypto/asn1/AsnOidText.h"

#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

// One arc: blanks, one optional '+', then decimal digits (leading zeros
// allowed). `digits` tells whether any digit was read; false when the value
// does not fit in 32 bits.
bool readArc(const char*& p, const char* end, uint32_t& value, bool& digits) {
    while (p < end && asciiIsBlank(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (p < end && *p == '+') {
        ++p;
    }
    uint64_t v = 0;
    digits = false;
    while (p < end && asciiIsDigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull) {
            return false;
        }
        digits = true;
        ++p;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// The text without the blanks, tabs, CR and LF at both ends; false for no
// text.
bool trimmedRange(const char* text, const char*& begin, const char*& end) {
    if (text == nullptr) {
        return false;
    }
    begin = text;
    while (*begin != 0 && asciiIsWhite(static_cast<unsigned char>(*begin))) {
        ++begin;
    }
    end = begin;
    for (const char* q = begin; *q != 0; ++q) {
        if (!asciiIsWhite(static_cast<unsigned char>(*q))) {
            end = q + 1;
        }
    }
    return true;
}

// The arcs after the first subidentifier: while text remains, blanks, a '.'
// and an arc. An arc without digits counts as 0 when a '.' follows it; at the
// end of the text it makes the text no OID.
bool encodeLaterArcs(const char* p, const char* end, uint8_t* out, uint32_t cap, uint32_t& n) {
    while (p < end) {
        while (p < end && asciiIsBlank(static_cast<unsigned char>(*p))) {
            ++p;
        }
        if (p == end) {
            break;
        }
        if (*p != '.') {
            return false;
        }
        ++p;
        uint32_t arc = 0;
        bool digits = false;
        if (!readArc(p, end, arc, digits)) {
            return false;
        }
        if (!digits) {
            const char* q = p;
            while (q < end && asciiIsBlank(static_cast<unsigned char>(*q))) {
                ++q;
            }
            if (q == end || *q != '.') {
                return false;
            }
        }
        if (!appendSubidentifier(arc, out, cap, n)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool appendSubidentifier(uint64_t v, uint8_t* out, uint32_t cap, uint32_t& n) {
    uint8_t groups[10];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    if (static_cast<uint64_t>(n) + static_cast<uint64_t>(count) > cap) {
        return false;
    }
    for (int i = count - 1; i >= 0; --i) {
        out[n++] = static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80 : 0x00));
    }
    return true;
}

bool oidContentToText(const uint8_t* p, uint32_t n, bool relative, StringBuffer& out) {
    bool ok = true;
    bool firstArc = true;
    const int64_t finished = walkOidArcs(p, n, relative, [&](uint32_t arc) {
        if (!firstArc) {
            ok = ok && out.appendChar('.');
        }
        firstArc = false;
        ok = ok && out.appendUInt(arc);
    });
    return ok && finished >= 0;
}

bool oidTextToContent(const char* text, uint8_t* out, uint32_t cap, uint32_t& n) {
    n = 0;
    const char* p = nullptr;
    const char* end = nullptr;
    if (!trimmedRange(text, p, end)) {
        return false;
    }
    uint32_t first = 0;
    uint32_t second = 0;
    bool digits = false;
    // The first arc must be followed directly by '.'; an empty second arc is 0.
    if (!readArc(p, end, first, digits) || p == end || *p != '.') {
        return false;
    }
    ++p;
    if (!readArc(p, end, second, digits)) {
        return false;
    }
    // X.690 8.19.4: first arc 0, 1 or 2; under 0 and 1 the second is below 40.
    if (first > 2 || (first < 2 && second > 39)) {
        return false;
    }
    const uint64_t combined = 40ull * first + second;
    if (!appendSubidentifier(combined, out, cap, n)) {
        return false;
    }
    return encodeLaterArcs(p, end, out, cap, n);
}

bool relativeOidTextToContent(const char* text, uint8_t* out, uint32_t cap, uint32_t& n) {
    n = 0;
    const char* p = nullptr;
    const char* end = nullptr;
    if (!trimmedRange(text, p, end)) {
        return false;
    }
    uint32_t arc = 0;
    bool digits = false;
    if (!readArc(p, end, arc, digits) || !digits || !appendSubidentifier(arc, out, cap, n)) {
        return false;
    }
    return encodeLaterArcs(p, end, out, cap, n);
}

}  // namespace zavora
