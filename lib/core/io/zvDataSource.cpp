/*
 * Implements the counted reads and copy loops that sit on top of a source's virtual reads, plus
 * the neutral answers of a source that overrides nothing. Bytes go from _readSource into a buffer,
 * through countBytesRead for the total, CRC-32 and consumer, then to the sink in the copy loops,
 * and last to the progress monitor, which can end the operation. The loops share one total and one
 * checksum, so mixing them on a source keeps adding to the same values. discardBytes calls
 * _readSource directly and so stays outside this bookkeeping.
 */
#include "core/io/zvDataSource.h"

#include <cstdlib>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"

namespace zavora {

namespace {

// Frees a malloc'ed copy buffer on every return path.
class TempBuffer {
public:
    // The allocation may fail, so each user tests get() for null before reading into it.
    explicit TempBuffer(uint32_t n) : m_p(static_cast<uint8_t*>(std::malloc(n))) {}
    ~TempBuffer() { std::free(m_p); }
    TempBuffer(const TempBuffer&) = delete;
    TempBuffer& operator=(const TempBuffer&) = delete;
    uint8_t* get() const { return m_p; }

private:
    uint8_t* m_p;
};

constexpr const char* kNoProgressMsg = "Data source returned no data before reaching its end.";

}  // namespace

_zvDataSource::~_zvDataSource() {
    delete m_consumer;
    m_consumer = nullptr;
}

void _zvDataSource::releaseSourceData() {}

bool _zvDataSource::_readSource(uint8_t* /*buf*/, uint32_t /*max*/, uint32_t& count, bool& eos,
                                _zvIoParams& /*params*/, uint32_t /*waitMs*/, LogBase& /*log*/) {
    // Together with isEndOfStream answering true, this makes the base an empty source:
    // copyToOutput on it succeeds with 0 bytes copied.
    count = 0;
    eos = true;
    return true;
}

bool _zvDataSource::_readSourceView(uint8_t* buf, uint32_t max, const uint8_t*& data,
                                    uint32_t& count, bool& eos, _zvIoParams& params,
                                    uint32_t waitMs, LogBase& log) {
    data = buf;
    return _readSource(buf, max, count, eos, params, waitMs, log);
}

bool _zvDataSource::_readSourceDb(DataBuffer& /*out*/, bool& eos, _zvIoParams& /*params*/,
                                  uint32_t /*max*/, uint32_t /*waitMs*/, LogBase& /*log*/) {
    eos = true;
    return true;
}

bool _zvDataSource::isEndOfStream() { return true; }

bool _zvDataSource::seekSourceAbsolute(int64_t /*position*/, LogBase& /*log*/) { return false; }

bool _zvDataSource::seekSourceRelative(int64_t /*offset*/, LogBase& /*log*/) { return false; }

int64_t _zvDataSource::getSourcePosition() { return 0; }

void _zvDataSource::rewindSource() {}

bool _zvDataSource::seekPastMarker(uint32_t /*marker*/, LogBase& /*log*/) { return false; }

bool _zvDataSource::discardBytes(int64_t n, _zvIoParams& params, LogBase& log) {
    TempBuffer buf(kCopyBufferSize);
    if (buf.get() == nullptr) {
        return false;
    }
    while (n > 0) {
        // Running out of data early is a success here, unlike in copyNToOutputBuf, where a
        // shortfall is an error.
        if (isEndOfStream()) {
            return true;
        }
        const uint32_t m = n < kCopyBufferSize ? static_cast<uint32_t>(n) : kCopyBufferSize;
        uint32_t got = 0;
        bool eos = false;
        if (!_readSource(buf.get(), m, got, eos, params, 0, log)) {
            return false;
        }
        // A read shorter than asked ends the skip, and only a source at its end turns that into
        // success.
        if (got < m) {
            return isEndOfStream();
        }
        // The read was full when this point is reached, so whole pieces can be subtracted. For n =
        // 45000 the pieces are 20000, 20000 and 5000, and n goes 25000, 5000, 0.
        n = n > kCopyBufferSize ? n - kCopyBufferSize : 0;
    }
    return true;
}

void _zvDataSource::countBytesRead(const uint8_t* data, uint32_t k, LogBase& log) {
    m_totalRead += k;
    // The flag is tested on each read, so bytes read while it was off are in the total but not in
    // the checksum.
    if (m_computeCrc32) {
        m_crc.updateCrc(data, k);
    }
    // The consumer's result is dropped: it can watch the bytes but cannot stop the read.
    if (m_consumer != nullptr) {
        (void)m_consumer->consumeBytes(data, k, log);
    }
}

bool _zvDataSource::progressAborts(uint32_t k, _zvIoParams& params, LogBase& log) {
    ProgressMonitor* pm = params.m_progressMonitor;
    if (pm == nullptr) {
        return false;
    }
    return m_progressByAmount ? pm->consumeProgress(k, log) : pm->pollAbort(log);
}

bool _zvDataSource::afterCountedRead(const uint8_t* data, uint32_t k, _zvIoParams& params,
                                     LogBase& log) {
    // An empty read leaves here before the progress call, so it cannot be aborted by the monitor;
    // readBytes differs in this.
    if (k == 0) {
        return true;
    }
    countBytesRead(data, k, log);
    if (progressAborts(k, params, log)) {
        log.logError("Source read aborted by application callback.");
        return false;
    }
    return true;
}

bool _zvDataSource::readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos,
                               _zvIoParams& params, uint32_t waitMs, LogBase& log) {
    if (!_readSource(buf, max, count, eos, params, waitMs, log)) {
        return false;
    }
    return afterCountedRead(buf, count, params, log);
}

