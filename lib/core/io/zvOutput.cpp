/*
 * Carries a producer's bytes to a concrete sink and keeps the bookkeeping around each hand-over.
 * The text, buffer and monitor variants all narrow down to writeBytes, which updates the rate
 * figures and the checksum first, then calls the virtual writeOutputBytes, and only then adds to
 * the total and consults the monitor. A producer that fills the sink's own memory takes the other
 * route, writableRoom followed by commitRoom, with the same steps in the same order. The base
 * virtuals are neutral defaults, so a sink overrides just what it supports. The timing part works
 * through borrowed pointers that may be null one by one.
 */
#include "core/io/zvOutput.h"

#include <cstring>
#include <limits>

#include "core/buffer/DataBuffer.h"
#include "core/io/Adler32Core.h"
#include "core/io/PerformanceMon.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/zvIoParams.h"
#include "core/log/LogBase.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

// Largest piece handed to the transform and the sink at once, and the size of a stack buffer: 5000
// bytes go out as 2048, 2048 and 904.
constexpr uint32_t kTransformChunk = 2048;

}  // namespace

// The result of one call is the starting value of the next, so a stream cut into pieces gives the
// same checksum as one block. The early return keeps a running value intact across empty pieces.
uint32_t adler32Update(uint32_t value, const void* data, uint32_t n) {
    if (data == nullptr || n == 0) {
        return value;
    }
    return adler::chosen()(value, static_cast<const uint8_t*>(data), n);
}

// Only the transform belongs to the sink. The rate, counter, meter and percent pointers are
// borrowed from the producer, so they are cleared and never deleted.
_zvOutput::~_zvOutput() {
    delete m_transform;
    m_transform = nullptr;
    m_rate = nullptr;
    m_byteCounter = nullptr;
    m_meter = nullptr;
    m_percent = nullptr;
    m_chunkStartTick = 0;
    m_expectedTotal = 0;
}

// Bytes dropped here still count in the total and the Adler-32, because writeBytes keeps both
// outside the sink.
bool _zvOutput::writeOutputBytes(const uint8_t* /*data*/, uint32_t /*n*/, _zvIoParams& /*params*/,
                                 LogBase& /*log*/) {
    return true;
}

bool _zvOutput::seekOutputToEnd(LogBase& /*log*/) { return true; }

bool _zvOutput::seekOutputAbsolute(int64_t /*position*/, LogBase& /*log*/) { return true; }

int64_t _zvOutput::getOutputPosition() { return 0; }

bool _zvOutput::resetOutput(LogBase& /*log*/) { return true; }

bool _zvOutput::writeBytes(const void* data, uint32_t n, _zvIoParams& params, LogBase& log) {
    if (data == nullptr || n == 0) {
        return true;
    }
    ProgressMonitor* pm = params.m_progressMonitor;
    const uint8_t* src = static_cast<const uint8_t*>(data);

    // Without a transform the caller's bytes reach the sink directly, in one call and uncopied,
    // whatever n is.
    if (m_transform == nullptr) {
        // The rate figures and the checksum move before the sink is asked, the total only after it
        // accepts. After a refused write the two therefore differ by n.
        updatePerf(n, pm, log);
        if (m_computeAdler32) {
            m_adler32 = adler32Update(m_adler32, src, n);
        }
        if (!writeOutputBytes(src, n, params, log)) {
            log.logError("Failed to write bytes.");
            m_writeFailed = true;
            return false;
        }
        return afterSinkWrite(n, pm, log);
    }

    // The transform rewrites in place, so the caller's bytes are copied into
    // a fixed local buffer piece by piece (no heap allocation).
    uint8_t chunk[kTransformChunk];
    while (n > 0) {
        const uint32_t m = n < kTransformChunk ? n : kTransformChunk;
        std::memcpy(chunk, src, m);
        // A transform may carry state from piece to piece, so the pieces must go through it once
        // each and in stream order.
        if (!m_transform->transformBytes(chunk, m, log)) {
            log.logError("transform/encode failed.");
            return false;
        }
        updatePerf(m, pm, log);
        // Taken after the transform, so the checksum covers the bytes the sink receives, not those
        // the caller passed.
        if (m_computeAdler32) {
            m_adler32 = adler32Update(m_adler32, chunk, m);
        }
        if (!writeOutputBytes(chunk, m, params, log)) {
            m_writeFailed = true;
            log.logError("Failed to write encoded bytes.");
            return false;
        }
        // Counted before the monitor is asked: the sink already holds this piece, even if the
        // application now aborts.
        m_totalWritten += m;
        if (pm != nullptr) {
            bool abort = m_progressByAmount ? pm->consumeProgress(m, log) : pm->pollAbort(log);
            if (abort) {
                log.logError("Output aborted by application callback.");
                m_writeFailed = true;
                log.logError("Failed to write encoded bytes.");
                return false;
            }
            if (pm->abortRequested(log)) {
                log.logError("Output aborted by application callback.");
                return false;
            }
        }
        src += m;
        n -= m;
    }
    return true;
}

