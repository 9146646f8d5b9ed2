// StringBuffer: XML entities, JSON string escapes, the percent-encoders of
// request lines, hex decoding and template substitution.

#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/zvHashMap.h"
#include "core/os/SecureZero.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "encoding/codec/UrlCoding.h"

namespace zavora {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The UTF-8 written for each ill-formed subpart of a text: U+FFFD.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Kept-byte tests of the four percent-encoders.
enum class UrlMode { QueryStrict, PathStrict, QueryLenient, PathLenient };

bool keepsByte(UrlMode mode, uint8_t c) {
    if (asciiIsAlnum(c)) {
        return true;
    }
    const char* marks = "";
    switch (mode) {
        case UrlMode::QueryStrict:
            marks = "%&-./=?_~";
            break;
        case UrlMode::PathStrict:
            marks = "%-./:_~";
            break;
        case UrlMode::QueryLenient:
            marks = "!$%&'()-./:<=>?@_~";
            break;
        case UrlMode::PathLenient:
            marks = "!$%'()*+-./:<=>@_~";
            break;
    }
    return c != 0 && std::strchr(marks, c) != nullptr;
}

// Whether the ASCII byte at i is written as it is. '%' is kept only as the
// start of an escape (two hex digits follow), so that text already encoded is
// not encoded twice while a stray '%' cannot make the result malformed.
bool keepsByteAt(UrlMode mode, const uint8_t* p, uint32_t i, uint32_t n) {
    if (p[i] == '%') {
        return n - i > 2 && asciiIsHexDigit(p[i + 1]) && asciiIsHexDigit(p[i + 2]);
    }
    return keepsByte(mode, p[i]);
}

}  // namespace

// Makes `block` (capacity bytes, holding length bytes and a NUL) the buffer's
// heap block; the old text is zeroed first when the buffer is secure.
#define ZV_SB_INSTALL(block, cap, len) \
    do {                               \
        releaseHeap(m_secure);         \
        m_heap = (block);              \
        m_capacity = (cap);            \
        m_length = (len);              \
        m_text = m_heap;               \
    } while (0)

// ---------------------------------------------------------------------------
// XML entities

bool StringBuffer::encodeXmlEntities() {
    replaceAll("&", "&amp;");
    replaceAll("<", "&lt;");
    replaceAll(">", "&gt;");
    replaceAll("\"", "&quot;");
    return true;
}

bool StringBuffer::encodeXmlEntitiesFrom(uint32_t start) {
    if (start >= m_length) {
        return true;
    }
    StringBuffer tmp;
    tmp.setSecure(m_secure);
    if (!tmp.appendRaw(m_text, start) ||
        !tmp.appendXmlEscaped(m_text + start, m_length - start, false)) {
        return false;
    }
    // An entity is longer than its character: the same length means there
    // was nothing to replace.
    if (tmp.m_length == m_length) {
        return true;
    }
    clear();
    return appendRaw(tmp.m_text, tmp.m_length);
}

bool StringBuffer::appendXmlEscaped(const void* bytes, uint32_t n, bool nulAsReference) {
    const char* p = static_cast<const char*>(bytes);
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char* entity = nullptr;
        switch (p[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '\0':
                if (!nulAsReference) {
                    continue;
                }
                entity = "&#0;";
                break;
            default:
                continue;
        }
        if (!appendRaw(p + start, i - start) ||
            !appendRaw(entity, static_cast<uint32_t>(std::strlen(entity)))) {
            return false;
        }
        start = i + 1;
    }
    return appendRaw(p + start, n - start);
}

uint32_t StringBuffer::decodeXmlEntitiesFrom(uint32_t start) {
    if (start >= m_length) {
        return 0;
    }
    struct Entity {
        const char* name;
        uint32_t len;
        char ch;
    };
    static constexpr Entity kEntities[] = {{"&amp;", 5, '&'},
                                           {"&apos;", 6, '\''},
                                           {"&lt;", 4, '<'},
                                           {"&gt;", 4, '>'},
                                           {"&quot;", 6, '"'}};
    uint32_t count = 0;
    uint32_t r = start;
    uint32_t w = start;
    // The text is walked as a C string: it ends at its first zero.
    while (r < m_length && m_text[r] != 0) {
        if (m_text[r] == '&') {
            bool matched = false;
            for (const Entity& e : kEntities) {
                if (r + e.len <= m_length && std::memcmp(m_text + r, e.name, e.len) == 0) {
                    m_text[w++] = e.ch;
                    r += e.len;
                    ++count;
                    matched = true;
                    break;
                }
            }
            if (matched) {
                continue;
            }
        }
        m_text[w++] = m_text[r++];
    }
    if (w != m_length) {
        cutTo(w);
    }
    return count;
}

