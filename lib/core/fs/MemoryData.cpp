// One block of data held in memory or read window by window from a file.

#include "core/fs/MemoryData.h"

#include <cstdlib>

#include "core/log/LogBase.h"

namespace zavora {

MemoryData::~MemoryData() {
    if (m_ownsMemory && m_memory != nullptr) {
        std::free(m_memory);
    }
    m_memory = nullptr;
    if (m_fileBacked) {
        m_file.closeFile();
    }
}

bool MemoryData::setDataFromFileUtf8(const char* path, LogBase& log) {
    if (!m_file.openFileUtf8(path, log)) {
        log.logError("Failed to set MemoryData from file.");
        log.logData("filePath", path != nullptr ? path : "");
        return false;
    }
    m_fileBacked = true;
    m_filePath.setString(path);
    // A window cached from an earlier file must not be served for this one.
    m_cache.clear();
    // Length 0 makes the next request of one byte or more miss, even at address 0.
    m_cachedAddress = 0;
    m_cachedLength = 0;
    return true;
}

const uint8_t* MemoryData::getMemData64(int64_t address, uint32_t n, LogBase& log) {
    if (m_fileBacked) {
        // Only the start address is compared: after 64 bytes read at 1000, a request for 16 at
        // 1000 is a hit, while 8 at 1008 go to the file again.
        if (address == m_cachedAddress && m_cachedLength >= n) {
            return m_cache.getData();
        }
        if (!m_file.readAt(address, n, m_cache, log)) {
            // The read had m_cache as its target, so the old range must not vouch for its content.
            m_cachedAddress = 0;
            m_cachedLength = 0;
            return nullptr;
        }
        m_cachedAddress = address;
        m_cachedLength = n;
        return m_cache.getData();
    }
    if (address < 0 || address >= static_cast<int64_t>(m_memorySize)) {
        log.logError("Address is beyond data length");
        log.logDataInt64("addr64", address);
        log.logDataUint32("dataLen", m_memorySize);
        return nullptr;
    }
    uint32_t offset = static_cast<uint32_t>(address);
    // The subtraction cannot wrap, whereas offset + n could: with size 100, offset 90 and n
    // 0xFFFFFFFF, 10 < n refuses, but the sum would wrap to 89 and pass.
    if (m_memorySize - offset < n) {
        log.logError("Not enough bytes remaining to fulfill memory-data request.");
        return nullptr;
    }
    return m_memory + offset;
}

void MemoryData::clearMemData() {
    if (m_fileBacked) {
        m_file.closeFile();
    }
    if (m_ownsMemory && m_memory != nullptr) {
        std::free(m_memory);
        m_memory = nullptr;
        m_ownsMemory = false;
    }
    m_cache.clear();
    m_cachedAddress = 0;
    m_cachedLength = 0;
    // With size 0, later in-memory requests stop at the range check, before the pointer is used.
    m_memorySize = 0;
}

}  // namespace zavora
