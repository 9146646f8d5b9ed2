/*
 * Decodes one gzip member, either from memory into a buffer or inside a file that is then
 * replaced. The header is consumed first, which leaves the source at the deflate data; decoding
 * follows, and the trailer read after it must match the CRC-32 and size of what was decoded. An
 * optional size limit is a sink placed between the decoder and the real output. The file variant
 * writes to a temporary file and renames it over the original only after all checks have passed.
 */
#include "encoding/compress/Gzip.h"

#include <cstdlib>
#include <memory>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/OutputFile.h"
#include "core/io/zvDataSource.h"
#include "core/io/zvFileDataSource.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/ErrorText.h"
#include "core/os/PrivateFolder.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/compress/InflateState.h"
#include "encoding/compress/ZlibFormat.h"

namespace zavora {

namespace {

// Bits of the header's flag byte. The optional fields they announce follow the fixed ten bytes in
// the order extra field, name, comment, header CRC, which is not the order of the bit values.
constexpr uint8_t kFlagExtra = 4;
constexpr uint8_t kFlagName = 8;
constexpr uint8_t kFlagComment = 16;
constexpr uint8_t kFlagHeaderCrc = 2;

// Reads exactly n bytes (a source may deliver fewer per read); false when the
// source ends or fails first.
bool readExact(_zvDataSource& src, uint8_t* buf, uint32_t n, uint32_t timeoutMs,
               _zvIoParams& params, LogBase& log) {
    uint32_t got = 0;
    while (got < n) {
        // Asks only for what is still missing, so the source is never advanced past the n bytes.
        // With n = 0 the loop is skipped and the result is true, which a zero-length extra field
        // relies on.
        const uint32_t k = src.readBytes(buf + got, n - got, params, timeoutMs, log);
        if (k == 0) {
            return false;
        }
        got += k;
    }
    return true;
}

// Skips a zero-terminated field, counting its bytes (the zero included).
bool skipZeroTerminated(_zvDataSource& src, uint32_t timeoutMs, _zvIoParams& params,
                        int32_t& length, LogBase& log) {
    for (;;) {
        uint8_t b = 0;
        if (!readExact(src, &b, 1, timeoutMs, params, log)) {
            return false;
        }
        // Adds to the caller's running header length: the name "a.txt" counts 6 with its zero.
        ++length;
        if (b == 0) {
            return true;
        }
    }
}

// After the header: the member's deflate data into `out`, then its trailer,
// checked against the CRC-32 and the size (modulo 2^32) of the decoded bytes.
bool inflateMember(_zvDataSource& src, _zvOutput& out, _zvIoParams& params, LogBase& log) {
    // Raw deflate, because the gzip header has already been consumed. The decoder keeps the CRC-32
    // of its output as it goes, so the data need not be read again.
    InflateState st({.zlibWrapper = false, .computeCrc32 = true});
    if (!inflateFromSourceWith(st, false, src, out, params, 0, log)) {
        return false;
    }
    uint8_t trailer[8];
    if (!readExact(src, trailer, 8, 0, params, log)) {
        log.logError("Missing gzip trailer.");
        return false;
    }
    // Both trailer values are little-endian: the bytes 78 56 34 12 load as 0x12345678.
    const uint32_t crc = loadLe32(trailer);
    const uint32_t size = loadLe32(trailer + 4);
    if (crc != st.outputCrc32()) {
        log.logError("Gzip CRC-32 does not match the data.");
        log.logDataHex32("trailerCrc", crc);
        log.logDataHex32("computedCrc", st.outputCrc32());
        return false;
    }
    // The trailer holds only the low 32 bits of the size, so the total is cut down to match: 4 GiB
    // plus 5 bytes compares as 5.
    if (size != static_cast<uint32_t>(st.totalOut())) {
        log.logError("Gzip size does not match the data.");
        log.logDataUint32("trailerSize", size);
        log.logDataUint32("computedSize", static_cast<uint32_t>(st.totalOut()));
        return false;
    }
    return true;
}

// A sink in front of another that refuses to pass a byte count: a small
// member that decodes to gigabytes stops at the limit instead of filling
// memory or disk. The in-place room of the inner sink is offered as long as
// it stays within the limit.
class CappedOutput : public _zvOutput {
public:
    CappedOutput(_zvOutput& inner, uint64_t max, _zvIoParams& params, bool* overLimit)
        : m_inner(inner), m_max(max), m_params(params), m_overLimit(overLimit) {}

    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                          LogBase& log) override {
        // The limit is checked first, so a piece that would exceed it does not reach the inner
        // sink even in part.
        return admit(n, log) && m_inner.writeBytes(data, n, params, log);
    }

protected:
    uint8_t* outputRoom(uint32_t want, uint32_t& room, uint32_t& history) override {
        // The pointer is remembered because the inner commitRoom wants it back; each new request
        // replaces it.
        m_room = m_inner.writableRoom(want, room, history);
        const uint64_t left = m_max - m_passed;
        // With a limit of 100 and 90 bytes passed, a room of 64 is reduced to 10. The cast loses
        // nothing, since `left` is below the 32-bit `room` here.
        if (m_room != nullptr && room > left) {
            room = static_cast<uint32_t>(left);
        }
        return m_room;
    }
    bool commitOutputRoom(uint32_t n, LogBase& log) override {
        return m_room != nullptr && admit(n, log) && m_inner.commitRoom(m_room, n, m_params, log);
    }

private:
    bool admit(uint32_t n, LogBase& log) {
        // m_passed never exceeds m_max, so the subtraction cannot wrap, whereas adding n to
        // m_passed might overflow for a huge limit. Reaching the limit exactly is allowed.
        if (n > m_max - m_passed) {
            log.logError("Decoded data is larger than the limit.");
            log.logDataInt64("maxDecodedSize", static_cast<int64_t>(m_max));
            // Lets the caller tell an exceeded limit from damaged data, as both make the decoding
            // return false.
            if (m_overLimit != nullptr) {
                *m_overLimit = true;
            }
            return false;
        }
        m_passed += n;
        return true;
    }

