#include "http/api/LibraryGlobals.h"

#include <atomic>

#include "core/base/GlobalLockedObject.h"
#include "core/io/ZipCRC.h"
#include "core/text/XString.h"
#include "crypto/random/RandomSource.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/compress/InflateState.h"
#include "http/api/LibraryGlobalsTest.h"
#include "http/cache/ClsCache.h"
#include "http/cookies/CookieMgr.h"
#include "net/socket/DnsCache.h"
#include "pki/store/CertCaches.h"
#include "task/pool/zvThreadPool.h"
#include "task/pool/zvThreadPoolLogFile.h"

namespace zavora {

namespace {

std::atomic<bool> g_finalized{false};
std::atomic<void (*)(const char*)> g_stepHook{nullptr};
std::atomic<bool (*)()> g_poolFinalizer{nullptr};

void step(const char* name) {
    void (*hook)(const char*) = g_stepHook.load();
    if (hook != nullptr) {
        hook(name);
    }
}

}  // namespace

void setLibraryFinalizeHooksForTest(void (*stepHook)(const char*), bool (*poolFinalizer)()) {
    g_stepHook.store(stepHook);
    g_poolFinalizer.store(poolFinalizer);
}

void resetLibraryFinalizeForTest() { g_finalized.store(false); }

void finalizeLibraryGlobals() {
    if (g_finalized.exchange(true)) {
        return;
    }
    step("finalizeThreadPool");
    // The pool's finalisation turns its log off; the path is kept for the
    // lines that follow it.
    XString logPath;
    const bool logging = getThreadPoolLogPath(logPath);
    bool (*poolFinalizer)() = g_poolFinalizer.load();
    bool allThreadsEnded = poolFinalizer != nullptr ? poolFinalizer() : finalizeThreadPool();
    threadPoolForbidStart();
    const bool reopened = logging && setThreadPoolLogPath(logPath.getUtf8());
    if (!allThreadsEnded) {
        // A worker the pool gave up on may still use what follows: leaking it
        // is safe, freeing it is not.
        if (reopened) {
            threadPoolLogLine(0,
                              "Library clean-up partial: a thread-pool thread is still running.");
            // The lock stays for the thread still running.
            threadPoolLogRelease(true);
        }
        return;
    }
    // Cookies that waited for a busy cookie folder are the process's: this
    // is the last chance to write them. What was written or lost is said in
    // the thread pool's log, when the program keeps one (its path set again
    // for that: the pool's end turned the log off).
    step("writeWaitingCookies");
    {
        _zvThreadPoolLogFile poolLog;
        (void)CookieMgr::writeWaitingCookies(poolLog);
    }
    if (reopened) {
        threadPoolLogRelease(false);
    }
    step("finalizeCacheLocks");
    ClsCache::finalizeCacheLocks();
    step("dnsCacheCleanup");
    dnsCacheCleanup();
    step("trustedRootCacheCleanup");
    trustedRootCacheCleanup();
    step("extraCertCacheCleanup");
    extraCertCacheCleanup();
    step("freeGlobalLockedObject");
    freeGlobalLockedObject();
    step("freeCodePageTables");
    CodePageTables::freeCodePageTables();
    step("freeFixedTables");
    InflateState::freeFixedTables();
    step("freeCrcTable");
    ZipCRC::freeCrcTable();
    step("randomSourceFinalize");
    randomSourceFinalize();
}

}  // namespace zavora