// Runs only once the sink has accepted n bytes. The monitor is either told the amount or merely
// polled, and both calls answer true for an abort.
bool _zvOutput::afterSinkWrite(uint32_t n, ProgressMonitor* pm, LogBase& log) {
    m_totalWritten += n;
    if (pm != nullptr) {
        bool abort = m_progressByAmount ? pm->consumeProgress(n, log) : pm->pollAbort(log);
        if (abort) {
            log.logError("Output aborted by application callback.");
            m_writeFailed = true;
            return false;
        }
    }
    return true;
}

uint8_t* _zvOutput::outputRoom(uint32_t /*want*/, uint32_t& /*room*/, uint32_t& /*history*/) {
    return nullptr;
}

bool _zvOutput::commitOutputRoom(uint32_t /*n*/, LogBase& /*log*/) { return false; }

uint8_t* _zvOutput::writableRoom(uint32_t want, uint32_t& room, uint32_t& history) {
    room = 0;
    history = 0;
    // A transform rules out in-place writing, since bytes placed straight into the sink's memory
    // would bypass it.
    if (m_transform != nullptr || m_writeFailed || want == 0) {
        return nullptr;
    }
    uint8_t* p = outputRoom(want, room, history);
    // Less room than asked for counts as a refusal. Both out values go back to 0, so a caller
    // never sees figures without a pointer.
    if (p == nullptr || room < want) {
        room = 0;
        history = 0;
        return nullptr;
    }
    return p;
}

bool _zvOutput::commitRoom(const uint8_t* data, uint32_t n, _zvIoParams& params, LogBase& log) {
    if (n == 0) {
        return true;
    }
    ProgressMonitor* pm = params.m_progressMonitor;
    updatePerf(n, pm, log);
    // The checksum must read the room before commitOutputRoom runs, as the pointer only holds
    // until the next call on the sink.
    if (m_computeAdler32) {
        m_adler32 = adler32Update(m_adler32, data, n);
    }
    // The order of the tests matters: the sink is asked to commit only when there is no transform
    // and the pointer is set.
    if (m_transform != nullptr || data == nullptr || !commitOutputRoom(n, log)) {
        log.logError("Failed to write bytes.");
        m_writeFailed = true;
        return false;
    }
    return afterSinkWrite(n, pm, log);
}

bool _zvOutput::writeBytesPM(const void* data, uint32_t n, ProgressMonitor* pm, LogBase& log) {
    _zvIoParams params(pm);
    return writeBytes(data, n, params, log);
}

bool _zvOutput::writeDb(const DataBuffer& db, _zvIoParams& params, LogBase& log) {
    if (db.getSize() == 0) {
        return true;
    }
    return writeBytes(db.getData(), db.getSize(), params, log);
}

bool _zvOutput::writeSb(const StringBuffer& sb, _zvIoParams& params, LogBase& log) {
    if (sb.getSize() == 0) {
        return true;
    }
    return writeBytes(sb.getString(), sb.getSize(), params, log);
}

