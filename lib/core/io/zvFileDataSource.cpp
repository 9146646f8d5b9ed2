/*
 * Serves a file's bytes through a ZavoraHandle and remembers in m_eof whether the end was met.
 * Opening sets the handle, reads set m_eof from the handle's answer, and successful seeks clear
 * it; the base class loops stop on it through isEndOfStream. With no handle, reads and seeks fail
 * and the source counts as ended. Methods call one another with the lock held, which relies on the
 * lock being recursive.
 */
#include "core/io/zvFileDataSource.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/fs/ZavoraHandle.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/ErrorText.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "core/text/XString.h"

namespace zavora {

namespace {

// Must stay above 3, because seekPastMarker carries 3 bytes over into each refill and needs room
// behind them.
constexpr uint32_t kMarkerWindow = 20000;

}  // namespace

_zvFileDataSource::_zvFileDataSource() { m_sourceKind = 2; }

_zvFileDataSource::~_zvFileDataSource() {
    // The lock belongs to a base class, which is destroyed only after this body, so the guard can
    // still release it.
    CritSecExitor lock(this);
    closeFileDataSource();
    std::free(m_readBuf);
    m_readBuf = nullptr;
}

// Stores the new handle only on success and does not free an old one, so callers must have dropped
// m_handle first.
bool _zvFileDataSource::openPath(XString& path, int32_t& errorKind, LogBase& log) {
    ZavoraHandle* h = ZavoraHandle::createNew();
    if (h == nullptr) {
        errorKind = kFileErrOther;
        return false;
    }
    if (!openForReadWin32(*h, path, errorKind, &log)) {
        delete h;
        return false;
    }
    m_handle = h;
    return true;
}

bool _zvFileDataSource::openDataSourceFile(XString& path, LogBase& log) {
    CritSecExitor lock(this);
    closeFileDataSource();
    // Cleared before each attempt so that the two flags describe this open and not an earlier one.
    m_notFound = false;
    m_accessDenied = false;
    m_eof = false;
    int32_t errorKind = kFileErrNone;
    if (!openPath(path, errorKind, log)) {
        if (errorKind == kFileErrAccess) {
            m_accessDenied = true;
        } else if (errorKind == kFileErrNotFound) {
            m_notFound = true;
        }
        log.logError("Failed to open file data source.");
        return false;
    }
    // Remembered only after a successful open; a backward relative seek uses it to reopen the
    // file.
    m_path.setString(path.getUtf8());
    return true;
}

bool _zvFileDataSource::openDataSourceFileUtf8(const char* utf8Path, LogBase& log) {
    XString path;
    path.setFromUtf8(utf8Path);
    return openDataSourceFile(path, log);
}

bool _zvFileDataSource::openDataSourceFileIn(int dirFd, const char* name, LogBase& log) {
    CritSecExitor lock(this);
    closeFileDataSource();
    m_notFound = false;
    m_accessDenied = false;
    m_eof = false;
    const int fd = name != nullptr ? os::openFileIn(dirFd, name, os::OpenIn::Read) : -1;
    ZavoraHandle* h = fd >= 0 ? ZavoraHandle::createNew() : nullptr;
    // A null handle covers two cases: the open failed (fd is -1) or the handle object could not be
    // created. In the second the descriptor is already open and must be closed here. errno is read
    // before the logging calls, which could change it.
    if (h == nullptr) {
        m_notFound = fd < 0 && errno == ENOENT;
        m_accessDenied = fd < 0 && (errno == EACCES || errno == ELOOP);
        if (fd >= 0) {
            os::closeFile(fd);
        } else {
            log.logWindowsError(os::lastWinError());
        }
        log.logError("Failed to open file data source.");
        return false;
    }
    h->setFd(fd);
    // m_path stays empty on this route, and that is what keeps seekSourceRelative from reopening
    // by name.
    m_handle = h;
    return true;
}

void _zvFileDataSource::closeFileDataSource() {
    CritSecExitor lock(this);
    m_path.clearAndFree();
    if (m_handle != nullptr) {
        m_handle->closeHandle();
        delete m_handle;
        m_handle = nullptr;
    }
}

int64_t _zvFileDataSource::getFileSize64(LogBase& log) {
    CritSecExitor lock(this);
    if (m_handle == nullptr) {
        return -1;
    }
    return m_handle->getFileSize64(&log);
}

bool _zvFileDataSource::_readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos,
                                    _zvIoParams& /*params*/, uint32_t /*waitMs*/, LogBase& log) {
    CritSecExitor lock(this);
    count = 0;
    eos = false;
    // A request for 0 bytes is a failure here, with eos left false, not an empty success.
    if (buf == nullptr || max == 0 || m_handle == nullptr) {
        return false;
    }
    bool atEof = false;
    const bool ok = m_handle->readBytes(buf, max, count, atEof, &log);
    // A failed read also marks the end, so a loop that goes by isEndOfStream does not try the file
    // again.
    m_eof = ok ? atEof : true;
    eos = m_eof;
    return ok;
}

