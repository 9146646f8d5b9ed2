#include "core/buffer/DataBuffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

constexpr uint64_t kMaxSize = 0xFFFFFFFFull;

DataBuffer::AllocFailHook g_allocFailHook = nullptr;
DataBuffer::FreeObserver g_freeObserver = nullptr;

// Banded growth step for n more bytes on a buffer of the given size: large
// buffers grow by large steps so that long downloads reallocate rarely.
uint32_t growthStep(uint32_t n, uint32_t size) {
    static constexpr uint32_t kBands[] = {12000000, 8000000, 4000000, 3000000,
                                          2000000,  1000000, 100000,  50000};
    for (uint32_t band : kBands) {
        if (n < band && size >= band) {
            return band;
        }
    }
    if (n < 20000) {
        return 20000;
    }
    return n;
}

}  // namespace

void DataBuffer::setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver) {
    g_allocFailHook = allocHook;
    g_freeObserver = freeObserver;
}

DataBuffer::DataBuffer() = default;

DataBuffer::~DataBuffer() {
    m_marker = 0;
    releaseBlock();
}

DataBuffer* DataBuffer::createNew() { return new (std::nothrow) DataBuffer(); }

uint32_t DataBuffer::getHeapCapacity() const { return m_borrowed ? 0 : m_capacity; }

uint8_t* DataBuffer::allocBlock(size_t n) {
    if (g_allocFailHook != nullptr && !g_allocFailHook(n)) {
        return nullptr;
    }
    return static_cast<uint8_t*>(std::malloc(n));
}

uint32_t DataBuffer::writtenExtent() const {
    const uint32_t w = m_size > m_written ? m_size : m_written;
    return w < m_capacity ? w : m_capacity;
}

