#include "doc/xml/AttributeSet.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "doc/xml/XmlArena.h"

namespace zavora {

namespace {

// A heap block starts with room for this many attributes and this much text.
constexpr uint64_t kFirstLengths = 8;
constexpr uint64_t kFirstText = 96;
// The largest block a set grows to: the lengths count in int32_t, the text
// size in uint32_t.
constexpr uint64_t kMaxLengths = INT32_MAX / 8;
constexpr uint64_t kMaxText = UINT32_MAX / 2;

// memcpy that takes a null source with n = 0.
void copyBytes(char* dest, const char* src, uint32_t n) {
    if (n != 0) {
        std::memcpy(dest, src, n);
    }
}

// Length of s up to n bytes or its first zero.
uint32_t boundedLength(const char* s, uint32_t n) {
    if (s == nullptr) {
        return 0;
    }
    const void* zero = std::memchr(s, 0, n);
    return zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - s) : n;
}

bool bytesEqual(const char* a, uint32_t aLen, const char* b, uint32_t bLen, bool caseSensitive) {
    if (aLen != bLen) {
        return false;
    }
    if (caseSensitive) {
        return std::memcmp(a, b, aLen) == 0;
    }
    for (uint32_t i = 0; i < aLen; ++i) {
        if (asciiToLower(static_cast<unsigned char>(a[i])) !=
            asciiToLower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

AttributeSet::~AttributeSet() { releaseBlock(); }

void AttributeSet::releaseBlock() {
    if (m_blockInArena == 0) {
        std::free(m_lengths);
    }
    m_lengths = nullptr;
    m_text = nullptr;
    m_textSize = 0;
    m_textCapacity = 0;
    m_lengthCount = 0;
    m_lengthCapacity = 0;
    m_blockInArena = 0;
}

AttributeSet* AttributeSet::createNew(bool replaceDuplicates, bool lowerCaseNames) {
    AttributeSet* set = new (std::nothrow) AttributeSet();
    if (set != nullptr) {
        set->m_replaceDuplicates = replaceDuplicates ? 1 : 0;
        set->m_lowerCaseNames = lowerCaseNames ? 1 : 0;
    }
    return set;
}

AttributeSet* AttributeSet::createInArena(XmlArena& arena, bool replaceDuplicates,
                                          bool lowerCaseNames) {
    AttributeSet* set = arena.make<AttributeSet>();
    if (set == nullptr) {
        return nullptr;
    }
    set->m_inArena = 1;
    set->m_replaceDuplicates = replaceDuplicates ? 1 : 0;
    set->m_lowerCaseNames = lowerCaseNames ? 1 : 0;
    return set;
}

AttributeSet* AttributeSet::createParsed(XmlArena& arena, const uint32_t* lengths, int32_t count,
                                         const char* text, uint32_t textSize) {
    if (count < 0 || static_cast<uint64_t>(count) > kMaxLengths || textSize > kMaxText) {
        return nullptr;
    }
    AttributeSet* set = createInArena(arena, false, false);
    if (set == nullptr || count == 0) {
        return set;
    }
    const size_t lengthBytes = static_cast<size_t>(count) * 2 * sizeof(uint32_t);
    const size_t bytes = lengthBytes + textSize;
    void* block = nullptr;
    if (bytes <= XmlArena::kMaxObject) {
        block = arena.allocate(bytes);
        set->m_blockInArena = 1;
    } else {
        block = std::malloc(bytes);
    }
    if (block == nullptr) {
        // The set's bytes stay with the arena.
        set->m_blockInArena = 0;
        XmlArena::destroy(set, true);
        return nullptr;
    }
    set->m_lengths = static_cast<uint32_t*>(block);
    set->m_text = static_cast<char*>(block) + lengthBytes;
    std::memcpy(set->m_lengths, lengths, lengthBytes);
    std::memcpy(set->m_text, text, textSize);
    set->m_lengthCount = count * 2;
    set->m_lengthCapacity = count * 2;
    set->m_textSize = textSize;
    set->m_textCapacity = textSize;
    return set;
}

void AttributeSet::operator delete(AttributeSet* set, std::destroying_delete_t) {
    XmlArena::destroy(set, set->m_inArena != 0);
}

bool AttributeSet::growAndAppend(uint64_t lengthCapacity, uint64_t textCapacity, const char* name,
                                 uint32_t nameLength, const char* value, uint32_t valueLength) {
    if (lengthCapacity > kMaxLengths || textCapacity > kMaxText) {
        return false;
    }
    const size_t lengthBytes = static_cast<size_t>(lengthCapacity) * sizeof(uint32_t);
    auto* block = static_cast<char*>(std::malloc(lengthBytes + static_cast<size_t>(textCapacity)));
    if (block == nullptr) {
        return false;
    }
    auto* lengths = reinterpret_cast<uint32_t*>(block);
    char* text = block + lengthBytes;
    if (m_lengthCount != 0) {
        std::memcpy(lengths, m_lengths, static_cast<size_t>(m_lengthCount) * sizeof(uint32_t));
    }
    if (m_textSize != 0) {
        std::memcpy(text, m_text, m_textSize);
    }
    // The pair may be a slice of the old block: copied before it goes.
    copyBytes(text + m_textSize, name, nameLength);
    copyBytes(text + m_textSize + nameLength, value, valueLength);
    lengths[m_lengthCount] = nameLength;
    lengths[m_lengthCount + 1] = valueLength;
    const int32_t lengthCount = m_lengthCount + 2;
    const uint32_t textSize = m_textSize + nameLength + valueLength;
    releaseBlock();
    m_lengths = lengths;
    m_text = text;
    m_lengthCount = lengthCount;
    m_lengthCapacity = static_cast<int32_t>(lengthCapacity);
    m_textSize = textSize;
    m_textCapacity = static_cast<uint32_t>(textCapacity);
    return true;
}

bool AttributeSet::appendPair(const char* name, uint32_t nameLength, const char* value,
                              uint32_t valueLength) {
    const uint64_t textNeed = static_cast<uint64_t>(m_textSize) + nameLength + valueLength;
    if (m_blockInArena == 0 && m_lengthCount + 2 <= m_lengthCapacity &&
        textNeed <= m_textCapacity) {
        // Room in the block; a pair taken from its own text lies before the
        // end and is not overwritten.
        copyBytes(m_text + m_textSize, name, nameLength);
        copyBytes(m_text + m_textSize + nameLength, value, valueLength);
        m_textSize = static_cast<uint32_t>(textNeed);
        m_lengths[m_lengthCount++] = nameLength;
        m_lengths[m_lengthCount++] = valueLength;
        return true;
    }
    // A new heap block (always for an arena block, which never grows), half
    // as large again as what it must hold.
    uint64_t lengthCapacity = static_cast<uint64_t>(m_lengthCount) + 2;
    lengthCapacity = std::max(kFirstLengths, lengthCapacity + lengthCapacity / 2);
    uint64_t textCapacity = std::max(kFirstText, textNeed + textNeed / 2);
    if (lengthCapacity > kMaxLengths) {
        lengthCapacity = std::max<uint64_t>(kMaxLengths, static_cast<uint64_t>(m_lengthCount) + 2);
    }
    if (textCapacity > kMaxText) {
        textCapacity = std::max(kMaxText, textNeed);
    }
    return growAndAppend(lengthCapacity, textCapacity, name, nameLength, value, valueLength);
}

bool AttributeSet::addAttribute(const char* name, uint32_t nameLength, const char* value,
                                uint32_t valueLength) {
    nameLength = boundedLength(name, nameLength);
    if (nameLength == 0) {
        return true;
    }
    valueLength = boundedLength(value, valueLength);
    if (m_lowerCaseNames == 0 && m_replaceDuplicates == 0) {
        return appendPair(name, nameLength, value, valueLength);
    }
    StringBuffer folded;
    if (!folded.appendN(name, nameLength)) {
        return false;
    }
    return addAttributeSb(folded, value, valueLength);
}

bool AttributeSet::addAttributeSb(StringBuffer& name, const char* value, uint32_t valueLength) {
    if (m_lowerCaseNames != 0) {
        name.toLowerCase();
    }
    const char* n = name.getString();
    uint32_t nameLength = boundedLength(n, name.getSize());
    if (m_replaceDuplicates != 0 && nameLength != 0) {
        (void)removeAttribute(n);
    }
    return appendPair(n, nameLength, value, boundedLength(value, valueLength));
}

template <typename Visit>
bool AttributeSet::forEach(Visit visit) const {
    const char* text = m_text;
    uint64_t size = m_textSize;
    uint64_t offset = 0;
    for (int32_t i = 0; i + 1 < m_lengthCount; i += 2) {
        uint32_t nameLength = m_lengths[i];
        uint32_t valueLength = m_lengths[i + 1];
        if (offset + nameLength + valueLength > size) {
            return false;  // the stores disagree: read nothing past the text
        }
        const char* n = text + offset;
        if (visit(n, nameLength, n + nameLength, valueLength)) {
            return true;
        }
        offset += static_cast<uint64_t>(nameLength) + valueLength;
    }
    return false;
}

bool AttributeSet::getAttribute(const char* name, StringBuffer& out) const {
    out.clear();
    if (name == nullptr) {
        return false;
    }
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    return forEach([&](const char* n, uint32_t nLen, const char* v, uint32_t vLen) {
        if (nLen != len || std::memcmp(n, name, len) != 0) {
            return false;
        }
        (void)out.appendN(v, vLen);
        return true;
    });
}

bool AttributeSet::hasAttribute(const char* name) const {
    if (name == nullptr) {
        return false;
    }
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    return forEach([&](const char* n, uint32_t nLen, const char*, uint32_t) {
        return nLen == len && std::memcmp(n, name, len) == 0;
    });
}

bool AttributeSet::hasAttrWithValue(const char* name, const char* value) const {
    if (name == nullptr) {
        return false;
    }
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    if (value == nullptr) {
        value = "";
    }
    uint32_t valueLen = static_cast<uint32_t>(std::strlen(value));
    return forEach([&](const char* n, uint32_t nLen, const char* v, uint32_t vLen) {
        return nLen == len && std::memcmp(n, name, len) == 0 && vLen == valueLen &&
               std::memcmp(v, value, vLen) == 0;
    });
}

bool AttributeSet::attrMatches(const char* name, bool caseSensitive, const char* pattern) const {
    if (name == nullptr || pattern == nullptr) {
        return false;
    }
    bool anyPrefix = name[0] == '*' && name[1] == ':';
    const char* query = anyPrefix ? name + 2 : name;
    uint32_t queryLen = static_cast<uint32_t>(std::strlen(query));
    bool emptyPattern = pattern[0] == 0;
    // The value is matched as a C string: a small local copy, grown for long
    // values.
    StringBuffer value;
    return forEach([&](const char* n, uint32_t nLen, const char* v, uint32_t vLen) {
        const char* local = n;
        uint32_t localLen = nLen;
        if (anyPrefix) {
            const void* colon = std::memchr(n, ':', nLen);
            if (colon != nullptr) {
                local = static_cast<const char*>(colon) + 1;
                localLen = nLen - static_cast<uint32_t>(local - n);
            }
        }
        if (!bytesEqual(local, localLen, query, queryLen, caseSensitive)) {
            return false;
        }
        if (vLen == 0 && emptyPattern) {
            return true;
        }
        value.clear();
        if (!value.appendN(v, vLen)) {
            return false;
        }
        return wildcardMatch(value.getString(), pattern, true);
    });
}

bool AttributeSet::getAttrAt(int32_t index, const char*& name, uint32_t& nameLength,
                             const char*& value, uint32_t& valueLength) const {
    int32_t i = 0;
    return forEach([&](const char* n, uint32_t nLen, const char* v, uint32_t vLen) {
        if (i++ != index) {
            return false;
        }
        name = n;
        nameLength = nLen;
        value = v;
        valueLength = vLen;
        return true;
    });
}

bool AttributeSet::removeAttribute(const char* name) {
    if (name == nullptr) {
        return false;
    }
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    auto matches = [&name, len](const char* n, uint32_t nLen) {
        return nLen == len && std::memcmp(n, name, len) == 0;
    };
    bool any = false;
    (void)forEach([&](const char* n, uint32_t nLen, const char*, uint32_t) {
        any = any || matches(n, nLen);
        return any;
    });
    if (!any) {
        return false;
    }
    // A name read from this set's own text would be overwritten by the moves
    // below: compared from a copy.
    StringBuffer copy;
    const auto at = reinterpret_cast<uintptr_t>(name);
    const auto text = reinterpret_cast<uintptr_t>(m_text);
    if (m_text != nullptr && at >= text && at < text + m_textSize) {
        if (!copy.appendN(name, len)) {
            return false;
        }
        name = copy.getString();
    }

    // One pass over the attributes: the text of each kept one moves down
    // over what was removed, and its lengths with it, so any number of
    // duplicates costs one walk and no memory.
    int32_t out = 0;
    uint32_t read = 0;
    uint32_t write = 0;
    for (int32_t i = 0; i + 1 < m_lengthCount; i += 2) {
        const uint32_t nLen = m_lengths[i];
        const uint32_t vLen = m_lengths[i + 1];
        const uint64_t pairEnd = static_cast<uint64_t>(read) + nLen + vLen;
        if (pairEnd > m_textSize) {
            break;  // the stores disagree: the rest is dropped
        }
        if (!matches(m_text + read, nLen)) {
            if (write != read) {
                std::memmove(m_text + write, m_text + read, nLen + vLen);
            }
            write += nLen + vLen;
            m_lengths[out++] = nLen;
            m_lengths[out++] = vLen;
        }
        read = static_cast<uint32_t>(pairEnd);
    }
    m_lengthCount = out;
    m_textSize = write;
    return true;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The reference each byte of an attribute value is written as; null for the
// bytes copied as they are.
constexpr std::array<const char*, 256> makeAttrEscapes() {
    std::array<const char*, 256> t{};
    t['\t'] = "&#x9;";
    t['\n'] = "&#xA;";
    t['\r'] = "&#xD;";
    t['"'] = "&quot;";
    t['&'] = "&amp;";
    t['\''] = "&apos;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}

constexpr std::array<const char*, 256> kAttrEscapes = makeAttrEscapes();

// The longest reference a byte is written as.
constexpr uint64_t kLongestEscape = 6;

// Writes the value with its escapes at `dest` (room for kLongestEscape bytes
// per byte of the value) and returns the end of what it wrote.
char* writeEscapedValue(const char* v, uint32_t n, char* dest) {
    for (uint32_t i = 0; i < n; ++i) {
        const char* esc = kAttrEscapes[static_cast<unsigned char>(v[i])];
        if (esc == nullptr) {
            *dest++ = v[i];
            continue;
        }
        while (*esc != 0) {
            *dest++ = *esc++;
        }
    }
    return dest;
}

}  // namespace

bool AttributeSet::serialize(StringBuffer& out) const {
    // Room for the longest form of every attribute is made once, and the
    // text is written straight into it. Values too long for that bound to
    // fit a buffer are appended piece by piece.
    uint64_t bound = 0;
    (void)forEach([&](const char*, uint32_t nLen, const char*, uint32_t vLen) {
        bound += 4 + static_cast<uint64_t>(nLen) + kLongestEscape * vLen;
        return false;
    });
    if (bound == 0) {
        return true;
    }
    if (bound > UINT32_MAX / 2) {
        // Appended piece by piece: runs of plain bytes in one append each.
        bool ok = true;
        (void)forEach([&](const char* n, uint32_t nLen, const char* v, uint32_t vLen) {
            ok = out.appendChar(' ') && out.appendN(n, nLen) && out.appendChar2('=', '"');
            uint32_t run = 0;
            for (uint32_t i = 0; ok && i < vLen; ++i) {
                const char* esc = kAttrEscapes[static_cast<unsigned char>(v[i])];
                if (esc != nullptr) {
                    ok = out.appendN(v + run, i - run) && out.append(esc);
                    run = i + 1;
                }
            }
            ok = ok && out.appendN(v + run, vLen - run) && out.appendChar('"');
            return !ok;
        });
        return ok;
    }
    char* start = out.appendSpace(static_cast<uint32_t>(bound));
    if (start == nullptr) {
        return false;
    }
    char* p = start;
    (void)forEach([&](const char* n, uint32_t nLen, const char* v, uint32_t vLen) {
        *p++ = ' ';
        std::memcpy(p, n, nLen);
        p += nLen;
        *p++ = '=';
        *p++ = '"';
        p = writeEscapedValue(v, vLen, p);
        *p++ = '"';
        return false;
    });
    out.commitAppend(static_cast<uint32_t>(p - start));
    return true;
}

}  // namespace zavora
