#pragma once
// The public byte container that methods read from or fill.

#include "core/base/ClsBase.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

// A public object holding one byte buffer; the methods that take one read
// or fill it under its lock.
class ClsByteData : public ClsBase {
public:
    // A new empty object with one reference; null when memory runs out.
    static ClsByteData* createNew();
    ~ClsByteData() override = default;

    DataBuffer& getDb() { return m_data; }

private:
    ClsByteData() = default;
    DataBuffer m_data;
};

}  // namespace zavora
