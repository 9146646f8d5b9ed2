/*
 * Converts between address bytes and text, and sorts a host text into address, name or invalid.
 * The two IPv4 readers differ: parseIpv4Range takes decimal fields only, while readIpv4Host also
 * takes octal, hex and shortened forms. A host text goes through readHostText, which asks
 * readHostAddress, which tries the IPv4 reader before the IPv6 one; only a text that both refuse
 * can become a name. The parsers fill local buffers and copy to the output at the end, so a
 * refused text leaves the caller's bytes alone. The functions share no mutable state.
 */
#include "net/socket/IpAddressText.h"

#include <cstring>
#include <string>

#include "core/base/ByteOrder.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Writes the low 16 bits of v without leading zeros: 0x00a0 gives "a0". The last digit is written
// even when it is zero, so a zero group gives "0" and not an empty text.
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
            // Checked after each digit, so v stays below 2560 and a long digit run can't overflow
            // it; "0000255" still passes when not strict.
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
    // The leading 0 isn't skipped for octal: it counts as the first digit, so a plain "0" reads as
    // zero. In "08" the loop stops at the 8, and readIpv4Host refuses the text because neither a
    // dot nor the end follows.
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

// A character of a host name as a resolver is asked for it: ASCII letters
// and digits, '-', '.', '_', and the bytes of a UTF-8 name.
bool isHostNameChar(unsigned char c) {
    return asciiIsAlnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

// A zone id (RFC 6874 ZoneID): unreserved characters, at least one.
bool isZoneIdText(const char* p) {
    if (*p == '\0') {
        return false;
    }
    for (; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!(asciiIsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) {
            return false;
        }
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
        // For 1:0:0:2:0:0:3:4 the run at group 1 has length 2; the equal run at group 4 doesn't
        // replace it, so the text is "1::2:0:0:3:4".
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
        // The group right after the gap gets no colon, since "::" already ends in one. Without a
        // zero run the sum is -1, which no index equals.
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

// Fills bytes from the front as groups arrive and notes in gapAt where "::" stood; the groups
// after the gap are moved to the end once their number is known.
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
            // A fifth digit ends the scan with digits at 5, and the branch below then refuses the
            // text: five decimal digits either start with 0 or exceed 255, and strict reading
            // takes neither.
            if (++digits > 4) {
                break;
            }
            v = (v << 4) | static_cast<uint32_t>(asciiHexValue(static_cast<unsigned char>(*p)));
            ++p;
        }
        // The digits before the first dot were read as hex, so the tail is read again from
        // groupStart as decimal.
        if (p < end && (*p == '.' || digits > 4)) {
            // The dotted tail must run to the end and fit the last 4 bytes.
            if (n > 12 || !parseIpv4Range(groupStart, end, bytes + n, true)) {
                return false;
            }
            n += 4;
            p = end;
            break;
        }
        // n is even, so n > 14 means all 16 bytes are full; a ninth group would write past bytes.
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
        // For "fe80::1", n is 4 and gapAt is 2: the 2 tail bytes move to 14 and 15, then bytes 2
        // to 13 are zeroed. The move comes first, as the zeroing would wipe the tail's old place,
        // and memmove is needed because the two places can overlap.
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
        // The count check runs before the parse, so a fifth part never writes beyond parts;
        // "1.2.3.4." fails here too, at its empty fifth part.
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
    // For "1.2.772", 1 and 2 go to the top two bytes and restBits is 16; 772 is 0x0304, below
    // 65536, so the result is 1.2.3.4.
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

uint32_t readHostAddress(const char* text, uint8_t out[16], StringBuffer* zone) {
    if (zone != nullptr) {
        zone->clear();
    }
    if (readIpv4Host(text, out)) {
        return 4;
    }
    if (text == nullptr) {
        return 0;
    }
    const char* percent = std::strchr(text, '%');
    if (percent == nullptr) {
        return parseIpv6Text(text, out) ? 16 : 0;
    }
    // RFC 4007 section 11: the address, '%' and the zone id. The longest
    // IPv6 text (eight groups of four, or six and a dotted tail) has 45
    // characters.
    const size_t addrLen = static_cast<size_t>(percent - text);
    const char* zoneText = percent + 1;
    // The length limit keeps the copy and its terminator within the 46 bytes of addrText.
    if (addrLen == 0 || addrLen > 45 || !isZoneIdText(zoneText)) {
        return 0;
    }
    char addrText[46];
    std::memcpy(addrText, text, addrLen);
    addrText[addrLen] = '\0';
    if (!parseIpv6Text(addrText, out)) {
        return 0;
    }
    if (zone != nullptr) {
        (void)zone->append(zoneText);
    }
    return 16;
}

bool standardAddressText(const char* text, StringBuffer& out) {
    uint8_t ip[16];
    const uint32_t n = readHostAddress(text, ip);
    if (n == 0) {
        return false;
    }
    // The address is already in ip, so text may point into out.
    out.clear();
    return n == 4 ? ipv4ToText(ip, out) : ipv6ToText(ip, out);
}

bool isHostNameText(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isHostNameChar(static_cast<unsigned char>(*p))) {
            return false;
        }
    }
    return true;
}

