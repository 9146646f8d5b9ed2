#pragma once
// Direct to-Unicode table of a single-byte code page.

#include <cstdint>

namespace zavora {

// 256 UTF-16 units, entry b being the unit of byte b; 0 means no mapping.
// Entry 0 stays 0 (the converters map byte 0 to unit 0 themselves).
class UnicodeLookup {
public:
    UnicodeLookup() = default;
    virtual ~UnicodeLookup() = default;
    UnicodeLookup(const UnicodeLookup&) = delete;
    UnicodeLookup& operator=(const UnicodeLookup&) = delete;

    // A lookup with every entry 0; null when memory runs out.
    static UnicodeLookup* createNew();

    uint16_t unitOf(uint8_t b) const { return m_units[b]; }
    void setUnit(uint8_t b, uint16_t unit) { m_units[b] = unit; }

private:
    uint16_t m_units[256] = {};
};

}  // namespace zavora
