// Writing gzip members (RFC 1952 section 2.3).

#include "encoding/compress/Gzip.h"

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/UnixTime.h"
#include "encoding/compress/ZlibFormat.h"

namespace zavora {

namespace {

// Builds gzip headers and complete gzip members in memory. The member writer reuses the header
// writer with an empty name, comment and extra field, then pushes header, deflated data and
// trailer through one sink into the caller's buffer. The input is read through a memory source
// that also supplies the checksum and byte count, so the trailer has to come after the deflate
// step.
constexpr uint8_t kFlagExtra = 4;
constexpr uint8_t kFlagName = 8;
constexpr uint8_t kFlagComment = 16;
// Operating system byte: 11 (NTFS file system), as the format has always
// been written here.
constexpr uint8_t kOsByte = 0x0B;

// The ANSI form of a text, or null when it is empty.
const StringBuffer* nonEmptyAnsi(XString& s) {
    const StringBuffer* sb = s.getAnsiSb();
    return (sb != nullptr && sb->getSize() != 0) ? sb : nullptr;
}

}  // namespace

bool writeGzipHeader(DataBuffer& out, XString& fileName, bool includeTime, const UnixTime& modTime,
                     const DataBuffer& extra, XString& comment, LogBase& log) {
    const StringBuffer* name = nonEmptyAnsi(fileName);
    const StringBuffer* note = nonEmptyAnsi(comment);
    // The same cut value serves as the length field and the number of bytes copied, so the two
    // agree: 65537 bytes of extra data give 1, and one byte follows.
    const uint32_t xlen = extra.getSize() & 0xFFFFu;

    uint8_t flags = 0;
    if (extra.getSize() != 0) {
        flags |= kFlagExtra;
    }
    if (name != nullptr) {
        flags |= kFlagName;
    }
    if (note != nullptr) {
        flags |= kFlagComment;
    }

    // Zero is the format's value for no time stamp available.
    uint32_t mtime = 0;
    if (includeTime) {
        mtime = modTime.getUnixTime32();
    } else if (log.m_verboseLogging) {
        log.logInfo("Not including file last-mod time in Gzip");
    }

    const uint8_t fixed[4] = {0x1F, 0x8B, 0x08, flags};
    // Once one append fails, the rest are skipped through the short-circuit, and the bytes already
    // appended stay in the buffer.
    bool ok = out.append(fixed, 4);
    ok = ok && out.appendUint32Le(mtime);
    ok = ok && out.appendByte(0x00);  // XFL
    ok = ok && out.appendByte(kOsByte);
    if ((flags & kFlagExtra) != 0) {
        ok = ok && out.appendUint16Le(static_cast<uint16_t>(xlen));
        ok = ok && out.append(extra.getData(), xlen);
    }
    // Readers locate the optional fields by flag and sequence alone, so the order extra, name,
    // comment must not change.
    if (name != nullptr) {
        ok = ok && out.append(name->getString(), name->getSize());
        ok = ok && out.appendByte(0x00);
    }
    if (note != nullptr) {
        ok = ok && out.append(note->getString(), note->getSize());
        ok = ok && out.appendByte(0x00);
    }
    if (!ok) {
        log.logError("Failed to append gzip header.");
    }
    return ok;
}

bool gzipSource(const DataBuffer& in, int32_t level, DataBuffer& out, LogBase& log,
                ProgressMonitor* pm) {
    LogContextExitor ctx(log, "gzipSource");

    _zvMemoryDataSource source;
    source.initializeMemSource(in.getData(), in.getSize());
    // Set before deflating starts, because the trailer takes its CRC-32 from this source
    // afterwards.
    source.m_computeCrc32 = true;
    OutputDataBuffer sink(&out);
    _zvIoParams ioParams(pm);

    DataBuffer header;
    XString noName;
    XString noComment;
    DataBuffer noExtra;
    UnixTime noTime;
    if (!writeGzipHeader(header, noName, false, noTime, noExtra, noComment, log) ||
        !sink.writeDb(header, ioParams, log)) {
        log.logError("Failed to write gzip header to output");
        return false;
    }

    if (!deflateFromSource(false, source, sink, level, ioParams, log)) {
        log.logError("Failed to deflate to output");
        return false;
    }

    // Trailer: CRC-32 and the input size modulo 2^32, least significant first.
    const uint32_t crc = source.getCrc32();
    // An input of 4294967301 bytes (2^32 + 5) is recorded as 5.
    const uint32_t size = static_cast<uint32_t>(source.m_totalRead);
    uint8_t trailer[8];
    storeLe32(trailer, crc);
    storeLe32(trailer + 4, size);
    return sink.writeBytes(trailer, 8, ioParams, log);
}

}  // namespace zavora
