/*
 * Holds an unsigned number in a word array and converts it between mp_int, plain big-endian bytes,
 * a bit-length-prefixed form and the SSH mpint body. The byte loaders end in fromBigEndian, which
 * fills a block from allocArray and hands it to install, where the previous block goes to
 * freeArray. On the way out the writers share writeBigEndian, which takes its length from
 * bitLength. Loaders call clear first, so a failed load leaves zero, whereas shiftRightInto builds
 * its result before it touches the target. The two test hooks are plain globals shared by every
 * instance.
 */
#include "crypto/bignum/ZavoraBignum.h"

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/bignum/mp_int.h"

namespace zavora {

namespace {

ZavoraBignum::AllocFailHook g_allocHook = nullptr;
ZavoraBignum::FreeObserver g_freeObserver = nullptr;

// Words of the array of an n-word value: the count word, the n words and two spare words.
constexpr uint32_t arrayWords(uint32_t n) { return n + 3; }

// A zero-filled array for an n-word value with its count set; null for n = 0, n above the
// limit or when memory runs out.
uint32_t* allocArray(uint32_t n) {
    if (n == 0 || n > ZavoraBignum::MaxWords) {
        return nullptr;
    }
    uint32_t words = arrayWords(n);
    if (g_allocHook != nullptr && !g_allocHook(words)) {
        return nullptr;
    }
    uint32_t* p = new (std::nothrow) uint32_t[words];
    if (p == nullptr) {
        return nullptr;
    }
    std::memset(p, 0, static_cast<size_t>(words) * sizeof(uint32_t));
    p[0] = n;
    return p;
}

// Key-exchange values are secrets: every array is wiped, whatever its size, before it is freed.
void freeArray(uint32_t* p, uint32_t words) {
    // The wipe comes before the observer call, so the observer sees zeros. A plain memset here
    // could be dropped as a dead store, because the block is freed next.
    os::secureZero(p, static_cast<size_t>(words) * sizeof(uint32_t));
    if (g_freeObserver != nullptr) {
        g_freeObserver(p, words);
    }
    delete[] p;
}

// __builtin_clz is undefined for 0, hence the separate case. For v = 0x1F it gives 27, so the
// result is 5.
uint32_t bitsIn(uint32_t v) { return v == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(v)); }

}  // namespace

void ZavoraBignum::setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver) {
    g_allocHook = allocHook;
    g_freeObserver = freeObserver;
}

// m_words points into the object itself, so a memberwise copy would refer to the source's m_zero;
// the deleted copy operations rule that out.
ZavoraBignum::ZavoraBignum() : m_zero(0), m_words(&m_zero), m_blockWords(0) {}

ZavoraBignum::~ZavoraBignum() { clear(); }

// Takes ownership of block, which must come from allocArray and must not be the array already
// held, since that one is freed first. A pointer to m_zero marks the state in which nothing is
// owned.
void ZavoraBignum::install(uint32_t* block, uint32_t blockWords) {
    if (m_words != &m_zero) {
        freeArray(m_words, m_blockWords);
    }
    m_words = block != nullptr ? block : &m_zero;
    m_blockWords = block != nullptr ? blockWords : 0;
}

void ZavoraBignum::clear() { install(nullptr, 0); }

bool ZavoraBignum::fromBigEndian(const uint8_t* bytes, uint32_t length) {
    clear();
    if (bytes == nullptr || length == 0) {
        return false;
    }
    // Leading zero bytes take no words (the last byte stays, so zero keeps one word).
    while (length > 1 && *bytes == 0) {
        ++bytes;
        --length;
    }
    // Rounds up without computing length + 3, which could wrap for a length near 2^32.
    uint32_t n = length / 4 + (length % 4 != 0 ? 1 : 0);
    uint32_t* block = allocArray(n);
    if (block == nullptr) {
        return false;
    }
    // Byte k counted from the end goes to word k / 4 at bit 8 (k mod 4).
    for (uint32_t k = 0; k < length; ++k) {
        // For the bytes 01 02 03 04 05, n is 2: w0 becomes 0x02030405 and the remaining byte (k =
        // 4) makes w1 = 0x01. The OR relies on allocArray having zeroed the block.
        block[1 + k / 4] |= static_cast<uint32_t>(bytes[length - 1 - k]) << (8 * (k % 4));
    }
    install(block, arrayWords(n));
    return true;
}

bool ZavoraBignum::fromMpInt(const mp_int& v) {
    clear();
    DataBuffer bytes;
    bytes.m_secure = true;
    if (!v.appendUnsignedBytes(bytes)) {
        return false;
    }
    return fromBigEndian(bytes.getData(), bytes.getSize());
}