    _zvOutput& m_inner;
    uint64_t m_max;
    // Kept from construction because commitOutputRoom receives no parameters of its own, while the
    // inner commitRoom needs them.
    _zvIoParams& m_params;
    uint64_t m_passed = 0;
    bool* m_overLimit;
    uint8_t* m_room = nullptr;
};

// inflateMember into `out`, through a CappedOutput when maxDecoded is set.
bool inflateMemberCapped(_zvDataSource& src, _zvOutput& out, _zvIoParams& params,
                         uint64_t maxDecoded, bool* overLimit, LogBase& log) {
    // Cleared even when no limit applies. Callers get here only after the header was accepted; if
    // it is refused, their flag keeps the value it had.
    if (overLimit != nullptr) {
        *overLimit = false;
    }
    if (maxDecoded == 0) {
        return inflateMember(src, out, params, log);
    }
    CappedOutput capped(out, maxDecoded, params, overLimit);
    return inflateMember(src, capped, params, log);
}

}  // namespace

// Returns the number of header bytes consumed and leaves the source at the first byte of deflate
// data. A valid header has at least 10 bytes, so 0 can only mean failure.
int32_t consumeGzipHeader(_zvDataSource& src, uint32_t readTimeoutMs, _zvIoParams& params,
                          LogBase& log) {
    LogContextExitor ctx(log, "consumeGzipHeader");
    uint8_t hdr[10];
    if (!readExact(src, hdr, 10, readTimeoutMs, params, log)) {
        log.logError("Failed to read 1st 10 bytes.");
        return 0;
    }
    if (hdr[0] != 0x1F || hdr[1] != 0x8B) {
        log.logError("Invalid GZip ID");
        log.logDataHex("initialBytes", hdr, 10);
        return 0;
    }
    // 8 stands for deflate, the one method handled here.
    if (hdr[2] != 8) {
        log.logError("Invalid GZip compression method");
        return 0;
    }
    const uint8_t flags = hdr[3];
    int32_t length = 10;
    if ((flags & kFlagExtra) != 0) {
        uint8_t xl[2];
        if (!readExact(src, xl, 2, readTimeoutMs, params, log)) {
            log.logError("Failed to read XLEN");
            return 0;
        }
        const uint32_t xlen = loadLe16(xl);
        // The length is a 16-bit value, so at most 65535 bytes plus the margin are allocated. The
        // margin also keeps the request above zero for an empty field, so a null result means a
        // real failure.
        auto* tmp = static_cast<uint8_t*>(std::malloc(xlen + 16));
        if (tmp == nullptr) {
            log.logError("Failed to allocated tmp buf.");
            return 0;
        }
        const bool ok = readExact(src, tmp, xlen, readTimeoutMs, params, log);
        // Freed before the result is examined, so the failure path below has nothing to release.
        std::free(tmp);
        if (!ok) {
            log.logError("Failed to read extra field");
            return 0;
        }
        // 10 fixed bytes, 2 for the length field and the field itself: an xlen of 6 gives 18.
        // Assigning is enough because no other optional field has been counted yet.
        length = static_cast<int32_t>(xlen) + 12;
    }
    if ((flags & kFlagName) != 0 && !skipZeroTerminated(src, readTimeoutMs, params, length, log)) {
        log.logError("Failed to read original filename");
        return 0;
    }
    if ((flags & kFlagComment) != 0 &&
        !skipZeroTerminated(src, readTimeoutMs, params, length, log)) {
        log.logError("Failed to read comment");
        return 0;
    }
    // These two bytes must be consumed and counted, or decoding would start on them instead of on
    // the deflate data.
    if ((flags & kFlagHeaderCrc) != 0) {
        uint8_t hcrc[2];
        if (!readExact(src, hcrc, 2, readTimeoutMs, params, log)) {
            log.logError("Failed to read CRC");
            return 0;
        }
        length += 2;
    }
    return length;
}

