/*
 * Keeps one open file as a descriptor, a C stream or both, and runs size, seek, read, write and
 * truncate as os:: calls on the descriptor that fdOf picks. Reads and writes carry on from the
 * system's file position, which the seek methods set and which is therefore shared state between
 * calls. Ownership moves from one handle to another through takeHandle and ends in closeHandle,
 * which the destructor also uses. The free functions at the end join, split, parse and format
 * 64-bit integers and do not touch a handle.
 */
#include "core/fs/ZavoraHandle.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "core/log/LogBase.h"
#include "core/os/ErrorText.h"
#include "core/os/File.h"
#include "core/text/StringBuffer.h"

namespace zavora {

ZavoraHandle::~ZavoraHandle() { closeHandle(); }

ZavoraHandle* ZavoraHandle::createNew() { return new (std::nothrow) ZavoraHandle(); }

// Each member is reset once closed, so a second call, such as the destructor's after an explicit
// close, finds nothing to do.
void ZavoraHandle::closeHandle() {
    if (m_fd != kInvalid) {
        os::closeFile(m_fd);
        m_fd = kInvalid;
    }
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
}

void ZavoraHandle::takeHandle(ZavoraHandle& other) {
    // Without this test, closeHandle below would close the very file that is to be kept.
    if (&other == this) {
        return;
    }
    closeHandle();
    m_fd = other.m_fd;
    m_stream = other.m_stream;
    // The other handle must forget the file, or its destructor would close it under this one.
    other.m_fd = kInvalid;
    other.m_stream = nullptr;
}

void ZavoraHandle::logLastError(LogBase* log) {
    if (log != nullptr) {
        log->logLastWindowsError();
    }
}

// The descriptor behind the handle: the stream's when only a stream is held.
static int fdOf(const ZavoraHandle& h) {
    // The descriptor wins when both are held. kInvalid results only when neither is, which callers
    // rule out with isHandleOpen.
    if (h.getFd() != ZavoraHandle::kInvalid) {
        return h.getFd();
    }
    return h.getStream() != nullptr ? fileno(h.getStream()) : ZavoraHandle::kInvalid;
}

uint32_t ZavoraHandle::getFileSize32(LogBase* log) {
    if (!isHandleOpen()) {
        return 0xffffffffu;
    }
    int64_t size = 0;
    if (!os::fileSizeOf(fdOf(*this), size)) {
        logLastError(log);
        if (log != nullptr) {
            log->logError("Failed to get file size (32)");
        }
        return 0xffffffffu;
    }
    // The high half is dropped: a 5 GiB file (5368709120 bytes) reports 1073741824, so sizes from
    // 4 GiB up need getFileSize64.
    return static_cast<uint32_t>(static_cast<uint64_t>(size) & 0xffffffffu);
}

int64_t ZavoraHandle::getFileSize64(LogBase* log) {
    if (!isHandleOpen()) {
        return -1;
    }
    int64_t size = 0;
    if (!os::fileSizeOf(fdOf(*this), size)) {
        logLastError(log);
        if (log != nullptr) {
            log->logError("Failed to get file size (64)");
        }
        return -1;
    }
    return size;
}

int64_t ZavoraHandle::getFilePosition(LogBase* log) {
    if (!isHandleOpen()) {
        return -1;
    }
    // Bytes still buffered in the stream have not moved the descriptor's position yet, so they are
    // flushed before it is asked for.
    if (m_stream != nullptr) {
        std::fflush(m_stream);
    }
    int64_t pos = 0;
    // Moving by 0 from the current position (origin 1) changes nothing and yields the position in
    // pos.
    if (!os::seekFile(fdOf(*this), 0, 1, pos)) {
        if (log != nullptr) {
            log->logError("Failed to get file position (2)");
        }
        logLastError(log);
        return -1;
    }
    return pos;
}

bool ZavoraHandle::seekAbsolute(int64_t position, LogBase* log) {
    if (!isHandleOpen()) {
        return false;
    }
    int64_t pos = 0;
    if (!os::seekFile(fdOf(*this), position, 0, pos)) {
        logLastError(log);
        if (log != nullptr) {
            log->logError("Failed to SetFilePointer to absolute file position");
            log->logDataInt64("position", position);
        }
        return false;
    }
    return true;
}

bool ZavoraHandle::seekRelative(int64_t offset, LogBase* log) {
    if (!isHandleOpen()) {
        return false;
    }
    int64_t pos = 0;
    if (!os::seekFile(fdOf(*this), offset, 1, pos)) {
        if (log != nullptr) {
            log->logError("Failed to SetFilePointer to relative file position");
        }
        logLastError(log);
        if (log != nullptr) {
            log->logDataInt64("position", offset);
        }
        return false;
    }
    return true;
}

bool ZavoraHandle::seekToEnd(LogBase* log) {
    if (!isHandleOpen()) {
        return false;
    }
    int64_t pos = 0;
    if (!os::seekFile(fdOf(*this), 0, 2, pos)) {
        if (log != nullptr) {
            log->logError("Failed to SetFilePointer to end of file.");
        }
        logLastError(log);
        return false;
    }
    return true;
}

bool ZavoraHandle::truncateAt(int64_t position, LogBase* log) {
    if (!isHandleOpen()) {
        return false;
    }
    int fd = fdOf(*this);
    int64_t pos = 0;
    // The seek comes first because cutting a file by descriptor does not move its position. If the
    // seek fails, the length is left untouched.
    if (!os::seekFile(fd, position, 0, pos)) {
        if (log != nullptr) {
            log->logError("Failed to SetFilePointer to absolute file position");
        }
        logLastError(log);
        if (log != nullptr) {
            log->logDataInt64("position", position);
        }
        return false;
    }
    if (!os::truncateFile(fd, position)) {
        if (log != nullptr) {
            log->logError("Failed to SetEndOfFile");
        }
        logLastError(log);
        if (log != nullptr) {
            log->logDataInt64("position", position);
        }
        return false;
    }
    return true;
}

bool ZavoraHandle::readBytes(void* buf, uint32_t n, uint32_t& got, bool& atEof, LogBase* log) {
    got = 0;
    atEof = false;
    if (buf == nullptr) {
        if (log != nullptr) {
            log->logError("NULL buf pointer.");
        }
        return false;
    }
    // A zero-length read succeeds even on a closed handle, as this test precedes the open check;
    // writeBytes checks in the opposite order.
    if (n == 0) {
        return true;
    }
    if (!isHandleOpen()) {
        if (log != nullptr) {
            log->logError("No file is open.");
        }
        return false;
    }
    int fd = fdOf(*this);
    char* p = static_cast<char*>(buf);
    for (;;) {
        atEof = false;
        // For n = 150000 the requests are 65536, 65536 and 18928 bytes, provided no read comes
        // back short.
        uint32_t want = n < kMaxReadChunk ? n : kMaxReadChunk;
        uint32_t r = 0;
        if (!os::readFile(fd, p, want, r)) {
            if (log != nullptr) {
                log->logWindowsError(os::lastWinError());
            }
            return false;
        }
        // Only a read of 0 bytes marks the end. Asking for 200 bytes of a 100-byte file takes two
        // reads, 100 then 0; asking for exactly 100 returns after one, with atEof still false.
        if (r == 0) {
            atEof = true;
        }
        got += r;
        n -= r;
        p += r;
        if (atEof || n == 0) {
            return true;
        }
    }
}

bool ZavoraHandle::writeBytes(const void* data, int64_t n, uint64_t* written, LogBase* log) {
    if (!isHandleOpen()) {
        if (log != nullptr) {
            log->logError("Failed to write because file is not open.");
        }
        return false;
    }
    if (written != nullptr) {
        *written = 0;
    }
    // Tested before data, so a null pointer with nothing to write succeeds. Negative counts end
    // here too.
    if (n <= 0) {
        return true;
    }
    if (data == nullptr) {
        if (log != nullptr) {
            log->logError("NULL buf pointer.");
        }
        return false;
    }
    int fd = fdOf(*this);
    // Pending stream output is pushed out first, so that it lands in the file ahead of these
    // bytes.
    if (m_stream != nullptr) {
        std::fflush(m_stream);
    }
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        uint32_t w =
            n < static_cast<int64_t>(kMaxWriteChunk) ? static_cast<uint32_t>(n) : kMaxWriteChunk;
        uint32_t done = 0;
        bool ok = os::writeFile(fd, p, w, done);
        // A short piece counts as a failure and is not continued, unlike in readBytes. With n =
        // 25000000 and a third piece that stores 1000000 bytes, written ends at 21000000.
        if (!ok || done < w) {
            uint32_t code = os::lastWinError();
            if (written != nullptr) {
                *written += done;
            }
            if (log != nullptr) {
                log->enterContext("WriteFileError", true);
                log->logWindowsError(code);
                log->leaveContext();
            }
            return false;
        }
        if (written != nullptr) {
            *written += w;
        }
        p += w;
        n -= w;
    }
    return true;
}

