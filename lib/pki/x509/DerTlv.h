#pragma once
// A strict reader of one DER element inside a bounded span, shared by the
// path checks that decide on the exact signed bytes of a certificate.

#include <cstdint>

namespace zavora {

// One DER element inside a bounded span.
struct DerTlv {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    uint32_t length = 0;
    const uint8_t* start = nullptr;  // the tag byte
    uint32_t total = 0;              // tag, length and content

    const uint8_t* end() const { return content + length; }
};

namespace detail {

inline bool readDerTlv(const uint8_t* p, const uint8_t* end, DerTlv& out, bool shortestLength) {
    if (p == nullptr || p >= end || end - p < 2) {
        return false;
    }
    out.start = p;
    out.tag = p[0];
    if ((out.tag & 0x1f) == 0x1f) {
        return false;
    }
    uint32_t pos = 1;
    const uint8_t first = p[pos++];
    uint64_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        const uint32_t n = first & 0x7f;
        if (n == 0 || n > 4 || static_cast<uint64_t>(end - p) < pos + n) {
            return false;
        }
        if (shortestLength && p[pos] == 0) {
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            len = (len << 8) | p[pos++];
        }
        if (shortestLength && len < 0x80) {
            return false;
        }
    }
    if (len > static_cast<uint64_t>(end - p) - pos) {
        return false;
    }
    out.content = p + pos;
    out.length = static_cast<uint32_t>(len);
    out.total = pos + out.length;
    return true;
}

}  // namespace detail

// Reads the element at p (before end): single-byte tags only, definite
// lengths of at most four bytes. False when the element does not fit.
inline bool readDerTlv(const uint8_t* p, const uint8_t* end, DerTlv& out) {
    return detail::readDerTlv(p, end, out, false);
}

// readDerTlv that also refuses the length encodings DER forbids (X.690
// 10.1): the long form for a length below 128, and a long form led by a
// zero byte.
inline bool readStrictDerTlv(const uint8_t* p, const uint8_t* end, DerTlv& out) {
    return detail::readDerTlv(p, end, out, true);
}

// Calls fn(element) for each element of a constructed element's content;
// false when one cannot be read (fn returning false also stops with false).
template <typename Fn>
bool forEachDerChild(const DerTlv& parent, Fn fn) {
    const uint8_t* q = parent.content;
    const uint8_t* end = parent.end();
    while (q < end) {
        DerTlv el;
        if (!readDerTlv(q, end, el) || !fn(el)) {
            return false;
        }
        q += el.total;
    }
    return true;
}

}  // namespace zavora
