#pragma once
// A signed 32-bit integer as a plain object.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

// Holds one signed 32-bit value so that an integer can sit in an object array
// or a hash map.
class ZavoraInt : public NonRefCountedObj {
public:
    explicit ZavoraInt(int32_t value = 0) : m_value(value) {}

    // A new heap ZavoraInt holding `value`; null when memory runs out.
    static ZavoraInt* createNew(int32_t value);

    int32_t getValue() const { return m_value; }
    void setValue(int32_t value) { m_value = value; }

private:
    int32_t m_value;
};

}  // namespace zavora
