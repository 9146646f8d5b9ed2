// Whole-stream compression: raw deflate or the zlib format (RFC 1950).

#include "encoding/compress/ZlibFormat.h"

#include <cstdlib>

#include "core/base/ByteOrder.h"
#include "core/io/zvDataSource.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "encoding/compress/ZeeStream.h"

namespace zavora {

namespace {

// Chunks of 32768 bytes move through two fixed buffers of 32772 bytes.
constexpr uint32_t kChunkSize = 32768;
// The four bytes past kChunkSize are never offered as room: both readSource and deflate are given
// kChunkSize as their limit.
constexpr uint32_t kChunkBufSize = 32772;
constexpr uint32_t kReadWaitMs = 30000;

// The zlib header: CM 8 with a 32 KB window, default compression, no
// dictionary (0x789C is a multiple of 31).
constexpr uint8_t kZlibHeader[2] = {0x78, 0x9C};

// Frees a malloc'd buffer when the scope ends.
struct FreeOnExit {
    // May be null: free then does nothing, so a failed malloc needs no case of its own.
    void* p;
    ~FreeOnExit() { std::free(p); }
};

}  // namespace

// Runs in two loops: the first feeds the source through the stream chunk by chunk, the second
// drains what the stream still holds. An empty source is no error, since the second loop still
// writes the end of the stream. On false, bytes already written stay in out.
bool deflateFromSource(bool zlib, _zvDataSource& src, _zvOutput& out, int32_t level,
                       _zvIoParams& params, LogBase& log) {
    const bool verbose = log.m_verboseLogging;
    LogContextExitor ctx(log, "deflateFromSource", verbose);

    ZeeStream zs;
    if (!zs.initDeflate(level, zlib)) {
        log.logError("Failed to initialize deflate stream.");
        return false;
    }

    uint8_t* inBuf = static_cast<uint8_t*>(std::malloc(kChunkBufSize));
    // Both guards exist before the null test, so when just one malloc succeeds its buffer is still
    // freed.
    FreeOnExit freeIn{inBuf};
    uint8_t* outBuf = static_cast<uint8_t*>(std::malloc(kChunkBufSize));
    FreeOnExit freeOut{outBuf};
    if (inBuf == nullptr || outBuf == nullptr) {
        log.logError("Failed to allocated deflate buffer");
        return false;
    }

    uint64_t outputByteCount = 0;
    if (zlib) {
        if (!out.writeBytes(kZlibHeader, 2, params, log)) {
            return false;
        }
        outputByteCount += 2;
    }

    uint32_t numRead = 0;
    bool eos = false;
    // The first read comes before the loop because numRead decides whether the loop runs at all.
    if (!src.readSource(inBuf, kChunkSize, numRead, eos, params, kReadWaitMs, log)) {
        log.logError("Failed to read 1st chunk for deflate");
        return false;
    }
    if (verbose) {
        log.logDataUint32("firstChunkNumBytes", numRead);
    }

    const bool haveMonitor = params.m_progressMonitor != nullptr;
    while (numRead != 0) {
        // Input is set only once the last chunk is used up. A pass that fills outBuf first leaves
        // m_nextIn partway through inBuf, and resetting it would compress the same bytes twice.
        if (zs.m_availIn == 0) {
            zs.m_nextIn = inBuf;
            zs.m_availIn = numRead;
        }
        zs.m_nextOut = outBuf;
        zs.m_availOut = kChunkSize;
        bool done = false;
        if (!zs.deflate(false, done)) {
            log.logError("Failed to deflate data.");
            return false;
        }
        // With 30000 bytes of room left over, 32768 - 30000 = 2768 bytes were produced. Zero is
        // normal here, as deflate may hold input back.
        const uint32_t produced = kChunkSize - zs.m_availOut;
        if (produced != 0) {
            if (!out.writeBytes(outBuf, produced, params, log)) {
                log.logError("Failed to write compressed data to output file.");
                return false;
            }
            outputByteCount += produced;
        }
        if (haveMonitor && params.pollAbort(log)) {
            log.logInfo("Deflate file aborted by application");
            return false;
        }
        // inBuf must not be overwritten while deflate still has input in it, so the next read
        // waits for m_availIn to reach 0.
        if (zs.m_availIn == 0) {
            if (!src.readSource(inBuf, kChunkSize, numRead, eos, params, kReadWaitMs, log)) {
                log.logError("Failed to read Nth chunk for file deflate");
                return false;
            }
            if (numRead == 0 && verbose) {
                log.logInfo("End of data source.");
            }
        }
    }

    if (verbose) {
        log.logInfo("Finalizing compressed output...");
    }
    zs.m_nextIn = nullptr;
    zs.m_availIn = 0;
    bool done = false;
    // What is left may not fit one buffer: 70000 bytes take passes of 32768, 32768 and 4464. done
    // is tested after the write, so the last pass is written too.
    while (!done) {
        zs.m_nextOut = outBuf;
        zs.m_availOut = kChunkSize;
        if (!zs.deflate(true, done)) {
            log.logError("Failed to finish deflate data.");
            return false;
        }
        const uint32_t produced = kChunkSize - zs.m_availOut;
        if (produced != 0) {
            if (!out.writeBytes(outBuf, produced, params, log)) {
                log.logError("Failed to write compressed data to output. (2)");
                return false;
            }
            outputByteCount += produced;
        }
        if (verbose) {
            log.logDataUint32("outputChunkSize", produced);
            log.logDataBool("outputComplete", done);
        }
        if (haveMonitor && params.pollAbort(log)) {
            log.logInfo("Deflate file aborted by application (2)");
            return false;
        }
    }

    if (zlib) {
        // Read after the finishing loop, when all input has passed through the stream, because the
        // checksum covers the uncompressed data.
        const uint32_t adler = zs.getAdler32();
        if (verbose) {
            log.logInfo("Adding adler checksum.");
            log.logDataHex32("adlerChecksum", adler);
        }
        // RFC 1950: the Adler-32 follows the data most significant byte first.
        uint8_t trailer[4];
        storeBe32(trailer, adler);
        if (!out.writeBytes(trailer, 4, params, log)) {
            log.logError("Failed to write adler checksum.");
            return false;
        }
        // The header and trailer add 6 in total, so 100 deflated bytes are logged as 106.
        outputByteCount += 4;
    }
    if (verbose) {
        log.logDataInt64("outputByteCount", static_cast<int64_t>(outputByteCount));
    }
    return true;
}

}  // namespace zavora