bool _zvFileDataSource::_readSourceDb(DataBuffer& out, bool& eos, _zvIoParams& /*params*/,
                                      uint32_t max, uint32_t /*waitMs*/, LogBase& log) {
    CritSecExitor lock(this);
    eos = false;
    if (m_handle == nullptr) {
        return false;
    }
    // Allocated on first use and kept until the destructor, so it survives closing and opening
    // another file.
    if (m_readBuf == nullptr) {
        m_readBuf = static_cast<uint8_t*>(std::malloc(kDbReadSize));
        if (m_readBuf == nullptr) {
            return false;
        }
    }
    // Limits one call to between 1 and 65536 bytes: max = 0 reads 1, max = 70000 reads at most
    // 65536. Callers wanting more must call again.
    uint32_t want = max == 0 ? 1 : max;
    if (want > kDbReadSize) {
        want = kDbReadSize;
    }
    uint32_t got = 0;
    bool atEof = false;
    if (!m_handle->readBytes(m_readBuf, want, got, atEof, &log)) {
        m_eof = true;
        eos = true;
        return false;
    }
    m_eof = atEof;
    eos = atEof;
    return out.append(m_readBuf, got);
}

bool _zvFileDataSource::isEndOfStream() {
    CritSecExitor lock(this);
    return m_handle == nullptr || m_eof;
}

bool _zvFileDataSource::seekSourceAbsolute(int64_t position, LogBase& log) {
    CritSecExitor lock(this);
    if (m_handle == nullptr) {
        return false;
    }
    if (!m_handle->seekAbsolute(position, &log)) {
        return false;
    }
    // Cleared even if position is the end of the file; the next read finds that out.
    m_eof = false;
    return true;
}

bool _zvFileDataSource::seekSourceRelative(int64_t offset, LogBase& log) {
    CritSecExitor lock(this);
    if (m_handle == nullptr) {
        log.logError("Cannot fseek relative, file already closed.");
        return false;
    }
    if (!m_handle->seekRelative(offset, &log)) {
        log.logError("Failed to seek to relative offset in file");
        return false;
    }
    // The absolute target has to be taken from the old handle, since an offset relative to it
    // means nothing on a newly opened one. At position 5000 with offset -1000 this gives 4000, and
    // the new handle is moved to 4000.
    const int64_t pos = m_handle->getFilePosition(&log);
    if (pos == -1) {
        return false;
    }
    if (offset < 0 && m_path.getSize() != 0) {
        // Going back reopens the file, so that a reader that hit the end
        // starts again from a fresh handle at the new position.
        delete m_handle;
        m_handle = nullptr;
        XString path;
        path.setFromUtf8(m_path.getString());
        int32_t errorKind = kFileErrNone;
        if (!openPath(path, errorKind, log)) {
            // With the handle gone and the path forgotten the source now behaves as closed: reads
            // fail and isEndOfStream answers true.
            m_path.clearAndFree();
            return false;
        }
        if (!m_handle->seekAbsolute(pos, &log)) {
            return false;
        }
        m_eof = false;
        return true;
    }
    m_eof = false;
    return true;
}

int64_t _zvFileDataSource::getSourcePosition() {
    CritSecExitor lock(this);
    if (m_handle == nullptr) {
        return -1;
    }
    return m_handle->getFilePosition(nullptr);
}

void _zvFileDataSource::rewindSource() {
    CritSecExitor lock(this);
    // There is no caller's log to report to, so messages of the seek go to a log that drops them.
    LogNull quiet;
    (void)seekSourceAbsolute(0, quiet);
    m_eof = false;
}

bool _zvFileDataSource::seekPastMarker(uint32_t marker, LogBase& log) {
    CritSecExitor lock(this);
    if (m_handle == nullptr) {
        return false;
    }
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(kMarkerWindow));
    if (buf == nullptr) {
        return false;
    }
    uint32_t len = 0;
    bool atEof = false;
    // Fewer than 4 bytes cannot hold the marker, so the search ends at once.
    if (!m_handle->readBytes(buf, kMarkerWindow, len, atEof, nullptr) || len < 4) {
        std::free(buf);
        return false;
    }
    bool result = false;
    for (;;) {
        // Compare at every position that has 4 bytes; the file position is
        // just past buf[len - 1].
        bool found = false;
        uint32_t i = 0;
        for (; i + 4 <= len; ++i) {
            if (loadLe32(buf + i) == marker) {
                found = true;
                break;
            }
        }
        if (found) {
            // The file stands at the end of the window, so it is moved back to just behind the
            // match. With len = 20000 and i = 100 the step is 104 - 20000 = -19896; it is 0 when
            // the marker is the window's last 4 bytes.
            const int64_t back = static_cast<int64_t>(i) + 4 - static_cast<int64_t>(len);
            result = back == 0 ? true : m_handle->seekRelative(back, &log);
            break;
        }
        // Keep the last 3 bytes (positions not yet compared) and refill.
        const uint32_t keep = len < 3 ? len : 3;
        // A marker split across two windows is found because its first bytes move to the front of
        // the buffer and the refill lands right behind them. The ranges overlap when len is 4 or
        // 5, hence memmove.
        std::memmove(buf, buf + len - keep, keep);
        uint32_t got = 0;
        if (!m_handle->readBytes(buf + keep, kMarkerWindow - keep, got, atEof, nullptr) ||
            got == 0) {
            break;
        }
        len = keep + got;
    }
    std::free(buf);
    return result;
}

bool _zvFileDataSource::discardBytes(int64_t n, _zvIoParams& /*params*/, LogBase& log) {
    // Nothing is read, so the cost does not grow with n. The seek clears the end flag, and
    // reaching the end shows only at the next read.
    return seekSourceRelative(n, log);
}

}  // namespace zavora
