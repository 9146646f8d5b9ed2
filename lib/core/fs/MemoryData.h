#pragma once
// One block of data held in memory or read window by window from a file.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/fs/FileAccess.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;

// Presents one block of data, either in memory or in a file, so that a
// caller can ask for n bytes at an address without knowing where they live.
// The last window read from the file is cached and served again for any
// request that starts at the same address and is no longer. Used by one
// thread at a time; no lock.
class MemoryData : public ZavoraObject {
public:
    MemoryData() = default;
    // Frees owned memory and closes the file when file-backed.
    ~MemoryData() override;
    MemoryData(const MemoryData&) = delete;
    MemoryData& operator=(const MemoryData&) = delete;

    // Makes the data the content of the file at the UTF-8 path. On failure
    // logs "Failed to set MemoryData from file." with "filePath".
    bool setDataFromFileUtf8(const char* path, LogBase& log);

    // n bytes at the address, or null (with the reason in the log). The
    // pointer stays valid until the next call or clearMemData.
    const uint8_t* getMemData64(int64_t address, uint32_t n, LogBase& log);

    // Closes the file (the data stays file-backed), frees owned memory and
    // empties the cache.
    void clearMemData();

    bool isFileBacked() const { return m_fileBacked; }

private:
    bool m_fileBacked = false;
    bool m_ownsMemory = true;
    uint8_t* m_memory = nullptr;
    uint32_t m_memorySize = 0;
    int64_t m_cachedAddress = 0;
    uint32_t m_cachedLength = 0;
    DataBuffer m_cache;
    StringBuffer m_filePath;
    FileAccess m_file;
};

}  // namespace zavora