bool ZavoraBignum::fromUint32(uint32_t value) {
    clear();
    // Zero has to be refused here: fromBigEndian would accept four zero bytes and store a one-word
    // zero.
    if (value == 0) {
        return false;
    }
    uint8_t bytes[4];
    storeBe32(bytes, value);
    return fromBigEndian(bytes, sizeof(bytes));
}

bool ZavoraBignum::fromBitLenPrefixed(const uint8_t* bytes, uint32_t length) {
    clear();
    if (bytes == nullptr || length < 2) {
        return false;
    }
    uint32_t n = (static_cast<uint32_t>(loadBe16(bytes)) + 7) / 8;
    // length is at least 2 at this point, so the subtraction cannot wrap. A prefix of 9 bits asks
    // for n = 2 bytes.
    if (length - 2 < n) {
        return false;
    }
    // A prefix of 0 announces no bytes, which fromBigEndian refuses.
    return fromBigEndian(bytes + 2, n);
}

bool ZavoraBignum::copyFrom(const ZavoraBignum& other) {
    // Must come before clear(), which would otherwise erase the source of a self-copy.
    if (&other == this) {
        return true;
    }
    clear();
    uint32_t n = other.wordCount();
    if (n > MaxCopyWords) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    uint32_t* block = allocArray(n);
    if (block == nullptr) {
        return false;
    }
    std::memcpy(block + 1, other.m_words + 1, static_cast<size_t>(n) * sizeof(uint32_t));
    install(block, arrayWords(n));
    return true;
}

// Word i sits at m_words[i + 1], so the returned count is also the array index of the highest
// non-zero word.
uint32_t ZavoraBignum::significantWords() const {
    uint32_t n = m_words[0];
    while (n > 0 && m_words[n] == 0) {
        --n;
    }
    return n;
}

uint32_t ZavoraBignum::bitLength() const {
    uint32_t n = significantWords();
    if (n == 0) {
        // Counting zero as one bit makes the byte writers emit a single 00 instead of nothing.
        return 1;
    }
    return (n - 1) * 32 + bitsIn(m_words[n]);
}

uint8_t ZavoraBignum::getByte(uint32_t index) const {
    uint32_t w = index / 4;
    if (w >= m_words[0]) {
        return 0;
    }
    return static_cast<uint8_t>(m_words[1 + w] >> (8 * (index % 4)));
}

// The caller must have reserved (bitLength() + 7) / 8 bytes at dst; no bound is checked here.
void ZavoraBignum::writeBigEndian(uint8_t* dst) const {
    uint32_t n = (bitLength() + 7) / 8;
    for (uint32_t i = 0; i < n; ++i) {
        dst[n - 1 - i] = getByte(i);
    }
}

bool ZavoraBignum::toBigEndian(DataBuffer& out) const {
    uint32_t n = (bitLength() + 7) / 8;
    uint8_t* p = out.getAppendPtr(n);
    if (p == nullptr) {
        return false;
    }
    writeBigEndian(p);
    // The size is raised only after the bytes are in place, so the early return above leaves the
    // contents of out as they were.
    out.addToSize(n);
    return true;
}

bool ZavoraBignum::toBitLenPrefixed(DataBuffer& out, LogBase& log) const {
    uint32_t bits = bitLength();
    if (bits > 0xFFFF) {
        log.logError("Bignum too large for a bit-length prefix.");
        return false;
    }
    uint32_t n = bitLenPrefixedSize(bits);
    uint8_t* p = out.getAppendPtr(n);
    if (p == nullptr) {
        log.logError("Out of memory for the bit-length-prefixed form.");
        return false;
    }
    storeBe16(p, static_cast<uint16_t>(bits));
    writeBigEndian(p + 2);
    out.addToSize(n);
    return true;
}

bool ZavoraBignum::toSshMpintBody(DataBuffer& out) const {
    // Zero is handled apart because bitLength() reports 1 for it, which would produce a 00 byte
    // where SSH wants an empty body.
    if (significantWords() == 0) {
        return true;
    }
    uint32_t n = (bitLength() + 7) / 8;
    // A set top bit would read as negative: RFC 4251 puts a zero byte in front.
    uint32_t lead = (getByte(n - 1) & 0x80) != 0 ? 1 : 0;
    uint8_t* p = out.getAppendPtr(n + lead);
    if (p == nullptr) {
        return false;
    }
    // Covers the sign byte; with lead = 0 the next call overwrites it. So 0x80 is written as 00
    // 80, and 0x7F as 7F alone.
    p[0] = 0;
    writeBigEndian(p + lead);
    out.addToSize(n + lead);
    return true;
}