// ---- 64-bit integer helpers ----

int64_t makeInt64(uint32_t low, int32_t high) {
    // The shift is made on unsigned bits, so a negative high works: low 5 and high -1 give
    // 0xFFFFFFFF00000005, which is -4294967291.
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

// The inverse of makeInt64: -1 splits into low 0xffffffff and high -1.
void splitInt64(int64_t v, uint32_t& low, int32_t& high) {
    uint64_t u = static_cast<uint64_t>(v);
    low = static_cast<uint32_t>(u & 0xffffffffu);
    high = static_cast<int32_t>(static_cast<uint32_t>(u >> 32));
}

bool appendInt64ToSb(int64_t v, StringBuffer& sb) {
    char buf[72];
    return sb.append(int64ToString(v, buf, 10));
}

int64_t stringToInt64(const char* text) {
    // strtoll must not be given null. Text without leading digits also yields 0, so the result
    // cannot tell the two from a real zero.
    if (text == nullptr) {
        return 0;
    }
    // strtoll saturates at the limits and stops at the first non-digit.
    long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int64_t>(v);
}

bool isBeyond32Bits(uint64_t v) { return v > 0xffffffffu; }

char* int64ToString(int64_t v, char* buf, int radix) {
    if (buf == nullptr) {
        return nullptr;
    }
    // Replaced before the sign is decided, so a negative value with an unusable radix still prints
    // as signed decimal.
    if (radix < 2 || radix > 36) {
        radix = 10;
    }
    bool negative = radix == 10 && v < 0;
    // The magnitude as unsigned, which also covers INT64_MIN.
    uint64_t u = negative ? (~static_cast<uint64_t>(v) + 1u) : static_cast<uint64_t>(v);
    // The longest case is radix 2 with 64 digits, which fits.
    char tmp[72];
    int n = 0;
    // The body runs at least once, so 0 prints as "0". Digits come out lowest first: 26 in radix
    // 16 leaves 'a', '1' in tmp, and the loop below reverses them to "1a".
    do {
        uint32_t d = static_cast<uint32_t>(u % static_cast<uint64_t>(radix));
        tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
        u /= static_cast<uint64_t>(radix);
    } while (u != 0);
    int k = 0;
    if (negative) {
        buf[k++] = '-';
    }
    while (n > 0) {
        buf[k++] = tmp[--n];
    }
    buf[k] = '\0';
    return buf;
}

// Saturates where a plain cast would wrap: 0x100000005 gives 0xffffffff, not 5.
uint32_t toUInt32Clamped(uint64_t v) {
    return v > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(v);
}

}  // namespace zavora
