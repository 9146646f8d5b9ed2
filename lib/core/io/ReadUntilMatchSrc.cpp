#include "core/io/ReadUntilMatchSrc.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/DataBufferView.h"
#include "core/containers/ExtPtrArray.h"
#include "core/io/zvIoParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

constexpr uint32_t kSixHoursMs = 21600000;
constexpr uint32_t kMaxGrowthStep = 65536;
constexpr uint32_t kDumpMax = 2000;

// Finds the first pattern in [from, end of db), then (when given) the second.
// Returns the offset of the match and its length through matchLen.
bool findPattern(const DataBuffer& db, uint32_t from, const char* p1, uint32_t l1, const char* p2,
                 uint32_t l2, uint32_t& matchAt, uint32_t& matchLen) {
    const uint32_t size = db.getSize();
    if (from >= size) {
        return false;
    }
    const uint8_t* start = db.getData() + from;
    const uint32_t len = size - from;
    const uint8_t* m = DataBuffer::findBytesInRange(start, len, p1, l1);
    uint32_t ml = l1;
    if (m == nullptr && p2 != nullptr && l2 != 0) {
        m = DataBuffer::findBytesInRange(start, len, p2, l2);
        ml = l2;
    }
    if (m == nullptr) {
        return false;
    }
    matchAt = static_cast<uint32_t>(m - db.getData());
    matchLen = ml;
    return true;
}

// Makes out the side buffers' bytes in order followed by its own. Each side
// buffer's memory is freed once copied; the list is emptied.
bool joinSideBuffers(ExtPtrArray& sides, DataBuffer& out) {
    const int32_t count = sides.getSize();
    if (count == 0) {
        return true;
    }
    uint64_t total = out.getSize();
    for (int32_t i = 0; i < count; ++i) {
        auto* side = static_cast<DataBuffer*>(sides.elementAt(i));
        if (side != nullptr) {
            total += side->getSize();
        }
    }
    if (total + 32 > 0xFFFFFFFFull) {
        return false;
    }
    DataBuffer joined;
    if (!joined.ensureCapacity(static_cast<uint32_t>(total + 32))) {
        return false;
    }
    for (int32_t i = 0; i < count; ++i) {
        auto* side = static_cast<DataBuffer*>(sides.elementAt(i));
        if (side != nullptr) {
            if (!joined.append(side->getData(), side->getSize())) {
                return false;
            }
            side->clearAndFree();
        }
    }
    if (!joined.append(out.getData(), out.getSize())) {
        return false;
    }
    out.takeDb(joined);
    sides.removeAllObjects();
    return true;
}

}  // namespace

DataBufferView* ReadUntilMatchSrc::getBufferedData() { return nullptr; }

bool ReadUntilMatchSrc::receiveMore(DataBuffer& /*out*/, uint32_t /*max*/, uint32_t /*waitMs*/,
                                    bool& eos, _zvIoParams& /*params*/, LogBase& /*log*/) {
    eos = false;
    return false;
}

bool ReadUntilMatchSrc::isStillConnected(LogBase& /*log*/) { return false; }