bool unGzipSource(const DataBuffer& in, DataBuffer& out, LogBase& log, ProgressMonitor* pm,
                  uint64_t maxDecoded, bool* overLimit) {
    LogContextExitor ctx(log, "unGzipSource");
    // Emptied before the input is read, so `in` and `out` must be different buffers.
    out.clear();
    _zvMemoryDataSource src;
    src.initializeMemSource(in.getData(), in.getSize());
    OutputDataBuffer sink(&out);
    _zvIoParams params(pm);
    if (consumeGzipHeader(src, 0, params, log) == 0) {
        return false;
    }
    // Decoded bytes reach `out` before the trailer is checked, so after a failure `out` may hold
    // partial or unverified data.
    return inflateMemberCapped(src, sink, params, maxDecoded, overLimit, log);
}

namespace {

// inPlaceUnGzipFile for a path (dirFd -1) or for a name in the folder open at
// dirFd, every step of it through that descriptor.
bool unGzipInPlace(int dirFd, const char* file, uint64_t gzipStart, LogBase& log,
                   ProgressMonitor* pm, uint64_t maxDecoded, bool* overLimit) {
    LogContextExitor ctx(log, "inPlaceUnGzipFile");
    if (file == nullptr) {
        return false;
    }
    const bool inFolder = dirFd >= 0;
    _zvFileDataSource src;
    if (!(inFolder ? src.openDataSourceFileIn(dirFd, file, log)
                   : src.openDataSourceFileUtf8(file, log))) {
        return false;
    }
    StringBuffer tmpPath;
    // The temporary file lies beside the original ("a.gz" gets "a.gz.tmp"), so the final rename
    // stays within one folder.
    if (!tmpPath.append(file) || !tmpPath.append(".tmp")) {
        return false;
    }
    log.logDataSb("ungzipTempFile", tmpPath);
    std::unique_ptr<OutputFile> out(
        inFolder ? OutputFile::createNewFileIn(dirFd, tmpPath.getString(), log)
                 : OutputFile::createNewFile(tmpPath.getString(), log));
    if (!out) {
        log.logError("Failed to open temp file for ungzip.");
        return false;
    }
    // Every failure after the temporary file exists must go through this; the returns above happen
    // before there is anything to remove.
    auto removeTemp = [&]() {
        if (inFolder) {
            (void)os::deleteFileIn(dirFd, tmpPath.getString());
        } else {
            (void)deleteFileUtf8(tmpPath.getString(), &log);
        }
    };
    _zvIoParams params(pm);
    bool ok = true;
    // Whatever precedes the gzip data is copied unchanged, which also moves the source to the
    // header: with gzipStart 512, the first 512 bytes are kept as they are. They go directly to
    // the file and do not count toward maxDecoded.
    if (gzipStart != 0) {
        log.logDataInt64("gzBeginIndex", static_cast<int64_t>(gzipStart));
        ok = src.copyNToOutputPM(*out, static_cast<int64_t>(gzipStart), pm, log);
    }
    if (ok) {
        LogContextExitor inner(log, "unGzipSource");
        ok = consumeGzipHeader(src, 0, params, log) != 0 &&
             inflateMemberCapped(src, *out, params, maxDecoded, overLimit, log);
    }
    if (!ok) {
        log.logError("Failed to unGzip output file");
    }
    // Both files are closed before the temporary one is deleted or renamed over the original,
    // because Windows normally refuses either while a file is open.
    out->closeOutputFile();
    src.closeFileDataSource();
    if (!ok) {
        removeTemp();
        return false;
    }
    // One rename replaces the original: at no moment is the file missing,
    // and a failed rename leaves it as it was.
    bool moved = false;
    if (inFolder) {
        moved = os::renameIn(dirFd, tmpPath.getString(), file);
        if (!moved) {
            log.logWindowsError(os::lastWinError());
        }
    } else {
        XString from;
        XString to;
        // A path that cannot be converted counts as a failed move and takes the same cleanup.
        moved = from.setFromUtf8(tmpPath.getString()) && to.setFromUtf8(file) &&
                moveFileX(from, to, &log);
    }
    if (!moved) {
        log.logError("Failed to move temp file to destination");
        log.logDataSb("tmpFile", tmpPath);
        log.logData("destFile", file);
        removeTemp();
        return false;
    }
    return true;
}

}  // namespace

bool inPlaceUnGzipFile(const char* utf8Path, uint64_t gzipStart, LogBase& log, ProgressMonitor* pm,
                       uint64_t maxDecoded, bool* overLimit) {
    return unGzipInPlace(-1, utf8Path, gzipStart, log, pm, maxDecoded, overLimit);
}

bool inPlaceUnGzipFileIn(int dirFd, const char* name, uint64_t gzipStart, LogBase& log,
                         ProgressMonitor* pm, uint64_t maxDecoded, bool* overLimit) {
    // A negative descriptor would select path mode in unGzipInPlace, and the name would then be
    // resolved outside the intended folder.
    if (dirFd < 0) {
        return false;
    }
    return unGzipInPlace(dirFd, name, gzipStart, log, pm, maxDecoded, overLimit);
}

}  // namespace zavora
