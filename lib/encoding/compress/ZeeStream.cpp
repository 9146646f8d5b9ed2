#include "encoding/compress/ZeeStream.h"

#include <zlib.h>

#include <new>

#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"

namespace zavora {

namespace {

int32_t effectiveLevel(int32_t level) { return static_cast<uint32_t>(level) <= 9 ? level : 6; }

// Packets of fewer bytes than this are stored: compressing them gains nothing.
constexpr uint32_t kPacketCompressMin = 64;
constexpr int32_t kPacketLevel = 3;

}  // namespace

ZeeStream::ZeeStream() = default;

ZeeStream::~ZeeStream() { freeDeflater(); }

void ZeeStream::freeDeflater() {
    if (m_deflater != nullptr) {
        deflateEnd(m_deflater);
        delete m_deflater;
        m_deflater = nullptr;
    }
}

bool ZeeStream::initDeflate(int32_t level, bool computeAdler) {
    freeDeflater();
    m_computeAdler = computeAdler;
    m_status = kStatusBusy;
    m_adler32 = 1;
    m_outputFilled = false;
    m_level = effectiveLevel(level);

    z_stream* zs = new (std::nothrow) z_stream();
    if (zs == nullptr) {
        return false;
    }
    zs->zalloc = Z_NULL;
    zs->zfree = Z_NULL;
    zs->opaque = Z_NULL;
    if (deflateInit2(zs, m_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete zs;
        return false;
    }
    m_deflater = zs;
    return true;
}

int ZeeStream::runEngine(int flushMode) {
    z_stream* zs = m_deflater;
    // zlib's stream counts only; the pointers are our caller's.
    zs->next_in = const_cast<Bytef*>(m_nextIn);
    zs->avail_in = m_availIn;
    zs->next_out = m_nextOut;
    zs->avail_out = m_availOut;

    const int rc = ::deflate(zs, flushMode);

    const uint32_t taken = m_availIn - zs->avail_in;
    const uint32_t produced = m_availOut - zs->avail_out;
    if (taken > 0) {
        if (m_computeAdler) {
            // RFC 1950 Adler-32, shared with the output sinks.
            m_adler32 = adler32Update(m_adler32, m_nextIn, taken);
        }
        m_nextIn += taken;
        m_availIn -= taken;
        m_totalIn += taken;
    }
    m_nextOut += produced;
    m_availOut -= produced;
    m_totalOut += produced;
    if (rc == Z_OK || rc == Z_STREAM_END) {
        m_outputFilled = (m_availOut == 0);
    }
    return rc;
}

bool ZeeStream::deflate(bool finish, bool& done) {
    done = false;
    if (m_deflater == nullptr) {
        return false;
    }
    if (m_status == kStatusFinishing && (!finish || m_availIn != 0)) {
        return false;
    }
    if (m_nextOut == nullptr || m_availOut == 0) {
        return false;
    }
    if (m_availIn != 0 && m_nextIn == nullptr) {
        return false;
    }
    // Nothing to do: no input, not finishing, and nothing held back from a
    // call whose room ran out nor pending inside the deflater.
    if (!finish && m_availIn == 0 && !m_outputFilled) {
        unsigned pendingBytes = 0;
        int pendingBits = 0;
        if (deflatePending(m_deflater, &pendingBytes, &pendingBits) != Z_OK || pendingBytes == 0) {
            return false;
        }
    }
    if (finish) {
        m_status = kStatusFinishing;
    }
    const int rc = runEngine(finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
        done = finish;
        return true;
    }
    // Z_BUF_ERROR means no progress was possible; it and any other code is a
    // failure of this call.
    return rc == Z_OK;
}

bool ZeeStream::deflatePacket(bool storeOnly, LogBase& log) {
    if (m_nextOut == nullptr || m_availOut == 0) {
        return false;
    }
    if (m_availIn != 0 && m_nextIn == nullptr) {
        return false;
    }
    // Nothing new and nothing held back from a call whose room ran out.
    if (m_availIn == 0 && !m_outputFilled) {
        return true;
    }
    if (m_status == kStatusFinishing || m_deflater == nullptr) {
        log.logError("Zlib compression stream error (2).");
        return false;
    }

    if (m_availIn != 0) {
        const int32_t level = (storeOnly || m_availIn < kPacketCompressMin) ? 0 : kPacketLevel;
        if (level != m_level) {
            // deflateParams compresses what it holds at the old level before
            // switching; it must not see the new input, which belongs to the
            // new level. A refusal (it could not flush into the room left)
            // keeps the old level, which only costs compression.
            m_deflater->next_in = const_cast<Bytef*>(m_nextIn);
            m_deflater->avail_in = 0;
            m_deflater->next_out = m_nextOut;
            m_deflater->avail_out = m_availOut;
            const int rc = deflateParams(m_deflater, level, Z_DEFAULT_STRATEGY);
            const uint32_t produced = m_availOut - m_deflater->avail_out;
            m_nextOut += produced;
            m_availOut -= produced;
            m_totalOut += produced;
            if (rc == Z_OK) {
                m_level = level;
            } else if (rc != Z_BUF_ERROR) {
                log.logError("Zlib compression stream error (2).");
                log.logDataLong("deflateParams", rc);
                return false;
            }
            if (m_availOut == 0) {
                m_outputFilled = true;
                return true;
            }
        }
    }

    const int rc = runEngine(Z_FULL_FLUSH);
    // Z_BUF_ERROR: the flush had already been delivered and nothing was left.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        log.logError("Zlib compression stream error (2).");
        log.logDataLong("deflate", rc);
        return false;
    }
    if (rc == Z_BUF_ERROR) {
        m_outputFilled = false;
    }
    return true;
}

}  // namespace zavora
