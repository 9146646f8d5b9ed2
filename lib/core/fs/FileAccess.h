#pragma once
// Reading a file at arbitrary 64-bit offsets.

#include <cstdint>

#include "core/fs/ZavoraHandle.h"

namespace zavora {

class DataBuffer;
class LogBase;

// Reads a file at any 64-bit offset through one ZavoraHandle, seeking only
// when a read does not start where the previous one ended. Used by one thread
// at a time; no lock.
class FileAccess {
public:
    FileAccess() = default;
    virtual ~FileAccess() = default;
    FileAccess(const FileAccess&) = delete;
    FileAccess& operator=(const FileAccess&) = delete;

    // Closes any open file and opens the UTF-8 path for reading. A null or
    // empty path gives false; an open failure is logged by the opener.
    bool openFileUtf8(const char* path, LogBase& log);
    void closeFile();
    bool isOpen() const { return m_handle.isHandleOpen(); }

    // Replaces out by exactly n bytes read at address. False when no file is
    // open (not logged), on a seek or read error, when memory runs out, or
    // when fewer than n bytes could be read. After a failed or short read the
    // remembered position is forgotten, so the next read seeks.
    bool readAt(int64_t address, uint32_t n, DataBuffer& out, LogBase& log);

    // Where the next read starts without seeking; -1 when unknown.
    int64_t nextReadPosition() const { return m_nextPos; }

private:
    ZavoraHandle m_handle;
    int64_t m_nextPos = 0;
};

}  // namespace zavora