// Forgets the block, freeing it when owned. A secure buffer wipes the owned
// block up to its high-water mark first: bytes past the size may still hold
// earlier secrets, bytes past the mark were never written.
void DataBuffer::releaseBlock() {
    if (m_data != nullptr && !m_borrowed) {
        if (m_secure) {
            os::secureZero(m_data, writtenExtent());
        }
        if (g_freeObserver != nullptr) {
            g_freeObserver(m_data, m_capacity);
        }
        std::free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_written = 0;
    m_borrowed = false;
}

bool DataBuffer::isInsideBlock(const uint8_t* p) const {
    return m_data != nullptr && p >= m_data && p < m_data + m_capacity;
}

// ---------------------------------------------------------------------------
// Life and ownership

void DataBuffer::clear() {
    noteSize();
    if (m_borrowed) {
        m_data = nullptr;
        m_capacity = 0;
        m_written = 0;
        m_borrowed = false;
    }
    m_size = 0;
}

void DataBuffer::clearAndFree() { releaseBlock(); }

void DataBuffer::secureClear() {
    if (m_data != nullptr) {
        os::secureZero(m_data, m_size);
    }
    m_size = 0;
}

void DataBuffer::secureFree() {
    if (m_data != nullptr) {
        os::secureZero(m_data, m_size);
    }
    releaseBlock();
}

void DataBuffer::dropData() {
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    m_written = 0;
    m_borrowed = false;
}

uint8_t* DataBuffer::releaseData() {
    uint8_t* p = m_data;
    dropData();
    return p;
}

bool DataBuffer::borrowData(const void* p, uint32_t n) {
    if (m_data == static_cast<const uint8_t*>(p) && p != nullptr) {
        // Borrowing our own block: keep it instead of freeing what we point
        // at. When we own it its real size is known, and a larger one would
        // let later appends write past it.
        if (!m_borrowed && n > m_capacity) {
            return false;
        }
        noteSize();
        m_size = m_capacity = n;
        noteSize();
        return true;
    }
    releaseBlock();
    if (p == nullptr) {
        return true;
    }
    // The block is read and written in place but never freed.
    m_data = static_cast<uint8_t*>(const_cast<void*>(p));
    m_size = n;
    m_capacity = n;
    m_written = n;
    m_borrowed = true;
    return true;
}

bool DataBuffer::takeData(void* p, uint32_t n) { return takeDataSized(p, n, n); }

bool DataBuffer::takeDataSized(void* p, uint32_t size, uint32_t capacity) {
    if (p != nullptr && p == m_data) {
        // A block we own is never described as larger than it is.
        if (!m_borrowed && capacity > m_capacity) {
            return false;
        }
        noteSize();
        m_size = size <= capacity ? size : capacity;
        m_capacity = capacity;
        m_borrowed = false;
        return true;
    }
    releaseBlock();
    if (p == nullptr) {
        return true;
    }
    m_data = static_cast<uint8_t*>(p);
    m_capacity = capacity;
    m_size = size <= capacity ? size : capacity;
    // What the block's former owner wrote past the size is unknown.
    m_written = capacity;
    m_borrowed = false;
    return true;
}

void DataBuffer::takeDb(DataBuffer& other) {
    if (&other == this) {
        return;
    }
    if (other.m_size == 0) {
        clear();
        return;
    }
    releaseBlock();
    m_data = other.m_data;
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    m_written = other.m_written;
    m_borrowed = other.m_borrowed;
    other.dropData();
}

void DataBuffer::moveFrom(DataBuffer& other) { takeDb(other); }

bool DataBuffer::takeSb(StringBuffer& sb) {
    if (m_marker != kMarker) {
        return false;
    }
    uint32_t len = 0;
    uint32_t blockSize = 0;
    // The string buffer hands over its heap block, or a fresh heap copy of
    // an inline text; null only when that copy cannot be allocated.
    char* block = sb.takeStringEx(len, blockSize);
    if (block == nullptr) {
        return false;
    }
    takeDataSized(block, len, blockSize);
    return true;
}

void DataBuffer::exchangeData(DataBuffer& other) {
    if (&other == this) {
        return;
    }
    uint8_t* oldData = m_data;
    uint32_t oldCapacity = m_capacity;
    bool oldBorrowed = m_borrowed;
    if (oldData != nullptr && !oldBorrowed && m_secure) {
        // The emptied block goes to another owner: do not hand it our secrets.
        os::secureZero(oldData, writtenExtent());
    }
    const uint32_t oldWritten = m_secure ? 0 : writtenExtent();
    m_data = other.m_data;
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    m_written = other.m_written;
    m_borrowed = other.m_borrowed;
    if (oldData != nullptr && !oldBorrowed) {
        other.m_data = oldData;
        other.m_capacity = oldCapacity;
        other.m_written = oldWritten;
    } else {
        other.m_data = nullptr;
        other.m_capacity = 0;
        other.m_written = 0;
    }
    other.m_size = 0;
    other.m_borrowed = false;
}

// ---------------------------------------------------------------------------
// Capacity

bool DataBuffer::reallocTo(uint32_t n) {
    if (m_marker != kMarker || n == 0) {
        return false;
    }
    if (n < m_size) {
        return false;
    }
    // A plain block grows in place where the allocator can (a large block is
    // remapped, not copied), so that a buffer near its ceiling is not held
    // twice while it moves. With a free observer installed (tests) it is
    // copied instead: realloc frees the old block unseen, and only after the
    // new one exists.
    if (m_data != nullptr && !m_borrowed && !m_secure && g_freeObserver == nullptr) {
        if (g_allocFailHook != nullptr && !g_allocFailHook(n)) {
            return false;
        }
        // realloc keeps the block's bytes up to the smaller capacity, those
        // past the size too.
        const uint32_t kept = writtenExtent();
        void* moved = std::realloc(m_data, n);
        if (moved == nullptr) {
            return false;
        }
        m_data = static_cast<uint8_t*>(moved);
        m_capacity = n;
        m_written = kept < n ? kept : n;
        return true;
    }
    uint8_t* block = allocBlock(n);
    if (block == nullptr) {
        return false;
    }
    if (m_data != nullptr && m_size != 0) {
        std::memcpy(block, m_data, m_size);
    }
    uint32_t size = m_size;
    // A secure block is copied and the old one wiped and released: realloc
    // could leave the old bytes behind in freed memory.
    releaseBlock();
    m_data = block;
    m_size = size;
    m_capacity = n;
    m_written = size;
    m_borrowed = false;
    return true;
}

bool DataBuffer::expandBy(uint32_t n) {
    if (m_marker != kMarker) {
        return false;
    }
    // The caller may write the n bytes through getData().
    if (m_data != nullptr && static_cast<uint64_t>(m_size) + n <= m_capacity) {
        noteWritable(static_cast<uint64_t>(m_size) + n);
        return true;
    }
    uint32_t step = growthStep(n, m_size);
    if (static_cast<uint64_t>(m_size) + step > kMaxSize) {
        return false;
    }
    if (reallocTo(m_size + step) ||
        (static_cast<uint64_t>(n) + 400 < step && reallocTo(m_size + n + 400))) {
        noteWritable(static_cast<uint64_t>(m_size) + n);
        return true;
    }
    return false;
}

bool DataBuffer::ensureCapacity(uint32_t n) {
    if (n == 0) {
        return true;
    }
    // The caller may write up to n bytes through getData().
    if ((m_capacity >= n && m_data != nullptr) || reallocTo(n)) {
        noteWritable(n);
        return true;
    }
    return false;
}

void DataBuffer::minimizeMemory() {
    if (m_marker != kMarker || m_data == nullptr) {
        return;
    }
    if (static_cast<uint64_t>(m_capacity) > static_cast<uint64_t>(m_size) + 4) {
        (void)reallocTo(m_size + 4);
    }
}

uint8_t* DataBuffer::getAppendPtr(uint32_t n) {
    if (m_marker != kMarker) {
        return nullptr;
    }
    uint64_t need = static_cast<uint64_t>(m_size) + n + 1;
    if (need > kMaxSize) {
        return nullptr;
    }
    if (m_data == nullptr || need > m_capacity) {
        if (!reallocTo(static_cast<uint32_t>(need))) {
            return nullptr;
        }
    }
    noteWritable(need);
    return m_data + m_size;
}

void DataBuffer::addToSize(uint32_t n) {
    if (static_cast<uint64_t>(m_size) + n <= m_capacity) {
        m_size += n;
    }
}

void DataBuffer::setSize(uint32_t n) {
    noteSize();
    m_size = n <= m_capacity ? n : m_capacity;
    noteSize();
}

// ---------------------------------------------------------------------------
// Appending

bool DataBuffer::append(const void* p, uint32_t n) {
    if (m_marker != kMarker) {
        return false;
    }
    if (p == nullptr || n == 0) {
        return true;
    }
    if (static_cast<uint64_t>(m_size) + n > kMaxSize) {
        return false;
    }
    // A source inside our own block is followed across a reallocation.
    const uint8_t* src = static_cast<const uint8_t*>(p);
    bool inside = isInsideBlock(src);
    size_t offset = inside ? static_cast<size_t>(src - m_data) : 0;
    if (m_size + n > m_capacity && !expandBy(n)) {
        return false;
    }
    if (m_data == nullptr) {
        return false;
    }
    if (inside) {
        src = m_data + offset;
    }
    std::memmove(m_data + m_size, src, n);
    m_size += n;
    return true;
}

bool DataBuffer::appendExact(const void* p, uint32_t n) {
    const uint8_t* src = static_cast<const uint8_t*>(p);
    const uint64_t need = static_cast<uint64_t>(m_size) + n;
    if (m_marker == kMarker && src != nullptr && need > m_capacity && need <= kMaxSize) {
        // The block grows to exactly what the bytes need, taking a source
        // inside it along.
        const size_t offset = isInsideBlock(src) ? static_cast<size_t>(src - m_data) : SIZE_MAX;
        if (!reallocTo(static_cast<uint32_t>(need))) {
            return false;
        }
        if (offset != SIZE_MAX) {
            src = m_data + offset;
        }
    }
    // The room is there now: append checks the rest and copies.
    return append(src, n);
}

bool DataBuffer::appendDb(const DataBuffer& other) { return append(other.m_data, other.m_size); }

bool DataBuffer::appendSb(const StringBuffer& sb) { return append(sb.getString(), sb.getSize()); }

bool DataBuffer::appendStr(const char* s) {
    if (s == nullptr) {
        return m_marker == kMarker;
    }
    size_t len = std::strlen(s);
    if (len > kMaxSize) {
        return false;
    }
    return append(s, static_cast<uint32_t>(len));
}

bool DataBuffer::appendRange(const DataBuffer& other, uint32_t offset, uint32_t maxLen) {
    if (m_marker != kMarker) {
        return false;
    }
    if (other.m_data == nullptr || offset >= other.m_size) {
        return false;
    }
    uint32_t n = other.m_size - offset;
    if (maxLen < n) {
        n = maxLen;
    }
    return append(other.m_data + offset, n);
}

bool DataBuffer::appendNoNuls(const void* p, uint32_t n) {
    if (m_marker != kMarker) {
        return false;
    }
    if (p == nullptr || n == 0) {
        return true;
    }
    if (static_cast<uint64_t>(m_size) + n > kMaxSize) {
        return false;
    }
    const uint8_t* src = static_cast<const uint8_t*>(p);
    bool inside = isInsideBlock(src);
    size_t offset = inside ? static_cast<size_t>(src - m_data) : 0;
    if (m_size + n > m_capacity && !expandBy(n)) {
        return false;
    }
    if (m_data == nullptr) {
        return false;
    }
    if (inside) {
        src = m_data + offset;
    }
    uint8_t* dst = m_data + m_size;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (src[i] != 0) {
            dst[kept++] = src[i];
        }
    }
    m_size += kept;
    return true;
}

