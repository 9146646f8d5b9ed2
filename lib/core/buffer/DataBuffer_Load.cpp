// Loading a DataBuffer from a file: whole, a chunk at an offset, or a file
// laid out as a counted header followed by a body (the response-cache
// entries).

#include <cstdlib>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/fs/ZavoraHandle.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/ErrorText.h"
#include "core/os/PrivateFolder.h"
#include "core/text/XString.h"

namespace zavora {

namespace {

// Reads exactly n bytes into p; got receives the count read.
bool readAll(ZavoraHandle& h, uint8_t* p, uint32_t n, uint32_t& got, LogBase& log) {
    // The end-of-file flag is dropped here, so callers compare got with the count they asked for
    // to notice a file that ended early.
    bool eof = false;
    got = 0;
    return h.readBytes(p, n, got, eof, &log);
}

}  // namespace

bool DataBuffer::loadFileX(XString& path, LogBase& log) {
    LogContextExitor lce(log, "loadFileX");
    if (!isValidObject()) {
        return false;
    }
    // The old contents go before the file is opened, so a failed open leaves an empty buffer, not
    // the previous data.
    clearAndFree();
    ZavoraHandle h;
    int32_t errorKind = 0;
    if (!openForReadWin32(h, path, errorKind, &log)) {
        log.logError("Failed to open for read.");
        return false;
    }
    int64_t fileSize = h.getFileSize64(&log);
    if (fileSize < 0) {
        log.logError("Failed to get file size.");
        return false;
    }
    // An empty file is a successful load of an empty buffer.
    if (fileSize == 0) {
        return true;
    }
    // The 32 zero bytes after the contents must fit in the 32-bit capacity.
    if (fileSize > static_cast<int64_t>(0xFFFFFFFFu - 32)) {
        log.logError("Out of memory for data buffer");
        log.logDataInt64("fileSize", fileSize);
        return false;
    }
    uint32_t size = static_cast<uint32_t>(fileSize);
    uint8_t* block = allocBlock(static_cast<size_t>(size) + 32);
    if (block == nullptr) {
        log.logError("Out of memory");
        log.logDataInt64("fileSize", fileSize);
        return false;
    }
    std::memset(block, 0, static_cast<size_t>(size) + 32);
    // The buffer owns the block from here on, so the failure paths below need no free. They leave
    // it at full size, with zeros where nothing was read, so callers must go by the return value.
    takeDataSized(block, size, size + 32);
    uint32_t got = 0;
    if (!readAll(h, m_data, size, got, log)) {
        log.logData("path", path.getUtf8());
        XString cwd;
        // Logged because a relative path is resolved against this directory.
        if (getCurrentDir(cwd)) {
            log.logData("current_dir", cwd.getUtf8());
        }
        return false;
    }
    if (got != size) {
        log.logDataInt64("fileSize", fileSize);
        log.logDataUint32("numBytesRead", got);
        log.logError("Failed to read the entire file (2)");
        return false;
    }
    return true;
}

bool DataBuffer::loadFile(const char* pathUtf8, LogBase* log) {
    LogNull quiet;
    LogBase& l = log != nullptr ? *log : quiet;
    XString path(pathUtf8 != nullptr ? pathUtf8 : "");
    return loadFileX(path, l);
}

bool DataBuffer::loadFileChunk(const char* pathUtf8, int64_t offset, uint32_t maxLen,
                               LogBase& log) {
    // A negative directory descriptor means that the name is opened as an ordinary path.
    return loadFileChunkIn(-1, pathUtf8, offset, maxLen, log);
}

bool DataBuffer::loadFileChunkIn(int dirFd, const char* name, int64_t offset, uint32_t maxLen,
                                 LogBase& log) {
    LogContextExitor lce(log, "loadFileChunk");
    if (name == nullptr || offset < 0 || maxLen == 0) {
        return false;
    }
    if (!isValidObject()) {
        return false;
    }
    clearAndFree();
    ZavoraHandle h;
    if (dirFd < 0) {
        XString path(name);
        int32_t errorKind = 0;
        if (!openForReadWin32(h, path, errorKind, &log)) {
            return false;
        }
    } else {
        const int fd = os::openFileIn(dirFd, name, os::OpenIn::Read);
        if (fd < 0) {
            log.logWindowsError(os::lastWinError());
            return false;
        }
        h.setFd(fd);
    }
    int64_t fileSize = h.getFileSize64(&log);
    // An offset exactly at the end of the file also fails: there is no successful empty chunk.
    if (fileSize < 0 || offset >= fileSize) {
        return false;
    }
    int64_t rest = fileSize - offset;
    // Compared in 64 bits before narrowing. A file of 1000 bytes with offset 900 and maxLen 500
    // gives 100.
    uint32_t n = rest < static_cast<int64_t>(maxLen) ? static_cast<uint32_t>(rest) : maxLen;
    uint8_t* block = allocBlock(n);
    if (block == nullptr) {
        return false;
    }
    // Until takeDataSized the block belongs to this method, so each failure from here on has to
    // free it, and the buffer stays empty.
    if (offset != 0 && !h.seekAbsolute(offset, &log)) {
        std::free(block);
        return false;
    }
    bool eof = false;
    uint32_t got = 0;
    if (!h.readBytes(block, n, got, eof, &log) || got != n) {
        std::free(block);
        return false;
    }
    takeDataSized(block, n, n);
    return true;
}

// The file starts with a 4-byte little-endian size that counts itself, then the header, then the
// body. With 1000 bytes and a stored size of 104, header gets 100 bytes and this buffer 896.
bool DataBuffer::loadFileWithHeader(const char* pathUtf8, DataBuffer& header,
                                    uint32_t maxHeaderSize, LogBase* logp) {
    LogNull quiet;
    LogBase& log = logp != nullptr ? *logp : quiet;
    if (pathUtf8 == nullptr || !isValidObject()) {
        return false;
    }
    clearAndFree();
    XString path(pathUtf8);
    ZavoraHandle h;
    int32_t errorKind = 0;
    if (!openForReadWin32(h, path, errorKind, &log)) {
        return false;
    }
    uint32_t fileSize = h.getFileSize32(&log);
    if (fileSize == 0xFFFFFFFFu) {
        return false;
    }
    if (fileSize < 4) {
        log.logError("File is empty or too small");
        return false;
    }
    uint8_t sizeBytes[4];
    uint32_t got = 0;
    if (!readAll(h, sizeBytes, 4, got, log) || got != 4) {
        return false;
    }
    uint32_t headerSize = loadLe32(sizeBytes);
    // A size of 4 would mean an empty header, and less would wrap in the subtraction below. The
    // upper limit keeps a damaged file from causing a huge allocation.
    if (headerSize <= 4 || headerSize > maxHeaderSize) {
        log.logError("Invalid header size");
        log.logData("path", pathUtf8);
        return false;
    }
    uint32_t headerLen = headerSize - 4;
    uint8_t* hdr = allocBlock(headerLen);
    if (hdr == nullptr) {
        log.logError("Out of memory for header.");
        return false;
    }
    if (!readAll(h, hdr, headerLen, got, log)) {
        log.logData("path", pathUtf8);
        std::free(hdr);
        return false;
    }
    if (got != headerLen) {
        log.logError("Failed to read the entire header");
        log.logData("path", pathUtf8);
        std::free(hdr);
        return false;
    }
    // The caller's header is replaced only after the whole header has been read. If the body fails
    // later, it keeps the new header although the call returns false.
    header.clear();
    bool ok = header.append(hdr, headerLen);
    std::free(hdr);
    if (!ok) {
        return false;
    }
    // The header was read whole, so it fits in the file and the body length
    // cannot wrap.
    uint32_t bodyLen = fileSize - headerSize;
    uint8_t* body = allocBlock(static_cast<size_t>(bodyLen) + 4);
    if (body == nullptr) {
        log.logError("Out of memory reading file after header");
        return false;
    }
    // Four zero bytes stay behind the body, counted in the capacity but not in the size.
    std::memset(body, 0, static_cast<size_t>(bodyLen) + 4);
    takeDataSized(body, bodyLen, bodyLen + 4);
    if (!readAll(h, m_data, bodyLen, got, log)) {
        log.logData("path", pathUtf8);
        return false;
    }
    // A file that became shorter since its size was taken ends here.
    if (got != bodyLen) {
        log.logError("Failed to read the entire file (1)");
        return false;
    }
    return true;
}

}  // namespace zavora
