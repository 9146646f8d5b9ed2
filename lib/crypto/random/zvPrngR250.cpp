/*
 * Adapts the generator interface to the process-wide random source: added entropy waits in
 * m_entropy under the object's lock until a reseed, while output, import and export go straight
 * through.
 */
#include "crypto/random/zvPrngR250.h"

#include "core/base/CritSecExitor.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

_zvPrngR250::_zvPrngR250() { m_entropy.m_secure = true; }

_zvPrngR250::~_zvPrngR250() = default;

bool _zvPrngR250::prngInitialize(LogBase&) { return true; }

bool _zvPrngR250::prngAddEntropy(const uint8_t* data, uint32_t n, LogBase&) {
    CritSecExitor lock(this);
    return m_entropy.append(data, n);
}

bool _zvPrngR250::prngReseed(LogBase&) {
    CritSecExitor lock(this);
    bool ok = randomSourceReseed(m_entropy);
    // Cleared whatever the result, so after a refused reseed the entropy must be added again.
    m_entropy.secureClear();
    return ok;
}

bool _zvPrngR250::genRandom(uint32_t n, DataBuffer& out, LogBase& log) {
    return genRandomBytesLogged(n, out, log);
}

bool _zvPrngR250::importEntropy(const StringBuffer& b64, LogBase& log) {
    return randomSourceImportEntropy(b64, log);
}

bool _zvPrngR250::exportEntropy(StringBuffer& out) { return randomSourceExportEntropy(out); }

}  // namespace zavora