// Small steps for single bytes keep short buffers small.
bool DataBuffer::growSmall(uint32_t extra) {
    if (static_cast<uint64_t>(m_size) + extra <= m_capacity && m_data != nullptr) {
        return true;
    }
    uint32_t step = 10000;
    if (m_size < 64) {
        step = 64;
    } else if (m_size < 256) {
        step = 256;
    } else if (m_size < 1024) {
        step = 1024;
    }
    if (static_cast<uint64_t>(m_size) + step > kMaxSize) {
        return false;
    }
    return reallocTo(m_size + step);
}

bool DataBuffer::appendByte(uint8_t b) {
    if (m_marker != kMarker || !growSmall(1)) {
        return false;
    }
    m_data[m_size++] = b;
    return true;
}

bool DataBuffer::appendTwoBytes(uint8_t b1, uint8_t b2) {
    if (m_marker != kMarker || !growSmall(2)) {
        return false;
    }
    m_data[m_size++] = b1;
    m_data[m_size++] = b2;
    return true;
}

bool DataBuffer::appendByteN(uint8_t b, uint32_t n) {
    if (m_marker != kMarker) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    uint64_t need = static_cast<uint64_t>(m_size) + n;
    if (need > kMaxSize) {
        return false;
    }
    if (m_data == nullptr || need > m_capacity) {
        uint64_t cap = need + 10000;
        if (cap > kMaxSize) {
            return false;
        }
        if (!reallocTo(static_cast<uint32_t>(cap))) {
            return false;
        }
    }
    std::memset(m_data + m_size, b, n);
    m_size += n;
    return true;
}

