/*
 * Supplies refusing defaults for a random generator: each operation returns false, and
 * exportEntropy also empties its output, so a subclass gives results only where it overrides.
 */
#include "crypto/random/zvPrng.h"

#include "core/text/StringBuffer.h"

namespace zavora {

bool _zvPrng::prngInitialize(LogBase&) { return false; }
bool _zvPrng::prngAddEntropy(const uint8_t*, uint32_t, LogBase&) { return false; }
bool _zvPrng::prngReseed(LogBase&) { return false; }
bool _zvPrng::genRandom(uint32_t, DataBuffer&, LogBase&) { return false; }
bool _zvPrng::importEntropy(const StringBuffer&, LogBase&) { return false; }
bool _zvPrng::exportEntropy(StringBuffer& out) {
    out.clear();
    return false;
}

}  // namespace zavora