// ---------------------------------------------------------------------------
// JSON strings

bool StringBuffer::jsonEscape() {
    // Whatever the bytes, the result is the body of a valid JSON string:
    // quote, backslash and controls are escaped, well-formed UTF-8 is copied,
    // and each ill-formed UTF-8 subpart becomes U+FFFD (so a byte such as a
    // quote after a broken lead byte is never swallowed into a "character").
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m_text);
    const uint32_t n = m_length;
    uint64_t size = n;
    bool changed = false;
    for (uint32_t i = 0; i < n;) {
        uint8_t c = p[i];
        if (c >= 0x80) {
            bool wellFormed = false;
            const uint32_t len = utf8ScanUnit(p + i, n - i, wellFormed);
            if (!wellFormed) {
                size += 3 - len;
                changed = true;
            }
            i += len;
            continue;
        }
        if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == '"' || c == '\\') {
            size += 1;
            changed = true;
        } else if (c < 0x20) {
            size += 5;
            changed = true;
        }
        ++i;
    }
    if (!changed) {
        return true;
    }
    size += 4;
    if (size > 0xFFFFFFFFull) {
        return false;
    }
    char* block = allocBlock(static_cast<size_t>(size));
    if (block == nullptr) {
        return false;
    }
    uint32_t w = 0;
    for (uint32_t i = 0; i < n;) {
        uint8_t c = p[i];
        if (c >= 0x80) {
            bool wellFormed = false;
            const uint32_t len = utf8ScanUnit(p + i, n - i, wellFormed);
            if (wellFormed) {
                std::memcpy(block + w, p + i, len);
                w += len;
            } else {
                std::memcpy(block + w, kReplacement, 3);
                w += 3;
            }
            i += len;
            continue;
        }
        ++i;
        char esc = 0;
        switch (c) {
            case 8:
                esc = 'b';
                break;
            case 9:
                esc = 't';
                break;
            case 10:
                esc = 'n';
                break;
            case 12:
                esc = 'f';
                break;
            case 13:
                esc = 'r';
                break;
            case '"':
                esc = '"';
                break;
            case '\\':
                esc = '\\';
                break;
            default:
                break;
        }
        if (esc != 0) {
            block[w++] = '\\';
            block[w++] = esc;
        } else if (c < 0x20) {
            block[w++] = '\\';
            block[w++] = 'u';
            block[w++] = '0';
            block[w++] = '0';
            block[w++] = kHexUpper[c >> 4];
            block[w++] = kHexUpper[c & 15];
        } else {
            block[w++] = static_cast<char>(c);
        }
    }
    block[w] = 0;
    ZV_SB_INSTALL(block, static_cast<uint32_t>(size), w);
    return true;
}

namespace {

// Collects decoded bytes and appends them to the output in chunks.
class ChunkWriter {
public:
    explicit ChunkWriter(StringBuffer& out) : m_out(out) {}
    bool put(const void* bytes, uint32_t n) {
        std::memcpy(m_buf + m_n, bytes, n);
        m_n += n;
        return m_n < kChunk || flush();
    }
    bool flush() {
        bool ok = m_n == 0 || m_out.appendN(m_buf, m_n);
        m_n = 0;
        return ok;
    }

private:
    static constexpr uint32_t kChunk = 200;
    StringBuffer& m_out;
    char m_buf[kChunk + 8] = {};
    uint32_t m_n = 0;
};

// Reads "\uXXXX" at p (n bytes available); returns true with the unit.
bool readUnitEscape(const char* p, uint32_t n, uint32_t& unit) {
    if (n < 6 || p[0] != '\\' || p[1] != 'u') {
        return false;
    }
    for (uint32_t k = 2; k < 6; ++k) {
        if (!asciiIsHexDigit(p[k])) {
            return false;
        }
    }
    unit = hexNToUInt(p + 2, 4);
    return true;
}

}  // namespace

