// The packet codec's compression: a zlib stream that never ends, one fully
// flushed packet at a time.

#include "encoding/compress/DeflateCodec.h"

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "encoding/compress/ZeeStream.h"

namespace zavora {

namespace {

// The smallest work buffer in which the end of a packet is drained (see
// moreDeflate): room for a whole flush marker after a partial one.
constexpr uint32_t kMinDrainRoom = 16;

}  // namespace

void DeflateCodec::CompressorDeleter::operator()(ZeeStream* zs) const { delete zs; }

bool DeflateCodec::beginDeflate(DataBuffer& out, LogBase& log) {
    m_compressor.reset();
    static constexpr uint8_t kZlibHeader[2] = {0x78, 0x9C};
    if (!out.append(kZlibHeader, 2)) {
        log.logError("Failed to append zlib header.");
        return false;
    }
    ZeeStream* zs = new (std::nothrow) ZeeStream();
    if (zs == nullptr) {
        log.logError("Failed to create deflate stream.");
        return false;
    }
    m_compressor.reset(zs);
    if (!zs->initDeflate(m_level, true)) {
        m_compressor.reset();
        log.logError("Failed to initialize deflate stream.");
        return false;
    }
    return true;
}

bool DeflateCodec::moreDeflate(const DataBuffer& in, bool storeOnly, DataBuffer& out, LogBase& log,
                               ProgressMonitor* pm) {
    if (m_workBuf == nullptr || m_workBufSize == 0) {
        log.logError("No deflate buffer.");
        return false;
    }
    if (!m_compressor) {
        log.logError("Deflate not initialized.");
        return false;
    }
    if (in.getSize() == 0) {
        return true;
    }

    ZeeStream& zs = *m_compressor;
    zs.m_nextIn = in.getData();
    zs.m_availIn = in.getSize();
    bool ok = true;
    for (;;) {
        zs.m_nextOut = m_workBuf;
        zs.m_availOut = m_workBufSize;
        if (!zs.deflatePacket(storeOnly, log)) {
            ok = false;
            break;
        }
        const uint32_t produced = m_workBufSize - zs.m_availOut;
        if (!out.append(m_workBuf, produced)) {
            log.logError("Failed to append compressed data.");
            ok = false;
            break;
        }
        // A work buffer filled to the last byte may leave the end of the
        // packet (the flush marker included) inside the compressor: go on
        // until the packet is out, so the peer can decode it on arrival.
        // zlib may repeat the flush marker while draining into a tiny room,
        // so a buffer below kMinDrainRoom leaves the rest for the next packet.
        if (zs.m_availIn == 0 && (zs.m_availOut != 0 || m_workBufSize < kMinDrainRoom)) {
            break;
        }
        if (pm != nullptr && pm->pollAbort(log)) {
            log.logInfo("Deflate aborted by application (2)");
            ok = false;
            break;
        }
    }
    // The input is the caller's: forget it.
    zs.m_nextIn = nullptr;
    zs.m_availIn = 0;
    return ok;
}

}  // namespace zavora
