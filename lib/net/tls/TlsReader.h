#pragma once
// A bounded reader over a received TLS message: big-endian integers of one to
// three bytes, byte strings, and the length-prefixed vectors of RFC 8446 3.4
// as readers of their own.
//
// Every read either succeeds and moves past what it read, or fails and leaves
// the reader where it was: a parser can try a read and report a decode_error
// without any offset arithmetic of its own. The reader never reads outside the
// bytes it was given; it does not own them.

#include <cstdint>

namespace zavora {

class TlsReader {
public:
    TlsReader() = default;
    TlsReader(const uint8_t* data, uint32_t len) : m_data(data), m_len(data == nullptr ? 0 : len) {}

    // Bytes not read yet.
    uint32_t left() const { return m_len - m_pos; }
    // True when every byte has been read: the check that a vector's content
    // adds up exactly to its length.
    bool atEnd() const { return m_pos == m_len; }
    // The next unread byte (null for an empty reader).
    const uint8_t* current() const { return m_data == nullptr ? nullptr : m_data + m_pos; }
    // How far the reader has moved from its start.
    uint32_t position() const { return m_pos; }

    // n bytes: out points at them.
    [[nodiscard]] bool take(uint32_t n, const uint8_t*& out) {
        if (n > left()) {
            return false;
        }
        out = current();
        m_pos += n;
        return true;
    }
    [[nodiscard]] bool skip(uint32_t n) {
        const uint8_t* unused = nullptr;
        return take(n, unused);
    }
    [[nodiscard]] bool u8(uint32_t& v) { return uint(1, v); }
    [[nodiscard]] bool u16(uint32_t& v) { return uint(2, v); }
    [[nodiscard]] bool u24(uint32_t& v) { return uint(3, v); }
    [[nodiscard]] bool u32(uint32_t& v) { return uint(4, v); }

    // A vector with a length of lenBytes (1, 2 or 3) bytes: sub reads its
    // content. Fails, the reader unmoved, when the length runs past the end.
    [[nodiscard]] bool vector(uint32_t lenBytes, TlsReader& sub) {
        const uint32_t start = m_pos;
        uint32_t n = 0;
        const uint8_t* body = nullptr;
        if (!uint(lenBytes, n) || !take(n, body)) {
            m_pos = start;
            return false;
        }
        sub = TlsReader(body, n);
        return true;
    }
    [[nodiscard]] bool vector8(TlsReader& sub) { return vector(1, sub); }
    [[nodiscard]] bool vector16(TlsReader& sub) { return vector(2, sub); }
    [[nodiscard]] bool vector24(TlsReader& sub) { return vector(3, sub); }
    // A vector whose content must be between minLen and maxLen bytes long
    // (the <min..max> bounds of the RFC's presentation language).
    [[nodiscard]] bool vector(uint32_t lenBytes, uint32_t minLen, uint32_t maxLen, TlsReader& sub) {
        TlsReader v;
        const uint32_t start = m_pos;
        if (!vector(lenBytes, v)) {
            return false;
        }
        if (v.m_len < minLen || v.m_len > maxLen) {
            m_pos = start;
            return false;
        }
        sub = v;
        return true;
    }

private:
    [[nodiscard]] bool uint(uint32_t n, uint32_t& v) {
        const uint8_t* b = nullptr;
        if (n == 0 || n > 4 || !take(n, b)) {
            return false;
        }
        uint32_t r = 0;
        for (uint32_t i = 0; i < n; ++i) {
            r = (r << 8) | b[i];
        }
        v = r;
        return true;
    }

    const uint8_t* m_data = nullptr;
    uint32_t m_len = 0;
    uint32_t m_pos = 0;
};

// The extension types seen in one extension block: RFC 8446 4.2 and RFC 5246
// 7.4.1.4 allow at most one extension of each type in a block.
class TlsExtensionSet {
public:
    // False when type was already in the set.
    [[nodiscard]] bool insert(uint32_t type) {
        uint64_t& word = m_bits[(type & 0xffff) / 64];
        const uint64_t bit = uint64_t{1} << (type % 64);
        if ((word & bit) != 0) {
            return false;
        }
        word |= bit;
        return true;
    }
    bool contains(uint32_t type) const {
        return (m_bits[(type & 0xffff) / 64] & (uint64_t{1} << (type % 64))) != 0;
    }

private:
    uint64_t m_bits[65536 / 64] = {};
};

}  // namespace zavora
