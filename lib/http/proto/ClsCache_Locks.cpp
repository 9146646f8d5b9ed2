// The process-wide table of locked cache-entry paths.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "http/proto/ClsCache.h"

namespace zavora {

namespace {

constexpr uint32_t kTableBuckets = 100;
// How long a locker waits for a path held by someone else.
constexpr std::chrono::milliseconds kLockWait{5000};

// The table lives in static storage and only its map is made on first use
// and deleted by the clean-up, so a thread still waiting for a path when
// the clean-up runs wakes up to a refusal instead of a freed lock. A waiter
// sleeps on the condition variable, which every unlock signals, instead of
// polling the map.
std::mutex g_tableMutex;
std::condition_variable g_tableCv;
// Guarded by g_tableMutex. Keys are the locked paths (value "locked").
_zvHashMap* g_lockedPaths = nullptr;
bool g_finalized = false;

enum class TableState { kReady, kFinalized, kInitFailed };

// Creates the map on first use. Called with g_tableMutex held.
TableState prepareTable() {
    if (g_finalized) {
        return TableState::kFinalized;
    }
    if (g_lockedPaths == nullptr) {
        g_lockedPaths = _zvHashMap::createNew(kTableBuckets);
    }
    return g_lockedPaths != nullptr ? TableState::kReady : TableState::kInitFailed;
}

// Logs why the table refused; false.
bool refuse(TableState state, LogBase& log) {
    if (state == TableState::kFinalized) {
        log.logError("Cannot lock cache file -- already finalized.");
        log.logCleanupMemoryMisuse(1);
    } else {
        log.logError("Cache file locking initialization failed.");
    }
    return false;
}

}  // namespace

bool ClsCache::lockCacheFile(const char* path, LogBase& log) {
    if (path == nullptr) {
        return false;
    }
    TableState state = TableState::kReady;
    bool gotIt = false;
    {
        std::unique_lock<std::mutex> guard(g_tableMutex);
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            state = prepareTable();
            if (state != TableState::kReady) {
                break;
            }
            if (!g_lockedPaths->containsKey(path)) {
                gotIt = g_lockedPaths->insertString(path, "locked");
                if (!gotIt) {
                    state = TableState::kInitFailed;
                }
                break;
            }
            if (g_tableCv.wait_until(guard, deadline) == std::cv_status::timeout) {
                // One last look: the path may have been released just now.
                state = prepareTable();
                if (state == TableState::kReady && !g_lockedPaths->containsKey(path)) {
                    gotIt = g_lockedPaths->insertString(path, "locked");
                    if (!gotIt) {
                        state = TableState::kInitFailed;
                    }
                }
                break;
            }
        }
    }
    if (gotIt) {
        return true;
    }
    if (state != TableState::kReady) {
        return refuse(state, log);
    }
    log.logError("Cache file locked.");
    log.logData("cacheFilePath", path);
    return false;
}

bool ClsCache::unlockCacheFile(const char* path, LogBase& log) {
    TableState state = TableState::kReady;
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        state = prepareTable();
        if (state == TableState::kReady && path != nullptr) {
            (void)g_lockedPaths->removeKey(path);
        }
    }
    if (state != TableState::kReady) {
        return refuse(state, log);
    }
    g_tableCv.notify_all();
    return true;
}

void ClsCache::finalizeCacheLocks() {
    {
        std::lock_guard<std::mutex> guard(g_tableMutex);
        if (g_finalized || g_lockedPaths == nullptr) {
            return;
        }
        g_finalized = true;
        delete g_lockedPaths;
        g_lockedPaths = nullptr;
    }
    g_tableCv.notify_all();
}

}  // namespace zavora