void lowerCaseHostText(StringBuffer& host) {
    std::string lower(host.getString(), host.getSize());
    for (char& c : lower) {
        c = static_cast<char>(asciiToLower(static_cast<unsigned char>(c)));
    }
    host.clear();
    (void)host.appendN(lower.data(), static_cast<uint32_t>(lower.size()));
}

bool isDigitsAndDotsText(const char* text) {
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (!asciiIsDigit(static_cast<unsigned char>(*p)) && *p != '.') {
            return false;
        }
    }
    return true;
}

// Invalid appends nothing and returns false. When an append fails, out may keep a part already
// written, such as the opening bracket.
bool HostText::appendStandard(StringBuffer& out, bool bracketIpv6) const {
    switch (kind) {
        case HostTextKind::Ipv4:
            return ipv4ToText(addr, out);
        case HostTextKind::Ipv6:
            if (bracketIpv6 && !out.appendChar('[')) {
                return false;
            }
            return ipv6ToText(addr, out) && (!bracketIpv6 || out.appendChar(']'));
        case HostTextKind::Name:
            return out.appendSb(text);
        case HostTextKind::Invalid:
            break;
    }
    return false;
}

bool readHostText(const char* text, HostText& out) {
    out.kind = HostTextKind::Invalid;
    std::memset(out.addr, 0, sizeof(out.addr));
    out.text.clear();
    out.zone.clear();
    if (text == nullptr || !out.text.append(text)) {
        return false;
    }
    out.text.trim();
    const char* t = out.text.getString();
    const uint32_t n = out.text.getSize();
    if (n >= 2 && t[0] == '[' && t[n - 1] == ']') {
        // Brackets hold an IPv6 address and nothing else (RFC 3986 3.2.2).
        StringBuffer inner;
        if (!inner.appendN(t + 1, n - 2) ||
            readHostAddress(inner.getString(), out.addr, &out.zone) != 16) {
            return false;
        }
        out.text.setSb(inner);
        out.kind = HostTextKind::Ipv6;
        return true;
    }
    const uint32_t len = readHostAddress(t, out.addr, &out.zone);
    if (len != 0) {
        out.kind = len == 4 ? HostTextKind::Ipv4 : HostTextKind::Ipv6;
        return true;
    }
    if (!isHostNameText(t)) {
        return false;
    }
    if (isDigitsAndDotsText(t)) {
        return false;
    }
    out.kind = HostTextKind::Name;
    return true;
}

bool isDottedIpv4(const char* text) {
    uint8_t ip[4];
    return inetAddrText(text, ip);
}

}  // namespace zavora