bool _zvDataSource::readSourceView(uint8_t* buf, uint32_t max, const uint8_t*& data,
                                   uint32_t& count, bool& eos, _zvIoParams& params,
                                   uint32_t waitMs, LogBase& log) {
    data = buf;
    if (!_readSourceView(buf, max, data, count, eos, params, waitMs, log)) {
        return false;
    }
    // The bookkeeping must use data rather than buf, because the source may have pointed data at
    // its own memory and left buf untouched.
    return afterCountedRead(data, count, params, log);
}

bool _zvDataSource::readSourcePM(uint8_t* buf, uint32_t max, uint32_t& count, ProgressMonitor* pm,
                                 LogBase& log) {
    _zvIoParams params(pm);
    bool eos = false;
    return readSource(buf, max, count, eos, params, 0, log);
}

uint32_t _zvDataSource::readBytes(uint8_t* buf, uint32_t max, _zvIoParams& params, uint32_t waitMs,
                                  LogBase& log) {
    uint32_t count = 0;
    bool eos = false;
    if (!_readSource(buf, max, count, eos, params, waitMs, log)) {
        return count;
    }
    if (count > 0) {
        countBytesRead(buf, count, log);
    }
    // Asked even when count is 0, so an abort is noticed while a source delivers nothing. After an
    // abort the bytes are already in the total and the CRC-32, although the caller gets 0.
    if (progressAborts(count, params, log)) {
        log.logError("Read source bytes aborted by application callback.");
        return 0;
    }
    return count;
}

bool _zvDataSource::copyNToOutputBuf(_zvOutput& out, int64_t n, uint8_t* buf, uint32_t bufSize,
                                     _zvIoParams& params, uint32_t waitMs, LogBase& log) {
    if (n == 0 || buf == nullptr || bufSize == 0) {
        return true;
    }
    if (n < 0) {
        return false;
    }
    // n is lowered before the write, so a failed write or an abort on the last piece leaves n at
    // 0. Without this flag such a copy would be reported as complete.
    bool failed = false;
    while (n > 0) {
        if (isEndOfStream()) {
            break;
        }
        // Never asks for more than is still owed, so bytes after the n-th stay in the source for
        // the next reader. With a 20000-byte buffer and n = 20500 the requests are 20000 and 500,
        // if each read is full.
        const uint32_t want = n < bufSize ? static_cast<uint32_t>(n) : bufSize;
        uint32_t k = 0;
        bool eos = false;
        if (!_readSource(buf, want, k, eos, params, waitMs, log)) {
            // No message of its own: n is still above 0, so the shortfall message below reports
            // the failure.
            break;
        }
        if (k == 0) {
            // A source that delivers nothing without being at its end would
            // otherwise keep this loop reading for ever.
            if (!isEndOfStream()) {
                log.logError(kNoProgressMsg);
                failed = true;
                break;
            }
            // The source is at its end, so the test at the top of the loop leaves it with n above
            // 0 and the copy fails as short.
            continue;
        }
        n -= k;
        // Counted before the write, so the total and CRC-32 describe what was read, even if the
        // sink then refuses it.
        countBytesRead(buf, k, log);
        if (!out.writeBytes(buf, k, params, log)) {
            log.logError("Failed to write data to output.");
            failed = true;
            break;
        }
        if (progressAborts(k, params, log)) {
            log.logError("Input aborted by application callback.");
            failed = true;
            break;
        }
    }
    if (n > 0) {
        log.logError("Data source did not contain the full amount expected.");
        return false;
    }
    return !failed;
}

bool _zvDataSource::copyNToOutput(_zvOutput& out, int64_t n, _zvIoParams& params, uint32_t waitMs,
                                  LogBase& log) {
    if (n == 0) {
        return true;
    }
    if (n < 0) {
        return false;
    }
    TempBuffer buf(kCopyBufferSize);
    if (buf.get() == nullptr) {
        log.logError("Failed to allocate temp buffer.");
        return false;
    }
    return copyNToOutputBuf(out, n, buf.get(), kCopyBufferSize, params, waitMs, log);
}

bool _zvDataSource::copyNToOutputPM(_zvOutput& out, int64_t n, ProgressMonitor* pm, LogBase& log) {
    _zvIoParams params(pm);
    return copyNToOutput(out, n, params, 0, log);
}

bool _zvDataSource::copyToOutput(_zvOutput& out, uint64_t& copied, _zvIoParams& params,
                                 uint32_t waitMs, LogBase& log) {
    copied = 0;
    TempBuffer buf(kCopyBufferSize);
    if (buf.get() == nullptr) {
        log.logError("Failed to allocate temp buffer.");
        return false;
    }
    // A source already at its end is a successful copy of 0 bytes and is not read at all.
    if (isEndOfStream()) {
        return true;
    }
    for (;;) {
        uint32_t k = 0;
        bool eos = false;
        if (!_readSource(buf.get(), kCopyBufferSize, k, eos, params, waitMs, log)) {
            log.logError("Failed to read more from data source.");
            return false;
        }
        if (k > 0) {
            // Like the total, this includes a piece whose write then fails.
            copied += k;
            countBytesRead(buf.get(), k, log);
            if (!out.writeBytes(buf.get(), k, params, log)) {
                log.logError("Failed to write data to output.");
                return false;
            }
            if (progressAborts(k, params, log)) {
                log.logError("Copy-to-output aborted in application event callback.");
                return false;
            }
        }
        // Tested after the write because the last bytes and the end can arrive in the same read,
        // and before the test for k == 0 so that an empty final read is success. The local eos is
        // not consulted; isEndOfStream decides.
        if (isEndOfStream()) {
            return true;
        }
        if (k == 0) {
            log.logError(kNoProgressMsg);
            return false;
        }
    }
}

}  // namespace zavora
