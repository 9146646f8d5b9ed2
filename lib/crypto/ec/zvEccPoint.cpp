#include "crypto/ec/zvEccPoint.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"

namespace zavora {

_zvEccPoint::_zvEccPoint() = default;

void _zvEccPoint::clear() {
    m_format = 4;
    x.setZero();
    y.setZero();
    z.setZero();
}

bool _zvEccPoint::copyFrom(const _zvEccPoint& other) {
    if (&other == this) {
        return true;
    }
    m_format = other.m_format;
    return other.x.copyTo(x) == mp_int::Ok && other.y.copyTo(y) == mp_int::Ok &&
           other.z.copyTo(z) == mp_int::Ok;
}

bool _zvEccPoint::loadEccPoint(const DataBuffer& encoded, LogBase& log) {
    LogContextExitor ctx(log, "loadEccPoint");
    clear();
    const uint8_t* p = encoded.getData();
    uint32_t n = encoded.getSize();
    if (p == nullptr) {
        return false;
    }
    if (n == 0) {
        log.logError("dbX963 is empty.");
        return false;
    }
    if (n % 2 == 0 && p[0] == 0x00) {
        ++p;
        --n;
    }
    bool ok = n % 2 == 1;
    if (ok && p[0] != 4 && p[0] != 6 && p[0] != 7) {
        log.logError("First byte of ECC point is invalid.");
        ok = false;
    }
    const uint32_t half = (n - 1) / 2;
    ok = ok && half >= 1 && x.loadUnsignedBytes(p + 1, static_cast<int>(half)) &&
         y.loadUnsignedBytes(p + 1 + half, static_cast<int>(half));
    if (!ok) {
        clear();
        log.logDataHexDb("eccPoint", encoded);
        log.logError("Invalid ANSI X9.63 ECC point.");
        return false;
    }
    m_format = p[0];
    z.setDigit(1);
    return true;
}

bool _zvEccPoint::exportEccPoint(uint32_t byteSize, DataBuffer& out, LogBase& log) const {
    LogContextExitor ctx(log, "exportEccPoint");
    const int size = static_cast<int>(byteSize);
    if (byteSize == 0 || x.sign != 0 || y.sign != 0 || x.unsignedByteCount() > size ||
        y.unsignedByteCount() > size) {
        log.logError("ECC point does not fit the curve size.");
        return false;
    }
    return out.appendByte(4) &&
           out.appendByteN(0, byteSize - static_cast<uint32_t>(x.unsignedByteCount())) &&
           x.appendUnsignedBytes(out) &&
           out.appendByteN(0, byteSize - static_cast<uint32_t>(y.unsignedByteCount())) &&
           y.appendUnsignedBytes(out);
}

}  // namespace zavora
