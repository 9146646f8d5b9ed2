#pragma once
// Abstract random generator.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/base/ZavoraObject.h"

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;

// A random generator object; each is its own lock. The base answers false to
// everything.
class _zvPrng : public ZavoraCritSec, public ZavoraObject {
public:
    _zvPrng() = default;
    ~_zvPrng() override = default;

    virtual bool prngInitialize(LogBase& log);
    virtual bool prngAddEntropy(const uint8_t* data, uint32_t n, LogBase& log);
    virtual bool prngReseed(LogBase& log);
    // Appends n random bytes.
    virtual bool genRandom(uint32_t n, DataBuffer& out, LogBase& log);
    virtual bool importEntropy(const StringBuffer& b64, LogBase& log);
    // Clears out; the base returns false.
    virtual bool exportEntropy(StringBuffer& out);
};

}  // namespace zavora
