#include "net/socket/IpAddressText.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

bool appendHexGroup(uint32_t v, StringBuffer& out) {
    char text[5];
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        uint32_t d = (v >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
            text[n++] = kHexLower[d];
            started = true;
        }
    }
    text[n] = '\0';
    return out.append(text);
}

// Parses one dotted IPv4 text of exactly four decimal fields from p up to end;
// `strict` refuses leading zeros (the standard form inside an IPv6 text).
bool parseIpv4Range(const char* p, const char* end, uint8_t out[4], bool strict) {
    uint8_t bytes[4];
    int field = 0;
    while (field < 4) {
        if (p >= end || !asciiIsDigit(static_cast<unsigned char>(*p))) {
            return false;
        }
        if (strict && *p == '0' && p + 1 < end && asciiIsDigit(static_cast<unsigned char>(p[1]))) {
            return false;
        }
        uint32_t v = 0;
        while (p < end && asciiIsDigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            if (v > 255) {
                return false;
            }
            ++p;
        }
        bytes[field++] = static_cast<uint8_t>(v);
        if (field < 4) {
            if (p >= end || *p != '.') {
                return false;
            }
            ++p;
        }
    }
    if (p != end) {
        return false;
    }
    std::memcpy(out, bytes, 4);
    return true;
}

// One part of the classic reader: decimal, 0-prefixed octal or 0x hex.
bool parseClassicPart(const char*& p, uint64_t& value) {
    uint32_t base = 10;
    if (*p == '0') {
        if (p[1] == 'x' || p[1] == 'X') {
            base = 16;
            p += 2;
            if (asciiHexValue(static_cast<unsigned char>(*p)) < 0) {
                return false;
            }
        } else {
            base = 8;
        }
    } else if (!asciiIsDigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    value = 0;
    for (;;) {
        int d = asciiHexValue(static_cast<unsigned char>(*p));
        if (d < 0 || static_cast<uint32_t>(d) >= base) {
            break;
        }
        value = value * base + static_cast<uint32_t>(d);
        if (value > 0xFFFFFFFFull) {
            return false;
        }
        ++p;
    }
    return true;
}

}  // namespace

bool ipv4ToText(const uint8_t ip[4], StringBuffer& out) {
    for (int i = 0; i < 4; ++i) {
        if ((i > 0 && !out.appendChar('.')) || !out.appendUInt(ip[i])) {
            return false;
        }
    }
    return true;
}

bool ipv6ToText(const uint8_t ip[16], StringBuffer& out) {
    static constexpr uint8_t kZero[12] = {};
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip, kMappedPrefix, 12) == 0) {
        return out.append("::ffff:") && ipv4ToText(ip + 12, out);
    }
    if (std::memcmp(ip, kZero, 12) == 0) {
        uint32_t tail = loadBe32(ip + 12);
        if (tail > 1) {
            return out.append("::") && ipv4ToText(ip + 12, out);
        }
    }
    uint32_t groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = loadBe16(ip + 2 * i);
    }
    // The longest run of zero groups; the first one wins a tie.
    int bestStart = -1;
    int bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            if (!out.append("::")) {
                return false;
            }
            i += bestLen - 1;
            continue;
        }
        if (i > 0 && i != bestStart + bestLen && !out.appendChar(':')) {
            return false;
        }
        if (!appendHexGroup(groups[i], out)) {
            return false;
        }
    }
    return true;
}

bool parseIpv4Text(const char* text, uint8_t out[4]) {
    if (text == nullptr) {
        return false;
    }
    return parseIpv4Range(text, text + std::strlen(text), out, false);
}

bool parseIpv6Text(const char* text, uint8_t out[16]) {
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    const char* end = text + std::strlen(text);
    uint8_t bytes[16] = {};
    int n = 0;       // bytes filled so far
    int gapAt = -1;  // byte index of "::"
    if (p + 1 < end && p[0] == ':' && p[1] == ':') {
        gapAt = 0;
        p += 2;
        if (p == end) {
            std::memcpy(out, bytes, 16);
            return true;
        }
    } else if (p < end && *p == ':') {
        return false;  // a lone leading colon
    }
    for (;;) {
        // One group, or the dotted IPv4 tail.
        const char* groupStart = p;
        uint32_t v = 0;
        int digits = 0;
        while (p < end && asciiHexValue(static_cast<unsigned char>(*p)) >= 0) {
            if (++digits > 4) {
                break;
            }
            v = (v << 4) | static_cast<uint32_t>(asciiHexValue(static_cast<unsigned char>(*p)));
            ++p;
        }
        if (p < end && (*p == '.' || digits > 4)) {
            // The dotted tail must run to the end and fit the last 4 bytes.
            if (n > 12 || !parseIpv4Range(groupStart, end, bytes + n, true)) {
                return false;
            }
            n += 4;
            p = end;
            break;
        }
        if (digits == 0 || n > 14) {
            return false;
        }
        bytes[n++] = static_cast<uint8_t>(v >> 8);
        bytes[n++] = static_cast<uint8_t>(v);
        if (p == end) {
            break;
        }
        if (*p != ':') {
            return false;
        }
        ++p;
        if (p < end && *p == ':') {
            if (gapAt >= 0) {
                return false;  // a second "::"
            }
            gapAt = n;
            ++p;
            if (p == end) {
                break;
            }
        } else if (p == end) {
            return false;  // a trailing single colon
        }
    }
    if (gapAt >= 0) {
        // "::" stands for at least one zero group.
        if (n > 14) {
            return false;
        }
        int tail = n - gapAt;
        std::memmove(bytes + 16 - tail, bytes + gapAt, static_cast<size_t>(tail));
        std::memset(bytes + gapAt, 0, static_cast<size_t>(16 - tail - gapAt));
    } else if (n != 16) {
        return false;
    }
    std::memcpy(out, bytes, 16);
    return true;
}

bool readIpv4Host(const char* text, uint8_t out[4]) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t parts[4];
    int count = 0;
    const char* p = text;
    for (;;) {
        if (count == 4 || !parseClassicPart(p, parts[count])) {
            return false;
        }
        ++count;
        if (*p == '\0') {
            break;
        }
        if (*p != '.') {
            return false;
        }
        ++p;
    }
    // The earlier parts are single bytes; the last part fills the rest.
    uint32_t value = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 255) {
            return false;
        }
        value |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
    }
    const int restBits = 32 - 8 * (count - 1);
    const uint64_t last = parts[count - 1];
    if (restBits < 32 && last >= (1ull << restBits)) {
        return false;
    }
    value |= static_cast<uint32_t>(last);
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
    return true;
}

bool inetAddrText(const char* text, uint8_t out[4]) {
    uint8_t ip[4];
    static constexpr uint8_t kAllOnes[4] = {0xff, 0xff, 0xff, 0xff};
    if (!readIpv4Host(text, ip) || std::memcmp(ip, kAllOnes, 4) == 0) {
        return false;
    }
    std::memcpy(out, ip, 4);
    return true;
}

uint32_t readHostAddress(const char* text, uint8_t out[16]) {
    if (readIpv4Host(text, out)) {
        return 4;
    }
    return parseIpv6Text(text, out) ? 16 : 0;
}

bool isDottedIpv4(const char* text) {
    uint8_t ip[4];
    return inetAddrText(text, ip);
}

}  // namespace zavora
