#pragma once
// A point of an elliptic curve with mp_int coordinates.

#include <cstdint>

#include "crypto/bignum/mp_int.h"

namespace zavora {

class DataBuffer;
class LogBase;

// A curve point. Points held in keys and returned by the arithmetic are affine with z = 1;
// the point at infinity has z = 0. The format byte is the first byte of the encoding the
// point was loaded from (4 uncompressed, 6 or 7 hybrid), and 4 for a new, cleared or computed
// point. The coordinates' storage is wiped when freed.
class _zvEccPoint {
public:
    _zvEccPoint();
    virtual ~_zvEccPoint() = default;
    _zvEccPoint(const _zvEccPoint&) = delete;
    _zvEccPoint& operator=(const _zvEccPoint&) = delete;

    // Format 4 and zero coordinates.
    void clear();
    // Copies the format byte and x, y, z; false when memory runs out.
    bool copyFrom(const _zvEccPoint& other);

    // ---- Encoded form (ANSI X9.63, SEC 1 section 2.3.3) ----

    // Reads an encoded point: a format byte 4 (uncompressed), 6 or 7 (hybrid, read like 4;
    // the byte is kept in m_format), then X and Y of equal length, big-endian; z = 1. When
    // the length is even and the first byte is 00 (the unused-bits octet that opens a BIT
    // STRING's content) that byte is skipped. Compressed points (02, 03) are refused. The
    // coordinate length is not compared with any curve and the point is not checked against
    // one: callers that know the curve check what they need. The point is cleared first and
    // stays cleared on failure: an empty input logs "dbX963 is empty." (a buffer that never
    // held data logs nothing); any other failure logs the input under "eccPoint" and
    // "Invalid ANSI X9.63 ECC point." ("First byte of ECC point is invalid." before it for a
    // wrong format byte). Log context "loadEccPoint".
    bool loadEccPoint(const DataBuffer& encoded, LogBase& log);
    // Appends 04, X and Y, each left-padded with zeros to byteSize bytes (the output is not
    // emptied). False with "ECC point does not fit the curve size." when a coordinate is
    // negative or longer than byteSize, or byteSize is 0; false when the output cannot grow.
    // Log context "exportEccPoint".
    bool exportEccPoint(uint32_t byteSize, DataBuffer& out, LogBase& log) const;

    uint8_t m_format = 4;
    mp_int x;
    mp_int y;
    mp_int z;
};

}  // namespace zavora