bool StringBuffer::jsonUnescapeAppend(const char* bytes, uint32_t n, StringBuffer& out) {
    if (bytes == nullptr) {
        return true;
    }
    ChunkWriter w(out);
    uint32_t i = 0;
    while (i < n) {
        char c = bytes[i];
        if (c != '\\') {
            if (!w.put(&c, 1)) {
                return false;
            }
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            // A backslash as the last byte is dropped.
            break;
        }
        char e = bytes[i + 1];
        char plain = 0;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                plain = e;
                break;
            case 'b':
                plain = 8;
                break;
            case 'f':
                plain = 12;
                break;
            case 'n':
                plain = 10;
                break;
            case 'r':
                plain = 13;
                break;
            case 't':
                plain = 9;
                break;
            default:
                break;
        }
        if (plain != 0) {
            if (!w.put(&plain, 1)) {
                return false;
            }
            i += 2;
            continue;
        }
        if (e != 'u') {
            // An unknown escape: both bytes are dropped.
            i += 2;
            continue;
        }
        if (n - i < 6) {
            // Too short for \uXXXX: drop the "\u", read the rest as bytes.
            i += 2;
            continue;
        }
        uint32_t cp = hexNToUInt(bytes + i + 2, 4);
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate joins the low surrogate escape that follows
            // it into one code point; alone it is not a character.
            uint32_t low = 0;
            if (readUnitEscape(bytes + i, n - i, low) && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        uint8_t enc[8];
        uint32_t len = 0;
        if (utf8EncodeCodePoint(cp, enc, len) && len > 0 && !w.put(enc, len)) {
            return false;
        }
    }
    return w.flush();
}

// ---------------------------------------------------------------------------
// Percent-encoders

namespace {

// Shared body of the four encoders: measures, allocates once, writes.
// Returns the new block (null when nothing changes or memory runs out, told
// apart by `failed`). Every byte from 0x80 up is escaped on its own, whether
// it belongs to well-formed UTF-8 or not: the bytes the caller gave are kept,
// and an ASCII byte after a broken lead byte is judged as what it is (a '/'
// or '&' stays a separator).
char* percentEncode(const uint8_t* p, uint32_t n, UrlMode mode, uint32_t& outLen, uint32_t& outSize,
                    bool& failed) {
    failed = false;
    const bool plusForSpace = mode == UrlMode::QueryLenient;
    uint64_t count = 0;
    bool changed = false;
    for (uint32_t i = 0; i < n;) {
        uint8_t c = p[i];
        if (c >= 0x80) {
            ++count;
            ++i;
            continue;
        }
        if (plusForSpace && c == ' ') {
            // Written as '+': no room needed, but the text does change.
            changed = true;
        } else if (!keepsByteAt(mode, p, i, n)) {
            ++count;
        }
        ++i;
    }
    if (count == 0 && !changed) {
        return nullptr;
    }
    uint64_t size = static_cast<uint64_t>(n) + 2 * count + 4;
    if (size > 0xFFFFFFFFull) {
        failed = true;
        return nullptr;
    }
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (block == nullptr) {
        failed = true;
        return nullptr;
    }
    uint32_t w = 0;
    auto putEscape = [&](uint8_t b) {
        block[w++] = '%';
        block[w++] = kHexUpper[b >> 4];
        block[w++] = kHexUpper[b & 15];
    };
    for (uint32_t i = 0; i < n;) {
        uint8_t c = p[i];
        if (c >= 0x80) {
            putEscape(c);
            ++i;
            continue;
        }
        if (plusForSpace && c == ' ') {
            block[w++] = '+';
        } else if (keepsByteAt(mode, p, i, n)) {
            block[w++] = static_cast<char>(c);
        } else {
            putEscape(c);
        }
        ++i;
    }
    block[w] = 0;
    outLen = w;
    outSize = static_cast<uint32_t>(size);
    return block;
}

}  // namespace

