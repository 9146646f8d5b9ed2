// DER writing of items.

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/ZvStr.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/asn1/AsnOidText.h"
#include "crypto/asn1/AsnUnits.h"
#include "crypto/asn1/Der.h"

namespace zavora {

namespace {

// Content of 16,777,216 bytes or more is refused (the writer's lengths take
// at most three bytes); BIT STRING and OID content is limited to 65,535.
constexpr uint64_t kMaxContent = 16777216;
constexpr uint64_t kMaxSmallContent = 65535;

// Counts base-128 digits, one per output byte. Zero still takes one byte, and 113549 takes three.
uint32_t subidentifierLength(uint64_t v) {
    uint32_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Content length of an OID (X.690 8.19); 0 for arcs that break its rules.
uint64_t derOidLength(const uint32_t* arcs, uint32_t n) {
    // The first two arcs share one number, 40 * first + second, which can be split again only if
    // the first is at most 2 and the second is below 40 under 0 and 1.
    if (arcs == nullptr || n < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) {
        return 0;
    }
    // The sum is formed in 64 bits because a second arc near the 32-bit limit would wrap. For 1.2
    // it is 42, one byte; for 2.999 it is 1079, two bytes.
    uint64_t len = subidentifierLength(40ull * arcs[0] + arcs[1]);
    for (uint32_t i = 2; i < n; ++i) {
        len += subidentifierLength(arcs[i]);
    }
    return len;
}

bool isHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// UTF-8 of 16-bit units: a surrogate pair is one 4-byte sequence, any other
// unit 1 to 3 bytes. Shared with the XML writer.
uint64_t unitsUtf8Length(const uint16_t* u, uint32_t n) {
    // The branches must match those of putUnitsUtf8 exactly, since this length is written ahead of
    // the bytes. A surrogate without its partner counts as an ordinary unit of 3 bytes in both.
    uint64_t len = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (isHighSurrogate(u[i]) && i + 1 < n && isLowSurrogate(u[i + 1])) {
            len += 4;
            ++i;
        } else {
            len += u[i] < 0x80 ? 1 : (u[i] < 0x800 ? 2 : 3);
        }
    }
    return len;
}

// Writes the units as UTF-8 through put(byte); returns put's last result.
template <typename Put>
bool putUnitsUtf8(const uint16_t* u, uint32_t n, Put put) {
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t c = u[i];
        if (isHighSurrogate(u[i]) && i + 1 < n && isLowSurrogate(u[i + 1])) {
            // Joins the ten low bits of each half and adds the offset back. D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
            ++i;
            if (!put(0xF0 | (c >> 18)) || !put(0x80 | ((c >> 12) & 0x3F)) ||
                !put(0x80 | ((c >> 6) & 0x3F)) || !put(0x80 | (c & 0x3F))) {
                return false;
            }
        } else if (c < 0x80) {
            if (!put(c)) {
                return false;
            }
        } else if (c < 0x800) {
            if (!put(0xC0 | (c >> 6)) || !put(0x80 | (c & 0x3F))) {
                return false;
            }
        } else if (!put(0xE0 | (c >> 12)) || !put(0x80 | ((c >> 6) & 0x3F)) ||
                   !put(0x80 | (c & 0x3F))) {
            return false;
        }
    }
    return true;
}

bool appendUnitsUtf8(const uint16_t* u, uint32_t n, DataBuffer& out) {
    return putUnitsUtf8(u, n, [&](uint32_t b) { return out.appendByte(static_cast<uint8_t>(b)); });
}

namespace {

// Size of the whole length field, including its first octet: 127 takes 1, 200 takes 2, 500 takes
// 3. Four is enough only because derContentLength keeps content below kMaxContent.
uint32_t lengthOctets(uint64_t len) { return len < 128 ? 1 : (len < 256 ? 2 : (len < 65536 ? 3 : 4)); }

// Declared ahead because the two length functions call each other, one level of the tree at a
// time.
bool derTotalLength(const AsnItem& item, uint64_t& total);

// The content length by the writer's rules; false for what it does not write.
bool derContentLength(const AsnItem& item, uint64_t& len) {
    len = 0;
    if (item.getTagClass() != 0) {
        return false;
    }
    if (item.isConstructed()) {
        // Of the constructed types only SEQUENCE and SET are written. One unsupported item
        // anywhere below makes the whole tree fail, as false is passed up through each level.
        if (item.getTag() != 16 && item.getTag() != 17) {
            return false;
        }
        for (int32_t i = 0; i < item.numSubItems(); ++i) {
            uint64_t child = 0;
            const AsnItem* sub = item.getSubItem(i);
            if (sub == nullptr || !derTotalLength(*sub, child)) {
                return false;
            }
            len += child;
            // Testing after each child stops the walk as soon as the limit is reached and keeps
            // the running sum small.
            if (len >= kMaxContent) {
                return false;
            }
        }
        return true;
    }
    switch (item.getTag()) {
        case 1:
            len = 1;
            return true;
        case 5:
            return true;
        case 2:
        case 4:
        case 19:
        case 20:
        case 22:
        case 23:
            len = item.getCount();
            return len < kMaxContent;
        case 3:
            // One octet for the unused-bits count plus the bits rounded up to bytes: 12 bits give
            // 19 / 8 + 1 = 3, and no bits give 1.
            len = (static_cast<uint64_t>(item.getCount()) + 7) / 8 + 1;
            return len <= kMaxSmallContent;
        case 6:
            len = derOidLength(item.getArcs(), item.getCount());
            return len != 0 && len <= kMaxSmallContent;
        case 12:
            len = unitsUtf8Length(item.getUnits(), item.getCount());
            return len < kMaxContent;
        default:
            return false;
    }
}

bool derTotalLength(const AsnItem& item, uint64_t& total) {
    uint64_t content = 0;
    if (!derContentLength(item, content)) {
        return false;
    }
    // A single identifier byte is enough, since the tags accepted above are all below 31.
    total = 1 + lengthOctets(content) + content;
    return true;
}

bool writeLength(uint64_t len, DataBuffer& out) {
    if (len < 128) {
        return out.appendByte(static_cast<uint8_t>(len));
    }
    // The first octet carries the number of length octets after it, which follow most significant
    // first. For 500 nb is 2, giving 82 01 F4.
    const uint32_t nb = lengthOctets(len) - 1;
    if (!out.appendByte(static_cast<uint8_t>(0x80 | nb))) {
        return false;
    }
    for (uint32_t i = 0; i < nb; ++i) {
        if (!out.appendByte(static_cast<uint8_t>(len >> (8 * (nb - 1 - i))))) {
            return false;
        }
    }
    return true;
}

bool writeItem(const AsnItem& item, DataBuffer& out);

// SET members in SET OF order (X.690 11.6): every member encoded into a
// scratch buffer, the encodings sorted, then written after the header.
bool writeSet(const AsnItem& item, uint64_t contentLen, DataBuffer& out) {
    // Called from writeItem after derContentLength has accepted the set, so the members are not
    // null and contentLen is the exact size of their encodings. Members with differing tags are
    // refused before anything is written for this set.
    const int32_t count = item.numSubItems();
    if (count > 1) {
        const uint32_t tag0 = item.getSubItem(0)->getTag();
        for (int32_t i = 1; i < count; ++i) {
            if (item.getSubItem(i)->getTag() != tag0) {
                return false;
            }
        }
    }
    DataBuffer scratch;
    scratch.m_secure = true;
    if (!scratch.ensureCapacity(static_cast<uint32_t>(contentLen))) {
        return false;
    }
    auto* offsets = new (std::nothrow) uint32_t[count > 0 ? count + 1 : 1];
    auto* spans = new (std::nothrow) DerSpan[count > 0 ? count : 1];
    bool ok = offsets != nullptr && spans != nullptr;
    for (int32_t i = 0; ok && i < count; ++i) {
        // Offsets are noted instead of pointers because scratch may move its memory while it
        // grows. The pointers are formed only after the last member is written, and the extra
        // final offset gives the last member its length.
        offsets[i] = scratch.getSize();
        ok = writeItem(*item.getSubItem(i), scratch);
    }
    if (ok) {
        offsets[count] = scratch.getSize();
        for (int32_t i = 0; i < count; ++i) {
            spans[i].p = scratch.getData() + offsets[i];
            spans[i].n = offsets[i + 1] - offsets[i];
        }
        Der order;
        // Only the spans change places; the encoded bytes stay where they are in scratch, so
        // scratch must live until the spans have been copied out.
        quickSort(spans, static_cast<uint32_t>(count), sizeof(DerSpan), 0, &order);
        ok = out.appendByte(0x31) && writeLength(contentLen, out);
        for (int32_t i = 0; ok && i < count; ++i) {
            ok = out.append(spans[i].p, spans[i].n);
        }
    }
    delete[] offsets;
    delete[] spans;
    return ok;
}

bool writeItem(const AsnItem& item, DataBuffer& out) {
    uint64_t len = 0;
    // Each level measures its own subtree again before writing its header. The check also
    // guarantees what the code below uses untested: children that are not null and at least two
    // arcs in an OID.
    if (!derContentLength(item, len)) {
        return false;
    }
    if (item.isConstructed()) {
        if (item.getTag() == 17) {
            return writeSet(item, len, out);
        }
        if (!out.appendByte(0x30) || !writeLength(len, out)) {
            return false;
        }
        for (int32_t i = 0; i < item.numSubItems(); ++i) {
            if (!writeItem(*item.getSubItem(i), out)) {
                return false;
            }
        }
        return true;
    }
    const uint32_t tag = item.getTag();
    if (!out.appendByte(static_cast<uint8_t>(tag)) || !writeLength(len, out)) {
        return false;
    }
    switch (tag) {
        case 1:
            return out.appendByte(item.getBool() ? 0xFF : 0x00);
        case 5:
            return true;
        case 3: {
            // Unused-bits octet, then the bits packed first bit in the most
            // significant position, the last byte padded with zero bits.
            const uint32_t bits = item.getCount();
            const uint8_t* b = item.getBits();
            // With 12 bits the count is 8 - 4 = 4; a multiple of 8 must give 0 and not 8, hence
            // the separate case.
            if (!out.appendByte(static_cast<uint8_t>(bits % 8 == 0 ? 0 : 8 - bits % 8))) {
                return false;
            }
            for (uint32_t i = 0; i < bits; i += 8) {
                uint8_t v = 0;
                for (uint32_t j = 0; j < 8 && i + j < bits; ++j) {
                    v = static_cast<uint8_t>(v | ((b[i + j] & 1) << (7 - j)));
                }
                if (!out.appendByte(v)) {
                    return false;
                }
            }
            return true;
        }
        case 6: {
            const uint32_t* arcs = item.getArcs();
            uint8_t sub[10];
            uint32_t n = 0;
            if (!appendSubidentifier(40ull * arcs[0] + arcs[1], sub, sizeof(sub), n) ||
                !out.append(sub, n)) {
                return false;
            }
            for (uint32_t i = 2; i < item.getCount(); ++i) {
                // n is the fill level of sub, so it has to return to 0 for each arc; otherwise the
                // bytes of the arc before would be sent again.
                n = 0;
                if (!appendSubidentifier(arcs[i], sub, sizeof(sub), n) || !out.append(sub, n)) {
                    return false;
                }
            }
            return true;
        }
        case 12:
            return appendUnitsUtf8(item.getUnits(), item.getCount(), out);
        default:
            return out.append(item.getBytes(), item.getCount());
    }
}

}  // namespace

bool AsnItem::encodeDer(DataBuffer& out) const {
    // The item is measured before out is touched, so an unsupported item leaves the existing
    // content unchanged. The encoding is appended behind what out already holds, and the size test
    // keeps the sum within 32 bits.
    uint64_t total = 0;
    if (!derTotalLength(*this, total) || total + out.getSize() > 0xFFFFFFF0ull ||
        !out.ensureCapacity(out.getSize() + static_cast<uint32_t>(total))) {
        return false;
    }
    // This can still fail, for example on a nested SET with differing tags, and out may then end
    // with part of an encoding.
    return writeItem(*this, out);
}

}  // namespace zavora