bool DataBuffer::appendUtf16WithNul(const char16_t* p) {
    if (m_marker != kMarker) {
        return false;
    }
    if (p == nullptr) {
        uint64_t need = static_cast<uint64_t>(m_size) + 2;
        if (need > kMaxSize) {
            return false;
        }
        if (m_data == nullptr || need > m_capacity) {
            uint64_t cap = static_cast<uint64_t>(m_size) + 10002;
            if (cap > kMaxSize) {
                return false;
            }
            if (!reallocTo(static_cast<uint32_t>(cap))) {
                return false;
            }
        }
        m_data[m_size++] = 0;
        m_data[m_size++] = 0;
        return true;
    }
    uint64_t units = 0;
    while (p[units] != 0) {
        ++units;
    }
    uint64_t bytes = (units + 1) * 2;
    if (bytes > kMaxSize) {
        return false;
    }
    return append(p, static_cast<uint32_t>(bytes));
}

bool DataBuffer::appendUint16Be(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return append(b, 2);
}

bool DataBuffer::appendUint16Le(uint16_t v) { return append(&v, 2); }

bool DataBuffer::appendUint32Le(uint32_t v) { return append(&v, 4); }

bool DataBuffer::appendDouble(double x) { return append(&x, 8); }

bool DataBuffer::prepend(const void* p, uint32_t n) {
    if (m_marker != kMarker) {
        return false;
    }
    if (p == nullptr || n == 0) {
        return true;
    }
    uint64_t need = static_cast<uint64_t>(m_size) + n;
    if (need > kMaxSize) {
        return false;
    }
    const uint8_t* src = static_cast<const uint8_t*>(p);
    bool inside = isInsideBlock(src);
    size_t offset = inside ? static_cast<size_t>(src - m_data) : 0;
    if (inside && offset + n > m_size) {
        // Part of the source lies past our bytes and would move out of reach.
        return false;
    }
    if ((m_data == nullptr || need > m_capacity) && !reallocTo(static_cast<uint32_t>(need))) {
        return false;
    }
    std::memmove(m_data + n, m_data, m_size);
    if (inside) {
        // A piece of our own bytes has just moved up by n with the rest.
        src = m_data + offset + n;
    }
    std::memmove(m_data, src, n);
    m_size += n;
    return true;
}

