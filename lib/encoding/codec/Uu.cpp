/*
 * Encodes bytes as uuencoded text and decodes such text again. Encoding writes a begin line with
 * mode and name, then lines of up to 45 bytes, each led by a count character, then a zero count
 * and an end line. Decoding skips ahead to the begin line, takes mode and name from it, and reads
 * data lines until a zero count, an end line or the end of the text. Both collect their data in an
 * OutputBlock and flush it once the last line is done.
 */
#include "encoding/codec/Uu.h"

#include <cstdint>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

// Appends `s` without its leading and trailing white space.
bool appendTrimmed(StringBuffer& out, const char* s) {
    if (s == nullptr) {
        return true;
    }
    while (*s != 0 && asciiIsWhite(*s)) {
        ++s;
    }
    uint32_t n = cstrLen(s);
    while (n > 0 && asciiIsWhite(s[n - 1])) {
        --n;
    }
    return out.appendN(s, n);
}

// Zero becomes a space in the first place of a group and a backtick elsewhere. uu_decode masks
// with 0x3F, so both characters read back as zero.
uint8_t uuChar(uint32_t v, bool first) {
    v &= 0x3F;
    return (v == 0 && !first) ? '`' : static_cast<uint8_t>(v + 32);
}

}  // namespace

bool Uu::uu_encode(const DataBuffer& data, const char* mode, const char* fileName,
                   StringBuffer& out) {
    const uint8_t* p = data.getData();
    uint32_t size = data.getSize();
    // Empty data writes nothing at all, not even the begin line, and succeeds.
    if (p == nullptr || size == 0) {
        return true;
    }
    StringBuffer modeSb;
    StringBuffer nameSb;
    if (!appendTrimmed(modeSb, mode) || !appendTrimmed(nameSb, fileName)) {
        return false;
    }
    if (!out.append3("begin ", modeSb.getSize() ? modeSb.getString() : "644", " ") ||
        !out.append2(nameSb.getSize() ? nameSb.getString() : "file.dat", "\r\n")) {
        return false;
    }
    OutputBlock<StringBuffer, 256> block(out);
    for (uint32_t i = 0; i < size; i += 45) {
        uint32_t n = size - i < 45 ? size - i : 45;
        // 100 bytes make lines of 45, 45 and 10, whose count characters are M, M and *.
        block.put(static_cast<uint8_t>(n + 32));
        for (uint32_t k = 0; k < n; k += 3) {
            uint32_t v = static_cast<uint32_t>(p[i + k]) << 16;
            // Bytes missing from the last group count as zero and four characters are written all
            // the same: the single byte 0x41 gives two 0 digits and two backticks.
            v |= k + 1 < n ? static_cast<uint32_t>(p[i + k + 1]) << 8 : 0;
            v |= k + 2 < n ? p[i + k + 2] : 0;
            block.put2(uuChar(v >> 18, true), uuChar(v >> 12, false));
            block.put2(uuChar(v >> 6, false), uuChar(v, false));
        }
        block.put2('\r', '\n');
    }
    // The block must reach out before the end lines are appended to it directly, or they would
    // land ahead of data.
    if (!block.flush()) {
        return false;
    }
    if (out.lastChar() != '\n' && !out.append("\r\n")) {
        return false;
    }
    return out.append("`\r\nend\r\n");
}

bool Uu::uu_decode(const char* text, DataBuffer& out, StringBuffer& mode, StringBuffer& fileName) {
    mode.clear();
    fileName.clear();
    if (text == nullptr) {
        return false;
    }
    // Find the begin line.
    const char* line = text;
    StringBuffer begin;
    for (;;) {
        const char* lf = cstrChr(line, '\n');
        uint32_t len = lf ? static_cast<uint32_t>(lf - line) : cstrLen(line);
        begin.clear();
        for (uint32_t k = 0; k < len; ++k) {
            if (line[k] != '\r' && !begin.appendChar(line[k])) {
                return false;
            }
        }
        if (begin.beginsWithIgnoreCase("begin ")) {
            line = lf ? lf + 1 : line + len;
            break;
        }
        if (lf == nullptr) {
            return false;
        }
        line = lf + 1;
    }

    // "begin %o": blanks, then at least one octal digit.
    const char* b = begin.getString();
    const char* q = b + 6;
    while (*q == ' ' || *q == '\t' || *q == '\v' || *q == '\f') {
        ++q;
    }
    if (*q < '0' || *q > '7') {
        return false;
    }
    uint32_t modeValue = 0;
    while (*q >= '0' && *q <= '7') {
        modeValue = modeValue * 8 + static_cast<uint32_t>(*q - '0');
        ++q;
    }
    char octal[16];
    uint32_t o = sizeof(octal) - 1;
    octal[o] = 0;
    // The number is rebuilt without leading zeros, so 0644 gives 644, and the do-while makes zero
    // come out as 0. 32 bits need at most 11 octal digits, which fit.
    do {
        octal[--o] = static_cast<char>('0' + (modeValue & 7));
        modeValue >>= 3;
    } while (modeValue != 0);
    if (!mode.append(octal + o)) {
        return false;
    }

    // The file name: the third blank-separated field to the end of the line.
    const char* sep = cstrChr(b, ' ');
    if (sep == nullptr) {
        sep = cstrChr(b, '\t');
    }
    if (sep == nullptr) {
        return false;
    }
    while (asciiIsBlank(*sep)) {
        ++sep;
    }
    const char* sep2 = sep;
    while (*sep2 != 0 && !asciiIsBlank(*sep2)) {
        ++sep2;
    }
    if (*sep2 == 0) {
        return false;
    }
    while (asciiIsBlank(*sep2)) {
        ++sep2;
    }
    // The rest of the line is taken, so a name with blanks in it stays whole.
    if (!fileName.append(sep2)) {
        return false;
    }

    // Data lines.
    OutputBlock<DataBuffer, 200> block(out);
    while (*line != 0) {
        const char* lf = cstrChr(line, '\n');
        uint32_t len = lf ? static_cast<uint32_t>(lf - line) : cstrLen(line);
        while (len > 0 && line[len - 1] == '\r') {
            --len;
        }
        // This must come before the count is read, as the letter e would pass for a count of 5.
        if (len >= 3 && std::memcmp(line, "end", 3) == 0) {
            break;
        }
        uint32_t n = len == 0 ? 0 : (static_cast<uint8_t>(line[0]) - 32u) & 0x3F;
        if (n == 0) {
            break;
        }
        // Characters past the end of a line count as 0: some transports strip
        // the trailing spaces that stand for zero bits.
        auto value = [&](uint32_t k) -> uint32_t {
            return k < len ? (static_cast<uint8_t>(line[k]) - 32u) & 0x3F : 0;
        };
        uint32_t written = 0;
        // The count and not the line length ends the loop, so extra characters after the last
        // group are ignored.
        for (uint32_t k = 1; written < n; k += 4) {
            uint32_t v =
                (value(k) << 18) | (value(k + 1) << 12) | (value(k + 2) << 6) | value(k + 3);
            uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v)};
            uint32_t take = n - written < 3 ? n - written : 3;
            block.putBytes(bytes, take);
            written += take;
        }
        if (lf == nullptr) {
            break;
        }
        line = lf + 1;
    }
    return block.flush();
}

}  // namespace zavora
