#include "crypto/random/RandomSource.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Entropy.h"
#include "core/os/FuzzMode.h"
#include "core/os/Process.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/zvSha2.h"
#include "crypto/random/zvPrngFortuna.h"
#include "encoding/codec/ContentCoding.h"

namespace zavora {

namespace {

// Fresh system entropy is added to the pools every this many draws.
constexpr uint32_t kDrawsPerEntropyFeed = 64;

std::atomic<bool> g_finalized{false};
std::atomic<bool> g_initialized{false};
// Serialises start-up; the source's own lock exists only afterwards.
std::mutex g_startMutex;
// Created once and never deleted, so a thread that read the pointer just
// before finalisation never enters a dead lock.
std::atomic<ZavoraCritSec*> g_lock{nullptr};
// The generator; null before start-up and after finalisation. Guarded by
// g_lock.
_zvPrngFortuna* g_fortuna = nullptr;
// Set in a child process by the fork handler: the generator is the parent's
// copy and must not produce output. Guarded by g_lock.
bool g_inheritedByChild = false;
uint32_t g_draws = 0;
uint32_t g_nextUniqueId = 1;

// Adds n bytes of system entropy to the pools. Caller holds g_lock.
bool feedSystemEntropyLocked(uint32_t n, LogBase& log) {
    uint8_t buf[32];
    uint32_t left = n;
    bool ok = true;
    while (left > 0 && ok) {
        uint32_t k = left < 32 ? left : 32;
        ok =
            getEntropy(static_cast<int32_t>(k), buf, log) && g_fortuna->prngAddEntropy(buf, k, log);
        left -= k;
    }
    os::secureZero(buf, sizeof(buf));
    return ok;
}

// A fresh generator keyed from 32 bytes of system entropy. Caller holds g_lock.
bool startGeneratorLocked(LogBase& log) {
    auto* f = new (std::nothrow) _zvPrngFortuna();
    if (f == nullptr) {
        log.logError("Out of memory for the random generator.");
        return false;
    }
    g_fortuna = f;
    LogNull quiet;
    if (!f->prngInitialize(quiet) || !feedSystemEntropyLocked(32, log) || !f->prngReseed(quiet)) {
        log.logError("Failed to seed the random generator from system entropy.");
        g_fortuna = nullptr;
        ZavoraObject::deleteObject(f);
        return false;
    }
    g_inheritedByChild = false;
    g_draws = 0;
    return true;
}

// After fork() the child holds a copy of the parent's generator, and any
// output computed from that copy alone could repeat the parent's next bytes or
// a sibling's. Before the child's first draw the inherited generator is wiped
// and a new one is keyed from fresh system entropy only; when that entropy
// cannot be had, the child has no generator and every draw falls back to the
// system directly (or fails). Caller holds g_lock.
bool checkForkLocked(LogBase& log) {
    if (!g_inheritedByChild) {
        return true;
    }
    ZavoraObject::deleteObject(g_fortuna);
    g_fortuna = nullptr;
    return startGeneratorLocked(log);
}

// Fork handlers: the forking thread holds the start mutex and the source's
// lock across fork(), so the child never inherits them held by a thread that
// does not exist there, nor a generator in the middle of a change. Same order
// as randomSourceInit (start mutex, then the lock).
void forkPrepare() {
    g_startMutex.lock();
    if (ZavoraCritSec* lock = g_lock.load()) {
        lock->enterCriticalSection();
    }
}

void forkParent() {
    if (ZavoraCritSec* lock = g_lock.load()) {
        lock->leaveCriticalSection();
    }
    g_startMutex.unlock();
}

void forkChild() {
    g_inheritedByChild = true;
    if (ZavoraCritSec* lock = g_lock.load()) {
        lock->resetInForkedChild();
    }
    g_startMutex.unlock();
}

// The handlers are installed once, before the source's first start: a fork
// that came between the start and the installation would give a child the
// start mutex held by a thread it does not have. Installation is never done
// while one of the source's locks is held (the prepare handler takes them, and
// the system holds its own fork lock while running prepare handlers).
std::atomic<bool> g_forkHandlersClaimed{false};

bool installForkHandlers() {
    bool expected = false;
    if (!g_forkHandlersClaimed.compare_exchange_strong(expected, true)) {
        return true;
    }
    if (!os::addForkHandlers(&forkPrepare, &forkParent, &forkChild)) {
        g_forkHandlersClaimed.store(false);
        return false;
    }
    return true;
}

// Installed while the library is loaded, when the process still has one
// thread; randomSourceInit installs them itself if it runs first (from
// another object's static initialiser).
[[maybe_unused]] const bool g_forkHandlersAtLoad = installForkHandlers();

// n bytes from the generator; false when it is not running or cannot be made
// safe to use. Caller holds g_lock.
bool drawLocked(uint32_t n, uint8_t* p) {
    LogNull quiet;
    if (g_fortuna == nullptr || !checkForkLocked(quiet)) {
        return false;
    }
    if (++g_draws % kDrawsPerEntropyFeed == 0) {
        // A failure here leaves the generator as good as it was.
        (void)feedSystemEntropyLocked(32, quiet);
    }
    return g_fortuna->genRandomFill(n, p, quiet);
}

// n bytes from the generator when it runs, else straight from the system.
bool fillAny(uint32_t n, uint8_t* p) {
#ifdef ZV_FUZZ_DETERMINISTIC
    // The fuzz build's fixed stream, with no generator state carried from one
    // input to the next.
    return os::getSystemEntropy(p, n);
#endif
    if (randomSourceEnsureInit()) {
        ZavoraCritSec* lock = g_lock.load();
        CritSecExitor guard(lock);
        if (drawLocked(n, p)) {
            return true;
        }
    }
    return fallbackRandomFill(n, p);
}

}  // namespace

bool randomSourceInit(LogBase& log) {
    if (g_finalized.load()) {
        log.logError("Random number generator already finalized.");
        log.logCleanupMemoryMisuse(1);
        return false;
    }
    if (g_initialized.load()) {
        return true;
    }
    if (!installForkHandlers()) {
        log.logError("Failed to install the fork handlers.");
        return false;
    }
    std::lock_guard<std::mutex> start(g_startMutex);
    if (g_finalized.load()) {
        log.logError("Random number generator already finalized.");
        log.logCleanupMemoryMisuse(1);
        return false;
    }
    if (g_initialized.load()) {
        return true;
    }
    ZavoraCritSec* lock = g_lock.load();
    if (lock == nullptr) {
        lock = ZavoraCritSec::createNew();
        if (lock == nullptr) {
            log.logError("Failed to create critical section.");
            return false;
        }
        g_lock.store(lock);
    }
    CritSecExitor guard(lock);
    if (!startGeneratorLocked(log)) {
        return false;
    }
    g_initialized.store(true);
    return true;
}

bool randomSourceEnsureInit() {
    if (g_finalized.load()) {
        return false;
    }
    if (g_initialized.load()) {
        return true;
    }
    LogNull quiet;
    return randomSourceInit(quiet);
}

void randomSourceFinalize() {
    std::lock_guard<std::mutex> start(g_startMutex);
    ZavoraCritSec* lock = g_lock.load();
    if (lock == nullptr) {
        return;
    }
    g_finalized.store(true);
    CritSecExitor guard(lock);
    if (g_fortuna != nullptr) {
        ZavoraObject::deleteObject(g_fortuna);
        g_fortuna = nullptr;
    }
}

bool genRandomFill(uint32_t n, uint8_t* p) {
    if (p == nullptr) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    return fillAny(n, p);
}

bool genRandomBytes(uint32_t n, DataBuffer& out) {
    if (n == 0) {
        return true;
    }
    uint8_t* p = out.getAppendPtr(n);
    if (p == nullptr) {
        return false;
    }
    if (!fillAny(n, p)) {
        return false;
    }
    out.addToSize(n);
    return true;
}

bool genRandomBytesLogged(uint32_t n, DataBuffer& out, LogBase& log) {
    if (!genRandomBytes(n, out)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    return true;
}

bool genRandomNonZeroBytes(uint32_t n, DataBuffer& out, LogBase& log) {
    if (g_finalized.load()) {
        log.logError("Already finalized.");
        log.logCleanupMemoryMisuse(1);
        return false;
    }
    if (!randomSourceInit(log)) {
        log.logError("Initialize failed.");
        return false;
    }
    ZavoraCritSec* lock = g_lock.load();
    if (lock == nullptr) {
        log.logError("No critical section.");
        return false;
    }
    if (n == 0) {
        return true;
    }
    uint8_t* dst = out.getAppendPtr(n);
    if (dst == nullptr) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    CritSecExitor guard(lock);
    uint32_t have = 0;
    uint32_t rejectedInARow = 0;
    uint8_t batch[512];
    while (have < n) {
        if (!drawLocked(sizeof(batch), batch)) {
            os::secureZero(batch, sizeof(batch));
            log.logError("Failed to generate random bytes.");
            return false;
        }
        // Whole 4-byte words without a zero byte are kept.
        for (uint32_t w = 0; w < sizeof(batch) && have < n; w += 4) {
            const uint8_t* q = batch + w;
            if (q[0] == 0 || q[1] == 0 || q[2] == 0 || q[3] == 0) {
                if (++rejectedInARow > 1000) {
                    os::secureZero(batch, sizeof(batch));
                    log.logError("Generated zeros instead of random bytes.");
                    return false;
                }
                continue;
            }
            rejectedInARow = 0;
            uint32_t k = n - have < 4 ? n - have : 4;
            std::memcpy(dst + have, q, k);
            have += k;
        }
    }
    os::secureZero(batch, sizeof(batch));
    out.addToSize(n);
    return true;
}

uint32_t randomUint32() {
    uint32_t v = 0;
    if (!fillAny(sizeof(v), reinterpret_cast<uint8_t*>(&v))) {
        // No failure result exists for this call and every substitute would
        // be guessable: stop rather than hand out a predictable value.
        std::abort();
    }
    return v;
}

uint32_t randomIntInRange(uint32_t lo, uint32_t hi) {
    if (lo == hi) {
        return lo;
    }
    uint32_t r = randomUint32() & 0xFFFFFFu;
    double span = static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
    double x = static_cast<double>(lo) + static_cast<double>(r) / 16777216.0 * span;
    uint32_t v = x >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(x);
    if (v < lo) {
        v = lo;
    }
    if (v > hi) {
        v = hi;
    }
    return v;
}

uint32_t nextUniqueId() {
    if (!randomSourceEnsureInit()) {
        return 0;
    }
    CritSecExitor guard(g_lock.load());
    uint32_t v = g_nextUniqueId;
    if (v == 0) {
        v = 1;
    }
    g_nextUniqueId = v + 1;
    return v;
}

void randomSourceSetNextUniqueIdForTest(uint32_t v) {
    if (!randomSourceEnsureInit()) {
        return;
    }
    CritSecExitor guard(g_lock.load());
    g_nextUniqueId = v;
}

bool randomSourceSeed(const DataBuffer& seed) {
    ZavoraCritSec* lock = g_lock.load();
    if (lock == nullptr) {
        return false;
    }
    CritSecExitor guard(lock);
    if (g_fortuna == nullptr) {
        return false;
    }
    LogNull quiet;
    if (seed.getSize() == 0) {
        if (!feedSystemEntropyLocked(32, quiet)) {
            return false;
        }
    } else {
        const uint8_t* p = seed.getData();
        uint32_t left = seed.getSize();
        while (left > 0) {
            uint32_t k = left < 32 ? left : 32;
            if (!g_fortuna->prngAddEntropy(p, k, quiet)) {
                return false;
            }
            p += k;
            left -= k;
        }
    }
    return g_fortuna->prngReseed(quiet);
}

bool randomSourceReseed(const DataBuffer& seed) {
    if (!randomSourceEnsureInit()) {
        return false;
    }
    return randomSourceSeed(seed);
}

bool randomSourceImportEntropy(const StringBuffer& b64, LogBase& log) {
    if (!randomSourceEnsureInit()) {
        return false;
    }
    DataBuffer raw;
    raw.m_secure = true;
    if (!ContentCoding::decodeBase64(b64.getString(), b64.getSize(), raw)) {
        log.logError("Failed to import base64 entropy for R250");
        return false;
    }
    return randomSourceSeed(raw);
}

bool randomSourceExportEntropy(StringBuffer& out) {
    out.clear();
    if (!randomSourceEnsureInit()) {
        return false;
    }
    uint8_t fresh[32];
    uint8_t digest[32];
    {
        CritSecExitor guard(g_lock.load());
        if (!drawLocked(sizeof(fresh), fresh)) {
            return false;
        }
    }
    _zvSha2::sha256Bytes(fresh, sizeof(fresh), digest);
    bool ok = ContentCoding::encodeBase64(digest, sizeof(digest), out);
    os::secureZero(fresh, sizeof(fresh));
    os::secureZero(digest, sizeof(digest));
    return ok;
}

bool fallbackRandomFill(uint32_t n, uint8_t* p) {
    if (n == 0) {
        return true;
    }
    if (p == nullptr) {
        return false;
    }
    return os::getSystemEntropy(p, n);
}

bool getEntropy(int32_t n, uint8_t* p, LogBase& log) {
    LogContextExitor lce(log, "getEntropy");
    if (n < 0 || p == nullptr) {
        return false;
    }
    if (!os::getSystemEntropy(p, static_cast<size_t>(n))) {
        log.logError("Failed to get system entropy.");
        return false;
    }
    return true;
}

}  // namespace zavora