bool ReadUntilMatchSrc::rumReceiveUntilMatchDb(const char* pattern1, uint32_t len1,
                                               const char* pattern2, uint32_t len2, DataBuffer& out,
                                               uint32_t recvSize, uint32_t timeoutMs, int32_t mode,
                                               bool& eos, _zvIoParams& params, LogBase& log,
                                               uint32_t maxSize) {
    eos = false;
    if (maxSize != 0 && recvSize > maxSize) {
        recvSize = maxSize;
    }
    if (timeoutMs == 0) {
        timeoutMs = kSixHoursMs;
    } else if (timeoutMs == kZeroTimeout) {
        timeoutMs = 0;
    }
    if (pattern2 == nullptr) {
        len2 = 0;
    }
    const uint32_t longest = len1 > len2 ? len1 : len2;
    out.clear();

    if (pattern1 == nullptr || len1 == 0) {
        log.logError("No pattern to match.");
        return false;
    }
    DataBufferView* buffered = getBufferedData();
    if (buffered == nullptr) {
        log.logError("No buffer for reading until match.");
        return false;
    }

    // Bytes already received are searched first, before any receive.
    const uint32_t have = buffered->getViewSize();
    if (have > 0) {
        const uint8_t* data = buffered->getViewData();
        const uint8_t* m = DataBuffer::findBytesInRange(data, have, pattern1, len1);
        uint32_t ml = len1;
        if (m == nullptr && len2 != 0) {
            m = DataBuffer::findBytesInRange(data, have, pattern2, len2);
            ml = len2;
        }
        const uint32_t take = m != nullptr ? static_cast<uint32_t>(m - data) + ml : have;
        if (!out.append(data, take)) {
            log.logError("dbReceived.append failed.");
            return false;
        }
        if (m != nullptr) {
            buffered->consume(take);
            return true;
        }
        buffered->clear();
        if (maxSize != 0 && take > maxSize) {
            return false;
        }
    }

    // The earlier part of a long result, set aside so that the gathering
    // buffer is never reallocated or rescanned as a whole.
    ExtPtrArray sides;
    sides.m_deleteItems = true;

    // Gives the gathered bytes back to the buffered data for a later read
    // (out keeps them too). Bytes set aside are joined first so none is lost.
    auto putBack = [&]() {
        (void)joinSideBuffers(sides, out);
        if (out.getSize() != 0) {
            (void)buffered->append(out.getData(), out.getSize());
        }
    };

    for (;;) {
        if (!isStillConnected(log)) {
            putBack();
            if (log.m_verboseLogging) {
                log.logInfo("No longer connected.");
            }
            params.setConnectionClosed();
            return false;
        }
        if (params.isSshChannelEof()) {
            putBack();
            if (log.m_verboseLogging) {
                log.logInfo("The EOF has been received on this connection.");
            }
            return false;
        }

        // Only the new bytes and an overlap of the longest pattern are searched.
        const uint32_t searchFrom = out.getSize() > longest ? out.getSize() - longest : 0;
        bool streamEnded = false;
        const bool received = receiveMore(out, recvSize, timeoutMs, streamEnded, params, log);

        if (params.hasAnyError()) {
            if (log.m_verboseLogging && out.getSize() != 0) {
                log.logDataUint32("nReceived", out.getSize());
                StringBuffer dump;
                dump.appendN(out.getData(), out.getSize() < kDumpMax ? out.getSize() : kDumpMax);
                log.logDataSb("receivedData", dump);
            }
            putBack();
            return false;
        }

        uint32_t matchAt = 0;
        uint32_t matchLen = 0;
        if (findPattern(out, searchFrom, pattern1, len1, pattern2, len2, matchAt, matchLen)) {
            const uint32_t end = matchAt + matchLen;
            if (end < out.getSize()) {
                if (!buffered->append(out.getData() + end, out.getSize() - end)) {
                    log.logError("dbReceived.append failed.");
                    return false;
                }
                out.shorten(out.getSize() - end);
            }
            if (!joinSideBuffers(sides, out)) {
                log.logError("dbReceived.append failed.");
                return false;
            }
            return true;
        }

        if (!received) {
            log.logError("Failed to receive more bytes.");
            putBack();
            return false;
        }

        if (maxSize != 0 && out.getSize() > maxSize) {
            // Too long to be what the caller waits for; nothing is put back.
            return false;
        }

        if (out.getSize() > kSideBufferThreshold) {
            DataBuffer* side = DataBuffer::createNew();
            if (side == nullptr || !sides.appendObject(side)) {
                delete side;
                log.logError("dbReceived.append failed.");
                putBack();
                return false;
            }
            side->takeDb(out);
            // Keep the tail in the gathering buffer so that a match that
            // straddles the cut is still found.
            uint32_t overlap = longest + 2;
            if (overlap > side->getSize()) {
                overlap = side->getSize();
            }
            if (!out.ensureCapacity(side->getCapacity()) ||
                !out.append(side->getData() + side->getSize() - overlap, overlap)) {
                log.logError("dbReceived.append failed.");
                putBack();
                return false;
            }
            side->shorten(overlap);
        }

        uint32_t grow = out.getSize() / 10;
        if (grow > kMaxGrowthStep) {
            grow = kMaxGrowthStep;
        }
        if (grow > recvSize && (maxSize == 0 || grow <= maxSize)) {
            recvSize = grow;
        }

        if (streamEnded) {
            eos = true;
            // The bytes gathered stay whole in out for the caller.
            (void)joinSideBuffers(sides, out);
            return mode != 2;
        }
    }
}

}  // namespace zavora