// ---------------------------------------------------------------------------
// Removing and cutting

uint32_t DataBuffer::shorten(uint32_t n) {
    noteSize();
    if (m_marker != kMarker) {
        return 0;
    }
    uint32_t cut = n < m_size ? n : m_size;
    m_size -= cut;
    return cut;
}

void DataBuffer::keepTail(uint32_t n) {
    noteSize();
    if (m_marker != kMarker || m_data == nullptr || n == 0 || n >= m_size) {
        return;
    }
    std::memmove(m_data, m_data + (m_size - n), n);
    m_size = n;
}

void DataBuffer::removeHead(uint32_t n) {
    noteSize();
    if (m_marker != kMarker || m_data == nullptr) {
        return;
    }
    if (n < m_size) {
        std::memmove(m_data, m_data + n, m_size - n);
        m_size -= n;
    } else {
        clear();
    }
}

bool DataBuffer::removeChunk(int start, int n) {
    noteSize();
    if (m_marker != kMarker || start < 0) {
        return false;
    }
    if (n <= 0) {
        return true;
    }
    uint64_t ustart = static_cast<uint64_t>(start);
    uint64_t end = ustart + static_cast<uint64_t>(n);
    if (ustart >= m_size) {
        return true;
    }
    if (end >= m_size) {
        m_size = static_cast<uint32_t>(ustart);
        return true;
    }
    std::memmove(m_data + ustart, m_data + end, m_size - end);
    m_size -= static_cast<uint32_t>(n);
    return true;
}

bool DataBuffer::ensureNulTerminated() {
    noteSize();
    if (m_marker != kMarker) {
        return false;
    }
    if (m_size > 0 && m_data[m_size - 1] == 0) {
        while (m_size > 1 && m_data[m_size - 2] == 0) {
            --m_size;
        }
        return true;
    }
    return appendByte(0);
}

// ---------------------------------------------------------------------------
// In-place transforms

void DataBuffer::replaceByte(uint8_t a, uint8_t b) {
    if (m_marker != kMarker || m_data == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < m_size; ++i) {
        if (m_data[i] == a) {
            m_data[i] = b;
        }
    }
}

void DataBuffer::dropNonAscii() {
    noteSize();
    if (m_marker != kMarker || m_data == nullptr) {
        return;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m_size; ++i) {
        uint8_t c = m_data[i];
        if (c >= 0x01 && c <= 0x7F) {
            m_data[kept++] = c;
        }
    }
    m_size = kept;
}

