#pragma once
// Object identifier content (X.690 8.19, 8.20) to arcs and dotted text, and back.

#include <cstdint>

namespace zavora {

class StringBuffer;

// Walks the subidentifiers of OBJECT IDENTIFIER content (relative: of
// RELATIVE-OID content) and calls emit(arc) for every arc in order; the first
// subidentifier S of an OID gives two arcs (0 and S below 40, 1 and S - 40
// below 80, otherwise 2 and S - 80). A last subidentifier whose final byte
// still has its top bit set is left out. Returns the number of finished
// subidentifiers, or -1 when an arc does not fit in 32 bits (emit has then
// been called for the arcs before it).
template <typename Emit>
int64_t walkOidArcs(const uint8_t* p, uint32_t n, bool relative, Emit emit) {
    int64_t finished = 0;
    uint64_t acc = 0;
    // The first subidentifier of an OID may reach 2^32 - 1 + 80.
    const uint64_t firstLimit = 0xFFFFFFFFull + 80;
    for (uint32_t i = 0; i < n; ++i) {
        acc = (acc << 7) | (p[i] & 0x7F);
        const bool first = !relative && finished == 0;
        if (acc > (first ? firstLimit : 0xFFFFFFFFull)) {
            return -1;
        }
        if ((p[i] & 0x80) != 0) {
            continue;
        }
        if (first) {
            if (acc < 40) {
                emit(0u);
                emit(static_cast<uint32_t>(acc));
            } else if (acc < 80) {
                emit(1u);
                emit(static_cast<uint32_t>(acc - 40));
            } else {
                emit(2u);
                emit(static_cast<uint32_t>(acc - 80));
            }
        } else {
            emit(static_cast<uint32_t>(acc));
        }
        ++finished;
        acc = 0;
    }
    return finished;
}

// Clears nothing: appends the dotted text of the content to out. False when
// an arc does not fit in 32 bits or memory runs out (out may then hold part of
// the text); an empty text (no finished subidentifier) is not a failure here.
bool oidContentToText(const uint8_t* p, uint32_t n, bool relative, StringBuffer& out);

// Parses dotted OID text (the syntax of Asn1::setOid) and writes its content
// (at most cap bytes) into out. False when the text is no OID.
bool oidTextToContent(const char* text, uint8_t* out, uint32_t cap, uint32_t& n);
// The same for RELATIVE-OID text: one or more arcs separated by '.', each
// subidentifier one arc.
bool relativeOidTextToContent(const char* text, uint8_t* out, uint32_t cap, uint32_t& n);
// Appends one subidentifier in base-128 (most significant group first, 0x80 on
// all but the last byte) at out[n]; false when it would pass cap.
bool appendSubidentifier(uint64_t v, uint8_t* out, uint32_t cap, uint32_t& n);

}  // namespace zavora
