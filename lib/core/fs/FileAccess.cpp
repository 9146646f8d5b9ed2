// Reading a file at arbitrary 64-bit offsets.

#include "core/fs/FileAccess.h"

#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/log/LogBase.h"
#include "core/text/XString.h"

namespace zavora {

bool FileAccess::openFileUtf8(const char* path, LogBase& log) {
    if (path == nullptr || *path == 0) {
        return false;
    }
    closeFile();
    XString xpath(path);
    int32_t errorKind = 0;
    return openForReadWin32(m_handle, xpath, errorKind, &log);
}

void FileAccess::closeFile() {
    m_handle.closeHandle();
    m_nextPos = 0;
}

bool FileAccess::readAt(int64_t address, uint32_t n, DataBuffer& out, LogBase& log) {
    if (!m_handle.isHandleOpen()) {
        return false;
    }
    if (address != m_nextPos) {
        if (!m_handle.seekAbsolute(address, &log)) {
            m_nextPos = -1;
            return false;
        }
        m_nextPos = address;
    }
    out.clear();
    if (!out.ensureCapacity(n)) {
        log.logMemoryAllocFailure(1060, n);
        return false;
    }
    if (out.getData() == nullptr) {
        log.logError("File access error: no data available.");
        return false;
    }
    uint32_t got = 0;
    bool atEof = false;
    if (!m_handle.readBytes(out.getData(), n, got, atEof, &log)) {
        // The file position after a failed read is not known.
        m_nextPos = -1;
        return false;
    }
    if (got < n) {
        // The file stands at address + got, not at address + n: make the next
        // read seek rather than read from the wrong place.
        m_nextPos = -1;
        log.logError("File access error: did not read full requested amount of data.");
        return false;
    }
    m_nextPos = address + n;
    out.setSize(n);
    return true;
}

}  // namespace zavora
