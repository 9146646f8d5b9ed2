#include "core/text/StringBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/os/SecureZero.h"
#include "core/text/AsciiChar.h"
#include "core/text/ZvStr.h"

namespace zavora {

namespace {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;

StringBuffer::AllocFailHook g_allocHook = nullptr;
StringBuffer::FreeObserver g_freeObserver = nullptr;

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// Byte-wise comparison of n bytes ignoring the case of ASCII letters only.
bool bytesEqualAsciiNoCase(const char* a, const char* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (asciiToLower(static_cast<unsigned char>(a[i])) !=
            asciiToLower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Writes the decimal digits of v (most significant first) into out and
// returns how many were written; out must hold 20 bytes.
uint32_t formatDecimal(uint64_t v, char* out) {
    char scratch[40];
    uint32_t n = 0;
    do {
        scratch[n++] = static_cast<char>('0' + (v % 10));
        v /= 10;
    } while (v != 0);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = scratch[n - 1 - i];
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory

void StringBuffer::setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver) {
    g_allocHook = allocHook;
    g_freeObserver = freeObserver;
}

char* StringBuffer::allocBlock(size_t n) {
    if (n == 0) {
        return nullptr;
    }
    if (g_allocHook != nullptr && !g_allocHook(n)) {
        return nullptr;
    }
    return static_cast<char*>(std::malloc(n));
}

void StringBuffer::freeBlock(char* block, uint32_t size, bool wipe) {
    if (block == nullptr) {
        return;
    }
    if (wipe) {
        os::secureZero(block, size);
    }
    if (g_freeObserver != nullptr) {
        g_freeObserver(block, size);
    }
    std::free(block);
}

void StringBuffer::releaseHeap(bool wipe) {
    if (wipe) {
        os::secureZero(m_inline, sizeof(m_inline));
    }
    if (m_heap != nullptr) {
        freeBlock(m_heap, m_capacity, wipe);
    }
    resetToEmptyInline();
}

void StringBuffer::resetToEmptyInline() {
    m_heap = nullptr;
    m_capacity = 0;
    m_text = m_inline;
    m_inline[0] = 0;
    m_length = 0;
}

// ---------------------------------------------------------------------------
// Construction, destruction and ownership

StringBuffer::StringBuffer() : m_text(m_inline) { m_inline[0] = 0; }

StringBuffer::StringBuffer(const char* s) : StringBuffer() { (void)append(s); }

StringBuffer::~StringBuffer() {
    // Wiping the whole inline area and block (not only the live text) also
    // covers bytes left behind by clear() or by an earlier, longer text.
    releaseHeap(m_secure);
    m_text = nullptr;
    m_growBy = 0;
    m_marker = 0;
}

StringBuffer* StringBuffer::createNewSb() { return new (std::nothrow) StringBuffer(); }

StringBuffer* StringBuffer::createNewSbStr(const char* s) {
    StringBuffer* sb = new (std::nothrow) StringBuffer();
    if (sb != nullptr && !sb->append(s)) {
        delete sb;
        return nullptr;
    }
    return sb;
}

StringBuffer* StringBuffer::createNewSbN(const void* bytes, uint32_t n) {
    StringBuffer* sb = new (std::nothrow) StringBuffer();
    if (sb == nullptr) {
        return nullptr;
    }
    if (!sb->expandBy(n) || !sb->appendN(bytes, n)) {
        delete sb;
        return nullptr;
    }
    return sb;
}

StringBuffer* StringBuffer::createNewSbGrowBy(uint32_t growBy) {
    StringBuffer* sb = new (std::nothrow) StringBuffer();
    if (sb != nullptr) {
        sb->m_growBy = growBy;
    }
    return sb;
}

StringBuffer* StringBuffer::createCopy() const {
    StringBuffer* sb = new (std::nothrow) StringBuffer();
    if (sb == nullptr) {
        return nullptr;
    }
    // A step of 0 makes the copy's block exactly length + 1 bytes. The copy is
    // exact: trailing zero bytes of the text are kept.
    sb->m_growBy = 0;
    if (!sb->appendRaw(m_text, m_length)) {
        delete sb;
        return nullptr;
    }
    sb->m_growBy = kDefaultGrowBy;
    return sb;
}

void StringBuffer::deleteSb(StringBuffer* sb) { ZavoraObject::deleteObject(sb); }

char* StringBuffer::dupCString() const {
    char* p = allocBlock(static_cast<size_t>(m_length) + 1);
    if (p != nullptr) {
        std::memcpy(p, m_text, static_cast<size_t>(m_length) + 1);
    }
    return p;
}

void StringBuffer::clear() {
    m_length = 0;
    m_inline[0] = 0;
    if (m_heap != nullptr) {
        m_heap[0] = 0;
    }
    m_growBy = kDefaultGrowBy;
}

void StringBuffer::clearAndFree() {
    releaseHeap(m_secure);
    m_growBy = kDefaultGrowBy;
}

void StringBuffer::secureClear() {
    releaseHeap(true);
    m_growBy = kDefaultGrowBy;
}

void StringBuffer::minimizeMemory() {
    if (m_heap == nullptr) {
        return;
    }
    if (m_length < kInlineSize) {
        std::memcpy(m_inline, m_heap, static_cast<size_t>(m_length) + 1);
        freeBlock(m_heap, m_capacity, m_secure);
        m_heap = nullptr;
        m_capacity = 0;
        m_text = m_inline;
        return;
    }
    if (static_cast<uint64_t>(m_capacity) > static_cast<uint64_t>(m_length) + 256) {
        char* block = allocBlock(static_cast<size_t>(m_length) + 1);
        if (block == nullptr) {
            return;
        }
        std::memcpy(block, m_heap, static_cast<size_t>(m_length) + 1);
        freeBlock(m_heap, m_capacity, m_secure);
        m_heap = block;
        m_text = block;
        m_capacity = m_length + 1;
    }
}

char* StringBuffer::takeStringEx(uint32_t& outLen, uint32_t& outSize) {
    char* p;
    uint32_t size;
    if (m_heap != nullptr) {
        p = m_heap;
        size = m_capacity;
        m_heap = nullptr;  // handed over: not freed by the reset below
    } else {
        size = m_length + 1;
        p = allocBlock(size);
        if (p == nullptr) {
            return nullptr;
        }
        std::memcpy(p, m_inline, size);
    }
    outLen = m_length;
    outSize = size;
    if (m_secure) {
        os::secureZero(m_inline, sizeof(m_inline));
    }
    resetToEmptyInline();
    m_growBy = kDefaultGrowBy;
    return p;
}

char* StringBuffer::takeString(uint32_t* outLen) {
    uint32_t len = 0;
    uint32_t size = 0;
    char* p = takeStringEx(len, size);
    if (p != nullptr && outLen != nullptr) {
        *outLen = len;
    }
    return p;
}

void StringBuffer::takeSb(StringBuffer& other) {
    if (&other == this) {
        return;
    }
    releaseHeap(m_secure);
    m_length = other.m_length;
    m_growBy = other.m_growBy;
    if (other.m_heap != nullptr) {
        m_heap = other.m_heap;
        m_capacity = other.m_capacity;
        m_text = m_heap;
        other.m_heap = nullptr;
    } else {
        std::memcpy(m_inline, other.m_inline, static_cast<size_t>(other.m_length) + 1);
        if (other.m_secure) {
            os::secureZero(other.m_inline, sizeof(other.m_inline));
        }
    }
    other.resetToEmptyInline();
    other.m_growBy = kDefaultGrowBy;
}

bool StringBuffer::takeDb(DataBuffer& db) {
    clearAndFree();
    if (!db.ensureNulTerminated()) {
        return false;
    }
    uint32_t size = db.getSize();
    if (size < 2) {
        return true;
    }
    if (db.getHeapCapacity() == 0) {
        // A borrowed block is the caller's memory and must never be freed by
        // this buffer: copy it instead.
        return appendRaw(db.getData(), size - 1);
    }
    m_heap = reinterpret_cast<char*>(db.getData());
    m_capacity = db.getCapacity();
    m_length = size - 1;
    m_text = m_heap;
    db.dropData();
    return true;
}

// ---------------------------------------------------------------------------
// Room

bool StringBuffer::pointsInside(const void* p) const {
    // Compared as integers: pointers into different objects are unordered.
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t start = reinterpret_cast<uintptr_t>(m_text);
    size_t area = m_heap != nullptr ? m_capacity : kInlineSize;
    return a >= start && a - start < area;
}

bool StringBuffer::hasRoomFor(uint32_t n) const {
    // 64-bit so that a huge n cannot wrap around and pass the test.
    uint64_t need = static_cast<uint64_t>(m_length) + n + 1;
    if (m_heap == nullptr) {
        return need <= kInlineSize;
    }
    return need <= m_capacity;
}

bool StringBuffer::expandBy(uint32_t n) {
    if (m_marker != kMarker) {
        return false;
    }
    uint64_t wanted = static_cast<uint64_t>(m_length) + n;
    uint64_t newCap = wanted + m_growBy + 1;
    if (m_heap == nullptr) {
        if (wanted < kInlineSize) {
            return true;
        }
        if (newCap > kMaxU32) {
            return false;
        }
        char* block = allocBlock(static_cast<size_t>(newCap));
        if (block == nullptr) {
            return false;
        }
        std::memcpy(block, m_inline, m_length);
        block[m_length] = 0;
        if (m_secure) {
            os::secureZero(m_inline, sizeof(m_inline));
        }
        m_inline[0] = 0;
        m_heap = block;
        m_text = block;
        m_capacity = static_cast<uint32_t>(newCap);
        return true;
    }
    if (wanted < m_capacity) {
        return true;
    }
    if (newCap > kMaxU32) {
        return false;
    }
    char* block = allocBlock(static_cast<size_t>(newCap));
    if (block == nullptr) {
        return false;
    }
    std::memcpy(block, m_heap, static_cast<size_t>(m_length) + 1);
    freeBlock(m_heap, m_capacity, m_secure);
    m_heap = block;
    m_text = block;
    m_capacity = static_cast<uint32_t>(newCap);
    if (m_growBy < kMaxGrowBy) {
        uint32_t half = m_capacity / 2;
        m_growBy = half > kMaxGrowBy ? kMaxGrowBy : half;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Appending

bool StringBuffer::appendRaw(const void* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) {
        return true;
    }
    // The source may lie in this buffer's own text, which growth may move.
    const char* src = static_cast<const char*>(bytes);
    bool inside = pointsInside(src);
    size_t offset = inside ? static_cast<size_t>(src - m_text) : 0;
    if (!ensureRoom(n)) {
        return false;
    }
    if (inside) {
        src = m_text + offset;
    }
    std::memmove(m_text + m_length, src, n);
    m_length += n;
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::append(const char* s) {
    if (s == nullptr || *s == 0) {
        return true;
    }
    uint32_t k = 0;
    return cstrLen32(s, k) && appendRaw(s, k);
}

bool StringBuffer::append2(const char* s1, const char* s2) { return append(s1) && append(s2); }

bool StringBuffer::append3(const char* s1, const char* s2, const char* s3) {
    return append(s1) && append(s2) && append(s3);
}

bool StringBuffer::appendN(const void* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) {
        return true;
    }
    if (!appendRaw(bytes, n)) {
        return false;
    }
    while (m_length > 0 && m_text[m_length - 1] == 0) {
        --m_length;
    }
    return true;
}

bool StringBuffer::appendSb(const StringBuffer& other) {
    if (!other.isValidObject() || &other == this) {
        return false;
    }
    return appendN(other.m_text, other.m_length);
}

bool StringBuffer::appendDb(const DataBuffer& db) { return appendN(db.getData(), db.getSize()); }

bool StringBuffer::appendChar(char c) {
    if (!ensureRoom(1)) {
        return false;
    }
    m_text[m_length++] = c;
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendChar2(char c1, char c2) {
    if (!ensureRoom(2)) {
        return false;
    }
    m_text[m_length++] = c1;
    m_text[m_length++] = c2;
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendChar3(char c1, char c2, char c3) {
    if (!ensureRoom(3)) {
        return false;
    }
    m_text[m_length++] = c1;
    m_text[m_length++] = c2;
    m_text[m_length++] = c3;
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendCharN(char c, uint32_t n) {
    if (n == 0 || n > kMaxCharN) {
        return true;
    }
    if (!ensureRoom(n)) {
        return false;
    }
    std::memset(m_text + m_length, c, n);
    m_length += n;
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendInt(int32_t v) {
    char out[24];
    uint32_t n = 0;
    uint64_t mag = static_cast<uint64_t>(v < 0 ? -static_cast<int64_t>(v) : v);
    if (v < 0) {
        out[n++] = '-';
    }
    n += formatDecimal(mag, out + n);
    return appendRaw(out, n);
}

bool StringBuffer::appendUInt(uint32_t v) {
    char out[24];
    uint32_t n = formatDecimal(v, out);
    return appendRaw(out, n);
}

bool StringBuffer::appendUInt64(uint64_t v) {
    char out[24];
    uint32_t n = 0;
    uint64_t mag = v;
    if ((v >> 63) != 0) {
        out[n++] = '-';
        mag = ~v + 1;  // two's-complement magnitude; 2^63 stays 2^63
    }
    n += formatDecimal(mag, out + n);
    return appendRaw(out, n);
}

bool StringBuffer::appendHex(uint32_t v, bool lowerCase, uint32_t width) {
    const char* digits = lowerCase ? kHexLower : kHexUpper;
    char out[8];
    uint32_t n;
    if (width == 8 || width == 4 || width == 2) {
        n = width;
    } else {
        n = 1;
        while (n < 8 && (v >> (4 * n)) != 0) {
            ++n;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[n - 1 - i] = digits[(v >> (4 * i)) & 0xF];
    }
    return appendRaw(out, n);
}

bool StringBuffer::appendHexBytes(const void* bytes, uint32_t n, bool spaceBefore) {
    if (bytes == nullptr || n == 0) {
        return true;
    }
    uint64_t total = static_cast<uint64_t>(n) * (spaceBefore ? 3 : 2);
    if (total > kMaxU32 || !ensureRoom(static_cast<uint32_t>(total))) {
        return false;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    char* out = m_text + m_length;
    for (uint32_t i = 0; i < n; ++i) {
        if (spaceBefore) {
            *out++ = ' ';
        }
        *out++ = kHexUpper[p[i] >> 4];
        *out++ = kHexUpper[p[i] & 0xF];
    }
    m_length += static_cast<uint32_t>(total);
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendHexDump(const void* bytes, uint32_t n) {
    if (bytes == nullptr || n == 0) {
        return true;
    }
    // Two digits a byte and one separator after each complete pair.
    uint64_t total = static_cast<uint64_t>(n) * 2 + n / 2;
    if (total > kMaxU32 || !ensureRoom(static_cast<uint32_t>(total))) {
        return false;
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    char* out = m_text + m_length;
    for (uint32_t i = 0; i < n; ++i) {
        *out++ = kHexUpper[p[i] >> 4];
        *out++ = kHexUpper[p[i] & 0xF];
        if (i % 2 == 1) {
            *out++ = (i % 16 == 15) ? '\n' : ' ';
        }
    }
    m_length += static_cast<uint32_t>(total);
    m_text[m_length] = 0;
    return true;
}

bool StringBuffer::appendNameIntValue(const char* name, int32_t v) {
    return append(name) && appendChar('=') && appendInt(v);
}

bool StringBuffer::prepend(const char* s) {
    if (s == nullptr || *s == 0) {
        return true;
    }
    if (m_length == 0) {
        return append(s);
    }
    if (pointsInside(s)) {
        // Our own bytes move under the copy: prepend a private copy instead.
        StringBuffer tmp;
        return tmp.append(s) && prepend(tmp.m_text);
    }
    size_t k = std::strlen(s);
    if (k > kMaxU32 || !ensureRoom(static_cast<uint32_t>(k))) {
        return false;
    }
    std::memmove(m_text + k, m_text, static_cast<size_t>(m_length) + 1);
    std::memcpy(m_text, s, k);
    m_length += static_cast<uint32_t>(k);
    return true;
}

// ---------------------------------------------------------------------------
// Replacing the whole text

bool StringBuffer::setString(const char* s) {
    if (s == nullptr || *s == 0) {
        clear();
        return true;
    }
    if (pointsInside(s)) {
        StringBuffer tmp;
        if (!tmp.append(s)) {
            return false;
        }
        clear();
        return appendRaw(tmp.m_text, tmp.m_length);
    }
    clear();
    return append(s);
}

bool StringBuffer::setSb(const StringBuffer& other) {
    if (&other == this) {
        return true;
    }
    clear();
    return appendN(other.m_text, other.m_length);
}

void StringBuffer::cutTo(uint32_t n) {
    std::memset(m_text + n, 0, m_length - n);
    m_length = n;
}

void StringBuffer::shorten(uint32_t n) { cutTo(n >= m_length ? 0 : m_length - n); }

uint32_t StringBuffer::shortenTo(uint32_t n) {
    if (n < m_length) {
        cutTo(n);
    }
    return m_length;
}

// ---------------------------------------------------------------------------
// Accessors and small queries

uint32_t StringBuffer::getHeapCapacity() const { return m_heap != nullptr ? m_capacity : 0; }

char StringBuffer::charAt(uint32_t i) const { return i < m_length ? m_text[i] : 0; }

const char* StringBuffer::pCharAt(uint32_t i) const { return i <= m_length ? m_text + i : nullptr; }

char StringBuffer::lastChar() const { return m_length > 0 ? m_text[m_length - 1] : 0; }

const char* StringBuffer::findLastChar(char c) const {
    for (uint32_t i = m_length; i > 0; --i) {
        if (m_text[i - 1] == c) {
            return m_text + i - 1;
        }
    }
    return nullptr;
}

uint32_t StringBuffer::countChar(char c) const {
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_text[i] == c) {
            ++count;
        }
    }
    return count;
}

bool StringBuffer::is7bit(uint32_t n) const {
    if (n == 0 || n > m_length) {
        n = m_length;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(m_text[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

int32_t StringBuffer::intValue() const { return m_length == 0 ? 0 : cstrToInt(m_text); }

void StringBuffer::countImprobableAnsi(uint32_t& numHigh, uint32_t& numImprobable) const {
    numHigh = 0;
    numImprobable = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        unsigned char c = static_cast<unsigned char>(m_text[i]);
        if (c < 0x80) {
            continue;
        }
        ++numHigh;
        if (c == 0x81 || c == 0x83 || (c >= 0x85 && c <= 0x8C) || (c >= 0xA4 && c <= 0xA8) ||
            (c >= 0xAA && c <= 0xAD) || (c >= 0xAF && c <= 0xBF)) {
            ++numImprobable;
        }
    }
}

// ---------------------------------------------------------------------------
// Comparison and search

bool StringBuffer::beginsWith(const char* s) const {
    if (s == nullptr) {
        return false;
    }
    size_t k = std::strlen(s);
    return k <= m_length && std::memcmp(m_text, s, k) == 0;
}

bool StringBuffer::beginsWithIgnoreCase(const char* s) const {
    if (s == nullptr) {
        return false;
    }
    size_t k = std::strlen(s);
    return k <= m_length && bytesEqualAsciiNoCase(m_text, s, static_cast<uint32_t>(k));
}

bool StringBuffer::beginsWithN(const char* s, uint32_t n) const {
    if (s == nullptr) {
        return false;
    }
    return n == 0 || std::strncmp(m_text, s, n) == 0;
}

bool StringBuffer::beginsWithIgnoreCaseN(const char* s, uint32_t n) const {
    if (s == nullptr) {
        return false;
    }
    return n == 0 || cstrNICmp(m_text, s, n) == 0;
}

bool StringBuffer::endsWith(const char* s) const {
    if (s == nullptr) {
        return false;
    }
    size_t k = std::strlen(s);
    return k <= m_length && std::memcmp(m_text + m_length - k, s, k) == 0;
}

bool StringBuffer::endsWithIgnoreCase(const char* s) const {
    if (s == nullptr) {
        return false;
    }
    size_t k = std::strlen(s);
    return k <= m_length &&
           bytesEqualAsciiNoCase(m_text + m_length - k, s, static_cast<uint32_t>(k));
}

bool StringBuffer::equals(const char* s) const {
    if (s == nullptr) {
        return m_length == 0;
    }
    // The whole length is compared, so a text with an embedded zero never
    // equals its C-string prefix.
    return std::strlen(s) == m_length && std::memcmp(m_text, s, m_length) == 0;
}

bool StringBuffer::equalsIgnoreCase(const char* s) const {
    if (s == nullptr) {
        return m_length == 0;
    }
    return std::strlen(s) == m_length && bytesEqualAsciiNoCase(m_text, s, m_length);
}

bool StringBuffer::equalsIgnoreCaseN(const char* s, uint32_t n) const {
    if (s == nullptr) {
        return m_length == 0;
    }
    if (m_length == 0 || n != m_length) {
        return false;
    }
    return cstrNICmp(m_text, s, n) == 0;
}

bool StringBuffer::equalsSb(const StringBuffer& other) const {
    return m_length == other.m_length && std::memcmp(m_text, other.m_text, m_length) == 0;
}

bool StringBuffer::equalsIgnoreCaseSb(const StringBuffer& other) const {
    return m_length == other.m_length && bytesEqualAsciiNoCase(m_text, other.m_text, m_length);
}

int StringBuffer::compare(const char* s) const {
    return std::strcmp(m_text, s != nullptr ? s : "");
}

bool StringBuffer::containsChar(char c) const {
    return c != 0 && m_length > 0 && std::strchr(m_text, c) != nullptr;
}

bool StringBuffer::containsAnyChar(const char* set) const {
    if (set == nullptr || *set == 0) {
        return false;
    }
    for (uint32_t i = 0; i < m_length; ++i) {
        if (m_text[i] != 0 && std::strchr(set, m_text[i]) != nullptr) {
            return true;
        }
    }
    return false;
}

bool StringBuffer::containsSubstring(const char* s) const {
    return s != nullptr && std::strstr(m_text, s) != nullptr;
}

bool StringBuffer::containsSubstringNoCase(const char* s) const {
    return cstrIStr(m_text, s) != nullptr;
}

bool StringBuffer::matchesWildcard(const char* pattern, bool caseSensitive) const {
    if (pattern == nullptr) {
        return false;
    }
    return wildcardMatch(m_text, pattern, caseSensitive);
}

}  // namespace zavora
