// The process-wide table of locked cache-entry paths.

#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "core/os/Condition.h"
#include "http/cache/ClsCache.h"

namespace zavora {

namespace {

constexpr uint32_t kTableBuckets = 100;
// How long a locker waits for a path held by someone else.
constexpr uint32_t kLockWaitMs = 5000;

// The table lives in static storage and only its map is made on first use
// and deleted by the clean-up, so a thread still waiting for a path when
// the clean-up runs wakes up to a refusal instead of a freed lock. A waiter
// sleeps on the condition, which every unlock signals, instead of polling
// the map.
os::Condition g_table;
// Guarded by g_table's lock. Keys are the locked paths (value "locked").
_zvHashMap* g_lockedPaths = nullptr;
bool g_finalized = false;

enum class TableState { kReady, kFinalized, kInitFailed };

// Creates the map on first use. Called with g_table's lock held.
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
    g_table.lock();
    // Whether to wait no longer: the path is free or the table is gone.
    auto settled = [](const void* ctx) {
        return g_finalized || g_lockedPaths == nullptr ||
               !g_lockedPaths->containsKey(static_cast<const char*>(ctx));
    };
    (void)g_table.waitFor(kLockWaitMs, settled, path);
    // Taken when free, also on a time-out if the path was released just then.
    state = prepareTable();
    if (state == TableState::kReady && !g_lockedPaths->containsKey(path)) {
        gotIt = g_lockedPaths->insertString(path, "locked");
        if (!gotIt) {
            state = TableState::kInitFailed;
        }
    }
    g_table.unlock();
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
    g_table.lock();
    state = prepareTable();
    if (state == TableState::kReady && path != nullptr) {
        (void)g_lockedPaths->removeKey(path);
    }
    g_table.unlock();
    if (state != TableState::kReady) {
        return refuse(state, log);
    }
    g_table.notifyAll();
    return true;
}

void ClsCache::finalizeCacheLocks() {
    g_table.lock();
    const bool release = !g_finalized && g_lockedPaths != nullptr;
    if (release) {
        g_finalized = true;
        delete g_lockedPaths;
        g_lockedPaths = nullptr;
    }
    g_table.unlock();
    if (release) {
        g_table.notifyAll();
    }
}

}  // namespace zavora