bool _zvOutput::writeString(const char* s, _zvIoParams& params, LogBase& log) {
    if (s == nullptr) {
        return true;
    }
    const size_t len = std::strlen(s);
    // The write path counts in 32 bits. A longer text is refused here, because the cast below
    // would silently cut its length.
    if (len > std::numeric_limits<uint32_t>::max()) {
        log.logError("Failed to write bytes.");
        return false;
    }
    return writeBytes(s, static_cast<uint32_t>(len), params, log);
}

// Must come before the updatePerf calls of a run: the rate is the bytes counted since this tick
// divided by the time since it.
void _zvOutput::beginPerfChunk(ProgressMonitor* pm, LogBase& log) {
    m_chunkStartTick = os::getTickCount();
    if (m_meter != nullptr && pm != nullptr) {
        m_meter->beginPerformanceChunk(log);
    }
    if (m_byteCounter != nullptr) {
        *m_byteCounter = 0;
    }
    if (m_rate != nullptr) {
        *m_rate = 0;
    }
    if (m_percent != nullptr) {
        *m_percent = 0;
    }
}

void _zvOutput::endPerfChunk(ProgressMonitor* pm, LogBase& log) {
    if (m_meter != nullptr && pm != nullptr) {
        m_meter->endPerformanceChunk(pm, log);
    }
}

void _zvOutput::updatePerf(uint32_t k, ProgressMonitor* pm, LogBase& log) {
    if (m_byteCounter != nullptr) {
        *m_byteCounter += k;
    }
    if (m_meter != nullptr && pm != nullptr) {
        m_meter->updatePerformance32(k, pm, log);
    }
    // The percentage is worked out after the rate, so it also stays untouched when the byte
    // counter or the rate pointer is missing.
    if (m_byteCounter == nullptr || m_rate == nullptr) {
        return;
    }
    const uint32_t now = os::getTickCount();
    // No time has passed yet, or the tick counter wrapped. Leaving here avoids a division by zero
    // and keeps the last rate and percentage.
    if (now <= m_chunkStartTick) {
        return;
    }
    const double elapsedMs = static_cast<double>(now - m_chunkStartTick);
    // Milliseconds become seconds through the factor 1000: 50,000 bytes after 200 ms give 250,000
    // bytes per second.
    const double rate = static_cast<double>(*m_byteCounter) / elapsedMs * 1000.0;
    // A rate beyond the 32-bit field is pinned to its largest value instead
    // of wrapping.
    constexpr double kMaxRate = static_cast<double>(std::numeric_limits<int32_t>::max());
    *m_rate = rate >= kMaxRate ? std::numeric_limits<int32_t>::max()
                               : (rate <= 0.0 ? 0 : static_cast<int32_t>(rate));
    if (m_percent == nullptr) {
        return;
    }
    // With no known total there is nothing to measure against; this also keeps zero out of the
    // division below.
    if (m_expectedTotal <= 0) {
        *m_percent = 0;
        return;
    }
    // Scale copies: the borrowed counter keeps the true byte count.
    int64_t total = m_expectedTotal;
    int64_t count = *m_byteCounter;
    // Both figures shrink by the same factor, so their ratio holds apart from rounding. A total of
    // 50,000,000 with 12,500,000 written becomes 500,000 and 125,000, which gives 25 percent.
    while (total > 1000000) {
        total /= 10;
        count /= 10;
    }
    if (count < 0) {
        count = 0;
    }
    // Keeps count * 100 within 64 bits even for a count far beyond the expected total.
    const int64_t maxCount = std::numeric_limits<int64_t>::max() / 100;
    if (count > maxCount) {
        count = maxCount;
    }
    // Fractions are dropped, so 2 of 3 bytes give 66. The result is not held to 100: writing more
    // than the expected total shows a higher figure.
    const int64_t pct = count * 100 / total;
    *m_percent = pct > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                           : static_cast<int32_t>(pct);
}

}  // namespace zavora
