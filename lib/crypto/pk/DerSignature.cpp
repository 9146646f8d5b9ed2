#include "crypto/pk/DerSignature.h"

#include "core/log/LogBase.h"
#include "crypto/bignum/mp_int.h"

namespace zavora {

namespace {

// A cursor over DER bytes.
struct DerCursor {
    const uint8_t* pos;
    const uint8_t* end;

    bool atEnd() const { return pos == end; }

    // One element: its tag byte and content. The length must be definite, in the shortest
    // form (short form below 128, no leading zero byte in the long form, at most four length
    // bytes) and the content must fit in what remains. The cursor moves past the element.
    bool next(uint8_t& tag, const uint8_t*& content, uint32_t& contentLen) {
        if (end - pos < 2) {
            return false;
        }
        tag = *pos++;
        // Multi-byte tag numbers are not part of a signature.
        if ((tag & 0x1F) == 0x1F) {
            return false;
        }
        const uint8_t first = *pos++;
        uint32_t n = first;
        if (first & 0x80) {
            const int count = first & 0x7F;
            if (count == 0 || count > 4 || end - pos < count || *pos == 0) {
                return false;
            }
            n = 0;
            for (int i = 0; i < count; ++i) {
                n = (n << 8) | *pos++;
            }
            if (n < 0x80) {
                return false;
            }
        }
        if (static_cast<uint64_t>(end - pos) < n) {
            return false;
        }
        content = pos;
        contentLen = n;
        pos += n;
        return true;
    }
};

// A strict INTEGER element read into v: tag 2, at least one content byte, no sign bit, no
// redundant leading zero byte.
bool readInteger(DerCursor& cur, mp_int& v) {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    uint32_t n = 0;
    if (!cur.next(tag, content, n) || tag != 0x02 || n == 0 || (content[0] & 0x80) != 0) {
        return false;
    }
    if (n > 1 && content[0] == 0 && (content[1] & 0x80) == 0) {
        return false;
    }
    return v.loadUnsignedBytes(content, static_cast<int>(n));
}

}  // namespace

bool decodeDerSignature(const uint8_t* der, uint32_t len, mp_int& r, mp_int& s, LogBase& log) {
    DerCursor outer{der, der + (der != nullptr ? len : 0)};
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    uint32_t n = 0;
    if (!outer.next(tag, content, n) || !outer.atEnd()) {
        log.logError("Failed to ASN.1 decode DSA signature");
        return false;
    }
    if (tag != 0x30) {
        log.logError("Top-level ASN.1 item is not a constructed item.");
        return false;
    }
    DerCursor inner{content, content + n};
    if (inner.atEnd()) {
        log.logError("ASN.1 structure is invalid (1)");
        return false;
    }
    if (!readInteger(inner, r)) {
        log.logError("ASN.1 structure is invalid (2)");
        return false;
    }
    if (inner.atEnd()) {
        log.logError("ASN.1 structure is invalid (3)");
        return false;
    }
    if (!readInteger(inner, s)) {
        log.logError("ASN.1 structure is invalid (4)");
        return false;
    }
    if (!inner.atEnd()) {
        log.logError("ASN.1 structure is invalid (5)");
        return false;
    }
    return true;
}

}  // namespace zavora
