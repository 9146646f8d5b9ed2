/*
 * Fills a caller's buffer with random bytes by asking a byte source repeatedly until the request
 * is met. The source is kernelRandom unless a test has stored another in the shared atomic
 * pointer. That pointer is read once per request, so a swap during a running call affects only
 * later ones.
 */
#include "core/os/Entropy.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/os/FuzzMode.h"
#include "core/os/SecureZero.h"

namespace zavora::os {

namespace {

std::atomic<EntropySource> g_source{nullptr};

#ifdef ZV_FUZZ_DETERMINISTIC
// The fuzz build's fixed stream (splitmix64 over a counter), restarted by
// fuzzResetDeterminism.
std::atomic<uint64_t> g_fuzzCounter{0};

long kernelRandom(void* buf, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    // Each started block of eight bytes uses one counter step: a request for 12 bytes takes two
    // and drops the last four bytes of the second.
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (g_fuzzCounter.fetch_add(1) + 1) * 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        for (size_t j = 0; j < 8 && i + j < n; ++j) {
            p[i + j] = static_cast<uint8_t>(z >> (8 * j));
        }
    }
    return static_cast<long>(n);
}
#else
long kernelRandom(void* buf, size_t n) { return static_cast<long>(::getrandom(buf, n, 0)); }
#endif

}  // namespace

#ifdef ZV_FUZZ_DETERMINISTIC
void fuzzResetDeterminism() { g_fuzzCounter.store(0); }
#endif

void setEntropySourceForTest(EntropySource src) { g_source.store(src); }

bool getSystemEntropy(void* out, size_t n) {
    if (n == 0) {
        return true;
    }
    if (out == nullptr) {
        return false;
    }
    EntropySource src = g_source.load();
    if (src == nullptr) {
        src = &kernelRandom;
    }
    uint8_t* p = static_cast<uint8_t*>(out);
    size_t done = 0;
    // Large requests and signals give short reads: keep asking. Anything else
    // (no getrandom, a source that returns nothing) fails closed.
    while (done < n) {
        long got = src(p + done, n - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An oversized count is refused too, since adding it would carry done past n and make n -
        // done wrap around.
        if (got <= 0 || static_cast<size_t>(got) > n - done) {
            secureZero(out, n);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace zavora::os