void DataBuffer::reverseBytes() {
    if (m_marker != kMarker || m_data == nullptr || m_size < 2) {
        return;
    }
    for (uint32_t i = 0, j = m_size - 1; i < j; ++i, --j) {
        uint8_t t = m_data[i];
        m_data[i] = m_data[j];
        m_data[j] = t;
    }
}

void DataBuffer::byteSwap16() {
    if (m_marker != kMarker || m_data == nullptr) {
        return;
    }
    for (uint32_t i = 0; i + 1 < m_size; i += 2) {
        uint8_t t = m_data[i];
        m_data[i] = m_data[i + 1];
        m_data[i + 1] = t;
    }
}

void DataBuffer::byteSwap32() {
    if (m_marker != kMarker || m_data == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < m_size; i += 4) {
        uint32_t group = m_size - i < 4 ? m_size - i : 4;
        for (uint32_t a = i, b = i + group - 1; a < b; ++a, --b) {
            uint8_t t = m_data[a];
            m_data[a] = m_data[b];
            m_data[b] = t;
        }
    }
}

bool DataBuffer::setXor(const DataBuffer& a, const DataBuffer& b) {
    noteSize();
    if (m_marker != kMarker || a.m_size != b.m_size) {
        return false;
    }
    uint32_t n = a.m_size;
    if (n == 0) {
        clear();
        return true;
    }
    if (a.m_data == nullptr || b.m_data == nullptr) {
        return false;
    }
    if ((m_data == nullptr || m_capacity < n) && !reallocTo(n)) {
        return false;
    }
    // When this buffer is a or b it already has room, so no reallocation
    // has moved the inputs; byte i is read before it is written.
    for (uint32_t i = 0; i < n; ++i) {
        m_data[i] = static_cast<uint8_t>(a.m_data[i] ^ b.m_data[i]);
    }
    m_size = n;
    return true;
}

// ---------------------------------------------------------------------------
// UTF-16 units (host order, read with memcpy since the block may be unaligned)

bool DataBuffer::chopAtWideChar(char16_t ch) {
    noteSize();
    if (m_marker != kMarker || ch == 0 || m_size < 2 || m_data == nullptr) {
        return false;
    }
    uint32_t units = m_size / 2;
    for (uint32_t i = 0; i < units; ++i) {
        char16_t u;
        std::memcpy(&u, m_data + 2 * i, 2);
        if (u == ch) {
            m_data[2 * i] = 0;
            m_data[2 * i + 1] = 0;
            m_size = 2 * (i + 1);
            return true;
        }
    }
    m_size = units * 2;
    return false;
}

void DataBuffer::removeWideChar(char16_t ch) {
    noteSize();
    if (m_marker != kMarker || ch == 0 || m_size < 2 || m_data == nullptr) {
        return;
    }
    uint32_t units = m_size / 2;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < units; ++i) {
        char16_t u;
        std::memcpy(&u, m_data + 2 * i, 2);
        if (u != ch) {
            std::memcpy(m_data + 2 * kept, &u, 2);
            ++kept;
        }
    }
    m_size = kept * 2;
}

void DataBuffer::replaceWideChar(char16_t a, char16_t b) {
    if (m_marker != kMarker || a == 0 || b == 0 || m_data == nullptr) {
        return;
    }
    uint32_t units = m_size / 2;
    for (uint32_t i = 0; i < units; ++i) {
        char16_t u;
        std::memcpy(&u, m_data + 2 * i, 2);
        if (u == a) {
            std::memcpy(m_data + 2 * i, &b, 2);
        }
    }
}

// ---------------------------------------------------------------------------
// Reading

uint8_t DataBuffer::byteAt(uint32_t i) const {
    return (m_data != nullptr && i < m_size) ? m_data[i] : 0;
}

uint8_t DataBuffer::firstByte() const { return byteAt(0); }

uint8_t DataBuffer::lastByte() const { return m_size == 0 ? 0 : byteAt(m_size - 1); }

