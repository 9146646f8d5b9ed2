#include "core/os/Entropy.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/os/SecureZero.h"

namespace zavora::os {

namespace {

std::atomic<EntropySource> g_source{nullptr};

long kernelRandom(void* buf, size_t n) { return static_cast<long>(::getrandom(buf, n, 0)); }

}  // namespace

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
        if (got <= 0 || static_cast<size_t>(got) > n - done) {
            secureZero(out, n);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace zavora::os
