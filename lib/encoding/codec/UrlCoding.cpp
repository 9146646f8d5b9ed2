/*
 * Percent-encodes bytes and decodes percent-encoded text. The encoders share one template and
 * differ in the marks they pass to it; both decoders share another. Output collects in an
 * OutputBlock, and for non-empty input the templates report the result of its final flush. The
 * in-place forms build the new text in a second buffer before they change the caller's.
 */
#include "encoding/codec/UrlCoding.h"

#include "core/buffer/DataBuffer.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/OutputBlock.h"

namespace zavora {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

template <class Out>
bool encodeWithMarks(const void* data, uint32_t length, const char* marks, Out& out) {
    if (data == nullptr || length == 0) {
        return true;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    OutputBlock<Out, 50> block(out);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = p[i];
        // A strchr-like search would match a NUL byte with the terminator of marks, so zero is
        // kept out of it. Bytes from 0x80 up are encoded one by one: C3 A9 gives %C3%A9.
        bool keep = asciiIsAlnum(c) || (c != 0 && c < 0x80 && cstrChr(marks, c) != nullptr);
        if (keep) {
            block.put(c);
        } else {
            block.put('%');
            block.put2(static_cast<uint8_t>(kHex[c >> 4]), static_cast<uint8_t>(kHex[c & 15]));
        }
    }
    return block.flush();
}

// Shared by urlEncodeBytes, urlEncodeRfc3986 and urlEncodeInPlace, so a change alters all three.
constexpr char kMarks3986[] = ",-._~";

// The mask folds lower case onto upper case: 'a' is 0x61, becomes 0x41, and less 55 gives 10.
uint32_t digitOf(uint8_t x) {
    return x < 'A' ? static_cast<uint32_t>(x - '0') : static_cast<uint32_t>((x & 0x4F) - 55);
}

template <class Out>
bool decodeInto(const char* text, Out& out) {
    if (text == nullptr) {
        return true;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    OutputBlock<Out, 50> block(out);
    for (uint32_t i = 0; t[i] != 0; ++i) {
        uint8_t c = t[i];
        if (c == '+') {
            block.put(' ');
        } else if (c == '%') {
            // Tested in this order, nothing past the terminator is read.
            if (t[i + 1] == 0 || t[i + 2] == 0) {
                break;
            }
            block.put(static_cast<uint8_t>(16 * digitOf(t[i + 1]) + digitOf(t[i + 2])));
            i += 2;
        } else {
            block.put(c);
        }
    }
    return block.flush();
}

}  // namespace

bool urlEncodeBytes(const DataBuffer& bytes, StringBuffer& out) {
    return encodeWithMarks(bytes.getData(), bytes.getSize(), kMarks3986, out);
}

bool urlEncodeRfc3986(const void* data, uint32_t length, StringBuffer& out) {
    return encodeWithMarks(data, length, kMarks3986, out);
}

bool urlEncodeRfc1738(const void* data, uint32_t length, StringBuffer& out) {
    return encodeWithMarks(data, length, "!$'()*+,-._", out);
}

bool urlEncodeRfc2396(const void* data, uint32_t length, StringBuffer& out) {
    return encodeWithMarks(data, length, "!'()*-._~", out);
}

bool urlEncodeUnreserved(const void* data, uint32_t length, StringBuffer& out) {
    return encodeWithMarks(data, length, "-._~", out);
}

bool urlEncodeInPlace(StringBuffer& sb) {
    if (sb.getSize() == 0) {
        return true;
    }
    StringBuffer encoded;
    if (!encodeWithMarks(sb.getString(), sb.getSize(), kMarks3986, encoded)) {
        return false;
    }
    sb.takeSb(encoded);
    return true;
}

bool urlDecodeToBytes(const char* text, DataBuffer& out) { return decodeInto(text, out); }

bool urlDecodeInPlace(StringBuffer& sb) {
    DataBuffer decoded;
    if (!decodeInto(sb.getString(), decoded)) {
        return false;
    }
    // The text handed to setString must end in a NUL, and decodeInto appends none. A decoded NUL
    // ends it sooner: a%00b leaves a.
    if (!decoded.appendByte(0)) {
        return false;
    }
    return sb.setString(reinterpret_cast<const char*>(decoded.getData()));
}

}  // namespace zavora