uint8_t* DataBuffer::getDataAt(uint32_t i) const {
    return (m_data != nullptr && i < m_size) ? m_data + i : nullptr;
}

uint8_t* DataBuffer::getPtrWithinCapacity(uint32_t i) const {
    if (m_data == nullptr || i >= m_capacity) {
        return nullptr;
    }
    // Anything from i to the end of the block may be written through it.
    noteWritable(m_capacity);
    return m_data + i;
}

bool DataBuffer::getBytesAt(bool storedOrder, uint32_t offset, uint32_t n, uint8_t* out) const {
    if (out == nullptr || n > 40 || m_data == nullptr || offset >= m_size ||
        static_cast<uint64_t>(offset) + n > m_size) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = storedOrder ? m_data[offset + i] : m_data[offset + n - 1 - i];
    }
    return true;
}

bool DataBuffer::parseUint16(uint32_t& pos, bool littleEndian, uint16_t& out) const {
    out = 0;
    if (m_data == nullptr || pos >= m_size || m_size - pos < 2) {
        return false;
    }
    uint8_t b0 = m_data[pos];
    uint8_t b1 = m_data[pos + 1];
    // The host is little-endian, so the flag equal to the host order means
    // least significant byte first.
    if (littleEndian) {
        out = static_cast<uint16_t>(b0 | (b1 << 8));
    } else {
        out = static_cast<uint16_t>((b0 << 8) | b1);
    }
    pos += 2;
    return true;
}

bool DataBuffer::is7bit(uint32_t n) const {
    if (m_marker != kMarker) {
        return false;
    }
    if (m_data == nullptr) {
        return true;
    }
    uint32_t count = (n == 0 || n > m_size) ? m_size : n;
    for (uint32_t i = 0; i < count; ++i) {
        if (m_data[i] >= 0x80) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Comparing and searching

bool DataBuffer::equals(const DataBuffer& other) const {
    if (m_size != other.m_size) {
        return false;
    }
    return m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0;
}

bool DataBuffer::equalsBytes(const void* p, uint32_t n) const {
    if (n != m_size) {
        return false;
    }
    return n == 0 || (p != nullptr && std::memcmp(m_data, p, n) == 0);
}

bool DataBuffer::beginsWith(const void* p, uint32_t n) const {
    if (m_data == nullptr || m_size < n) {
        return false;
    }
    return n == 0 || (p != nullptr && std::memcmp(m_data, p, n) == 0);
}

bool DataBuffer::endsWithStr(const char* s) const {
    if (s == nullptr) {
        return false;
    }
    size_t len = std::strlen(s);
    if (len == 0) {
        return true;
    }
    if (m_data == nullptr || m_size < len) {
        return false;
    }
    return std::memcmp(m_data + (m_size - len), s, len) == 0;
}

bool DataBuffer::containsStr(const char* s, uint32_t searchLen) const {
    if (s == nullptr || m_size == 0 || m_data == nullptr) {
        return false;
    }
    size_t len = std::strlen(s);
    if (len == 0) {
        return true;
    }
    uint32_t range = (searchLen == 0 || searchLen >= m_size) ? m_size : searchLen;
    if (len > range) {
        return false;
    }
    return findBytesInRange(m_data, range, s, static_cast<uint32_t>(len)) != nullptr;
}

const uint8_t* DataBuffer::findBytes(const void* p, uint32_t n) const {
    return findBytesInRange(m_data, m_size, p, n);
}

const uint8_t* DataBuffer::findBytesInRange(const uint8_t* start, uint32_t len, const void* p,
                                            uint32_t n) {
    if (start == nullptr || n > len || (p == nullptr && n != 0)) {
        return nullptr;
    }
    if (n == 0) {
        return start;
    }
    const uint8_t* needle = static_cast<const uint8_t*>(p);
    for (uint32_t i = 0; i + n <= len; ++i) {
        if (start[i] == needle[0] && std::memcmp(start + i, needle, n) == 0) {
            return start + i;
        }
    }
    return nullptr;
}

}  // namespace zavora