bool ZavoraBignum::toMpInt(mp_int& out) const {
    // The plain big-endian bytes rather than the prefixed form, whose 16-bit prefix would
    // misstate a value above 65,535 bits.
    DataBuffer bytes;
    bytes.m_secure = true;
    if (!toBigEndian(bytes)) {
        return false;
    }
    // The cast cannot overflow: MaxWords words are 2^28 bytes.
    return out.loadUnsignedBytes(bytes.getData(), static_cast<int>(bytes.getSize()));
}

int ZavoraBignum::compare(const ZavoraBignum& other) const {
    uint32_t a = significantWords();
    uint32_t b = other.significantWords();
    // Leading zero words are already left out of both counts, so the longer number is the larger
    // one and equal lengths are decided from the top word down.
    if (a != b) {
        return a < b ? -1 : 1;
    }
    for (uint32_t i = a; i > 0; --i) {
        if (m_words[i] != other.m_words[i]) {
            return m_words[i] < other.m_words[i] ? -1 : 1;
        }
    }
    return 0;
}

bool ZavoraBignum::allocateWords(uint32_t n) {
    clear();
    uint32_t* block = allocArray(n);
    if (block == nullptr) {
        return false;
    }
    install(block, arrayWords(n));
    return true;
}

bool ZavoraBignum::setPowerOfTwo(uint32_t bit) {
    if (!allocateWords(bit / 32 + 1)) {
        return false;
    }
    // For bit = 33 there are two words and the upper one becomes 2. A bit of 2^31 or more needs
    // over MaxWords words and was refused above.
    m_words[1 + bit / 32] = 1u << (bit % 32);
    return true;
}

bool ZavoraBignum::setBitValue(uint32_t bit, bool flag) {
    uint32_t w = bit / 32;
    // With the inline zero the count is 0, so every bit is refused and m_zero is never written.
    if (w >= m_words[0]) {
        return false;
    }
    uint32_t mask = 1u << (bit % 32);
    if (flag) {
        m_words[1 + w] |= mask;
    } else {
        m_words[1 + w] &= ~mask;
    }
    return true;
}

bool ZavoraBignum::shiftRightInto(ZavoraBignum& out, uint32_t count) const {
    uint32_t bits = bitLength();
    // Beyond this check n is at least 1, which allocArray requires.
    if (count >= bits) {
        return false;
    }
    uint32_t n = (bits - count + 31) / 32;
    // Built in a fresh array and installed last, so that out may be this number.
    uint32_t* block = allocArray(n);
    if (block == nullptr) {
        return false;
    }
    uint32_t skip = count / 32;
    uint32_t shift = count % 32;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t w = wordAt(skip + i) >> shift;
        // With shift = 0 the expression below would shift a 32-bit word by 32, which is undefined.
        // For count = 4, w0 takes its top four bits from the low bits of the next word; past the
        // top, wordAt supplies 0.
        if (shift != 0) {
            w |= wordAt(skip + i + 1) << (32 - shift);
        }
        block[1 + i] = w;
    }
    out.install(block, arrayWords(n));
    return true;
}

bool ZavoraBignum::setBitMaskOf(const ZavoraBignum& other) {
    if (!copyFrom(other)) {
        return false;
    }
    uint32_t top = significantWords();
    if (top == 0) {
        return true;
    }
    uint32_t k = bitsIn(m_words[top]);
    // A full top word is a separate case because 1u << 32 is undefined. For other = 0x100000005
    // the top word has k = 1 and the result is 0x1FFFFFFFF.
    m_words[top] = k == 32 ? 0xFFFFFFFFu : (1u << k) - 1;
    for (uint32_t i = 1; i < top; ++i) {
        m_words[i] = 0xFFFFFFFFu;
    }
    return true;
}

// Dividing before rounding avoids the wrap that bits + 7 could cause. For 9 bits the size is 1 + 1
// + 2 = 4.
uint32_t bitLenPrefixedSize(uint32_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0) + 2; }

bool readBignum20(const uint8_t*& cursor, uint32_t& remaining, ZavoraBignum& out) {
    if (cursor == nullptr || remaining < 20) {
        return false;
    }
    if (!out.fromBigEndian(cursor, 20)) {
        return false;
    }
    // Cursor and remaining move together and only after a successful load, so their sum still
    // marks the same end of input.
    cursor += 20;
    remaining -= 20;
    return true;
}

}  // namespace zavora
