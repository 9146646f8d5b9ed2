#pragma once
// Generator object that draws from the library's global random source.

#include "core/buffer/DataBuffer.h"
#include "crypto/random/zvPrng.h"

namespace zavora {

// Keeps no generator state of its own: entropy added to it is collected and
// handed to the global source on reseed, and its output is the global
// source's. Short-lived ones are made where an object interface is needed.
class _zvPrngR250 : public _zvPrng {
public:
    _zvPrngR250();
    ~_zvPrngR250() override;

    bool prngInitialize(LogBase& log) override;
    bool prngAddEntropy(const uint8_t* data, uint32_t n, LogBase& log) override;
    // Gives the collected bytes to the global source as entropy, then clears
    // them.
    bool prngReseed(LogBase& log) override;
    bool genRandom(uint32_t n, DataBuffer& out, LogBase& log) override;
    bool importEntropy(const StringBuffer& b64, LogBase& log) override;
    bool exportEntropy(StringBuffer& out) override;

private:
    DataBuffer m_entropy;
};

}  // namespace zavora
