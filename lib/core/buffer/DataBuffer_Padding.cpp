// Block padding of the one-shot cipher operations, the TLS CBC padding check
// and copying out of a view.

#include "core/buffer/DataBuffer.h"
#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBufferView.h"
#include "core/buffer/TlsPadding.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// n random bytes appended to buf; when the random source cannot deliver a
// batch, each byte is the low byte of a fresh randomUint32.
bool appendRandomPadding(DataBuffer& buf, uint32_t n) {
    uint8_t scratch[16];
    if (!genRandomFill(n, scratch)) {
        for (uint32_t i = 0; i < n; ++i) {
            scratch[i] = static_cast<uint8_t>(randomUint32());
        }
    }
    bool ok = buf.append(scratch, n);
    os::secureZero(scratch, sizeof(scratch));
    return ok;
}

}  // namespace

uint32_t DataBuffer::appendPadding(int32_t scheme, uint32_t blockSize) {
    if (!isValidObject() || scheme < 0 || scheme > 4) {
        return 0;
    }
    uint32_t block = blockSize == 8 ? 8 : 16;
    uint32_t count = block - (m_size % block);
    switch (scheme) {
        case 0:
            (void)appendByteN(static_cast<uint8_t>(count), count);
            return count;
        case 1:
            if (appendRandomPadding(*this, count - 1)) {
                (void)appendByte(static_cast<uint8_t>(count));
            }
            return count;
        default:
            break;
    }
    if (count == block) {
        return 0;
    }
    if (scheme == 2) {
        (void)appendRandomPadding(*this, count);
    } else {
        (void)appendByteN(scheme == 3 ? 0 : 0x20, count);
    }
    return count;
}

bool DataBuffer::unpad(int32_t scheme, uint32_t blockSize) {
    noteSize();
    if (!isValidObject()) {
        return false;
    }
    if ((scheme != 0 && scheme != 1) || m_size == 0) {
        return true;
    }
    uint32_t c = m_data[m_size - 1];
    if (c < 1 || c > blockSize) {
        return true;
    }
    if (scheme == 1) {
        (void)shorten(c);
        return true;
    }
    if (c > m_size) {
        return true;
    }
    for (uint32_t i = m_size - c; i < m_size; ++i) {
        if (m_data[i] != c) {
            return true;
        }
    }
    m_size -= c;
    return true;
}

bool DataBuffer::checkTlsPadding(LogBase& log) const {
    if (m_size == 0) {
        log.logError("size is 0");
        return false;
    }
    if (m_data == nullptr) {
        log.logError("data is null");
        return false;
    }
    // The record is a decrypted secret: the verdict is computed in time that
    // depends on its length alone (no padding oracle); only the verdict is
    // branched on.
    switch (tlsPaddingVerdict(m_data, m_size)) {
        case kTlsPaddingValid:
            return true;
        case kTlsPaddingTooShort:
            log.logError("data buffer not large enough for indicated padding.");
            return false;
        default:
            log.logError("incorrect padding byte value.");
            return false;
    }
}

bool DataBuffer::appendView(DataBufferView& view) {
    // The copy is made under the view's lock: an append from another thread
    // may move the view's bytes as soon as the lock is free.
    CritSecExitor lock(&view);
    uint32_t n = view.getViewSize();
    if (n == 0) {
        return true;
    }
    const uint8_t* p = view.getViewData();
    if (p == nullptr) {
        return true;
    }
    return append(p, n);
}

}  // namespace zavora
