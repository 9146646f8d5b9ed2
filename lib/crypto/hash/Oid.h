#pragma once
// Object identifier value: up to ten arcs.

#include <cstdint>

namespace zavora {

class StringBuffer;

// The arcs of an object identifier, carried from the digest id table to the
// ASN.1 encoder. Owns no memory.
class Oid {
public:
    static constexpr uint32_t kMaxArcs = 10;

    Oid();
    virtual ~Oid();

    // Copies 1 to 10 arcs and sets the count; 0 or more than 10 leaves the object
    // unchanged (false).
    bool setArcs(const uint32_t* arcs, uint32_t count);
    const uint32_t* getArcs() const { return m_arcs; }
    uint32_t getNumArcs() const { return m_numArcs; }
    // Appends the arcs in decimal joined by "."; nothing for an Oid without arcs.
    bool toDottedString(StringBuffer& out) const;

private:
    uint32_t m_arcs[kMaxArcs];
    uint32_t m_numArcs;
};

}  // namespace zavora