#define ZV_SB_URL_ENCODER(method, mode)                                                            \
    bool StringBuffer::method() {                                                                  \
        uint32_t len = 0;                                                                          \
        uint32_t size = 0;                                                                         \
        bool failed = false;                                                                       \
        char* block = percentEncode(reinterpret_cast<const uint8_t*>(m_text), m_length, mode, len, \
                                    size, failed);                                                 \
        if (block == nullptr) {                                                                    \
            return !failed;                                                                        \
        }                                                                                          \
        ZV_SB_INSTALL(block, size, len);                                                           \
        return true;                                                                               \
    }

ZV_SB_URL_ENCODER(urlEncodeQueryStrict, UrlMode::QueryStrict)
ZV_SB_URL_ENCODER(urlEncodePathStrict, UrlMode::PathStrict)
ZV_SB_URL_ENCODER(urlEncodeQueryLenient, UrlMode::QueryLenient)
ZV_SB_URL_ENCODER(urlEncodePathLenient, UrlMode::PathLenient)

#undef ZV_SB_URL_ENCODER

// ---------------------------------------------------------------------------
// Hex

namespace {

uint8_t hexDigitValue(uint8_t c) {
    if (c <= '9') {
        return static_cast<uint8_t>(c - 0x30);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    return static_cast<uint8_t>(c - 0x37);
}

}  // namespace

bool StringBuffer::hexDecode(const char* text, uint32_t n, DataBuffer& out) {
    if (text == nullptr || n == 0 || text[0] == 0) {
        return true;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    uint8_t chunk[500];
    uint32_t k = 0;
    uint32_t i = 0;
    if (n % 2 == 1) {
        chunk[k++] = hexDigitValue(p[0]);
        i = 1;
        if (n == 1 || p[1] == 0) {
            return out.append(chunk, k);
        }
    }
    for (; i + 1 < n; i += 2) {
        // No validation: the digit values are added as they are.
        chunk[k++] = static_cast<uint8_t>((hexDigitValue(p[i]) << 4) + hexDigitValue(p[i + 1]));
        if (k == sizeof(chunk)) {
            if (!out.append(chunk, k)) {
                return false;
            }
            k = 0;
        }
    }
    if (k > 0) {
        (void)out.append(chunk, k);
    }
    return true;
}

bool StringBuffer::hexDecodeTo(DataBuffer& out) const {
    if (m_length == 0) {
        return true;
    }
    return hexDecode(m_text, m_length, out);
}

// ---------------------------------------------------------------------------
// Template substitution

bool StringBuffer::applyTemplateVars(const _zvHashMap& vars, int kind) {
    StringBuffer result;
    StringBuffer name;
    StringBuffer value;
    bool ok = true;
    const char* t = m_text;
    const uint32_t n = m_length;
    uint32_t i = 0;
    while (i < n && ok) {
        char c = t[i];
        if (c != '{') {
            ok = result.appendRaw(&c, 1);
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            ok = result.appendRaw(&c, 1);
            break;
        }
        if (t[i + 1] != '$') {
            // The byte after a lone '{' is copied unexamined.
            ok = result.appendRaw(t + i, 2);
            i += 2;
            continue;
        }
        const void* close = std::memchr(t + i + 2, '}', n - i - 2);
        if (close == nullptr) {
            ok = result.appendRaw(t + i, n - i);
            break;
        }
        uint32_t nameStart = i + 2;
        uint32_t nameEnd = static_cast<uint32_t>(static_cast<const char*>(close) - t);
        if (nameEnd - nameStart >= 2 && t[nameStart + 1] == '.') {
            nameStart += 2;
        }
        name.clear();
        ok = name.appendRaw(t + nameStart, nameEnd - nameStart);
        if (ok && vars.lookupString(name.getString(), value)) {
            if (kind == 22) {
                ok = value.jsonEscape();
            } else if (kind == 4) {
                ok = urlEncodeInPlace(value);
            }
            ok = ok && result.appendRaw(value.m_text, value.m_length);
        }
        i = nameEnd + 1;
    }
    result.setSecure(m_secure);
    takeSb(result);
    return ok;
}

#undef ZV_SB_INSTALL

}  // namespace zavora
